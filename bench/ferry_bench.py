"""Times object transfers of ferry against the curl command on the same object.

Run from the worktree after a build:
    python3.8 bench/ferry_bench.py [--build-dir build] [--size-mib 64] [--rounds 5]
                                   [--store nginx|sandbox]

Starts nginx (as the tests do) on loopback as a PUT/GET object store, or with
--store sandbox the build's vimzo-sandbox and its objects/ route, then for
one object of --size-mib:
  PUT  ferry.put(url, data)  vs  curl -T file url   (file in the page cache)
  GET  ferry.get(url)        vs  curl -o /dev/null url
Each figure is the median of --rounds runs, ferry's and curl's in turns;
curl's include its process start.
Then the peak memory of one GET in a fresh interpreter, above its baseline
(VmHWM after the GET minus VmRSS before it), as a multiple of the object size.
Last, --threads GETs of a --thread-mib object, one per thread at once, next
to one thread doing the same GETs in turn (median of --rounds, in turns);
and the same for a small answer that a scripted server gives after 0.2 s,
where the waits, not the copying, take the time.
Targets: ferry within 1.2x of curl; GET peak at most 2.5x the object size;
the threads well under the time of the GETs in turn.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

MEMORY_PROBE = """
import sys
from vimzo.providers.server import ferry

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024

before = status("VmRSS")
body = ferry.get(sys.argv[1]).content
print(len(body), status("VmHWM") - before)
"""


def seconds(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def in_turns(ours, theirs, rounds):
    """Median times of two calls run in turns, so both see the same machine."""
    times = [(seconds(ours), seconds(theirs)) for _ in range(rounds)]
    return (statistics.median(t[0] for t in times), statistics.median(t[1] for t in times))


def slow_answer(request):
    time.sleep(0.2)
    return 200, b"slow"


def at_once(call, count):
    """Runs `count` calls, one per thread, all at once."""
    threads = [threading.Thread(target=call) for _ in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def threads_figure(ferry, url, count, rounds):
    """(seconds for `count` GETs at once, seconds for them in turn)."""
    results = []

    def get():
        results.append(len(ferry.get(url).content))
    figures = in_turns(lambda: at_once(get, count),
                       lambda: [get() for _ in range(count)], rounds)
    assert len(set(results)) == 1 and len(results) == 2 * count * rounds
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.environ.get("VIMZO_BUILD_DIR", "build"))
    parser.add_argument("--size-mib", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--thread-mib", type=int, default=8)
    parser.add_argument("--store", choices=("nginx", "sandbox"), default="nginx")
    args = parser.parse_args()
    package = os.path.abspath(os.path.join(args.build_dir, "python"))
    sys.path.insert(0, package)

    from vimzo.providers.server import ferry
    from object_store import ObjectStore
    from scripted_server import ScriptedServer

    size = args.size_mib << 20
    data = os.urandom(size)
    if args.store == "sandbox":
        os.environ["VIMZO_BUILD_DIR"] = os.path.abspath(args.build_dir)
        from sandboxing import Sandbox
        store = Sandbox().start()
        objects = store.url + "objects/"
    else:
        store = ObjectStore()
        objects = store.url
    try:
        with tempfile.NamedTemporaryFile() as source:
            source.write(data)
            source.flush()
            url = objects + "bench/object.bin"
            curl_url = objects + "bench/curl.bin"
            put_ours, put_curl = in_turns(
                lambda: ferry.put(url, data),
                lambda: subprocess.run(
                    ["curl", "-sSf", "-o", "/dev/null", "-T", source.name, curl_url],
                    check=True),
                args.rounds)
            get_ours, get_curl = in_turns(
                lambda: ferry.get(url),
                lambda: subprocess.run(["curl", "-sSf", "-o", "/dev/null", url], check=True),
                args.rounds)
        assert ferry.get(url).content == data
        probe = subprocess.run(
            [sys.executable, "-c", MEMORY_PROBE, url], check=True, stdout=subprocess.PIPE,
            universal_newlines=True, env=dict(os.environ, PYTHONPATH=package)).stdout.split()
        received, peak = int(probe[0]), int(probe[1])
        assert received == size
        threads_url = objects + "bench/threads.bin"
        ferry.put(threads_url, data[:args.thread_mib << 20])
        threads_time, in_turn_time = threads_figure(ferry, threads_url, args.threads, args.rounds)
        with ScriptedServer(slow_answer) as slow:
            slow_threads, slow_in_turn = threads_figure(ferry, slow.url, args.threads, 3)
    finally:
        store.stop()

    mib = size / (1 << 20)
    print("object: %d MiB in %s, median of %d rounds" % (args.size_mib, args.store, args.rounds))
    for name, ours, curl in (("PUT", put_ours, put_curl), ("GET", get_ours, get_curl)):
        print("%s  ferry %7.1f MiB/s  curl %7.1f MiB/s  time ratio ferry/curl %.2f (target <= 1.2)"
              % (name, mib / ours, mib / curl, ours / curl))
    print("GET peak memory above baseline: %.1f MiB = %.2fx the object (target <= 2.5)"
          % (peak / (1 << 20), peak / size))
    print("GET x%d of %d MiB: %d threads %.3f s, one thread in turn %.3f s, ratio %.2f"
          % (args.threads, args.thread_mib, args.threads, threads_time, in_turn_time,
             threads_time / in_turn_time))
    print("GET x%d of a 0.2 s answer: %d threads %.3f s, one thread in turn %.3f s, ratio %.2f"
          % (args.threads, args.threads, slow_threads, slow_in_turn, slow_threads / slow_in_turn))


if __name__ == "__main__":
    main()
