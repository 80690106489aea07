import base64
import json
import os
import signal
import socket
import ssl
import threading
import time
import unittest
import uuid

from vimzo import http
from scripted_http import DROP, STALL, ScriptedServer, chunked, free_port, reply
from scripted_http import self_signed_certificate


def headers_of(request):
    return {name.lower(): value for name, value in request.headers}


class RequestTest(unittest.TestCase):
    def setUp(self):
        self.server = ScriptedServer(self, [reply(200, b"ok")])
        self.session = http.Session()
        self.addCleanup(self.session.close)

    def test_request_line_and_exact_header_set(self):
        self.session.get(self.server.url + "path", headers={"X-One": "1", "X-Gone": None})
        request = self.server.requests[-1]
        self.assertEqual((request.method, request.target, request.version),
                         ("GET", "/path", "HTTP/1.1"))
        self.assertEqual(sorted(headers_of(request)),
                         ["accept", "host", "user-agent", "x-one"])
        self.assertEqual(headers_of(request)["host"], "127.0.0.1:%d" % self.server.port)
        self.assertEqual(request.body, b"")

    def test_query_encoding(self):
        an_id = uuid.UUID("12345678-1234-5678-1234-567812345678")
        cases = [
            ({"a": "b c"}, "?a=b+c"),
            ({"k": "A-Z.a_z~09"}, "?k=A-Z.a_z~09"),
            ({"k": "a/b?c&d=e+f%"}, "?k=a%2Fb%3Fc%26d%3De%2Bf%25"),
            ({"k": "\u00e9\u20ac"}, "?k=%C3%A9%E2%82%AC"),
            ({"k": b"\x00\xff "}, "?k=%00%FF+"),
            ({"n": 42, "id": an_id}, "?n=42&id=" + str(an_id)),
            ({"skip": None, "keep": ""}, "?keep="),
            ([("b", "2"), ("a", "1"), ("b", "3")], "?b=2&a=1&b=3"),
            ({"multi": ["x", "y"]}, "?multi=x&multi=y"),
            ({}, ""),
        ]
        for params, query in cases:
            with self.subTest(params=params):
                self.session.get(self.server.url + "q", params=params)
                self.assertEqual(self.server.requests[-1].target, "/q" + query)
        self.session.get(self.server.url + "q?x=1#frag", params={"y": "2"})
        self.assertEqual(self.server.requests[-1].target, "/q?x=1&y=2")

    def test_basic_credentials(self):
        for auth, expected in [(("user", "pä:ss"), b"user:p\xc3\xa4:ss"),
                               ((b"u\xff", b"pw"), b"u\xff:pw"),
                               (["list", "pair"], b"list:pair")]:
            with self.subTest(auth=auth):
                self.session.get(self.server.url, auth=auth)
                self.assertEqual(headers_of(self.server.requests[-1])["authorization"],
                                 "Basic " + base64.b64encode(expected).decode())
        for falsy in (None, (), False):
            with self.subTest(auth=falsy):
                self.session.get(self.server.url, auth=falsy)
                self.assertNotIn("authorization", headers_of(self.server.requests[-1]))

    def test_bodies(self):
        cases = [
            (dict(json={"a": [1, "é"]}), json.dumps({"a": [1, "é"]}).encode(),
             "application/json"),
            (dict(data=b"\x00raw"), b"\x00raw", None),
            (dict(data=bytearray(b"ba")), b"ba", None),
            (dict(data=memoryview(b"xmvx")[1:3]), b"mv", None),
            (dict(data="t\u00e9xt"), "t\u00e9xt".encode(), None),
            (dict(data=b"d", json={"ignored": 1}), b"d", None),
            (dict(data=b"{}", headers={"content-type": "text/plain"}), b"{}", "text/plain"),
        ]
        for kwargs, body, content_type in cases:
            with self.subTest(kwargs=kwargs):
                self.session.post(self.server.url, **kwargs)
                request = self.server.requests[-1]
                self.assertEqual(request.method, "POST")
                self.assertEqual(request.body, body)
                self.assertEqual(headers_of(request)["content-length"], str(len(body)))
                self.assertEqual(headers_of(request).get("content-type"), content_type)
                self.assertNotIn("expect", headers_of(request))

    def test_verbs_and_empty_bodies(self):
        for call, method, length in [(self.session.put, "PUT", "0"),
                                     (self.session.delete, "DELETE", "0"),
                                     (self.session.get, "GET", None),
                                     (self.session.head, "HEAD", None)]:
            with self.subTest(method=method):
                call(self.server.url)
                request = self.server.requests[-1]
                self.assertEqual(request.method, method)
                self.assertEqual(headers_of(request).get("content-length"), length)
        self.session.request("patch", self.server.url, data=b"p")
        self.assertEqual(self.server.requests[-1][:2], ("PATCH", "/"))

    def test_large_body_both_ways(self):
        blob = bytes(range(256)) * (8 << 12)  # 8 MiB
        big = ScriptedServer(self, lambda request: reply(200, request.body))
        response = self.session.put(big.url, data=blob)
        self.assertEqual(len(big.requests[-1].body), len(blob))
        self.assertEqual(response.content, blob)

    def test_refused_input(self):
        url = self.server.url
        cases = [
            (dict(headers={"X": "a\r\nInjected: 1"}), ValueError),
            (dict(headers={"Bad Name": "v"}), ValueError),
            (dict(headers={"X": 3}), TypeError),
            (dict(timeout=-1), ValueError),
            (dict(timeout=(1, 2, 3)), ValueError),
            (dict(timeout="5"), TypeError),
            (dict(auth=("only-one",)), TypeError),
            (dict(auth="user:pw"), TypeError),
            (dict(data=12), TypeError),
            (dict(verify=3), TypeError),
            (dict(params=[("a",)]), TypeError),
        ]
        for kwargs, error in cases:
            with self.subTest(kwargs=kwargs):
                with self.assertRaises(error):
                    self.session.get(url, **kwargs)
        with self.assertRaises(ValueError):
            self.session.request("GE T", url)
        self.assertEqual(self.server.requests, [])


