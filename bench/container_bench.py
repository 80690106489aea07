"""Container encryption and decryption next to OpenSSL's own cipher and MAC.

Usage:
    python3.8 bench/container_bench.py [--build-dir BUILD] [--seconds S]

BUILD (default: $VIMZO_BUILD_DIR, else ./build) holds the built package in
BUILD/python and the benchmark BUILD/bench/container_bench. First the round
trip of a 1 KiB container (`Container(header=..., content=...)`, `encrypt()`,
`data`, `Container(data=...)`, `decrypt(keys)`) in microseconds, next to the
floor under it measured in the same run by BUILD/bench/container_bench: lib/
doing the same work (fresh keys, two sections sealed into the container bytes,
the parse, two sections opened), and the same cryptography in raw EVP calls.
Targets: round trip <= 2.5x the lib floor, lib floor <= 1.5x raw EVP.
Then, for 1 KiB, 1 MiB and 64 MiB of content, ops/s and MB/s
(10^6 content bytes per second) of `Container(header=..., content=...).encrypt()`
and of `Container(data=...).decrypt(keys)`. At 64 MiB it sets them against
OpenSSL measured in the same run: `openssl speed -evp aes-256-ctr` (a) and
`openssl speed -hmac sha384` (h), which a container must both run over its
content, combined as 1 / (1/a + 1/h). Last, the peak memory of each operation
at 64 MiB, measured in a fresh interpreter as ru_maxrss after the operation
minus ru_maxrss before the content was made, as a multiple of the content size.
"""
import json
import os
import subprocess
import sys
import tempfile

from benchutil import build_args, median_rate, openssl_speed

SIZES = [(1 << 10, "1 KiB"), (1 << 20, "1 MiB"), (64 << 20, "64 MiB")]
LARGE = 64 << 20
HEADER = {"name": "bench", "size": 0}
RATIO_TARGET = 0.8
MEMORY_TARGET = 4.0
ROUND_TRIP_SIZE = 1 << 10
ROUND_TRIP_TARGET = 2.5
FLOOR_TARGET = 1.5

# Run in a fresh interpreter: argv[1] is "make", "encrypt" or "decrypt",
# argv[2] a file holding the container bytes and then the key blob ("make"
# writes it). Started while this script is still small: Linux carries the
# parent's peak over into a child's ru_maxrss at exec.
MEMORY_PROBE = r"""
import os, resource, sys
from vimzo.crypto.container import Container, ContainerKeys
def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
size = %d
if sys.argv[1] == "make":
    container = Container(header={"name": "bench"}, content=os.urandom(size))
    keys = container.encrypt()
    with open(sys.argv[2], "wb") as f:
        f.write(container.data + bytes(keys))
    sys.exit(0)
if sys.argv[1] == "encrypt":
    base = peak()
    content = os.urandom(size)
    Container(header={"name": "bench"}, content=content).encrypt()
else:
    base = peak()
    with open(sys.argv[2], "rb") as f:
        data = f.read()
    keys = ContainerKeys.from_bytes(data[-200:])
    data = data[:-200]
    Container(data=data).decrypt(keys)
print(peak() - base)
"""


def peak_memory(build_dir, operation, path=""):
    env = dict(os.environ, PYTHONPATH=os.path.join(build_dir, "python"))
    out = subprocess.run(
        [sys.executable, "-c", MEMORY_PROBE % LARGE, operation, path],
        check=True, stdout=subprocess.PIPE, env=env, universal_newlines=True).stdout
    return int(out.strip().splitlines()[-1]) if out.strip() else 0


def memory_figures(build_dir):
    """Peak memory above baseline, by operation, at 64 MiB."""
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "large.container")
        peak_memory(build_dir, "make", path)
        return {name: peak_memory(build_dir, name, path) for name in ("encrypt", "decrypt")}


