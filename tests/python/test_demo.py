"""The demo runs end to end: a sandbox on a free port, three accounts, a
container shared with one of them, refused to another, every account gone."""
import os
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VIMZO_BUILD_DIR", os.path.join(ROOT, "build"))


class DemoTest(unittest.TestCase):
    def test_the_demo_walks_the_main_job_to_the_end(self):
        run = subprocess.run(
            [sys.executable, os.path.join(ROOT, "demo", "demo.py"),
             "--sandbox", os.path.join(BUILD, "sandbox", "vimzo-sandbox")],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
        self.assertEqual(run.returncode, 0, run.stdout[-3000:])
        for line in ("Launch at dawn. Bring coffee.", "refused", "deleted", "Done."):
            self.assertIn(line, run.stdout)


if __name__ == "__main__":
    unittest.main()
