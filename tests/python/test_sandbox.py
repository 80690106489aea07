"""vimzo-sandbox end to end: the program on a free loopback port, driven over
HTTP(S) with the package's own P-384 keys and ECDSA signatures."""

import base64
import datetime
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest
import urllib.parse
import uuid

from vimzo import crypto
from vimzo.crypto import ecdsa, p384

import sandboxing
import scripted_http


def pem(public_key):
    text = base64.b64encode(crypto.to_der_public(public_key)).decode()
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    return "-----BEGIN PUBLIC KEY-----\n" + "\n".join(lines) + "\n-----END PUBLIC KEY-----\n"


def b64(data):
    return base64.b64encode(data).decode()


def session_time(moment):
    """The credential time as the library's session writes it."""
    return moment.astimezone(datetime.timezone.utc).isoformat()


class Client:
    """Speaks to one sandbox as the library's session does."""

    def __init__(self, sandbox, context=None):
        self.sandbox = sandbox
        parts = urllib.parse.urlsplit(sandbox.url)
        self.https = parts.scheme == "https"
        self.host, self.port = parts.hostname, parts.port
        self.context = context
        self.api_key = sandbox.api_key
        self.token = None
        self.offset = datetime.timedelta(0)

    def connection(self):
        """The connection of one request, closed after it by release()."""
        if self.https:
            return http.client.HTTPSConnection(self.host, self.port, context=self.context,
                                               timeout=30)
        return http.client.HTTPConnection(self.host, self.port, timeout=30)

    def release(self, conn):
        conn.close()

    def request(self, method, path, params=None, body=None, headers=None, raw=None):
        conn = self.connection()
        try:
            all_headers = {"X-Vimzo-Api-Key": self.api_key} if self.api_key else {}
            all_headers.update(headers or {})
            url = "/" + path + ("?" + urllib.parse.urlencode(params) if params else "")
            data = raw if raw is not None else (
                json.dumps(body).encode() if body is not None else None)
            conn.request(method, url, body=data, headers=all_headers)
            response = conn.getresponse()
            content = response.read()
            return response.status, response.headers, content
        finally:
            self.release(conn)

    def call(self, method, path, **kwargs):
        status, _, content = self.request(method, path, **kwargs)
        return status, json.loads(content)

    def register(self):
        self.signing = p384.generate_private_key()
        self.derivation = p384.generate_private_key()
        status, body = self.call("POST", "users", body={
            "signingKey": pem(self.signing.public_key()),
            "derivationKey": pem(self.derivation.public_key())})
        assert status == 200, body
        self.user_id = body["userId"]
        return self

    def login(self, key=None):
        status, body = self.call("GET", "time")
        challenge = body["time"]
        server_time = datetime.datetime.fromisoformat(challenge)
        self.offset = datetime.datetime.now(datetime.timezone.utc) - server_time
        signature = ecdsa.sign(key or self.signing, challenge.encode())
        status, body = self.call("GET", "login", params={
            "userId": self.user_id, "authKeyIndex": 0, "challenge": challenge,
            "verification": b64(signature)})
        if "token" in body:
            self.token = body["token"]
        return status, body

    def credentials(self, request_id, moment=None, key=None):
        moment = moment or datetime.datetime.now(datetime.timezone.utc) - self.offset
        user = (self.token + "," + b64(session_time(moment).encode())).encode()
        password = b64(ecdsa.sign(key or self.signing, user + request_id.encode())).encode()
        return {"Authorization": "Basic " + b64(user + b":" + password),
                "X-Request-Id": request_id}

    def signed(self, method, path, request_id=None, **kwargs):
        headers = self.credentials(request_id or str(uuid.uuid4()))
        headers.update(kwargs.pop("headers", {}))
        return self.call(method, path, headers=headers, **kwargs)


class SandboxTestCase(unittest.TestCase):
    def start(self, **kwargs):
        sandbox = sandboxing.Sandbox(**kwargs)
        sandbox.start()
        self.addCleanup(sandbox.stop)
        return sandbox


