"""vimzo-sandbox's HTTP layer end to end: slow, hostile and ordinary clients,
scripted on raw loopback sockets, against the program on a free port."""

import os
import resource
import shutil
import signal
import socket
import ssl
import tempfile
import threading
import time
import unittest
import uuid

import sandboxing
import scripted_http
from test_sandbox import Client, SandboxTestCase


def connect(sandbox, timeout=10):
    return socket.create_connection(("127.0.0.1", sandbox.port), timeout=timeout)


def read_answer(stream):
    """One answer off a socket's buffered reader: (status, headers, body), or
    None when the server closed the connection first."""
    line = stream.readline()
    if not line:
        return None
    status = int(line.split()[1])
    headers = {}
    while True:
        line = stream.readline()
        if line in (b"\r\n", b""):
            break
        name, _, value = line.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, stream.read(int(headers.get("content-length", 0)))


def exchange(sandbox, data, half_close=False):
    """Sends raw bytes (or a tuple of pieces, a tenth of a second apart) on a
    new connection and reads every answer until the server closes it:
    [(status, headers, body), ...]."""
    with connect(sandbox) as raw, raw.makefile("rb") as stream:
        for i, piece in enumerate(data if isinstance(data, tuple) else (data,)):
            if i:
                time.sleep(0.1)
            raw.sendall(piece)
        if half_close:
            raw.shutdown(socket.SHUT_WR)
        answers = []
        while True:
            answer = read_answer(stream)
            if answer is None:
                return answers
            answers.append(answer)


def download(sandbox, path, stall=0, pause=0, piece=1 << 20, receive_buffer=4096, limit=None):
    """GETs an object, takes nothing for `stall` seconds, then up to `piece`
    bytes per `pause` seconds until the server ends the connection (or
    `limit` bytes came): the number of bytes taken."""
    with socket.socket() as raw:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        raw.settimeout(10)
        raw.connect(("127.0.0.1", sandbox.port))
        raw.sendall(b"GET /" + path.encode() + b" HTTP/1.1\r\n\r\n")
        time.sleep(stall)
        taken = 0
        while limit is None or taken < limit:
            time.sleep(pause)
            try:
                data = raw.recv(piece)
            except ConnectionResetError:  # what the kernel held is dropped
                break
            if not data:
                break
            taken += len(data)
        return taken


class KeepAliveClient(Client):
    """A Client whose requests all go over one persistent connection."""

    def __init__(self, sandbox):
        super().__init__(sandbox)
        self.persistent = super().connection()

    def connection(self):
        return self.persistent

    def release(self, conn):
        pass


