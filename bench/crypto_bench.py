"""Throughput of the aes and hmac modules next to OpenSSL's own, in one run.

Usage:
    python3.8 bench/crypto_bench.py [--build-dir BUILD] [--seconds S]

BUILD (default: $VIMZO_BUILD_DIR, else ./build) holds the built package in
BUILD/python and, when it was built, the C++ benchmark BUILD/bench/crypto_bench.

For each size (1 KiB, 1 MiB, 64 MiB) it prints ops/s and MB/s (10^6 bytes)
of `aes.encrypt` and `hmac.digest`, then OpenSSL's figures measured in the
same run and the ratio module/OpenSSL:
  - `openssl speed -evp aes-256-ctr` and `openssl speed -hmac sha384`: the
    cipher and MAC alone, in place, one context reused;
  - for AES, when the C++ benchmark is there, raw EVP calls writing into a
    fresh output buffer per call, the same work a module that returns a new
    bytes object must do.
Last, one PBKDF2-HMAC-SHA384 derivation (100000 iterations) in ms, next to
OpenSSL's through hashlib.pbkdf2_hmac.
"""
import argparse
import hashlib
import json
import os
import re
import statistics
import subprocess
import sys
import time

SIZES = [(1 << 10, "1 KiB"), (1 << 20, "1 MiB"), (64 << 20, "64 MiB")]


def measure(call, nbytes, seconds):
    """Median ops/s of three rounds of about `seconds` each."""
    call()
    rates = []
    for _ in range(3):
        count = 0
        start = time.perf_counter()
        while True:
            call()
            count += 1
            elapsed = time.perf_counter() - start
            if elapsed >= seconds:
                break
        rates.append(count / elapsed)
    return statistics.median(rates)


def openssl_speed(args, nbytes, seconds):
    """MB/s from `openssl speed ... -bytes N`, whose figures are 1000s of bytes/s."""
    out = subprocess.run(
        ["openssl", "speed", "-seconds", str(max(1, round(seconds)))] + args
        + ["-bytes", str(nbytes)],
        check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        universal_newlines=True).stdout
    last = out.strip().splitlines()[-1]
    match = re.search(r"([0-9.]+)k\s*$", last)
    if not match:
        raise RuntimeError("cannot read openssl speed output: %r" % last)
    return float(match.group(1)) * 1000 / 1e6


def evp_fresh_output(binary, seconds):
    """MB/s by size of raw EVP AES-256-CTR into a fresh buffer, from the C++ benchmark."""
    if not binary or not os.access(binary, os.X_OK):
        return {}
    out = subprocess.run(
        [binary, "--benchmark_filter=BM_OpenSslAesCtrFreshOutput",
         "--benchmark_min_time=%g" % seconds, "--benchmark_format=json"],
        check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        universal_newlines=True).stdout
    figures = {}
    for run in json.loads(out)["benchmarks"]:
        size = int(run["name"].rsplit("/", 1)[1])
        figures[size] = run["bytes_per_second"] / 1e6
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.environ.get("VIMZO_BUILD_DIR", "build"))
    parser.add_argument("--seconds", type=float, default=1.0)
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.build_dir, "python"))
    from vimzo.crypto import aes, hmac, pbkdf2

    key, iv, mac_key = os.urandom(32), aes.create_iv(), hmac.generate_key()
    fresh = evp_fresh_output(os.path.join(args.build_dir, "bench", "crypto_bench"),
                             args.seconds)

    header = "%-12s %-7s %12s %10s %14s %7s" % (
        "operation", "size", "ops/s", "MB/s", "OpenSSL MB/s", "ratio")
    print(header)
    print("-" * len(header))
    for nbytes, label in SIZES:
        data = os.urandom(nbytes)
        rows = [
            ("aes.encrypt", lambda: aes.encrypt(data=data, cipher_key=key, iv=iv),
             [("speed", openssl_speed(["-evp", "aes-256-ctr"], nbytes, args.seconds))]
             + ([("EVP fresh", fresh[nbytes])] if nbytes in fresh else [])),
            ("hmac.digest", lambda: hmac.digest(mac_key, data),
             [("speed", openssl_speed(["-hmac", "sha384"], nbytes, args.seconds))]),
        ]
        for name, call, references in rows:
            ops = measure(call, nbytes, args.seconds)
            mbs = ops * nbytes / 1e6
            for i, (ref_name, ref_mbs) in enumerate(references):
                print("%-12s %-7s %12s %10s %14s %7.2f  (vs %s)" % (
                    name if i == 0 else "", label if i == 0 else "",
                    "%.0f" % ops if i == 0 else "", "%.0f" % mbs if i == 0 else "",
                    "%.0f" % ref_mbs, mbs / ref_mbs, ref_name))

    secret, salt = b"correct horse battery staple", os.urandom(16)
    times = []
    for _ in range(5):
        start = time.perf_counter()
        pbkdf2.engines[1](salt=salt).derive(secret)
        times.append((time.perf_counter() - start) * 1e3)
    ref = []
    for _ in range(5):
        start = time.perf_counter()
        hashlib.pbkdf2_hmac("sha384", secret, salt, 100000, 32)
        ref.append((time.perf_counter() - start) * 1e3)
    print()
    print("PBKDF2-HMAC-SHA384, 100000 iterations, 32 bytes: %.1f ms "
          "(OpenSSL via hashlib: %.1f ms; medians of 5)"
          % (statistics.median(times), statistics.median(ref)))


if __name__ == "__main__":
    main()
