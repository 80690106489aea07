"""Containers, key files and seals in FIPS mode next to OpenSSL's default provider.

Usage:
    python3.8 bench/fips_bench.py [--build-dir BUILD] [--seconds S] [--rounds R]

BUILD (default: $VIMZO_BUILD_DIR, else ./build) holds the built package in
BUILD/python. Two worker interpreters do the same work: one switched into
FIPS mode first with `vimzo.crypto.enable_fips()` (OpenSSL's FIPS provider),
the other left on OpenSSL's default provider. The rounds alternate between
them, so that drift of the machine touches both alike. In each round a worker
times:
  - a 1 KiB container round trip (`Container(header=..., content=...)`,
    `encrypt()`, `data`, `Container(data=...)`, `decrypt(keys)`), over about
    S seconds;
  - the same round trip with 64 MiB of content, once;
  - a key-file open (`Lockbox(enc_data=...).decrypt(password)`, one PBKDF2
    derivation of 100000 iterations), once;
  - a seal (`SEAL(container_id=..., container_keys=..., sender_keys=...,
    recip_keys=...)`) and an unseal (`SEAL(b64).get_container_keys(recip,
    sender)`), over about S seconds each.
It prints the medians over the R rounds (5 by default) and the ratio
FIPS / default of each: above 1, FIPS mode is slower. Without the FIPS
provider it says so and stops.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time
import uuid

from benchutil import build_args, rate

PASSWORD = "correct horse battery staple"
PASSPHRASE = "a passphrase that is long enough"
LARGE = 64 << 20
SMALL = 1 << 10
HEADER = {"name": "bench"}

# name, label, unit, scale from seconds
FIGURES = [
    ("small", "1 KiB container round trip", "us", 1e6),
    ("large", "64 MiB container round trip", "ms", 1e3),
    ("lockbox", "key-file open (decrypt)", "ms", 1e3),
    ("seal", "seal container keys", "us", 1e6),
    ("unseal", "unseal container keys", "us", 1e6),
]


def once(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def worker(mode, seconds):
    """Answers each line on stdin with one round of figures (seconds per call)
    as a JSON line; first says whether its mode is on."""
    from vimzo import crypto
    if mode == "fips":
        try:
            crypto.enable_fips()
        except AssertionError:
            print(json.dumps({"ready": False}), flush=True)
            return
    from vimzo.crypto.container import Container
    from vimzo.crypto.keys import AuthKey, DerivationKey
    from vimzo.crypto.lockbox import Lockbox
    from vimzo.crypto.seal import SEAL
    from seal_bench import make_ring

    def round_trip(content):
        container = Container(header=HEADER, content=content)
        keys = container.encrypt()
        Container(data=container.data).decrypt(keys)

    small, large = os.urandom(SMALL), os.urandom(LARGE)
    stored = Lockbox(signing_key=AuthKey(), derivation_key=DerivationKey(),
                     user_id=str(uuid.uuid4())).encrypt(PASSWORD, PASSPHRASE).data
    sender, recip = make_ring(), make_ring()
    container = Container(header=HEADER, content=small)
    keys = container.encrypt()

    def seal():
        return SEAL(container_id=container.id, container_keys=keys, sender_keys=sender,
                    recip_keys=recip)

    sealed = seal().b64
    print(json.dumps({"ready": True}), flush=True)
    for _ in sys.stdin:
        figures = {
            "small": 1 / rate(lambda: round_trip(small), seconds),
            "large": once(lambda: round_trip(large)),
            "lockbox": once(lambda: Lockbox(enc_data=stored).decrypt(PASSWORD)),
            "seal": 1 / rate(seal, seconds),
            "unseal": 1 / rate(lambda: SEAL(sealed).get_container_keys(recip, sender),
                               seconds),
        }
        print(json.dumps(figures), flush=True)


def start(mode, args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.join(args.build_dir, "python"), os.path.dirname(os.path.abspath(__file__))]))
    return subprocess.Popen(
        [sys.executable, os.path.abspath(__file__), "--worker", mode,
         "--seconds", str(args.seconds)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, universal_newlines=True)


def ask(process, line):
    if line is not None:
        process.stdin.write(line + "\n")
        process.stdin.flush()
    answer = process.stdout.readline()
    if not answer:
        raise RuntimeError("a worker stopped")
    return json.loads(answer)


def more_arguments(parser):
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--worker", choices=["default", "fips"], help=argparse.SUPPRESS)


def main():
    args = build_args(__doc__, more_arguments)
    if args.worker:
        return worker(args.worker, args.seconds)

    workers = {mode: start(mode, args) for mode in ("default", "fips")}
    try:
        if not all(ask(process, None)["ready"] for process in workers.values()):
            print("OpenSSL's FIPS provider is not installed (see docs/fips.md); nothing to compare.")
            return 1
        samples = {mode: {name: [] for name, _, _, _ in FIGURES} for mode in workers}
        for _ in range(args.rounds):
            for mode, process in workers.items():
                for name, value in ask(process, "round").items():
                    samples[mode][name].append(value)
    finally:
        for process in workers.values():
            process.stdin.close()
            process.wait()

    print("rounds: %d, medians; ratio = FIPS / default" % args.rounds)
    print("%-30s %14s %14s %7s" % ("", "default", "FIPS", "ratio"))
    for name, label, unit, scale in FIGURES:
        default = statistics.median(samples["default"][name])
        fips = statistics.median(samples["fips"][name])
        print("%-30s %11.1f %-2s %11.1f %-2s %6.2fx"
              % (label, default * scale, unit, fips * scale, unit, fips / default))
    return 0


if __name__ == "__main__":
    sys.exit(main())
