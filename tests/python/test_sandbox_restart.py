"""vimzo-sandbox restarted on the same database file: a request captured before
the restart is still a replay after it, and the uploads a crash cut off are
gone when it starts again."""

import datetime
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import uuid

import sandboxing
from test_sandbox import Client, SandboxTestCase, b64


class RestartTest(SandboxTestCase):
    def setUp(self):
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        self.database = os.path.join(directory, "sandbox.db")
        self.incoming = os.path.join(directory, "sandbox.db.objects", "incoming")

    def start(self):
        return super().start(extra_args=("--database", self.database))

    def stop(self, sandbox, signal_number):
        sandbox.process.send_signal(signal_number)
        sandbox.process.wait(timeout=10)
        sandbox.stop()

    def test_a_captured_request_is_refused_after_a_restart_and_fresh_ones_are_served(self):
        # Killed at once after the answer: an id is on disk before its answer leaves.
        cases = [("SIGTERM", signal.SIGTERM, 0), ("SIGKILL", signal.SIGKILL, 0),
                 ("SIGKILL, dated 200 s ahead", signal.SIGKILL, 200)]
        for number, (name, signal_number, ahead) in enumerate(cases):
            with self.subTest(name):
                # A database of its own, should a case before it fail midway.
                self.database += str(number)
                sandbox = self.start()
                alice = Client(sandbox).register()
                self.assertEqual(alice.login()[0], 200)
                unused = alice.credentials(str(uuid.uuid4()))
                moment = (datetime.datetime.now(datetime.timezone.utc) - alice.offset
                          + datetime.timedelta(seconds=ahead))
                captured = dict(headers=alice.credentials(str(uuid.uuid4()), moment=moment),
                                body={"lockbox": b64(b"key file"), "reminder": None})
                self.assertEqual(alice.call("PUT", "users/me/lockbox", **captured),
                                 (200, {"created": True}))
                self.stop(sandbox, signal_number)

                # The same client, still logged in, against the restarted server.
                restarted = self.start()
                alice.port = restarted.port
                self.assertEqual(alice.call("PUT", "users/me/lockbox", **captured),
                                 (401, {"error": "replayed request id"}))
                self.assertEqual(alice.call("GET", "users/%s/lockbox" % alice.user_id),
                                 (200, {"lockbox": b64(b"key file")}))
                # Signed before the stop, first sent after it: nothing was lost,
                # so nothing else is refused.
                self.assertEqual(alice.call("GET", "users/me/keys", headers=unused)[0], 200)
                self.assertEqual(alice.signed("PUT", "users/me/lockbox",
                                              body={"lockbox": b64(b"newer key file")}),
                                 (200, {"created": False}))
                restarted.stop()

    def test_a_second_server_on_the_same_database_is_refused(self):
        first = self.start()
        second = subprocess.run([sandboxing.binary_path(), "--port", "0", "--database",
                                 self.database], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, timeout=30)
        self.assertEqual(second.returncode, 1)
        self.assertEqual(second.stdout, b"")
        self.assertIn(b"another vimzo-sandbox is using it", second.stderr)
        # The first one's objects and ids are untouched: it still serves.
        self.assertEqual(Client(first).register().login()[0], 200)

    def test_uploads_cut_off_by_a_crash_are_removed_at_start(self):
        sandbox = self.start()
        with socket.create_connection(("127.0.0.1", sandbox.port), timeout=10) as upload:
            upload.sendall(b"PUT /objects/big HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           b"Content-Length: %d\r\n\r\n" % (64 << 20) + os.urandom(1 << 20))
            deadline = time.monotonic() + 10
            while not os.listdir(self.incoming) and time.monotonic() < deadline:
                time.sleep(0.02)
            leftovers = os.listdir(self.incoming)
            self.stop(sandbox, signal.SIGKILL)
        self.assertEqual(len(leftovers), 1, "the cut-off upload left no file to clean up")

        client = Client(self.start())
        client.api_key = None
        self.assertEqual(os.listdir(self.incoming), [])
        self.assertEqual(client.request("GET", "objects/big")[0], 404)
        self.assertEqual(client.request("PUT", "objects/big", raw=b"whole")[0], 200)
        self.assertEqual(client.request("GET", "objects/big")[2], b"whole")


if __name__ == "__main__":
    unittest.main()