class ResponseTest(unittest.TestCase):
    def setUp(self):
        self.session = http.Session()
        self.addCleanup(self.session.close)

    def get(self, answer):
        server = ScriptedServer(self, [answer])
        return server, self.session.get(server.url + "r")

    def test_status_reason_headers_and_body(self):
        server, response = self.get(reply(
            201, b'{"a": 1}', reason="Created Fine",
            headers=[("Content-Type", "application/json"), ("X-Twice", "1"), ("x-twice", "2")]))
        self.assertEqual(response.status_code, 201)
        self.assertEqual(response.reason, "Created Fine")
        self.assertEqual(response.headers["content-type"], "application/json")
        self.assertEqual(response.headers["CONTENT-LENGTH"], "8")
        self.assertEqual(response.headers["X-Twice"], "1, 2")
        self.assertEqual(response.content, b'{"a": 1}')
        self.assertEqual(response.json(), {"a": 1})
        self.assertEqual(response.url, server.url + "r")
        self.assertTrue(response.ok)
        self.assertTrue(response)
        self.assertEqual(repr(response), "<Response [201]>")

    def test_text_and_json_errors(self):
        _, response = self.get(reply(200, b"caf\xc3\xa9 \xff"))
        self.assertEqual(response.text, "caf\u00e9 \ufffd")
        for body in (b"caf\xc3\xa9 \xff", b"", b"{", b"nope"):
            with self.subTest(body=body):
                response.content = body
                with self.assertRaisesRegex(ValueError, "not valid JSON"):
                    response.json()

    def test_chunked_body_without_length(self):
        _, response = self.get(chunked(b"x" * 100000))
        self.assertEqual(response.content, b"x" * 100000)
        self.assertNotIn("Content-Length", response.headers)

    def test_raise_for_status(self):
        for status, reason, message in [
                (404, "Not Found", "404 Client Error: Not Found for url: "),
                (500, "Broken", "500 Server Error: Broken for url: ")]:
            with self.subTest(status=status):
                server, response = self.get(reply(status, reason=reason))
                self.assertFalse(response.ok)
                self.assertFalse(response)
                with self.assertRaises(http.HTTPError) as caught:
                    response.raise_for_status()
                self.assertEqual(str(caught.exception), message + server.url + "r")
                self.assertIs(caught.exception.response, response)
        for status in (200, 204, 302, 399):
            with self.subTest(status=status):
                _, response = self.get(reply(status))
                self.assertIsNone(response.raise_for_status())


