"""vimzo-sandbox on a database file: what clients send keeps the files small
and within their quotas, and one server uses a file at a time, by whichever
path it is named, as one store."""

import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest
import uuid

from vimzo.crypto import p384

import sandboxing
from test_sandbox import Client, SandboxTestCase, b64, pem
from test_sandbox_http import exchange

# The bound the routes document for the write-ahead log, and one change.
WAL_BOUND = (4 << 20) + (1 << 20)


def pipelined_404s(port, paths, api_key, batch=500):
    """Sends GETs of `paths` pipelined on one connection; returns how many
    were answered and how many of those were 404."""
    marker, not_found = b"HTTP/1.1 ", b"HTTP/1.1 404 "
    answered = refused = 0
    with socket.create_connection(("127.0.0.1", port), timeout=30) as conn:
        for start in range(0, len(paths), batch):
            wanted = answered + len(paths[start:start + batch])
            conn.sendall(b"".join(
                b"GET /%s HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vimzo-Api-Key: %s\r\n\r\n"
                % (path.encode(), api_key.encode()) for path in paths[start:start + batch]))
            carry = b""
            while answered < wanted:
                chunk = conn.recv(1 << 16)
                if not chunk:
                    return answered, refused
                data = carry + chunk
                answered += data.count(marker)
                refused += data.count(not_found)
                carry = data[-(len(not_found) - 1):]
    return answered, refused


def post_until_refused(sandbox, path, bodies):
    """POSTs each of `bodies` to `path` on one connection until one is not
    200: the answers taken, and the status and body of the refusal (None
    when there was none)."""
    conn = http.client.HTTPConnection("127.0.0.1", sandbox.port, timeout=30)
    taken = []
    try:
        for body in bodies:
            conn.request("POST", "/" + path, body=json.dumps(body).encode(),
                         headers={"X-Vimzo-Api-Key": sandbox.api_key})
            response = conn.getresponse()
            answer = json.loads(response.read())
            if response.status != 200:
                return taken, (response.status, answer)
            taken.append(answer)
    finally:
        conn.close()
    return taken, None


class DatabaseFileCase(SandboxTestCase):
    """A fresh directory for the database file of each test."""

    def setUp(self):
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        self.directory = directory
        self.database = os.path.join(directory, "sandbox.db")

    def start(self, database=None, extra_args=()):
        return super().start(extra_args=("--database", database or self.database) + extra_args)

    def kill(self, sandbox):
        sandbox.process.send_signal(signal.SIGKILL)
        sandbox.process.wait(timeout=10)
        sandbox.stop()