class AccountRoadTest(SandboxTestCase):
    def test_register_login_store_fetch_and_delete(self):
        sandbox = self.start(api_keys=("first", "second"))
        self.assertRegex(sandbox.url, r"^http://127\.0\.0\.1:\d+/$")
        alice = Client(sandbox).register()
        status, body = alice.login()
        self.assertEqual(status, 200, body)
        expiration = datetime.datetime.fromisoformat(body["expiration"])
        self.assertGreater(expiration, datetime.datetime.now(datetime.timezone.utc))

        app = {"X-Vimzo-App-Name": "road test"}
        self.assertEqual(alice.signed("PUT", "users/me/lockbox", headers=app,
                                      body={"lockbox": b64(b"\x00key file"), "reminder": "pet"}),
                         (200, {"created": True}))
        # No login is needed for the key file and its reminder; another API key works too.
        stranger = Client(sandbox)
        stranger.api_key = "second"
        self.assertEqual(stranger.call("GET", "users/%s/lockbox" % alice.user_id),
                         (200, {"lockbox": b64(b"\x00key file")}))
        self.assertEqual(stranger.call("GET", "users/%s/reminder" % alice.user_id),
                         (200, {"reminder": "pet"}))

        status, body = alice.signed("GET", "users/%s/keys" % alice.user_id)
        self.assertEqual(status, 200)
        self.assertEqual([(k["keyType"], k["index"], k["active"], k["userId"])
                          for k in body["keys"]],
                         [("signingKeys", 0, True, alice.user_id),
                          ("derivationKeys", 0, True, alice.user_id)])
        loaded = p384.load_pem_public_key(body["keys"][0]["pubKey"])
        self.assertEqual(loaded.public_numbers(), alice.signing.public_key().public_numbers())

        status, body = alice.signed("GET", "events", params={"type": "keysFile", "start": 0})
        self.assertEqual(status, 200)
        self.assertFalse(body["hasMore"])
        self.assertEqual([(e["action"], e["clientAppName"]) for e in body["events"]],
                         [("added", "road test"), ("accessed", None)])

        self.assertEqual(alice.signed("DELETE", "users/me"), (200, {}))
        self.assertEqual(stranger.call("GET", "users/%s/lockbox" % alice.user_id)[0], 404)
        self.assertEqual(alice.login()[0], 401)

    def test_concurrent_clients_are_served(self):
        sandbox = self.start()
        failures = []

        def road():
            try:
                client = Client(sandbox).register()
                assert client.login()[0] == 200
                for i in range(5):
                    body = {"lockbox": b64(b"file %d" % i), "reminder": None}
                    status, answer = client.signed("PUT", "users/me/lockbox", body=body)
                    assert (status, answer) == (200, {"created": i == 0}), answer
            except Exception as e:  # reported below, with the thread's error
                failures.append(e)

        threads = [threading.Thread(target=road) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])


