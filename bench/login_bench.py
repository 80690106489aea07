"""Login and credentialed requests against the sandbox, next to curl.

In one run, against a sandbox on loopback started here: the median time of a
login (the session's signed-time exchange: "time", one signature, "login") and
of a credentialed request (GET users/{id}/keys with fresh signed credentials),
next to curl making the same requests (curl's own transfer time, credentials
made beforehand, one process and connection per batch as the session keeps
one) and to one ECDSA P-384 signature from `openssl speed`.

    python3.8 bench/login_bench.py [--build-dir build] [--rounds 9] [--batch 20]

Targets: a credentialed request within 1.2x of (curl + one signature); a login
within 1.2x of (two curl requests + one signature).
"""
import argparse
import base64
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
REQUEST_TARGET = 1.2
LOGIN_TARGET = 1.2


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.environ.get("VIMZO_BUILD_DIR", "build"))
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--batch", type=int, default=20)
    args = parser.parse_args()
    os.environ["VIMZO_BUILD_DIR"] = os.path.abspath(args.build_dir)
    sys.path.insert(0, os.path.join(args.build_dir, "python"))
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
    return args


def ms(fn):
    """The time of one call, in ms."""
    start = time.perf_counter()
    fn()
    return (time.perf_counter() - start) * 1000.0


def curl_ms(transfers):
    """curl's own time of each GET, in ms, all made by one curl process over one
    kept-alive connection as the session makes them; `transfers` holds
    (url, headers, user) triples. The process start is not counted."""
    command = ["curl", "-s"]
    for index, (url, headers, user) in enumerate(transfers):
        if index:
            command.append("--next")
        command += ["-o", "/dev/null", "-w", "%{http_code} %{time_total}\\n"]
        for name, value in headers.items():
            command += ["-H", "%s: %s" % (name, value)]
        if user:
            command += ["-u", user]
        command.append(url)
    lines = subprocess.run(command, check=True, stdout=subprocess.PIPE,
                           universal_newlines=True).stdout.split("\n")
    times = []
    for line in filter(None, lines):
        status, seconds = line.split()
        if status != "200":
            raise RuntimeError("curl got status %s" % status)
        times.append(float(seconds) * 1000.0)
    return times


def signature_ms():
    out = subprocess.run(["openssl", "speed", "-seconds", "2", "ecdsap384"], check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         universal_newlines=True).stdout
    match = re.search(r"384 bits ecdsa \(nistp384\)\s+\S+\s+\S+\s+([0-9.]+)", out)
    return 1000.0 / float(match.group(1))


def main():
    args = arguments()
    from sandboxing import Sandbox
    from vimzo import _front, crypto, user as accounts
    from vimzo.providers.server import client
    from vimzo.providers.server.session import session

    with Sandbox() as sandbox, tempfile.TemporaryDirectory() as root:
        _front.initialize(sandbox.api_key, fips=False, server_url=sandbox.url, root_dir=root)
        user = accounts.create("bench password", "bench reminder", "bench passphrase")
        keys_url = sandbox.url + "users/%s/keys" % user.id
        base = {"X-Vimzo-Api-Key": sandbox.api_key}

        def curl_requests(count):
            transfers = []
            for _ in range(count):
                request_id = str(uuid.uuid4())
                name, password = session._get_auth(request_id)
                transfers.append((keys_url, dict(base, **{"X-Request-Id": request_id}),
                                  "%s:%s" % (name.decode(), password.decode())))
            return curl_ms(transfers)

        def curl_logins(count):
            transfers = []
            for _ in range(count):
                time_text = client.get("time", auth=False).json()["time"]
                signature = session.key.private.sign(time_text.encode(), crypto.ecdsa.ECDSA)
                query = urllib.parse.urlencode([
                    ("userId", str(user.id)), ("authKeyIndex", session.key.index),
                    ("challenge", time_text),
                    ("verification", base64.b64encode(signature).decode())])
                transfers += [(sandbox.url + "time", base, None),
                              (sandbox.url + "login?" + query, base, None)]
            times = curl_ms(transfers)
            return [a + b for a, b in zip(times[::2], times[1::2])]

        ours_request, ours_login, theirs_request, theirs_login = [], [], [], []
        session.get(keys_url)  # warm the connection
        for _ in range(args.rounds):
            ours_request += [ms(lambda: session.get(keys_url)) for _ in range(args.batch)]
            theirs_request += curl_requests(args.batch)
            ours_login += [ms(lambda: session.authenticate(client, user))
                           for _ in range(args.batch)]
            theirs_login += curl_logins(args.batch)
        accounts.delete()

    sign = signature_ms()
    request, login = statistics.median(ours_request), statistics.median(ours_login)
    curl_request_ms = statistics.median(theirs_request)
    curl_login_ms = statistics.median(theirs_login)
    request_ratio = request / (curl_request_ms + sign)
    login_ratio = login / (curl_login_ms + sign)
    print("one ECDSA P-384 signature (openssl speed): %.3f ms" % sign)
    print("credentialed request: %.3f ms; curl %.3f ms; ratio to curl + signature %.2f"
          " (target <= %.1f)" % (request, curl_request_ms, request_ratio, REQUEST_TARGET))
    print("login:                %.3f ms; curl (2 requests) %.3f ms; ratio to curl + signature"
          " %.2f (target <= %.1f)" % (login, curl_login_ms, login_ratio, LOGIN_TARGET))
    return 0 if request_ratio <= REQUEST_TARGET and login_ratio <= LOGIN_TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
