"""Times the obfuscating store against plain Python file I/O of the same bytes.

Run with the build's package on the path:
    PYTHONPATH=<build>/python python3.8 bench/burrow_bench.py [--dir DIR]

Three writers of the same bytes to the same nested paths:
  plain   open(path, "wb").write(data): no durability, a crash can tear the file
  atomic  plain Python doing what the store does: temp file, fsync, os.replace,
          fsync of the directory
  store   VimzoBurrow.write_bytes (also hashes the seed into the path)
and two readers: open(path, "rb").read() and VimzoBurrow.get.
Each figure is the median of --repeat runs, in a fresh directory each time.
"""
import argparse
import os
import pathlib
import shutil
import statistics
import tempfile
import time

from vimzo.providers.ofs.burrow import VimzoBurrow


def plain_write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def atomic_write(path, data):
    directory = os.path.dirname(path)
    fd, temp = tempfile.mkstemp(dir=directory, prefix=".", suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise
    dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(dir_fd)
    finally:
        os.close(dir_fd)


def plain_read(path):
    with open(path, "rb") as f:
        return f.read()


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def run_case(base, blobs, repeat):
    """blobs: list of (seed, data). Returns {label: [seconds...]}."""
    results = {k: [] for k in ("write plain", "write atomic", "write store",
                               "read plain", "read store")}
    for _ in range(repeat):
        work = pathlib.Path(tempfile.mkdtemp(dir=base))
        try:
            store = VimzoBurrow()
            store.ROOT_DIR = str(work / "store")
            store.initialize()
            # The plain writers use the same nested layout, its directories
            # made beforehand (the store makes its own inside the timing).
            paths = {}
            for prefix in ("plain", "atomic"):
                paths[prefix] = []
                for seed, _ in blobs:
                    p = work / prefix / store._hash_location(seed)
                    p.parent.mkdir(parents=True, exist_ok=True)
                    paths[prefix].append(str(p))

            def write_plain():
                for p, (_, data) in zip(paths["plain"], blobs):
                    plain_write(p, data)

            def write_atomic():
                for p, (_, data) in zip(paths["atomic"], blobs):
                    atomic_write(p, data)

            def write_store():
                for seed, data in blobs:
                    store.write_bytes(data, seed=seed)

            def read_plain():
                for p in paths["plain"]:
                    plain_read(p)

            def read_store():
                for seed, _ in blobs:
                    store.get(seed)

            results["write plain"].append(timed(write_plain))
            results["write atomic"].append(timed(write_atomic))
            results["write store"].append(timed(write_store))
            results["read plain"].append(timed(read_plain))
            results["read store"].append(timed(read_store))
            for seed, data in blobs[:3]:
                assert store.get(seed) == data
        finally:
            shutil.rmtree(work)
    return results


def report(title, results, count, size):
    print(f"\n{title}")
    print(f"  {'':14}{'median s':>10}{'per blob':>12}{'MiB/s':>10}{'vs plain':>10}")
    for label, runs in results.items():
        median = statistics.median(runs)
        baseline = statistics.median(results[label.split()[0] + " plain"])
        per_blob = median / count
        rate = count * size / median / (1 << 20)
        print(f"  {label:14}{median:10.4f}{per_blob * 1e6:10.1f}us{rate:10.1f}"
              f"{median / baseline:9.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", default=None, help="directory to work in (default: $TMPDIR)")
    parser.add_argument("--small", type=int, default=10_000, help="number of 1 KiB blobs")
    parser.add_argument("--big-mib", type=int, default=64, help="size of the big blob")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    small = [(b"seed-%d" % i, os.urandom(1024)) for i in range(args.small)]
    results = run_case(args.dir, small, args.repeat)
    report(f"{args.small} blobs of 1 KiB", results, args.small, 1024)

    big_size = args.big_mib << 20
    big = [(b"big", os.urandom(big_size))]
    results = run_case(args.dir, big, args.repeat)
    report(f"one blob of {args.big_mib} MiB", results, 1, big_size)


if __name__ == "__main__":
    main()
