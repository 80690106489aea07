"""Timing helpers shared by the benchmark scripts in this directory."""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time


def rate(call, seconds):
    """Calls per second over about `seconds`, after one call to warm up."""
    call()
    count = 0
    start = time.perf_counter()
    while True:
        call()
        count += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return count / elapsed


def median_rate(call, seconds, rounds=3):
    """The median of `rounds` rates of about `seconds` each."""
    return statistics.median(rate(call, seconds) for _ in range(rounds))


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


def build_args(doc, more=None):
    """--build-dir and --seconds, and what `more(parser)` adds; puts the build's
    package first on the path."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--build-dir", default=os.environ.get("VIMZO_BUILD_DIR", "build"))
    parser.add_argument("--seconds", type=float, default=1.0)
    if more is not None:
        more(parser)
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.build_dir, "python"))
    return args
