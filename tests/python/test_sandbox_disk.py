"""vimzo-sandbox on a database file: what clients send keeps the files small,
and one server uses a file at a time, by whichever path it is named."""

import os
import shutil
import socket
import subprocess
import tempfile
import unittest
import uuid

import sandboxing
from test_sandbox import Client, SandboxTestCase, b64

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


class DatabaseFileTest(SandboxTestCase):
    def setUp(self):
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        self.directory = directory
        self.database = os.path.join(directory, "sandbox.db")

    def start(self, database=None):
        return super().start(extra_args=("--database", database or self.database))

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


if __name__ == "__main__":
    unittest.main()
