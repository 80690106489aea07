"""The demo runs end to end: in FIPS mode where the provider is installed, a
sandbox on a free port, three accounts, a container shared with one of them,
refused to another, every account gone."""
import os
import subprocess
import sys
import unittest

from fips_mode import provider_installed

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
        # Both processes, the user's and the recipient's, say which mode they run in.
        mode = "on" if provider_installed() else "off"
        modes = [line.split()[2].rstrip(":") for line in run.stdout.splitlines()
                 if line.startswith("FIPS mode ")]
        self.assertEqual(modes, [mode, mode], run.stdout[-3000:])
        self.assertNotIn("ERROR", run.stdout)


if __name__ == "__main__":
    unittest.main()