def floor_figures(build_dir, seconds):
    """Microseconds per round trip of lib/ and of raw EVP, by benchmark name."""
    out = subprocess.run(
        [os.path.join(build_dir, "bench", "container_bench"), "--benchmark_format=json",
         "--benchmark_min_time=%g" % seconds, "--benchmark_repetitions=3",
         "--benchmark_report_aggregates_only=true"],
        check=True, stdout=subprocess.PIPE, universal_newlines=True).stdout
    figures = {}
    for run in json.loads(out)["benchmarks"]:
        if run.get("aggregate_name") == "median":
            figures[run["run_name"].split("/")[0]] = run["real_time"]
    return figures


def round_trip(seconds):
    """Microseconds per 1 KiB container round trip through the module."""
    from vimzo.crypto.container import Container
    content = os.urandom(ROUND_TRIP_SIZE)

    def call():
        container = Container(header=HEADER, content=content)
        keys = container.encrypt()
        Container(data=container.data).decrypt(keys)
    return 1e6 / median_rate(call, seconds)


def round_trip_verdict(build_dir, seconds):
    python = round_trip(seconds)
    floor = floor_figures(build_dir, seconds)
    lib, raw = floor["BM_LibRoundTrip"], floor["BM_RawEvpRoundTrip"]
    print("1 KiB round trip: module %.1f us, lib floor %.1f us, raw EVP %.1f us"
          % (python, lib, raw))
    verdict = True
    for name, ratio, target in (("module / lib floor", python / lib, ROUND_TRIP_TARGET),
                                ("lib floor / raw EVP", lib / raw, FLOOR_TARGET)):
        ok = ratio <= target
        verdict = verdict and ok
        print("%-20s %.2fx (target <= %.1fx: %s)" % (name, ratio, target,
                                                     "met" if ok else "MISSED"))
    print()
    return verdict


def main():
    args = build_args(__doc__)
    from vimzo.crypto.container import Container

    verdict = round_trip_verdict(args.build_dir, args.seconds)
    peaks = memory_figures(args.build_dir)
    header = "%-10s %-7s %10s %10s" % ("operation", "size", "ops/s", "MB/s")
    print(header)
    print("-" * len(header))
    rates = {}
    for nbytes, label in SIZES:
        content = os.urandom(nbytes)
        sealed = Container(header=HEADER, content=content)
        keys = sealed.encrypt()
        data = sealed.data
        rows = [
            ("encrypt", lambda: Container(header=HEADER, content=content).encrypt()),
            ("decrypt", lambda: Container(data=data).decrypt(keys)),
        ]
        for name, call in rows:
            ops = median_rate(call, args.seconds)
            rates[name, nbytes] = ops * nbytes / 1e6
            print("%-10s %-7s %10.0f %10.0f" % (name, label, ops, rates[name, nbytes]))

    aes = openssl_speed(["-evp", "aes-256-ctr"], LARGE, args.seconds)
    mac = openssl_speed(["-hmac", "sha384"], LARGE, args.seconds)
    both = 1 / (1 / aes + 1 / mac)
    print()
    print("OpenSSL at 64 MiB: AES-256-CTR %.0f MB/s, HMAC-SHA384 %.0f MB/s, "
          "combined %.0f MB/s" % (aes, mac, both))
    for name in ("encrypt", "decrypt"):
        ratio = rates[name, LARGE] / both
        ok = ratio >= RATIO_TARGET
        verdict = verdict and ok
        print("%-10s 64 MiB: %.2fx OpenSSL (target >= %.1fx: %s)"
              % (name, ratio, RATIO_TARGET, "met" if ok else "MISSED"))

    print()
    for name in ("encrypt", "decrypt"):
        multiple = peaks[name] / LARGE
        ok = multiple <= MEMORY_TARGET
        verdict = verdict and ok
        print("%-10s 64 MiB: peak %.1f MiB above baseline = %.2fx content "
              "(target <= %.1fx: %s)" % (name, peaks[name] / (1 << 20), multiple,
                                         MEMORY_TARGET, "met" if ok else "MISSED"))
    return 0 if verdict else 1


if __name__ == "__main__":
    sys.exit(main())