class SlowClientTest(SandboxTestCase):
    HEADER_TIMEOUT = 2.0

    def test_slow_connections_get_408_while_a_probe_is_answered_promptly(self):
        sandbox = self.start(extra_args=("--header-timeout", str(self.HEADER_TIMEOUT),
                                         "--min-body-rate", "1000", "--threads", "2"))
        alice = Client(sandbox).register()
        self.assertEqual(alice.login()[0], 200)
        beginnings = [
            # A header block that never ends.
            b"GET /time HTTP/1.1\r\nHost: x\r\nX-Slow: ",
            # Bodies far slower than the floor, to an object and to a JSON route.
            b"PUT /objects/slow HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n",
            b"POST /users HTTP/1.1\r\nX-Vimzo-Api-Key: test-api-key\r\n"
            b"Content-Length: 1000\r\n\r\n{",
        ]
        slow = []
        self.addCleanup(lambda: [s.close() for s in slow])
        for i in range(200):
            s = connect(sandbox)
            s.sendall(beginnings[i % 3])
            slow.append(s)
        opened = time.monotonic()
        stop = threading.Event()

        def trickle():
            while not stop.wait(0.2):
                for s in slow:
                    try:
                        s.send(b"a")
                    except OSError:
                        pass

        trickler = threading.Thread(target=trickle)
        trickler.start()
        self.addCleanup(trickler.join)
        self.addCleanup(stop.set)
        slowest = 0.0
        while time.monotonic() - opened < self.HEADER_TIMEOUT * 0.75:
            started = time.monotonic()
            self.assertEqual(Client(sandbox).call("GET", "time")[0], 200)
            self.assertEqual(alice.signed("GET", "users/me/keys")[0], 200)
            slowest = max(slowest, time.monotonic() - started)
            time.sleep(0.05)
        self.assertLess(slowest, 1.0)
        stop.set()
        for s in slow:
            with self.subTest(s.getsockname()), s.makefile("rb") as stream:
                answer = read_answer(stream)
                self.assertIsNotNone(answer)
                self.assertEqual(answer[0], 408)
                self.assertIsNone(read_answer(stream))
        # Dropped at their deadlines, not before and not long after.
        self.assertGreaterEqual(time.monotonic() - opened, self.HEADER_TIMEOUT * 0.9)
        self.assertLess(time.monotonic() - opened, self.HEADER_TIMEOUT + 3)
        self.assertEqual(Client(sandbox).request("GET", "objects/slow")[0], 404)

    def test_bytes_sent_early_buy_no_long_stall_either_way(self):
        # At the average rate alone, the stalls below could last 8 to 30 s.
        sandbox = self.start(extra_args=("--header-timeout", "0.5", "--min-body-rate", "500000"))
        client = Client(sandbox)
        big = os.urandom(16 << 20)
        self.assertEqual(client.request("PUT", "objects/big", raw=big)[0], 200)
        with connect(sandbox) as raw, raw.makefile("rb") as stream:
            raw.sendall(b"PUT /objects/big HTTP/1.1\r\nContent-Length: 20000000\r\n\r\n"
                        + big[:8 << 20])
            started = time.monotonic()
            self.assertEqual(read_answer(stream)[0], 408)
            self.assertLess(time.monotonic() - started, 3)
        # A download the client stops taking once the buffers on the way are full.
        self.assertLess(download(sandbox, "objects/big", stall=3), len(big))
        self.assertEqual(client.request("GET", "objects/big")[2], big)

    def test_a_download_is_held_to_what_the_client_takes_not_what_the_kernel_holds(self):
        sandbox = self.start(extra_args=("--header-timeout", "0.5",
                                         "--min-body-rate", "1000000"))
        cases = [
            # 64 KiB every 0.3 s never pauses long enough to be dropped for
            # it, but averages a fifth of the floor: cut off once the client
            # is 0.5 s behind, not once it is behind by all the kernel holds.
            ("taken at a fifth of the floor", 16 << 20,
             dict(pause=0.3, piece=64 << 10, receive_buffer=64 << 10, limit=2 << 20)),
            # The whole answer fits in the kernel's buffers: it too must be
            # taken at the floor, not left queued once the connection is gone.
            ("left in the kernel", 576 << 10, dict(stall=3)),
        ]
        for name, size, how in cases:
            with self.subTest(name):
                path = "objects/" + name.replace(" ", "-")
                self.assertEqual(Client(sandbox).request("PUT", path, raw=os.urandom(size))[0],
                                 200)
                self.assertLess(download(sandbox, path, **how), min(size, 1 << 20))

    def test_an_idle_connection_is_closed_at_the_deadline_without_an_answer(self):
        sandbox = self.start(extra_args=("--header-timeout", "0.5"))
        with connect(sandbox) as silent, connect(sandbox) as used, \
                silent.makefile("rb") as silent_stream, used.makefile("rb") as used_stream:
            used.sendall(b"GET /time HTTP/1.1\r\nX-Vimzo-Api-Key: test-api-key\r\n\r\n")
            self.assertEqual(read_answer(used_stream)[0], 200)
            started = time.monotonic()
            self.assertIsNone(read_answer(used_stream))
            self.assertIsNone(read_answer(silent_stream))
            self.assertLess(time.monotonic() - started, 3)


class KeepAliveTest(SandboxTestCase):
    def test_a_hundred_keep_alive_clients_on_two_threads_are_all_answered(self):
        sandbox = self.start(extra_args=("--threads", "2", "--credential-window", "5"))
        clients = [KeepAliveClient(sandbox) for _ in range(100)]
        for c in clients:
            self.addCleanup(c.persistent.close)
        failures = []
        barrier = threading.Barrier(len(clients))

        def road(client):
            try:
                client.register()
                barrier.wait(timeout=30)  # every client logs in at once
                status, body = client.login()
                assert status == 200, body
                for i in range(3):
                    status, body = client.signed("GET", "users/me/keys")
                    assert status == 200, body
                status, body = client.signed("PUT", "users/me/lockbox",
                                             body={"lockbox": "AA==", "reminder": None})
                assert status == 200, body
            except Exception as e:  # reported below with the rest
                failures.append(repr(e))

        threads = [threading.Thread(target=road, args=(c,)) for c in clients]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        self.assertFalse(any(t.is_alive() for t in threads))
        self.assertEqual(failures, [])

    def test_pipelined_requests_are_answered_in_order(self):
        sandbox = self.start()
        alice = Client(sandbox).register()
        self.assertEqual(alice.login()[0], 200)
        key = b"X-Vimzo-Api-Key: test-api-key\r\n"
        signed = "".join("%s: %s\r\n" % item
                         for item in alice.credentials(str(uuid.uuid4())).items()).encode()
        requests = [
            b"GET /time HTTP/1.1\r\n" + key + b"\r\n",
            b"PUT /objects/p/1 HTTP/1.1\r\nContent-Length: 5\r\n\r\nfirst",
            b"PUT /objects/p/2 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"3\r\nsec\r\n3\r\nond\r\n0\r\n\r\n",
            b"GET /objects/p/1 HTTP/1.1\r\n\r\n",
            b"GET /users/me/keys HTTP/1.1\r\n" + key + signed + b"\r\n",
            b"GET /time HTTP/1.1\r\nX-Vimzo-Api-Key: wrong\r\n\r\n",
            b"DELETE /objects/p/1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
            b"GET /objects/p/2 HTTP/1.1\r\nConnection: close\r\n\r\n",
            b"GET /time HTTP/1.1\r\n" + key + b"\r\n",  # after "close": never answered
        ]
        answers = exchange(sandbox, b"".join(requests))
        self.assertEqual([a[0] for a in answers], [200, 200, 200, 200, 200, 401, 405, 200])
        self.assertIn(b'"time"', answers[0][2])
        self.assertEqual(answers[3][2], b"first")
        self.assertEqual(answers[6][1]["allow"], "GET, PUT")
        self.assertIn(b'"keys"', answers[4][2])
        self.assertEqual(answers[7][2], b"second")
        self.assertEqual(answers[7][1]["connection"], "close")
        self.assertEqual(Client(sandbox).request("GET", "objects/p/2")[2], b"second")