class RefusalTest(SandboxTestCase):
    def setUp(self):
        self.sandbox = self.start()
        self.alice = Client(self.sandbox).register()
        self.assertEqual(self.alice.login()[0], 200)

    def test_api_key_credentials_and_replays(self):
        alice = self.alice
        wrong_key = Client(self.sandbox)
        wrong_key.api_key = "guess"
        no_key = Client(self.sandbox)
        no_key.api_key = None
        good = alice.credentials("req-1")
        forged = alice.credentials("req-2", key=alice.derivation)
        stale = alice.credentials(
            "req-3", moment=datetime.datetime.now(datetime.timezone.utc)
            - datetime.timedelta(minutes=6))
        cases = [
            ("wrong API key", wrong_key, "time", {}, 401),
            ("no API key", no_key, "time", {}, 401),
            ("no credentials", alice, "users/me/keys", {}, 401),
            ("signed by the wrong key", alice, "users/me/keys", forged, 401),
            ("stale credential time", alice, "users/me/keys", stale, 401),
            ("request id changed after signing", alice, "users/me/keys",
             dict(good, **{"X-Request-Id": "req-9"}), 401),
            ("good", alice, "users/me/keys", good, 200),
            ("replayed", alice, "users/me/keys", good, 401),
        ]
        for name, client, path, headers, expected in cases:
            with self.subTest(name):
                status, body = client.call("GET", path, headers=headers)
                self.assertEqual(status, expected, body)
                if expected != 200:
                    self.assertIn("error", body)

    def test_refused_login_has_no_token_and_foreign_accounts_are_forbidden(self):
        mallory = Client(self.sandbox).register()
        mallory.user_id, own_id = self.alice.user_id, mallory.user_id
        status, body = mallory.login()
        self.assertEqual(status, 401)
        self.assertNotIn("token", body)
        mallory.user_id = own_id
        self.assertEqual(mallory.login()[0], 200)
        status, body = mallory.signed("PUT", "users/%s/lockbox" % self.alice.user_id,
                                      body={"lockbox": b64(b"evil"), "reminder": "x"})
        self.assertEqual(status, 403)
        self.assertEqual(Client(self.sandbox).call(
            "GET", "users/%s/lockbox" % self.alice.user_id)[0], 404)

    def test_malformed_requests_get_4xx_and_the_server_lives_on(self):
        cases = [
            ("body over the limit", dict(method="POST", path="users", raw=b" " * (2 << 20)), 413),
            ("body not JSON", dict(method="POST", path="users", raw=b"{\xff"), 400),
            ("bad start", dict(method="GET", path="events",
                               params={"type": "keysFile", "start": "x"},
                               headers=self.alice.credentials("e1")), 400),
            ("bad user id", dict(method="GET", path="users/not-a-uuid/lockbox"), 400),
            ("path climbing out", dict(method="GET", path="users/..%2f..%2fetc/lockbox"), 404),
            ("unknown route", dict(method="GET", path="admin"), 404),
        ]
        for name, request, expected in cases:
            with self.subTest(name):
                status, _, content = self.alice.request(**request)
                self.assertEqual(status, expected)
                self.assertIn("error", json.loads(content))
        raw_requests = [
            (b"GARBAGE \x00\xff HTTP/9\r\n\r\n", rb"4\d\d"),
            (b"POST /users HTTP/1.1\r\nContent-Length: abc\r\n\r\n{}", b"400"),
            (b"POST /users HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", b"413"),
            (b"POST /users HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
             b"411"),
        ]
        for request, status in raw_requests:
            with self.subTest(request), socket.create_connection(
                    ("127.0.0.1", urllib.parse.urlsplit(self.sandbox.url).port),
                    timeout=10) as raw:
                raw.sendall(request)
                self.assertRegex(raw.recv(100), rb"^HTTP/1\.1 " + status)
        self.assertEqual(self.alice.call("GET", "time")[0], 200)


    def test_a_method_no_route_takes_is_404_and_a_route_method_elsewhere_405(self):
        no_key = Client(self.sandbox)
        no_key.api_key = None
        lockbox = "users/%s/lockbox" % self.alice.user_id
        # (name, client, method, path, status, the "Allow" of a 405)
        cases = [
            ("POST of time", self.alice, "POST", "time", 405, "GET"),
            ("PATCH of a key file", self.alice, "PATCH", lockbox, 405, "GET, PUT"),
            ("PUT of the keys", self.alice, "PUT", "users/me/keys", 405, "GET, POST"),
            ("GET of the users", self.alice, "GET", "users", 405, "POST"),
            ("HEAD of time", self.alice, "HEAD", "time", 404, None),
            ("TRACE of time", self.alice, "TRACE", "time", 404, None),
            ("lower-case get of time", self.alice, "get", "time", 404, None),
            ("OPTIONS of a key file", self.alice, "OPTIONS", lockbox, 404, None),
            ("HEAD of an unknown path", self.alice, "HEAD", "admin", 404, None),
            ("HEAD without an API key", no_key, "HEAD", "time", 401, None),
            ("HEAD of an object", no_key, "HEAD", "objects/o", 405, "GET, PUT"),
            ("TRACE of an object", no_key, "TRACE", "objects/o", 405, "GET, PUT"),
            ("OPTIONS of an object", no_key, "OPTIONS", "objects/o", 405, "GET, PUT"),
        ]
        for name, client, method, path, expected, allow in cases:
            with self.subTest(name):
                status, headers, content = client.request(method, path)
                self.assertEqual(status, expected, content)
                self.assertEqual(headers.get("Allow"), allow)
                if method == "HEAD":
                    self.assertEqual(content, b"")
                else:
                    self.assertIn("error", json.loads(content))


