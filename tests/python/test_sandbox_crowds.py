"""vimzo-sandbox end to end under crowds: the keys an account may hold, and
clients that ask for long answers and read nothing."""

import json
import os
import socket
import threading
import time
import unittest
import uuid

import sandboxing
from test_sandbox import Client, SandboxTestCase, pem
from test_sandbox_http import KeepAliveClient

MAX_KEYS = 1024
KINDS = ("signingKeys", "derivationKeys")


def status_kib(sandbox, field):
    with open("/proc/%d/status" % sandbox.process.pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])


def tcp_pages():
    """The kernel's TCP memory, in pages, of every socket of the host."""
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("mem") + 1])


def idle_readers(sandbox, requests, half_close=False):
    """A connection per request, with a small receive buffer, that sends it
    (and ends its side, if `half_close`) and reads nothing; once the answers
    began, the status of each (peeked at, so nothing is taken)."""
    sockets = []
    try:
        for request in requests:
            s = socket.socket()
            sockets.append(s)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(10)
            s.connect(("127.0.0.1", sandbox.port))
            s.sendall(request)
            if half_close:
                s.shutdown(socket.SHUT_WR)
        statuses = []
        for s in sockets:
            head = b""
            while len(head) < 12:
                head = s.recv(12, socket.MSG_PEEK | socket.MSG_WAITALL)
            statuses.append(int(head[9:12]))
        return sockets, statuses
    except BaseException:
        for s in sockets:
            s.close()
        raise


def close_all(sockets):
    for s in sockets:
        s.close()


def until_answered(test, call):
    """Calls `call` until its status is 200, for a few seconds at most: a
    crowd that just left may still hold what it took."""
    deadline = time.monotonic() + 5
    while call()[0] != 200:
        test.assertLess(time.monotonic(), deadline)
        time.sleep(0.1)


