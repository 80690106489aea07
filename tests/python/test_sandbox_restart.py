"""vimzo-sandbox restarted on the same database file: a request captured before
the restart is still a replay after it, and the uploads a crash cut off are
gone when it starts again."""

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
        # After a kill the last uses may not have been written: what was
        # signed before the restart is refused then, whatever its id.
        cases = [(signal.SIGTERM, 200, ["replayed request id"]),
                 (signal.SIGKILL, 401, ["replayed request id",
                                        "credential time before the server's restart"])]
        for signal_number, unused_id_status, replay_errors in cases:
            with self.subTest(signal_number.name):
                sandbox = self.start()
                alice = Client(sandbox).register()
                self.assertEqual(alice.login()[0], 200)
                captured = dict(headers=alice.credentials(str(uuid.uuid4())),
                                body={"lockbox": b64(b"old key file"), "reminder": None})
                self.assertEqual(alice.call("PUT", "users/me/lockbox", **captured)[0], 200)
                self.assertEqual(alice.signed("PUT", "users/me/lockbox",
                                              body={"lockbox": b64(b"new key file")}),
                                 (200, {"created": False}))
                unused = alice.credentials(str(uuid.uuid4()))
                self.stop(sandbox, signal_number)

                # The same client, still logged in, against the restarted server.
                restarted = self.start()
                alice.port = restarted.port
                status, body = alice.call("PUT", "users/me/lockbox", **captured)
                self.assertEqual(status, 401)
                self.assertIn(body["error"], replay_errors)
                self.assertEqual(alice.call("GET", "users/%s/lockbox" % alice.user_id),
                                 (200, {"lockbox": b64(b"new key file")}))
                self.assertEqual(alice.call("GET", "users/me/keys", headers=unused)[0],
                                 unused_id_status)
                self.assertEqual(alice.signed("GET", "users/me/keys")[0], 200)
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