class DatabaseFileTest(DatabaseFileCase):
    def size(self, suffix):
        path = self.database + suffix
        return os.path.getsize(path) if os.path.exists(path) else 0

    def on_disk(self):
        return sum(self.size(suffix) for suffix in ("", "-wal", "-shm"))

    def test_fetches_of_made_up_ids_do_not_grow_the_database(self):
        sandbox = self.start()
        before = self.on_disk()
        paths = ["users/%s/lockbox" % uuid.uuid4() for _ in range(30000)]
        self.assertEqual(pipelined_404s(sandbox.port, paths, sandbox.api_key),
                         (len(paths), len(paths)))
        self.assertLess(self.on_disk() - before, 1 << 20)
        # Still served, and still checking credentials.
        self.assertEqual(Client(sandbox).register().login()[0], 200)

    def test_a_credentialed_load_keeps_the_log_within_its_bound(self):
        sandbox = self.start()
        alice = Client(sandbox).register()
        self.assertEqual(alice.login()[0], 200)
        key_file = os.urandom(48 << 10)
        for i in range(150):
            self.assertEqual(alice.signed("PUT", "users/me/lockbox",
                                          body={"lockbox": b64(key_file), "reminder": str(i)}),
                             (200, {"created": i == 0}))
            self.assertEqual(alice.call("GET", "users/%s/lockbox" % alice.user_id)[0],
                             200 if i < 20 else 429)
        self.assertLessEqual(self.size("-wal"), WAL_BOUND)

    def test_a_second_server_by_another_path_to_the_file_is_refused(self):
        first = self.start()
        alice = Client(first).register()
        self.assertEqual(alice.login()[0], 200)
        for name, link in (("symbolic link", os.symlink), ("hard link", os.link),
                           ("detour", None)):
            with self.subTest(name):
                other = os.path.join(self.directory, name.replace(" ", "-") + ".db")
                if link is None:
                    os.mkdir(other)
                    other = os.path.join(other, "..", "sandbox.db")
                else:
                    link(self.database, other)
                try:
                    second = subprocess.run(
                        [sandboxing.binary_path(), "--port", "0", "--database", other],
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                        timeout=10)
                except subprocess.TimeoutExpired:
                    self.fail("a second server is serving the database as %s" % other)
                self.assertEqual(second.returncode, 1)
                self.assertEqual(second.stdout, b"")
                self.assertIn(b"another vimzo-sandbox is using it", second.stderr)
                self.assertEqual(alice.signed("GET", "users/me/keys")[0], 200)


    def test_every_path_to_the_database_is_one_store_and_a_second_name_is_refused(self):
        alice = Client(self.start())
        alice.register()
        alice.api_key = None
        self.assertEqual(alice.request("PUT", "objects/kept", raw=b"object")[0], 200)
        alice.api_key = "test-api-key"
        self.kill(alice.sandbox)
        os.symlink(self.database, os.path.join(self.directory, "link.db"))
        os.mkdir(os.path.join(self.directory, "sub"))
        for name, path in (("symbolic link", "link.db"), ("detour", "sub/../sandbox.db")):
            with self.subTest(name):
                sandbox = self.start(os.path.join(self.directory, path))
                try:
                    alice.port = sandbox.port
                    self.assertEqual(alice.login()[0], 200)
                    self.assertEqual(alice.request("GET", "objects/kept")[2], b"object")
                finally:
                    self.kill(sandbox)
        # SQLite names the log after the path: with two names, the log of a
        # crash would be found by one only.
        hard_link = os.path.join(self.directory, "hard-link.db")
        os.link(self.database, hard_link)
        for path in (self.database, hard_link):
            with self.subTest("hard link", path=path):
                refused = subprocess.run(
                    [sandboxing.binary_path(), "--port", "0", "--database", path],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                    timeout=30)
                self.assertEqual((refused.returncode, refused.stdout, refused.stderr),
                                 (1, b"", b"vimzo-sandbox: %s has 2 hard links; start the "
                                          b"sandbox on one name\n" % path.encode()))
        os.unlink(hard_link)
        alice.port = self.start().port
        self.assertEqual(alice.login()[0], 200)