class ClockAndTokenTest(SandboxTestCase):
    def test_token_lifetime_zero_gives_tokens_that_are_expired_at_once(self):
        client = Client(self.start(token_lifetime=0)).register()
        status, body = client.login()
        self.assertEqual(status, 200)
        status, body = client.signed("GET", "users/me/keys")
        self.assertEqual((status, body), (401, {"error": "token expired"}))

    def test_credentials_follow_the_servers_clock(self):
        client = Client(self.start(clock_offset=3600)).register()
        self.assertEqual(client.login()[0], 200)
        self.assertAlmostEqual(client.offset.total_seconds(), -3600, delta=60)
        self.assertEqual(client.signed("GET", "users/me/keys")[0], 200)
        local = client.credentials("by-local-clock",
                                   moment=datetime.datetime.now(datetime.timezone.utc))
        self.assertEqual(client.call("GET", "users/me/keys", headers=local)[0], 401)


class ObjectStoreTest(SandboxTestCase):
    def test_put_get_and_ranges(self):
        client = Client(self.start())
        client.api_key = None  # the object store takes no headers
        data = os.urandom(100000)
        self.assertEqual(client.request("PUT", "objects/c/1.bin", raw=data)[0], 200)
        status, headers, content = client.request("GET", "objects/c/1.bin")
        self.assertEqual((status, content), (200, data))
        cases = [
            ("bytes=0-99", 206, data[:100]),
            ("bytes=99990-200000", 206, data[99990:]),
            ("bytes=-10", 206, data[-10:]),
            ("bytes=100000-", 416, None),
            # Past what a number holds: clamped all the same.
            ("bytes=0-99999999999999999999999", 206, data),
            ("bytes=-99999999999999999999999", 206, data),
        ]
        for range_header, expected, part in cases:
            with self.subTest(range_header):
                status, headers, content = client.request(
                    "GET", "objects/c/1.bin", headers={"Range": range_header})
                self.assertEqual(status, expected)
                if part is not None:
                    self.assertEqual(content, part)
                    self.assertEqual(int(headers["Content-Length"]), len(part))
        self.assertEqual(client.request("PUT", "objects/c/1.bin", raw=b"new")[0], 200)
        self.assertEqual(client.request("GET", "objects/c/1.bin")[2], b"new")
        self.assertEqual(client.request("GET", "objects/c/2.bin")[0], 404)
        self.assertEqual(client.request("GET", "objects/c")[0], 404)
        self.assertEqual(client.request("PUT", "objects/c", raw=b"x")[0], 409)
        self.assertEqual(client.request("PUT", "objects/c/1.bin/d", raw=b"x")[0], 409)
        self.assertEqual(client.request("DELETE", "objects/c/1.bin")[0], 405)
        self.assertEqual(client.request("PUT", "objects/empty", raw=b"")[0], 200)
        # An upload cut short leaves the stored object as it was.
        with socket.create_connection((client.host, client.port), timeout=10) as raw:
            raw.sendall(b"PUT /objects/c/1.bin HTTP/1.1\r\nHost: x\r\n"
                        b"Content-Length: 100000\r\n\r\n" + b"cut" * 1000)
            raw.shutdown(socket.SHUT_WR)
            while raw.recv(4096):  # the server is done with it when it closes
                pass
        self.assertEqual(client.request("GET", "objects/c/1.bin")[2], b"new")
        self.assertEqual(client.request("GET", "objects/empty")[:3:2], (200, b""))
        for path in ("objects/../x", "objects/c/%2e%2e/%2e%2e/x", "objects/c//1.bin"):
            with self.subTest(path):
                self.assertEqual(client.request("PUT", path, raw=b"x")[0], 400)

    def test_database_and_objects_survive_a_restart(self):
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        args = ("--database", os.path.join(directory, "sandbox.db"))
        with sandboxing.Sandbox(extra_args=args) as sandbox:
            alice = Client(sandbox).register()
            alice.login()
            alice.signed("PUT", "users/me/lockbox", body={"lockbox": b64(b"kept")})
            Client(sandbox).request("PUT", "objects/o", raw=b"object")
        self.assertTrue(os.path.isfile(os.path.join(directory, "sandbox.db.objects", "data", "o")))
        with sandboxing.Sandbox(extra_args=args) as sandbox:
            client = Client(sandbox)
            self.assertEqual(client.call("GET", "users/%s/lockbox" % alice.user_id),
                             (200, {"lockbox": b64(b"kept")}))
            self.assertEqual(client.request("GET", "objects/o")[2], b"object")