class StatusTest(SandboxTestCase):
    def test_client_mistakes_are_4xx_never_507(self):
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        database = os.path.join(directory, "sandbox.db")
        self.incoming = database + ".objects/incoming"
        sandbox = self.start(extra_args=("--database", database))
        client = Client(sandbox)
        client.api_key = None
        self.assertEqual(client.request("PUT", "objects/o", raw=b"kept")[0], 200)
        put = b"PUT /objects/o HTTP/1.1\r\n"
        cases = [
            ("object over the size limit, refused from its length",
             put + b"Content-Length: 1073741825\r\n\r\n", False, 413),
            ("chunked object over the size limit",
             put + b"Transfer-Encoding: chunked\r\n\r\n40000001\r\n", False, 413),
            ("malformed chunk size", put + b"Transfer-Encoding: chunked\r\n\r\nzz\r\n", False, 400),
            ("chunked body cut short", put + b"Transfer-Encoding: chunked\r\n\r\n9\r\nabc", True,
             400),
            ("body shorter than its length", put + b"Content-Length: 10\r\n\r\nabc", True, 400),
            ("header line without a colon", put + b"Content-Length\r\n\r\n", False, 400),
            ("folded header line", put + b"Content-Length: 1\r\nX-A: a\r\n b\r\n\r\nx", False,
             400),
            ("NUL in a header", put + b"X-A: a\x00b\r\nContent-Length: 1\r\n\r\nx", False, 400),
            ("a transfer coding other than chunked",
             put + b"Transfer-Encoding: gzip\r\n\r\nx", False, 400),
            ("two ranges",
             b"GET /objects/o HTTP/1.1\r\nRange: bytes=0-1\r\nRange: bytes=2-3\r\n\r\n", False,
             400),
            ("length and chunked",
             put + b"Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", False,
             400),
            ("JSON body over the limit, refused from its length",
             b"POST /users HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", False, 413),
            ("header block too large", b"GET /time HTTP/1.1\r\nX-A: " + b"a" * 20000, False, 431),
            ("HTTP/2.0", b"GET /time HTTP/2.0\r\n\r\n", False, 505),
            ("bare line feeds, in pieces", (b"GET /ti", b"me HTTP/1.1\nHost: x\n\n"), False, 400),
            ("a version after a bare line feed",
             b"GET /time HTTP/1.1\nGET /time HTTP/2.0\r\n\r\n", False, 400),
            ("quoted chunk extension left open",
             put + b"Transfer-Encoding: chunked\r\n\r\n5;x=\"abc\r\nhello\r\n0\r\n\r\n", False,
             400),
        ]
        for name, data, half_close, status in cases:
            with self.subTest(name):
                answers = exchange(sandbox, data, half_close)
                self.assertEqual([a[0] for a in answers], [status])
                self.assertEqual(answers[0][1]["connection"], "close")
                self.assertIn(b'"error"', answers[0][2])
        self.assertEqual(client.request("GET", "objects/o")[2], b"kept")
        self.assertEqual(os.listdir(self.incoming), [])

    def test_a_refused_small_upload_keeps_the_connection_and_100_continue_is_honoured(self):
        sandbox = self.start()
        answers = exchange(sandbox, b"PUT /objects/a/../b HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
                           b"PUT /objects/c HTTP/1.1\r\nContent-Length: 3\r\n"
                           b"Expect: 100-continue\r\n\r\nxyz"
                           b"GET /objects/c HTTP/1.1\r\nConnection: close\r\n\r\n")
        self.assertEqual([a[0] for a in answers], [400, 100, 200, 200])
        self.assertEqual(answers[3][2], b"xyz")

    def test_a_failing_disk_is_507_and_keeps_the_stored_object(self):
        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))

        sandbox = self.start(preexec_fn=small_files)
        client = Client(sandbox)
        self.assertEqual(client.request("PUT", "objects/o", raw=b"kept")[0], 200)
        status, _, body = client.request("PUT", "objects/o", raw=os.urandom(200000))
        self.assertEqual((status, body), (507, b'{"error": "cannot store the object"}'))
        self.assertEqual(client.request("GET", "objects/o")[2], b"kept")

    def test_answers_are_never_compressed(self):
        sandbox = self.start()
        client = Client(sandbox)
        self.assertEqual(client.request("PUT", "objects/z", raw=b"z" * 10000)[0], 200)
        for path in ("time", "objects/z", "nowhere"):
            with self.subTest(path):
                status, headers, body = client.request(
                    "GET", path, headers={"Accept-Encoding": "gzip, deflate, br"})
                self.assertNotIn("Content-Encoding", headers)
                self.assertTrue(body.startswith(b"{") or body == b"z" * 10000)


