"""Reads long event logs with events.get from a scripted server on loopback.

Run from the worktree after a build:
    python3.8 bench/events_bench.py [--build-dir build] [--logs 20000:2,10000:100,100000:100]

The server (in this process) answers the login and serves a log of N events
in pages of P that start, as the sandbox's do, with the event the previous
page ended on; so a log costs about N / (P - 1) requests, each signed by the
session as a real one is. Each log is read once in a fresh interpreter, which
reports the call's outcome, the records returned (boundary events twice), its
wall time, and its peak memory above its baseline (the peak resident size
after the call minus the resident size before it), per record and as a
multiple of the records' JSON.
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests", "python")
sys.path.insert(0, TESTS)

READER = """
import os, resource, sys, time
from login_fixtures import make_user
import vimzo.providers.server as server
from vimzo.providers.server import events

url = sys.argv[1]
server.client.configure(url)
server.session.initialize("bench-api-key", url, "events bench")
server.session.authenticate(server.client, make_user())
with open("/proc/self/statm") as statm:
    before = int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
start = time.perf_counter()
try:
    found = events.get(type="lockbox")
    outcome = "read"
except events.PagingError:
    found, outcome = [], "PagingError"
elapsed = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(outcome, len(found), elapsed, peak - before)
"""



def record(event_id):
    """A key-file event as the sandbox writes one."""
    return {"action": "updated", "changes": None, "clientAppName": "events bench",
            "containerExpiredAt": None, "containerId": None, "containerModifiedAt": None,
            "containerType": None, "date": "2021-03-04T05:06:07.123456+00:00",
            "eventId": event_id, "relatedUserId": None, "type": "keysFile"}


class Log:
    """Pages of a log of `count` events with ids 1..count."""

    def __init__(self, count, page_size):
        self.count = count
        self.page_size = page_size
        self.requests = 0

    def page(self, start):
        self.requests += 1
        first = max(start, 1)
        last = min(first + self.page_size - 1, self.count)
        return {"events": [record(i) for i in range(first, last + 1)],
                "hasMore": last < self.count}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.environ.get("VIMZO_BUILD_DIR", "build"))
    parser.add_argument("--logs", default="20000:2,10000:100,100000:100",
                        help="events:page size, comma-separated")
    args = parser.parse_args()
    package = os.path.abspath(os.path.join(args.build_dir, "python"))
    sys.path.insert(0, package)
    from login_fixtures import LoginScript
    from scripted_server import ScriptedServer

    json_bytes = len(json.dumps(record(123456)).encode("utf-8")) + 2  # with ", "
    print("log events  page  requests  outcome      records  time s  peak MiB  "
          "bytes/record  x JSON")
    for spec in args.logs.split(","):
        count, page_size = (int(part) for part in spec.split(":"))
        log = Log(count, page_size)
        login = LoginScript()

        def respond(request, log=log, login=login):
            if request.path == "/events":
                return 200, log.page(int(dict(request.query)["start"]))
            return login(request)
        with ScriptedServer(respond) as server:
            out = subprocess.run(
                [sys.executable, "-c", READER, server.url], check=True, stdout=subprocess.PIPE,
                universal_newlines=True,
                env=dict(os.environ, PYTHONPATH=os.pathsep.join([package, TESTS]))).stdout
        outcome, records, seconds, peak = out.split()
        records, seconds, peak = int(records), float(seconds), int(peak)
        per_record = peak / records if records else float("nan")
        print("%10d  %4d  %8d  %-11s  %7d  %6.1f  %8.1f  %12.0f  %6.1f"
              % (count, page_size, log.requests, outcome, records, seconds, peak / (1 << 20),
                 per_record, per_record / json_bytes))


if __name__ == "__main__":
    main()