class HttpsTest(SandboxTestCase):
    def test_serves_https_with_a_certificate_made_here(self):
        cert, key = scripted_http.self_signed_certificate(self)
        sandbox = self.start(cert=cert, key=key)
        self.assertTrue(sandbox.url.startswith("https://127.0.0.1:"))
        client = Client(sandbox, context=ssl.create_default_context(cafile=cert)).register()
        self.assertEqual(client.login()[0], 200)
        self.assertEqual(client.signed("GET", "users/me/keys")[0], 200)
        untrusting = Client(sandbox, context=ssl.create_default_context())
        with self.assertRaises(ssl.SSLError):
            untrusting.call("GET", "time")


class ProcessTest(unittest.TestCase):
    def run_binary(self, *args):
        return subprocess.run([sandboxing.binary_path()] + list(args), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=30)

    def test_help_and_bad_command_lines(self):
        done = self.run_binary("--help")
        self.assertEqual(done.returncode, 0)
        for option in (b"--port", b"--api-key", b"--token-lifetime", b"--page-size",
                       b"--clock-offset", b"--cert", b"--key", b"--database", b"test-api-key"):
            self.assertIn(option, done.stdout)
        cases = [
            (["--port", "70000"], b'--port needs an integer from 0 to 65535, not "70000"'),
            (["--page-size", "1"], b"--page-size needs an integer from 2"),
            (["--bogus"], b'unknown option "--bogus"'),
            (["stray"], b'unexpected argument "stray"'),
            (["--cert", "c"], b"--cert and --key go together"),
            (["--clock-offset", "soon"], b'--clock-offset needs a number of seconds, not "soon"'),
            (["--port"], b"--port needs a value"),
        ]
        for args, problem in cases:
            with self.subTest(args):
                done = self.run_binary(*args)
                self.assertEqual(done.returncode, 2)
                # One line naming the problem, not the whole help.
                self.assertEqual(done.stderr.count(b"\n"), 1, done.stderr)
                self.assertTrue(done.stderr.startswith(b"vimzo-sandbox: " + problem), done.stderr)
                self.assertTrue(done.stderr.endswith(b"; see --help\n"), done.stderr)
                self.assertEqual(done.stdout, b"")

    def test_a_taken_port_says_why_and_port_0_prints_the_port_it_took(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            done = self.run_binary("--port", str(port))
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr.decode(),
                         "vimzo-sandbox: cannot bind 127.0.0.1:%d: Address already in use "
                         "(is another server on that port? --port 0 picks a free one)\n" % port)
        with sandboxing.Sandbox() as sandbox:
            self.assertNotEqual(sandbox.port, 0)
            status, body = Client(sandbox).call("GET", "time")
            self.assertEqual(status, 200, body)

    def test_sigint_and_sigterm_stop_it_cleanly(self):
        for signal_number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal_number), sandboxing.Sandbox() as sandbox:
                process = sandbox.process
                process.send_signal(signal_number)
                self.assertEqual(process.wait(timeout=10), 0)


if __name__ == "__main__":
    unittest.main()