class ConnectionCapTest(SandboxTestCase):
    def test_connections_beyond_the_cap_are_answered_503(self):
        sandbox = self.start(extra_args=("--max-connections", "4"))
        held = [connect(sandbox) for _ in range(4)]
        self.addCleanup(lambda: [s.close() for s in held])
        time.sleep(0.2)  # the server has taken all four
        request = b"GET /time HTTP/1.1\r\nX-Vimzo-Api-Key: test-api-key\r\n\r\n"
        answers = exchange(sandbox, request)
        self.assertEqual([a[0] for a in answers], [503])
        self.assertEqual(answers[0][2], b'{"error": "too many connections"}')
        held.pop().close()
        deadline = time.monotonic() + 5
        while exchange(sandbox, request + b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n")[0][0] \
                == 503:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)


class TlsTest(SandboxTestCase):
    def test_tls_1_2_only_with_aead_suites_and_tls_1_3(self):
        cert, key = scripted_http.self_signed_certificate(self)
        sandbox = self.start(cert=cert, key=key)
        v12, v13 = ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3
        cases = [
            ("TLS 1.3", v13, v13, None, "TLSv1.3"),
            ("TLS 1.2 with AES-GCM", v12, v12, "ECDHE-ECDSA-AES128-GCM-SHA256", "TLSv1.2"),
            ("TLS 1.2 with ChaCha20-Poly1305", v12, v12, "ECDHE-ECDSA-CHACHA20-POLY1305",
             "TLSv1.2"),
            ("TLS 1.2 with CBC", v12, v12, "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA",
             None),
            ("TLS 1.1", ssl.TLSVersion.TLSv1_1, ssl.TLSVersion.TLSv1_1,
             "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0", None),
        ]
        for name, low, high, ciphers, version in cases:
            with self.subTest(name):
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                context.load_verify_locations(cert)
                context.minimum_version, context.maximum_version = low, high
                if ciphers:
                    context.set_ciphers(ciphers)
                with connect(sandbox) as raw:
                    if version is None:
                        with self.assertRaises(ssl.SSLError):
                            context.wrap_socket(raw, server_hostname="127.0.0.1")
                        continue
                    with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls, \
                            tls.makefile("rb") as stream:
                        self.assertEqual(tls.version(), version)
                        self.assertIsNone(tls.compression())
                        tls.sendall(b"GET /time HTTP/1.1\r\nX-Vimzo-Api-Key: test-api-key\r\n"
                                    b"Accept-Encoding: gzip\r\n\r\n")
                        status, headers, _ = read_answer(stream)
                        self.assertEqual(status, 200)
                        self.assertNotIn("content-encoding", headers)


class StopTest(unittest.TestCase):
    def test_sigint_and_sigterm_stop_it_within_a_second_with_clients_connected(self):
        for signal_number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal_number), sandboxing.Sandbox() as sandbox:
                idle = [connect(sandbox) for _ in range(20)]
                upload = connect(sandbox)
                upload.sendall(b"PUT /objects/u HTTP/1.1\r\nContent-Length: 1000000\r\n\r\nab")
                time.sleep(0.2)
                started = time.monotonic()
                sandbox.process.send_signal(signal_number)
                self.assertEqual(sandbox.process.wait(timeout=5), 0)
                self.assertLess(time.monotonic() - started, 1.0)
                for s in idle + [upload]:
                    s.close()


if __name__ == "__main__":
    unittest.main()
