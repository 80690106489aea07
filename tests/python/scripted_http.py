"""An HTTP/1.1 server on 127.0.0.1 for tests: records every request and answers
each with what the test's script says (a reply, raw bytes, a dropped connection,
a stall, or a function that writes the answer over time)."""
import collections
import os
import socket
import socketserver
import subprocess
import tempfile
import threading

Request = collections.namedtuple("Request", "method target version headers body client_port")

DROP = "drop"    # close the connection without answering
STALL = "stall"  # answer nothing until the server stops


def reply(status=200, body=b"", headers=(), reason="OK", length=True):
    """Raw bytes of a response; `length` False leaves "Content-Length" out."""
    lines = ["HTTP/1.1 %d %s" % (status, reason)]
    lines += ["%s: %s" % pair for pair in headers]
    if length:
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def chunked(body, headers=()):
    """A chunked response (so without a length the client can trust)."""
    head = ["HTTP/1.1 200 OK", "Transfer-Encoding: chunked"]
    head += ["%s: %s" % pair for pair in headers]
    out = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1")
    if body:
        out += b"%x\r\n" % len(body) + body + b"\r\n"
    return out + b"0\r\n\r\n"


def free_port():
    """A port nothing listens on (bound once, then let go)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class _Handler(socketserver.StreamRequestHandler):
    def handle(self):
        owner = self.server.owner
        while True:
            line = self.rfile.readline(65537)
            if not line:
                return
            method, target, version = line.decode("latin-1").rstrip("\r\n").split(" ", 2)
            headers = []
            while True:
                header = self.rfile.readline(65537).decode("latin-1").rstrip("\r\n")
                if not header:
                    break
                name, _, value = header.partition(":")
                headers.append((name, value.strip()))
            length = int(dict((k.lower(), v) for k, v in headers).get("content-length", "0"))
            body = self.rfile.read(length) if length else b""
            request = Request(method, target, version, headers, body, self.client_address[1])
            with owner.lock:
                owner.requests.append(request)
            answer = owner.answer(request)
            try:
                if not self._send(answer, owner.stopping):
                    return
            except (BrokenPipeError, ConnectionResetError):
                return  # the client gave up first
            if any(name.lower() == "connection" and value.lower() == "close"
                   for name, value in headers):
                return

    def _send(self, answer, stopping):
        """Sends one answer; false when the connection is to close."""
        if answer == DROP:
            return False
        if answer == STALL:
            stopping.wait(30)
            return False
        if callable(answer):  # answer(write, stopping), then drop
            answer(self._write, stopping)
            return False
        if isinstance(answer, tuple):  # (bytes,) then drop, or (bytes, STALL)
            self._write(answer[0])
            if answer[1:] == (STALL,):
                stopping.wait(30)
            return False
        self._write(answer)
        return True

    def _write(self, data):
        self.wfile.write(data)
        self.wfile.flush()


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class ScriptedServer:
    """Started on a free port; stopped by the test's cleanup. `script` is a
    function of the Request, or a list of answers used in turn (the last one
    repeats). An answer is bytes, DROP, STALL, (bytes,) or (bytes, STALL), or
    a function `answer(write, stopping)` that writes over time; the connection
    closes after all but plain bytes, and after any answer to a request with
    "Connection: close"."""

    def __init__(self, test, script, tls_context=None):
        self.requests = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self._script = script
        self._turn = 0
        self._server = _Server(("127.0.0.1", 0), _Handler, bind_and_activate=True)
        self._server.owner = self
        if tls_context is not None:
            self._server.socket = tls_context.wrap_socket(self._server.socket, server_side=True)
        self.port = self._server.server_address[1]
        scheme = "https" if tls_context is not None else "http"
        self.url = "%s://127.0.0.1:%d/" % (scheme, self.port)
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()
        test.addCleanup(self.stop)

    def answer(self, request):
        if callable(self._script):
            return self._script(request)
        with self.lock:
            answer = self._script[min(self._turn, len(self._script) - 1)]
            self._turn += 1
        return answer

    def stop(self):
        self.stopping.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(10)


def self_signed(folder):
    """(certificate path, key path) of a fresh self-signed certificate for
    127.0.0.1 in `folder`, made with the openssl command."""
    cert = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def self_signed_certificate(test):
    """The same, in a directory the test removes."""
    directory = tempfile.TemporaryDirectory()
    test.addCleanup(directory.cleanup)
    return self_signed(directory.name)
