"""Signals during the library's network calls: on the main thread a call ends
with the exception its signal's handler raises, soon, unretried and
unwrapped, whatever the transfer is waiting for; on other threads it runs on.
Each call runs in a child interpreter that the test interrupts."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from vimzo import http
from sandboxing import Sandbox
from scripted_http import STALL, ScriptedServer, reply

# Every server below holds its call far longer than this.
BOUND = 2.5

PRELUDE = """
import signal, sys, threading
from vimzo import http
from vimzo.providers.server import client, ferry
url = sys.argv[1]
print("ready", flush=True)
"""
INTERRUPTED = ("KeyboardInterrupt", -signal.SIGINT)


def drip(size):
    """An answer whose body of `size` bytes comes a byte every 0.1 s."""
    def send(write, stopping):
        write(b"HTTP/1.1 206 Partial Content\r\nContent-Length: %d\r\n\r\n" % size)
        for _ in range(size):
            if stopping.wait(0.1):
                return
            write(b"d")
    return send


class SlowReader:
    """Takes connections one at a time and reads 1 KiB of each every 0.1 s."""

    def __init__(self, test):
        self.received = 0
        self._stopping = threading.Event()
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen()
        self._listener.settimeout(0.05)
        self.url = "http://127.0.0.1:%d/" % self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        test.addCleanup(self._stop)

    def _serve(self):
        while not self._stopping.is_set():
            try:
                connection, _ = self._listener.accept()
            except socket.timeout:
                continue
            with connection:
                while not self._stopping.wait(0.1):
                    data = connection.recv(1024)
                    if not data:
                        break
                    self.received += len(data)

    def _stop(self):
        self._stopping.set()
        self._thread.join(10)
        self._listener.close()


def wait_for(condition, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting")
        time.sleep(0.01)


class Child:
    """A child interpreter running PRELUDE and `code` with `url` as argv[1]."""

    def __init__(self, test, code, url):
        self.process = subprocess.Popen(
            [sys.executable, "-c", PRELUDE + code, url], stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, universal_newlines=True, env=dict(os.environ))
        test.addCleanup(self._reap)
        test.assertEqual(self.process.stdout.readline(), "ready\n")

    def interrupt(self):
        """Sends SIGINT; (seconds until it exited, its output, the last line
        of its error output, its exit status)."""
        start = time.monotonic()
        self.process.send_signal(signal.SIGINT)
        self.process.wait(60)
        took = time.monotonic() - start
        output, errors = self.process.stdout.read(), self.process.stderr.read()
        last = errors.strip().splitlines()[-1] if errors.strip() else ""
        return took, output, last, self.process.returncode

    def _reap(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


class InterruptTest(unittest.TestCase):
    def test_a_signal_ends_each_kind_of_call(self):
        own_handler = ("def stop(number, frame):\n"
                       "    raise http.ConnectionError('from the handler')\n"
                       "signal.signal(signal.SIGINT, stop)\n")
        # (name, server: "slow reader" or a script, call, requests seen when
        # interrupted, requests in all, (last line, exit status))
        cases = [
            ("ferry.put to a server that reads slowly", "slow reader",
             "ferry.put(url, bytes(64 << 20))", None, None, INTERRUPTED),
            ("ranged ferry.get of a dripping answer", [drip(1000)], "ferry.get(url, 0, 999)", 1, 1,
             INTERRUPTED),
            ("server session request that is never answered", [STALL],
             "client.configure(url)\nclient.get('time', auth=False)", 1, 1, INTERRUPTED),
            ("plain Session request of a dripping answer", [drip(1000)],
             "http.Session().get(url)", 1, 1, INTERRUPTED),
            # Interrupted in the second wait, of 4 s.
            ("wait between ferry's retries", [reply(503)], "ferry.get(url)", 2, 2, INTERRUPTED),
            # Retryable by its type, yet not retried: it is the handler's.
            ("handler of the user's own", [drip(1000)], own_handler + "ferry.get(url)", 1, 1,
             ("vimzo.http.ConnectionError: from the handler", 1)),
        ]
        for name, script, call, seen, requests, (last_line, status) in cases:
            with self.subTest(name):
                if script == "slow reader":
                    server = SlowReader(self)
                    under_way = lambda: server.received > 0  # noqa: E731
                else:
                    server = ScriptedServer(self, script)
                    under_way = lambda: len(server.requests) == seen  # noqa: E731
                child = Child(self, call, server.url)
                wait_for(under_way)
                time.sleep(0.3)
                took, _, last, returncode = child.interrupt()
                self.assertEqual((last, returncode), (last_line, status))
                self.assertLess(took, BOUND)
                if requests is not None:
                    self.assertEqual(len(server.requests), requests)

    def test_an_interrupted_upload_leaves_nothing_stored(self):
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        sandbox = Sandbox(extra_args=("--database", os.path.join(directory, "sandbox.db")))
        sandbox.start()
        self.addCleanup(sandbox.stop)
        url = sandbox.url + "objects/interrupted"
        child = Child(self, "ferry.put(url, bytes(64 << 20))", url)
        # Stopped, the sandbox takes in no more than the socket buffers hold.
        os.kill(sandbox.process.pid, signal.SIGSTOP)
        try:
            time.sleep(0.5)
            took, _, last, returncode = child.interrupt()
        finally:
            os.kill(sandbox.process.pid, signal.SIGCONT)
        self.assertEqual((last, returncode), INTERRUPTED)
        self.assertLess(took, BOUND)
        incoming = os.path.join(directory, "sandbox.db.objects", "incoming")
        wait_for(lambda: not os.listdir(incoming))
        self.assertEqual(http.Session().get(url).status_code, 404)

    def test_calls_that_a_signal_leaves_alone(self):
        # (name, code printing the body's length, what it prints before)
        cases = [
            ("a call on another thread",
             "body = []\n"
             "worker = threading.Thread(target=lambda: body.append(\n"
             "    http.Session().get(url).content), daemon=True)\n"
             "worker.start()\n"
             "try:\n"
             "    worker.join()\n"
             "except KeyboardInterrupt:\n"
             "    print('main thread interrupted', flush=True)\n"
             "worker.join()\n"
             "print(len(body[0]))\n", "main thread interrupted\n"),
            ("a handler that raises nothing",
             "signal.signal(signal.SIGINT, lambda number, frame: print('handled', flush=True))\n"
             "print(len(ferry.get(url).content))\n", "handled\n"),
        ]
        for name, code, before in cases:
            with self.subTest(name):
                # 20 bytes in 2 s: the transfer goes on to its end.
                server = ScriptedServer(self, [drip(20)])
                child = Child(self, code, server.url)
                wait_for(lambda: server.requests)
                time.sleep(0.3)
                child.process.send_signal(signal.SIGINT)
                output, _ = child.process.communicate(timeout=60)
                self.assertEqual((output, child.process.returncode), (before + "20\n", 0))
                self.assertEqual(len(server.requests), 1)

if __name__ == "__main__":
    unittest.main()