class KeysTest(unittest.TestCase):
    """One account with as many keys of each kind as it may hold."""

    # Kernel send buffers for long answers, and a quarter of it for the
    # bytes of long JSON answers not yet sent.
    STREAM_BUFFERS = 16 << 20

    @classmethod
    def setUpClass(cls):
        cls.sandbox = sandboxing.Sandbox(
            extra_args=("--threads", "2", "--stream-buffers", str(cls.STREAM_BUFFERS)))
        cls.sandbox.start()
        cls.addClassCleanup(cls.sandbox.stop)
        cls.alice = Client(cls.sandbox).register()
        assert cls.alice.login()[0] == 200
        key = pem(cls.alice.signing.public_key())
        failures = []

        def add(kind, count):
            client = KeepAliveClient(cls.sandbox)
            client.signing, client.token = cls.alice.signing, cls.alice.token
            try:
                for _ in range(count):
                    status, body = client.signed("POST", "users/me/keys",
                                                 body={"keyType": kind, "pubKey": key})
                    if status != 200:
                        failures.append(body)
            finally:
                client.persistent.close()

        # Index 0 of each kind came with the account.
        threads = [threading.Thread(target=add, args=(kind, (MAX_KEYS - 1) // 4 + (i < 3)))
                   for kind in KINDS for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not failures, failures[:3]

    def keys_request(self):
        headers = "".join("%s: %s\r\n" % item
                          for item in self.alice.credentials(str(uuid.uuid4())).items())
        return ("GET /users/me/keys HTTP/1.1\r\nX-Vimzo-Api-Key: test-api-key\r\n%s\r\n"
                % headers).encode()

    def test_each_kind_stops_at_its_cap_and_the_key_list_stays_under_a_mebibyte(self):
        key = pem(self.alice.signing.public_key())
        for kind in KINDS:
            with self.subTest(kind):
                self.assertEqual(
                    self.alice.signed("POST", "users/me/keys",
                                      body={"keyType": kind, "pubKey": key}),
                    (409, {"error": "an account holds at most %d %s" % (MAX_KEYS, kind)}))
        status, _, content = self.alice.request("GET", "users/me/keys",
                                                headers=self.alice.credentials("list"))
        self.assertEqual(status, 200)
        self.assertLess(len(content), 1 << 20)
        keys = json.loads(content)["keys"]
        for kind in KINDS:
            self.assertEqual([k["index"] for k in keys if k["keyType"] == kind],
                             list(range(MAX_KEYS)))

    def test_idle_readers_of_the_longest_key_list_hold_the_server_to_its_budget(self):
        # Warm: the server's threads have built the answer once.
        self.assertEqual(self.alice.signed("GET", "users/me/keys")[0], 200)
        before = status_kib(self.sandbox, "VmRSS")
        readers = 150
        sockets, statuses = idle_readers(self.sandbox,
                                         [self.keys_request() for _ in range(readers)])
        self.addCleanup(close_all, sockets)
        time.sleep(0.5)
        grown = status_kib(self.sandbox, "VmRSS") - before
        # Held whole, the answers would take some 100 MiB; their unsent bytes
        # may take a quarter of the stream buffers.
        self.assertLess(grown, (self.STREAM_BUFFERS // 4 + (16 << 20)) >> 10)
        self.assertEqual(statuses.count(200) + statuses.count(503), readers)
        self.assertGreater(statuses.count(503), 0)
        close_all(sockets)
        # What the readers held is given back when they leave.
        until_answered(self, lambda: self.alice.signed("GET", "users/me/keys"))


class ObjectCrowdTest(SandboxTestCase):
    STREAM_BUFFERS = 8 << 20

    def test_idle_readers_of_an_object_pin_the_kernel_to_the_stream_buffers(self):
        sandbox = self.start(extra_args=("--stream-buffers", str(self.STREAM_BUFFERS)))
        client = Client(sandbox)
        client.api_key = None
        small = os.urandom(64 << 10)
        self.assertEqual(client.request("PUT", "objects/small", raw=small)[0], 200)
        cases = [
            ("reading nothing", 4 << 20, b"", False),
            # An answer that fits in the send buffer, to a client that is done
            # sending: closed at once, its socket would keep the answer's
            # bytes beyond the pool.
            ("done sending and reading nothing", 256 << 10, b"Connection: close\r\n", True),
        ]
        for name, size, header, half_close in cases:
            with self.subTest(name):
                data = os.urandom(size)
                self.assertEqual(client.request("PUT", "objects/big", raw=data)[0], 200)
                before = tcp_pages()
                readers = 300
                sockets, statuses = idle_readers(
                    sandbox, [b"GET /objects/big HTTP/1.1\r\n" + header + b"\r\n"] * readers,
                    half_close)
                self.addCleanup(close_all, sockets)
                time.sleep(0.5)  # the server fills what the kernel lets it
                # The least of a few looks, as other sockets of the host come and go.
                pinned = []
                for _ in range(5):
                    pinned.append((tcp_pages() - before) * 4096)
                    time.sleep(0.1)
                # A probe among them is answered at once.
                started = time.monotonic()
                self.assertEqual(client.request("GET", "objects/small")[2], small)
                self.assertEqual(Client(sandbox).call("GET", "time")[0], 200)
                self.assertLess(time.monotonic() - started, 1)
                # Unbounded, each would pin 1 MiB, or the whole answer; the
                # crowd's own side little.
                self.assertLess(min(pinned),
                                self.STREAM_BUFFERS + readers * (16 << 10) + (4 << 20))
                self.assertEqual(statuses.count(200) + statuses.count(503), readers)
                self.assertGreater(statuses.count(503), 0)
                close_all(sockets)
                # Their buffers go back to the pool: one download after
                # another, more than it holds at once, each gets one.
                until_answered(self, lambda: client.request("GET", "objects/big"))
                for _ in range(40):
                    self.assertEqual(client.request("GET", "objects/big")[2], data)


if __name__ == "__main__":
    unittest.main()
