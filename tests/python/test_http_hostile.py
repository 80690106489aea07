"""The HTTP client, the server session and object transfer against servers on
127.0.0.1 that answer badly on purpose: cut off, malformed, endless, dripping
or redirecting elsewhere."""
import socket
import unittest

from vimzo import http
from vimzo.providers.server import ferry
from vimzo.providers.server.session import VimzoSession
from scripted_http import ScriptedServer, chunked, reply

GOOD = reply(200, b'{"fine": true}')
CHUNK = b"y" * 65536


def endless(head, framing):
    """An answer whose body never ends (until `stopping`, or 256 MiB)."""
    piece = b"%x\r\n%s\r\n" % (len(CHUNK), CHUNK) if framing == "chunked" else CHUNK

    def send(write, stopping):
        write(head)
        for _ in range((256 << 20) // len(CHUNK)):
            if stopping.is_set():
                return
            write(piece)
    return send


def endless_header_line(write, stopping):
    write(b"HTTP/1.1 200 OK\r\nX-Big: ")
    for _ in range((50 << 20) // len(CHUNK)):
        if stopping.is_set():
            return
        write(CHUNK)
    write(b"\r\nContent-Length: 0\r\n\r\n")


def drip(head, body, interval=0.15):
    """`head`, then `body` a byte at a time: a few bytes a second."""
    def send(write, stopping):
        write(head)
        for byte in body:
            if stopping.wait(interval):
                return
            write(bytes([byte]))
    return send


def steady(pieces, size, interval, think=0):
    """After `think` s, a sized body in `pieces` pieces of `size` bytes, one
    per `interval` s."""
    def send(write, stopping):
        if stopping.wait(think):
            return
        write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (pieces * size))
        for _ in range(pieces):
            if stopping.wait(interval):
                return
            write(b"s" * size)
    return send


# (name, answer, what the ConnectionError says); some are InvalidContentLength
BROKEN = [
    ("status line alone", (b"HTTP/1.1 200 OK\r\n",), "before the end of the response header"),
    ("part of a header line", (b"HTTP/1.1 200 OK\r\nContent-Le",), "before the end"),
    ("header block without its blank line",
     (b"HTTP/1.1 200 OK\r\nServer: scripted\r\n",), "before the end"),
    ("body shorter than its length", (b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",),
     "7 bytes remaining"),
    ("chunked body without its last chunk",
     (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",),
     "outstanding read data"),
    ("chunked body longer than its Content-Length",
     endless(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n",
             "chunked"), "longer than its Content-Length of 4 bytes"),
    ("malformed status line", (b"HTTX/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",),
     "Malformed response"),
    ("status code that is no number", (b"HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n",),
     "Malformed response"),
    ("two different Content-Length headers",
     (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 10\r\n\r\n0123456789",),
     "conflicting Content-Length values 2 and 10"),
    ("a Content-Length list of two lengths",
     (b"HTTP/1.1 200 OK\r\nContent-Length: 10, 2\r\n\r\n0123456789",),
     "conflicting Content-Length values 10 and 2"),
    # Refused by libcurl, and by the client itself: either way the same error.
    ("Content-Length that is no number",
     (b"HTTP/1.1 200 OK\r\nContent-Length: ten\r\n\r\n0123456789",), "Content-Length"),
    ("Content-Length with a sign",
     (b"HTTP/1.1 200 OK\r\nContent-Length: +10\r\n\r\n0123456789",),
     "Content-Length is not a decimal number"),
    ("endless header line", endless_header_line,
     "header line is longer than the limit of 102400 bytes"),
]
INVALID_LENGTH = {"Content-Length that is no number", "Content-Length with a sign"}


class HostileCase(unittest.TestCase):
    def session(self, cls=http.Session):
        session = cls()
        self.addCleanup(session.close)
        return session

    def server_session(self, url):
        session = self.session(VimzoSession)
        session.initialize("the-api-key", url, "app")
        return session


class BrokenAnswerTest(HostileCase):
    def test_equal_content_lengths_frame_the_body(self):
        for lengths in ([("Content-Length", "10")] * 2, [("Content-Length", "10, 10")],
                        [("Content-Length", "10, ,10")]):
            with self.subTest(lengths=lengths):
                server = ScriptedServer(self, [reply(200, b"0123456789", lengths, length=False)])
                self.assertEqual(self.session().get(server.url).content, b"0123456789")

    def test_a_broken_answer_is_a_connection_error_never_a_success(self):
        for name, answer, message in BROKEN:
            with self.subTest(name):
                server = ScriptedServer(self, [answer])
                with self.assertRaises(http.ConnectionError) as caught:
                    self.session().get(server.url)
                self.assertNotIsInstance(caught.exception, (http.InvalidURL, http.Timeout))
                self.assertIn(message, str(caught.exception))
                self.assertEqual(isinstance(caught.exception, http.InvalidContentLength),
                                 name in INVALID_LENGTH)
                with self.assertRaisesRegex(http.ConnectionError, message):
                    self.server_session(server.url).get(server.url + "time", auth=False)

    def test_ferry_retries_a_broken_answer_like_a_broken_connection(self):
        self.addCleanup(setattr, ferry, "_sleep", ferry._sleep)
        for name, answer, _ in BROKEN:
            with self.subTest(name):
                sleeps = []
                ferry._sleep = sleeps.append
                server = ScriptedServer(self, [answer, GOOD])
                self.assertEqual(ferry.get(server.url + "object").content, b'{"fine": true}')
                self.assertEqual((len(server.requests), sleeps), (2, [2.0]))


class BodyLimitTest(HostileCase):
    def test_answers_past_the_limit_are_refused_as_they_arrive(self):
        head = b"HTTP/1.1 200 OK\r\n"
        cases = [
            ("endless chunked body", endless(head + b"Transfer-Encoding: chunked\r\n\r\n",
                                             "chunked")),
            ("endless body up to the close", endless(head + b"\r\n", "close")),
            ("announced length past the limit",
             endless(head + b"Content-Length: 1099511627776\r\n\r\n", "close")),
        ]
        for name, answer in cases:
            with self.subTest(name):
                server = ScriptedServer(self, [answer])
                session = self.server_session(server.url)
                session.body_limit = 1 << 20
                with self.assertRaisesRegex(http.ResponseTooLarge, "limit of 1048576 bytes"):
                    session.get(server.url + "events", auth=False)
        with self.subTest("the session's own limit"):
            server = ScriptedServer(self, [cases[0][1]])
            with self.assertRaisesRegex(http.ResponseTooLarge, "limit of 67108864 bytes"):
                self.server_session(server.url).get(server.url + "events", auth=False)

    def test_a_body_at_the_limit_is_whole(self):
        body = b"[" + b" " * 98 + b"]"
        for answer in (reply(200, body), chunked(body)):
            with self.subTest(answer=answer[:40]):
                server = ScriptedServer(self, [answer])
                session = self.server_session(server.url)
                session.body_limit = 100
                self.assertEqual(session.get(server.url + "x", auth=False).content, body)
                session.body_limit = 99
                with self.assertRaises(http.ResponseTooLarge):
                    session.get(server.url + "x", auth=False)

    def test_ferry_bounds_a_get_and_does_not_retry_past_its_bound(self):
        self.addCleanup(setattr, ferry, "_sleep", ferry._sleep)
        self.addCleanup(setattr, ferry, "body_limit", ferry.body_limit)
        self.assertEqual(ferry.body_limit, 1 << 30)
        sleeps = []
        ferry._sleep = sleeps.append
        ferry.body_limit = 1 << 20
        head = b"HTTP/1.1 200 OK\r\n"
        for name, answer in [
                ("endless chunked body",
                 endless(head + b"Transfer-Encoding: chunked\r\n\r\n", "chunked")),
                ("announced length past the bound",
                 endless(head + b"Content-Length: 1099511627776\r\n\r\n", "close")),
                ("ranged answer past the bound", reply(206, b"r" * ((1 << 20) + 1)))]:
            with self.subTest(name):
                server = ScriptedServer(self, [answer, GOOD])
                with self.assertRaisesRegex(http.ResponseTooLarge, "limit of 1048576 bytes"):
                    ferry.get(server.url, 0, 1 << 21)
                self.assertEqual((len(server.requests), sleeps), (1, []))
        server = ScriptedServer(self, [reply(200, b"w" * (2 << 20))])
        ferry.body_limit = None
        self.assertEqual(len(ferry.get(server.url).content), 2 << 20)

    def test_the_limit_of_a_plain_session(self):
        server = ScriptedServer(self, [reply(200, b"x" * 5000)])
        session = self.session()
        self.assertIsNone(session.body_limit)
        self.assertEqual(len(session.get(server.url).content), 5000)
        for limit, error in [("5000", TypeError), (5000.0, TypeError), (True, TypeError),
                             (-1, ValueError)]:
            with self.subTest(limit=limit):
                session.body_limit = limit
                with self.assertRaises(error):
                    session.get(server.url)
        session.body_limit = 1 << 80  # more than any machine holds: no limit
        self.assertEqual(len(session.get(server.url).content), 5000)
        self.assertEqual(len(server.requests), 2)


class ReadTimeoutTest(HostileCase):
    HEAD = b"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n"
    DRIPS = [
        ("body", drip(HEAD, b"d" * 40)),
        ("header block", drip(b"", HEAD + b"d" * 40)),
        ("chunked body", drip(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                              b"1\r\nd\r\n" * 8 + b"0\r\n\r\n")),
    ]

    def test_a_server_that_drips_bytes_is_a_read_timeout(self):
        for name, answer in self.DRIPS:
            with self.subTest(name):
                server = ScriptedServer(self, [answer])
                with self.assertRaisesRegex(http.ReadTimeout,
                                            "less than 1024 bytes a second moved over"):
                    self.session().get(server.url, timeout=(5, 0.5))
                session = self.server_session(server.url)
                session.timeout = (5, 0.5)
                with self.assertRaises(http.ReadTimeout):
                    session.get(server.url + "time", auth=False)

    def test_ferry_retries_a_dripping_attempt(self):
        self.addCleanup(setattr, ferry, "_sleep", ferry._sleep)
        self.addCleanup(setattr, ferry._session, "timeout", ferry._session.timeout)
        sleeps = []
        ferry._sleep = sleeps.append
        ferry._session.timeout = (5, 0.5)
        server = ScriptedServer(self, [self.DRIPS[0][1], GOOD])
        self.assertEqual(ferry.get(server.url).content, b'{"fine": true}')
        self.assertEqual(sleeps, [2.0])

    def test_a_drip_below_the_rate_is_cut_however_long_the_time_out(self):
        # 1 KiB and more in every 2 s, but 600 bytes a second: cut after
        # about 2 s, not when the 3600 bytes are through after 6 s.
        server = ScriptedServer(self, [steady(pieces=60, size=60, interval=0.1)])
        with self.assertRaises(http.ReadTimeout):
            self.session().get(server.url, timeout=(5, 2))

    def test_a_body_at_a_useful_rate_is_not_cut(self):
        cases = [
            # Past the read time-out in all, above the rate in every window.
            ("slow and steady", steady(pieces=8, size=1100, interval=0.2), 1, 8800),
            # Most of a window thinking, then above the rate: the wait for
            # the first byte is the read time-out's own.
            ("late to start", steady(pieces=10, size=400, interval=0.1, think=1.7), 2, 4000),
        ]
        for name, answer, read_timeout, size in cases:
            with self.subTest(name):
                server = ScriptedServer(self, [answer])
                response = self.session().get(server.url, timeout=(5, read_timeout))
                self.assertEqual(response.content, b"s" * size)

    def test_a_stalled_tls_handshake_is_a_connect_timeout(self):
        # The kernel completes the TCP handshake; nothing ever answers TLS.
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        url = "https://127.0.0.1:%d/" % listener.getsockname()[1]
        with self.assertRaises(http.ConnectTimeout):
            self.session().get(url, timeout=(0.5, 30))


class RedirectTest(HostileCase):
    def test_the_server_session_follows_no_redirect(self):
        other = ScriptedServer(self, [GOOD])
        for place in ("another port", "another host name", "the same host"):
            with self.subTest(place):
                to = {}
                first = ScriptedServer(self, lambda request: GOOD if request.target == "/landing"
                                       else reply(307, headers=[("Location", to["location"])]))
                location = to["location"] = {
                    "another port": other.url + "landing",
                    "another host name": "http://localhost:%d/landing" % first.port,
                    "the same host": "/landing"}[place]
                session = self.server_session(first.url)
                response = session.get(first.url + "time", auth=False)
                self.assertEqual((response.status_code, response.headers["Location"]),
                                 (307, location))
                self.assertEqual([r.target for r in first.requests], ["/time"])
                response = session.get(first.url + "time", auth=False, allow_redirects=False)
                self.assertEqual(response.status_code, 307)
                with self.assertRaisesRegex(ValueError, "follows no redirects"):
                    session.get(first.url + "time", allow_redirects=True)
                self.assertEqual(len(first.requests), 2)
        self.assertEqual(other.requests, [])

    def test_ferry_follows_redirects_with_its_range(self):
        target = ScriptedServer(self, [reply(206, b"0123")])
        first = ScriptedServer(self, [reply(307, headers=[("Location", target.url + "o")])])
        self.assertEqual(ferry.get(first.url, 0, 3).content, b"0123")
        self.assertEqual(dict(target.requests[0].headers)["Range"], "bytes=0-3")


if __name__ == "__main__":
    unittest.main()