class QuotaTest(DatabaseFileCase):
    """Each quota set small: what passes it is 507 with nothing written, the
    rest goes on, and what was acknowledged is there after a kill -9."""

    def test_the_database_quota(self):
        quota = ("--max-database-bytes", str(1 << 20))
        sandbox = self.start(extra_args=quota)
        alice, bob = Client(sandbox).register(), Client(sandbox).register()
        for client in (alice, bob):
            self.assertEqual(client.login()[0], 200)
        self.assertEqual(alice.signed("PUT", "users/me/lockbox",
                                      body={"lockbox": b64(b"a" * (64 << 10))})[0], 200)
        # Accounts, as fast as they come, all with one key.
        key = p384.generate_private_key()
        account = {"signingKey": pem(key.public_key()), "derivationKey": pem(key.public_key())}
        taken, refusal = post_until_refused(sandbox, "users", [account] * 20000)
        self.assertEqual(refusal, (507, {"error": "database is full"}))
        self.assertGreater(len(taken), 500)
        flooded = [answer["userId"] for answer in taken]

        self.assertEqual(bob.signed("PUT", "users/me/lockbox",
                                    body={"lockbox": b64(b"b" * (64 << 10))}),
                         (507, {"error": "database is full"}))
        self.assertEqual(bob.call("GET", "users/%s/lockbox" % bob.user_id)[0], 404)
        # Logins, reads, deletes and a write that shrinks go on, and make room.
        last = Client(sandbox)
        last.user_id, last.signing = flooded.pop(), key
        self.assertEqual(last.login()[0], 200)
        self.assertEqual(last.signed("DELETE", "users/me"), (200, {}))
        self.assertEqual(alice.signed("GET", "users/me/keys")[0], 200)
        self.assertEqual(alice.call("GET", "users/%s/lockbox" % alice.user_id)[0], 200)
        self.assertEqual(alice.signed("PUT", "users/me/lockbox",
                                      body={"lockbox": b64(b"small")}), (200, {"created": False}))
        self.assertEqual(bob.signed("PUT", "users/me/lockbox",
                                    body={"lockbox": b64(b"b" * (32 << 10))}),
                         (200, {"created": True}))
        self.kill(sandbox)

        restarted = self.start(extra_args=quota)
        for client in (alice, bob):
            client.port = restarted.port
        self.assertEqual(alice.call("GET", "users/%s/lockbox" % alice.user_id),
                         (200, {"lockbox": b64(b"small")}))
        self.assertEqual(bob.call("GET", "users/%s/lockbox" % bob.user_id),
                         (200, {"lockbox": b64(b"b" * (32 << 10))}))
        self.assertEqual(alice.signed("GET", "users/%s/keys" % last.user_id)[0], 404)
        lost = [user_id for user_id in flooded
                if alice.signed("GET", "users/%s/keys" % user_id)[0] != 200]
        self.assertEqual(lost, [])

    def test_the_object_quota(self):
        quota = ("--max-object-bytes", str(1 << 20))
        client = Client(self.start(extra_args=quota))
        client.api_key = None
        objects = {}
        for i in range(20):
            data = os.urandom(100 << 10)
            status, _, body = client.request("PUT", "objects/o/%d" % i, raw=data)
            if status != 200:
                break
            objects["o/%d" % i] = data
        self.assertEqual((status, json.loads(body)), (507, {"error": "object store is full"}))
        self.assertEqual(len(objects), 10)

        put = b"PUT /objects/big HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        chunk = b"4000\r\n" + b"c" * 0x4000 + b"\r\n"
        cases = [("declared, refused before its body", put + b"Content-Length: 200000\r\n\r\n"),
                 ("chunked, stopped at the quota",
                  put + b"Transfer-Encoding: chunked\r\n\r\n" + chunk * 8 + b"0\r\n\r\n")]
        for name, data in cases:
            with self.subTest(name):
                answers = exchange(client.sandbox, data)
                self.assertEqual([(a[0], json.loads(a[2])) for a in answers],
                                 [(507, {"error": "object store is full"})])
                self.assertEqual(client.request("GET", "objects/big")[0], 404)
                self.assertEqual(os.listdir(self.database + ".objects/incoming"), [])
        # A replacement that shrinks makes room.
        objects["o/0"] = b"small"
        self.assertEqual(client.request("PUT", "objects/o/0", raw=b"small")[0], 200)
        objects["o/10"] = os.urandom(90 << 10)
        self.assertEqual(client.request("PUT", "objects/o/10", raw=objects["o/10"])[0], 200)
        self.kill(client.sandbox)

        client.port = self.start(extra_args=quota).port
        for path, data in objects.items():
            self.assertEqual(client.request("GET", "objects/" + path)[2], data, path)
        # Counted again at the start.
        self.assertEqual(client.request("PUT", "objects/more", raw=os.urandom(100 << 10))[0], 507)


if __name__ == "__main__":
    unittest.main()
