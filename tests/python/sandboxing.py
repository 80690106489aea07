"""Starts vimzo-sandbox on a free loopback port for a test and stops it."""

import os
import select
import subprocess

_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def binary_path():
    build = os.environ.get("VIMZO_BUILD_DIR") or os.path.join(_ROOT, "build")
    return os.path.join(build, "sandbox", "vimzo-sandbox")


class Sandbox:
    """A vimzo-sandbox process serving on 127.0.0.1 and a port of its choice.

    Use as a context manager, or call start() and stop() (stop() is safe to
    call more than once, and in a test belongs in addCleanup).
    """

    def __init__(self, api_keys=("test-api-key",), page_size=None, token_lifetime=None,
                 clock_offset=None, cert=None, key=None, extra_args=(), preexec_fn=None):
        self.api_keys = tuple(api_keys)
        self.api_key = self.api_keys[0] if self.api_keys else None
        self.args = ["--address", "127.0.0.1", "--port", "0"]
        for k in self.api_keys:
            self.args += ["--api-key", k]
        for option, value in (("--page-size", page_size), ("--token-lifetime", token_lifetime),
                              ("--clock-offset", clock_offset), ("--cert", cert),
                              ("--key", key)):
            if value is not None:
                self.args += [option, str(value)]
        self.args += list(extra_args)
        # Runs in the child before the program starts (resource limits).
        self.preexec_fn = preexec_fn
        self.process = None
        self.url = None

    def start(self):
        self.process = subprocess.Popen([binary_path()] + self.args, stdout=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL, preexec_fn=self.preexec_fn)
        try:
            if not select.select([self.process.stdout], [], [], 30)[0]:
                raise RuntimeError("vimzo-sandbox printed no URL within 30 s")
            line = self.process.stdout.readline().decode().strip()
            if not line.endswith("/"):
                raise RuntimeError("vimzo-sandbox did not start (exit code %s)"
                                   % self.process.wait(timeout=10))
        except BaseException:
            self.stop()
            raise
        self.url = line
        return self

    def stop(self):
        process, self.process = self.process, None
        if process is None:
            return
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        process.stdout.close()

    @property
    def port(self):
        return int(self.url.rsplit(":", 1)[1].rstrip("/"))

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