class HandBuiltResponseTest(unittest.TestCase):
    """Responses and header maps that callers and stand-ins build themselves."""

    def test_status_of_any_kind(self):
        cases = [(None, True, None), (10 ** 30, False, None), (-10 ** 30, True, None),
                 (404.0, False, http.HTTPError), (True, True, None),
                 ("404", TypeError, TypeError), (b"404", TypeError, TypeError),
                 (object(), TypeError, TypeError)]
        for status, ok, raised in cases:
            with self.subTest(status=status):
                response = http.Response()
                response.status_code = status
                if ok is TypeError:
                    with self.assertRaisesRegex(TypeError, "status_code must be an int"):
                        response.ok
                else:
                    self.assertIs(response.ok, ok)
                if raised is None:
                    self.assertIsNone(response.raise_for_status())
                else:
                    with self.assertRaises(raised):
                        response.raise_for_status()

    def test_a_header_map_that_holds_itself(self):
        headers = http.CaseInsensitiveDict({"A": "1"})
        headers["Self"] = headers
        self.assertEqual(repr(headers), "{'A': '1', 'Self': {...}}")


class FailureTest(unittest.TestCase):
    def setUp(self):
        self.session = http.Session()
        self.addCleanup(self.session.close)

    def test_error_hierarchy(self):
        self.assertTrue(issubclass(http.RequestException, OSError))
        self.assertTrue(issubclass(http.ConnectTimeout, http.ConnectionError))
        self.assertTrue(issubclass(http.ConnectTimeout, http.Timeout))
        self.assertTrue(issubclass(http.ReadTimeout, http.Timeout))
        self.assertTrue(issubclass(http.SSLError, http.ConnectionError))
        self.assertTrue(issubclass(http.InvalidURL, ValueError))
        error = http.HTTPError("m")
        self.assertIsNone(error.request)
        self.assertIsNone(error.response)

    def test_connection_refused_names_no_credential(self):
        url = "http://127.0.0.1:%d/x" % free_port()
        with self.assertRaises(http.ConnectionError) as caught:
            self.session.get(url, auth=("user", "s3cret-pw"))
        self.assertNotIsInstance(caught.exception, http.Timeout)
        self.assertIn(url, str(caught.exception))
        with self.assertRaises(http.ConnectionError) as caught:
            self.session.get("http://user:s3cret-pw@127.0.0.1:%d/" % free_port())
        self.assertNotIn("s3cret-pw", str(caught.exception))

    def test_errors_never_quote_credentials(self):
        port = free_port()
        calls = [
            # A URL without its scheme, or whose password holds "/" or "#".
            lambda: self.session.get("user:s3cret-pw@127.0.0.1:%d/" % port),
            lambda: self.session.get("http://user:s3cret/pw@127.0.0.1:%d/" % port),
            lambda: self.session.get("http://user:s3cret#pw@127.0.0.1:%d/" % port),
            # Calls that fit no signature.
            lambda: self.session.get("http://127.0.0.1:%d/" % port,
                                     auth=("user", "s3cret-pw"), stream=True),
            lambda: self.session.request(auth=("user", "s3cret-pw")),
            lambda: self.session.post(auth=("user", "s3cret-pw")),
            lambda: http.request("GET", auth=("user", "s3cret-pw")),
        ]
        for number, call in enumerate(calls):
            with self.subTest(call=number):
                with self.assertRaises((http.RequestException, TypeError)) as caught:
                    call()
                self.assertNotIn("s3cret", str(caught.exception))
                self.assertNotIn("s3cret", repr(caught.exception))

    def test_any_long_timeout_is_no_limit(self):
        server = ScriptedServer(self, [reply(200, b"fine")])
        for timeout in (1e300, (1e300, 1e16), 10 ** 20):
            with self.subTest(timeout=timeout):
                self.assertEqual(self.session.get(server.url, timeout=timeout).content, b"fine")

    def test_stalled_server_times_out(self):
        for answer in (STALL, (b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", STALL)):
            with self.subTest(answer=answer):
                server = ScriptedServer(self, [answer])
                with self.assertRaises(http.ReadTimeout):
                    self.session.get(server.url, timeout=(2, 1))

    def test_unanswered_connect_is_connect_timeout(self):
        # A listener whose accept queue is full drops further SYNs unanswered.
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        for _ in range(3):
            filler = socket.socket()
            self.addCleanup(filler.close)
            filler.setblocking(False)
            filler.connect_ex(listener.getsockname())
        url = "http://127.0.0.1:%d/" % listener.getsockname()[1]
        with self.assertRaises(http.ConnectTimeout):
            self.session.get(url, timeout=(0.3, 5))

    def test_dropped_connection_is_connection_error(self):
        for answer in (DROP, (b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort",)):
            with self.subTest(answer=answer):
                server = ScriptedServer(self, [answer])
                with self.assertRaises(http.ConnectionError):
                    self.session.get(server.url)

    def test_invalid_urls(self):
        for url in ("ftp://127.0.0.1/", "file:///etc/passwd", "127.0.0.1/no-scheme", "",
                    "http://bad host/", "http://[::1/", "http://127.0.0.1/\x00"):
            with self.subTest(url=url):
                with self.assertRaises(http.InvalidURL):
                    self.session.get(url)


class RedirectTest(unittest.TestCase):
    def setUp(self):
        self.session = http.Session()
        self.addCleanup(self.session.close)

    def test_follows_at_most_five(self):
        def hop(request):
            n = int(request.target.strip("/") or 0)
            if n >= self.hops:
                return reply(200, b"end")
            return reply(302, headers=[("Location", "/%d" % (n + 1))], reason="Found")
        server = ScriptedServer(self, hop)
        self.hops = 5
        response = self.session.get(server.url)
        self.assertEqual((response.status_code, response.content), (200, b"end"))
        self.assertEqual(response.url, server.url + "5")
        self.hops = 6
        with self.assertRaises(http.TooManyRedirects):
            self.session.get(server.url)
        response = self.session.get(server.url, allow_redirects=False)
        self.assertEqual((response.status_code, response.headers["Location"]), (302, "/1"))

    def test_credentials_stay_with_their_host(self):
        other = ScriptedServer(self, [reply(200, b"other")])
        cases = [(other.url + "landing", False), ("/same-host", True)]
        ways = [dict(auth=("user", "pw")), dict(headers={"Authorization": "Bearer t"})]
        for (location, sent_after), way in [(c, w) for c in cases for w in ways]:
            with self.subTest(location=location, way=way):
                first = ScriptedServer(self, lambda request: reply(
                    200, b"here") if request.target != "/" else reply(
                        302, headers=[("Location", location)]))
                self.session.get(first.url, **way)
                self.assertIn("authorization", headers_of(first.requests[0]))
                last = (first.requests if sent_after else other.requests)[-1]
                self.assertEqual("authorization" in headers_of(last), sent_after)

    def test_only_http_and_https_are_followed(self):
        server = ScriptedServer(self, [reply(302, headers=[("Location", "file:///etc/passwd")])])
        with self.assertRaises(http.RequestException) as caught:
            self.session.get(server.url)
        self.assertIsInstance(caught.exception, http.InvalidURL)


class TlsTest(unittest.TestCase):
    def setUp(self):
        cert, key = self_signed_certificate(self)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.cert = cert
        self.server = ScriptedServer(self, [reply(200, b"secret")], tls_context=context)

    def test_certificate_refused_without_its_ca_and_accepted_with_it(self):
        with http.Session() as session:
            with self.assertRaises(http.SSLError):
                session.get(self.server.url)
            self.assertEqual(session.get(self.server.url, verify=self.cert).content, b"secret")
            self.assertEqual(session.get(self.server.url, verify=False).content, b"secret")
            session.verify = self.cert
            self.assertEqual(session.get(self.server.url).content, b"secret")
            with self.assertRaises(http.SSLError):
                session.get(self.server.url, verify=True)


class SessionTest(unittest.TestCase):
    def test_defaults_and_connection_reuse(self):
        server = ScriptedServer(self, [reply(200, b"x")])
        with http.Session() as session:
            self.assertIs(session.verify, True)
            self.assertEqual(session.timeout, (10, 60))
            for _ in range(3):
                session.get(server.url)
        self.assertEqual(len({request.client_port for request in server.requests}), 1)
        session.get(server.url)  # a closed session opens a new connection
        self.assertEqual(len({request.client_port for request in server.requests}), 2)

    def test_verbs_go_through_a_subclass_request(self):
        seen = []

        class Recording(http.Session):
            def request(self, method, url, **kwargs):
                seen.append((method, url, kwargs))
                return "answer"

        def namespace_request(self, method, url, **kwargs):
            seen.append((method, url, kwargs))
            return "answer"

        Made = type("Made", (http.Session,), {"request": namespace_request})
        for cls in (Recording, Made):
            with self.subTest(cls=cls.__name__):
                del seen[:]
                session = cls()
                self.assertEqual(session.get("u", params={"a": 1}), "answer")
                session.put("u", data=b"d")
                session.post("u", json={"j": 1})
                session.delete("u")
                session.head("u")
                self.assertEqual([entry[0] for entry in seen],
                                 ["GET", "PUT", "POST", "DELETE", "HEAD"])
                self.assertEqual(seen[0][2], {"params": {"a": 1}})
                self.assertEqual(seen[1][2], {"data": b"d"})
                self.assertEqual(seen[2][2], {"data": None, "json": {"j": 1}})

    def test_two_threads_on_one_session(self):
        server = ScriptedServer(self, lambda request: reply(200, request.target.encode()))
        session = http.Session()
        self.addCleanup(session.close)
        results, errors = [], []

        def work(n):
            try:
                for i in range(20):
                    path = "/%d-%d" % (n, i)
                    results.append(session.get(server.url[:-1] + path).content == path.encode())
            except Exception as error:  # pragma: no cover - reported below
                errors.append(error)

        threads = [threading.Thread(target=work, args=(n,)) for n in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        self.assertEqual(errors, [])
        self.assertEqual(results, [True] * 40)

    def test_threads_reuse_connections_and_a_forked_child_leaves_them_alone(self):
        # A child that used or shut down the parent's connection would break
        # the parent's next request on it (a TLS one for certain).
        server = ScriptedServer(self, lambda request: reply(200, request.target.encode()))
        session = http.Session()
        self.addCleanup(session.close)
        for path in ("/first", "/again"):
            thread = threading.Thread(target=session.get, args=(server.url[:-1] + path,))
            thread.start()
            thread.join(30)
        child = os.fork()
        if child == 0:
            code = 1
            try:
                code = 0 if session.get(server.url + "child", timeout=(2, 2)).ok else 1
                session.close()
            finally:
                os._exit(code)
        deadline = time.monotonic() + 30
        while True:
            ended, status = os.waitpid(child, os.WNOHANG)
            if ended:
                break
            if time.monotonic() > deadline:
                os.kill(child, signal.SIGKILL)
                os.waitpid(child, 0)
                self.fail("the child did not end")
            time.sleep(0.01)
        self.assertEqual(status, 0)
        self.assertEqual(session.get(server.url + "parent").content, b"/parent")
        port = {request.target: request.client_port for request in server.requests}
        self.assertEqual([port["/again"], port["/parent"]], [port["/first"]] * 2)
        self.assertNotEqual(port["/child"], port["/first"])

    def test_other_threads_run_during_a_transfer(self):
        server = ScriptedServer(self, [STALL])
        stamps, stop = [], threading.Event()

        def tick():
            while not stop.is_set():
                stamps.append(time.monotonic())
                time.sleep(0.01)

        ticker = threading.Thread(target=tick)
        ticker.start()
        self.addCleanup(ticker.join)
        self.addCleanup(stop.set)
        with http.Session() as session:
            began = time.monotonic()
            with self.assertRaises(http.ReadTimeout):
                session.get(server.url, timeout=(2, 1))
            ended = time.monotonic()
        middle = [t for t in stamps if began + 0.2 < t < ended - 0.2]
        self.assertGreater(len(middle), 10)

    def test_module_level_request(self):
        server = ScriptedServer(self, [reply(200, b"one")])
        response = http.request("get", server.url, params={"a": "b"})
        self.assertEqual(response.content, b"one")
        self.assertEqual(server.requests[-1].target, "/?a=b")


if __name__ == "__main__":
    unittest.main()
