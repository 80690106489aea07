"""The user's guide runs as written: its one shell block starts the sandbox, and its Python
blocks, in order, run as one program from an empty directory against it and paste one by one
into the interactive interpreter. The README's start tells the same story: its sandbox command
is the guide's, and its Python block runs against that sandbox."""
import code
import os
import re
import select
import shlex
import subprocess
import sys
import tempfile
import unittest

import vimzo

import sandboxing

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUIDE = os.path.join(ROOT, "docs", "guide.md")
README = os.path.join(ROOT, "README.md")
PACKAGE_PATH = os.path.dirname(os.path.dirname(os.path.abspath(vimzo.__file__)))
FENCED = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)

# What the story prints where the guide shows it: the recipient's view above all.
SHOWN = ["{'title': 'plans'} {'at': 'dawn'}", "the usual one", "{'at': 'noon'}",
         "9 <Permission(container.download|access.view) int=9>"]


def blocks(language, path=GUIDE):
    with open(path, encoding="utf-8") as text:
        return [code for lang, code in FENCED.findall(text.read()) if lang == language]


def sandbox_command(path=GUIDE):
    """The one shell block of the guide (or the README): its command, without comments."""
    (block,) = blocks("sh", path)
    lines = [line for line in block.splitlines() if line.strip() and not line.startswith("#")]
    (line,) = lines
    return shlex.split(line, comments=True)


class Paste(code.InteractiveConsole):
    """The interactive interpreter, given a block line by line as a paste gives it, with
    the syntax errors it would show kept instead of shown, and nothing run."""

    def __init__(self):
        super().__init__()
        self.errors = []

    def runcode(self, code_object):
        pass

    def showsyntaxerror(self, filename=None):
        self.errors.append(str(sys.exc_info()[1]))

    def paste(self, block):
        for line in block.splitlines() + [""]:
            self.push(line)
        return self.errors


def environment(**extra):
    env = dict(os.environ, PYTHONPATH=PACKAGE_PATH, **extra)
    env["PATH"] = os.path.dirname(sandboxing.binary_path()) + os.pathsep + env.get("PATH", "")
    return env


class GuideTest(unittest.TestCase):
    def test_blocks_are_one_sandbox_command_and_one_program(self):
        command = sandbox_command()
        self.assertEqual(command[0], "vimzo-sandbox")
        self.assertNotIn("--port", command)  # the default port, which the program defaults to
        python = blocks("python")
        self.assertTrue(python)
        for index, block in enumerate(python + blocks("python", README)):
            with self.subTest(block=index):
                compile(block, "block %d" % index, "exec")
                # A blank line ends a compound statement there, and nothing else may.
                self.assertEqual(Paste().paste(block), [], block)
        self.assertEqual(sandbox_command(README), command)

    def start_sandbox(self):
        """The guide's command on a free port, as its text tells users on a busy machine; the
        test helper's stop() ends it."""
        server = sandboxing.Sandbox(api_keys=())
        server.process = subprocess.Popen(sandbox_command() + ["--port", "0"], env=environment(),
                                          stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                          text=True)
        self.addCleanup(server.stop)
        if not select.select([server.process.stdout], [], [], 30)[0]:
            self.fail("vimzo-sandbox printed no URL within 30 s")
        url = server.process.stdout.readline().strip()
        self.assertRegex(url, r"^http://127\.0\.0\.1:\d+/$")
        return url

    def test_the_story_runs_as_written(self):
        # The guide keeps FIPS on, as users should; a machine without the provider cannot run it.
        probe = subprocess.run([sys.executable, "-c", "import vimzo.crypto as c; c.enable_fips()"],
                               env=environment(), stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, timeout=60)
        if probe.returncode != 0:
            self.skipTest("OpenSSL's FIPS provider cannot be enabled on this machine (see "
                          "docs/fips.md), and the guide initializes with FIPS on")
        url = self.start_sandbox()
        with tempfile.TemporaryDirectory() as scratch:
            program = os.path.join(scratch, "guide.py")
            with open(program, "w", encoding="utf-8") as out:
                out.write("\n".join(blocks("python")))
            workdir = os.path.join(scratch, "empty")
            os.mkdir(workdir)
            run = subprocess.run([sys.executable, program], cwd=workdir,
                                 env=environment(VIMZO_URL=url), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, timeout=300)
            self.assertEqual(run.returncode, 0, run.stdout[-2000:] + run.stderr[-4000:])
            printed = run.stdout.splitlines()
            for line in SHOWN:
                self.assertIn(line, printed)
            # The program writes only where the guide says: its local store.
            self.assertEqual(os.listdir(workdir), ["notes-store"])
            # The README's start, against the same sandbox.
            (start,) = blocks("python", README)
            run = subprocess.run([sys.executable, "-c",
                                  start.replace("http://127.0.0.1:8750/", url)],
                                 cwd=scratch, env=environment(), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, timeout=300)
            self.assertEqual(run.returncode, 0, run.stdout[-2000:] + run.stderr[-4000:])


if __name__ == "__main__":
    unittest.main()
