"""Throughput of lib/ and of the aes and hmac modules next to OpenSSL's own, in one run.

Usage:
    python3.8 bench/crypto_bench.py [--build-dir BUILD] [--seconds S]

BUILD (default: $VIMZO_BUILD_DIR, else ./build) holds the built package in
BUILD/python and the C++ benchmark BUILD/bench/crypto_bench (built by default).

For AES-256-CTR and HMAC-SHA384 at 1 KiB, 1 MiB and 64 MiB it prints MB/s
(10^6 bytes/s) of:
  - lib/: AesCtr into a fresh output buffer, HmacSha384Tag (C++ benchmark);
  - module: `aes.encrypt` and `hmac.digest`, called from Python;
  - OpenSSL speed: `openssl speed -evp aes-256-ctr` / `-hmac sha384`, the
    cipher or MAC alone, in place, one context reused;
  - OpenSSL same work: raw EVP calls in the C++ benchmark doing what a module
    call must do: a context per call and, for AES, a fresh output buffer
    (the module returns a new bytes object);
and the ratio module / OpenSSL same work (target at 64 MiB: 0.90 or more).
Last, one PBKDF2-HMAC-SHA384 derivation (100000 iterations, 32 bytes) in ms
through the module, lib/ and OpenSSL.
"""
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time

from benchutil import build_args, median_rate, openssl_speed

SIZES = [(1 << 10, "1 KiB"), (1 << 20, "1 MiB"), (64 << 20, "64 MiB")]
CPP_BENCHMARKS = {
    ("aes", "lib"): "BM_LibAesCtrFreshOutput",
    ("aes", "same work"): "BM_OpenSslAesCtrFreshOutput",
    ("hmac", "lib"): "BM_LibHmacSha384",
    ("hmac", "same work"): "BM_OpenSslHmacSha384",
    ("pbkdf2", "lib"): "BM_LibPbkdf2HmacSha384",
    ("pbkdf2", "same work"): "BM_OpenSslPbkdf2HmacSha384",
}


def cpp_figures(binary, seconds):
    """{(family, kind): {size: MB/s}} and, for PBKDF2, {0: ms}, from the C++ benchmark."""
    if not os.access(binary, os.X_OK):
        sys.exit("no C++ benchmark at %s: build the project first" % binary)
    out = subprocess.run(
        [binary, "--benchmark_filter=^(%s)(/|$)" % "|".join(CPP_BENCHMARKS.values()),
         "--benchmark_min_time=%g" % seconds, "--benchmark_format=json"],
        check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        universal_newlines=True).stdout
    names = {name: key for key, name in CPP_BENCHMARKS.items()}
    figures = {key: {} for key in CPP_BENCHMARKS}
    for run in json.loads(out)["benchmarks"]:
        name, _, size = run["name"].partition("/")
        if size:
            figures[names[name]][int(size)] = run["bytes_per_second"] / 1e6
        else:
            figures[names[name]][0] = run["real_time"]  # ms
    return figures


def main():
    args = build_args(__doc__)
    from vimzo.crypto import aes, hmac, pbkdf2

    key, iv, mac_key = os.urandom(32), aes.create_iv(), hmac.generate_key()
    cpp = cpp_figures(os.path.join(args.build_dir, "bench", "crypto_bench"), args.seconds)

    columns = "%-12s %-7s %9s %9s %9s %9s %9s %9s"
    header = columns % ("operation", "size", "lib/", "module", "speed", "same", "mod/same",
                        "mod/speed")
    print("MB/s (10^6 bytes/s); speed = openssl speed, same = raw EVP doing the module's work")
    print(header)
    print("-" * len(header))
    for family, name, speed_args, call in [
            ("aes", "AES-256-CTR", ["-evp", "aes-256-ctr"],
             lambda data: aes.encrypt(data=data, cipher_key=key, iv=iv)),
            ("hmac", "HMAC-SHA384", ["-hmac", "sha384"],
             lambda data: hmac.digest(mac_key, data))]:
        for nbytes, label in SIZES:
            data = os.urandom(nbytes)
            module = median_rate(lambda: call(data), args.seconds) * nbytes / 1e6
            speed = openssl_speed(speed_args, nbytes, args.seconds)
            same = cpp[(family, "same work")][nbytes]
            print(columns % (name, label, "%.0f" % cpp[(family, "lib")][nbytes],
                             "%.0f" % module, "%.0f" % speed, "%.0f" % same,
                             "%.2f" % (module / same), "%.2f" % (module / speed)))

    secret, salt = b"correct horse battery staple", os.urandom(16)
    # Taken in turns, so that both see the machine in the same state.
    times, ref = [], []
    for _ in range(5):
        for samples, derive in (
                (times, lambda: pbkdf2.engines[1](salt=salt).derive(secret)),
                (ref, lambda: hashlib.pbkdf2_hmac("sha384", secret, salt, 100000, 32))):
            start = time.perf_counter()
            derive()
            samples.append((time.perf_counter() - start) * 1e3)
    print()
    print("PBKDF2-HMAC-SHA384, 100000 iterations, 32 bytes, one derivation: module %.1f ms, "
          "lib/ %.1f ms, OpenSSL %.1f ms (raw EVP) / %.1f ms (hashlib)"
          % (statistics.median(times), cpp[("pbkdf2", "lib")][0],
             cpp[("pbkdf2", "same work")][0], statistics.median(ref)))


if __name__ == "__main__":
    main()
