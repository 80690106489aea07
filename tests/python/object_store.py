"""nginx as a PUT/GET object store on 127.0.0.1 for tests and benchmarks:
WebDAV PUT that creates missing directories, GET with ranges answered by
nginx, everything (configuration, objects, pid and logs) in a temp dir."""
import os
import socket
import subprocess
import tempfile
import time

NGINX = "/usr/sbin/nginx"

CONFIG = """
daemon off;
master_process off;
pid {root}/nginx.pid;
error_log {root}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {root}/body;
    proxy_temp_path {root}/proxy;
    fastcgi_temp_path {root}/fastcgi;
    uwsgi_temp_path {root}/uwsgi;
    scgi_temp_path {root}/scgi;
    client_max_body_size 0;
    server {{
        listen 127.0.0.1:{port};
        root {root}/objects;
        location / {{
            dav_methods PUT;
            create_full_put_path on;
            dav_access user:rw;
        }}
    }}
}}
"""


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class ObjectStore:
    """Call stop() when done (tests: register it as a cleanup)."""

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory()
        self.root = self._dir.name
        os.mkdir(os.path.join(self.root, "objects"))
        self.port = _free_port()
        self.url = "http://127.0.0.1:%d/" % self.port
        conf = os.path.join(self.root, "nginx.conf")
        with open(conf, "w") as out:
            out.write(CONFIG.format(root=self.root, port=self.port))
        self._process = subprocess.Popen(
            [NGINX, "-p", self.root, "-c", conf, "-e", os.path.join(self.root, "error.log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self._wait_until_listening()
        except BaseException:
            self.stop()
            raise

    def _wait_until_listening(self):
        deadline = time.monotonic() + 10
        while True:
            if self._process.poll() is not None:
                raise RuntimeError("nginx exited: " + self.error_log())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("nginx did not listen: " + self.error_log())
                time.sleep(0.02)

    def error_log(self):
        try:
            with open(os.path.join(self.root, "error.log")) as log:
                return log.read()
        except OSError:
            return ""

    def path_of(self, name):
        return os.path.join(self.root, "objects", name)

    def stop(self):
        if self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        self._dir.cleanup()
