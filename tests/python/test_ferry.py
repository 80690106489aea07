import logging
import os
import subprocess
import sys
import threading
import unittest

from vimzo import http
from vimzo.providers.server import client, ferry
from object_store import ObjectStore
from scripted_http import DROP, STALL, ScriptedServer, chunked, reply

LOGGER = "vimzo.providers.server.ferry"
BLOB = bytes(range(256)) * 4  # 1 KiB
SCHEDULE = [2.0, 4.0, 8.0, 10.0, 10.0, 10.0, 10.0, 10.0, 10.0]


class FerryCase(unittest.TestCase):
    """Waits are recorded, not slept; the module's bindings are restored."""

    def setUp(self):
        self.sleeps = []
        for name in ("_sleep", "_retry_on_exception", "_retry_exceptions"):
            self.addCleanup(setattr, ferry, name, getattr(ferry, name))
        ferry._sleep = self.sleeps.append


class NginxTest(FerryCase):
    @classmethod
    def setUpClass(cls):
        cls.store = ObjectStore()
        cls.addClassCleanup(cls.store.stop)

    def test_put_then_whole_and_ranged_get(self):
        url = self.store.url + "deep/er/object.bin"
        self.assertEqual(ferry.put(url, BLOB).status_code, 201)
        with open(self.store.path_of("deep/er/object.bin"), "rb") as stored:
            self.assertEqual(stored.read(), BLOB)
        cases = [
            (None, None, 200, BLOB),
            (0, 0, 200, BLOB),
            (0, None, 200, BLOB),
            (0, 99, 206, BLOB[:100]),
            (1000, 1023, 206, BLOB[1000:]),
            (1020, 5000, 206, BLOB[1020:]),  # past the end: what exists
        ]
        for start, end, status, body in cases:
            with self.subTest(start=start, end=end):
                response = ferry.get(url, start, end)
                self.assertEqual((response.status_code, response.content), (status, body))
        self.assertEqual(self.sleeps, [])

    def test_put_without_data_and_from_other_buffers(self):
        for name, data, stored in [("empty", None, b""), ("array", bytearray(b"ba"), b"ba"),
                                   ("view", memoryview(BLOB)[:3], BLOB[:3])]:
            with self.subTest(data=data):
                ferry.put(self.store.url + name, data)
                with open(self.store.path_of(name), "rb") as result:
                    self.assertEqual(result.read(), stored)

    def test_missing_object_fails_at_once(self):
        with self.assertRaises(http.HTTPError) as caught:
            ferry.get(self.store.url + "absent")
        self.assertEqual(caught.exception.response.status_code, 404)
        self.assertEqual(self.sleeps, [])


class RequestShapeTest(FerryCase):
    def setUp(self):
        super().setUp()
        self.server = ScriptedServer(self, lambda request: reply(200, b"0123456789"))

    def test_plain_requests_with_only_the_range_header(self):
        url = self.server.url + "obj?sig=a%2Fb&x=1"
        ferry.get(url, 0, 9)
        ferry.get(url)
        ferry.put(url)
        ferry.put(url, b"data")
        ranged, whole, empty, full = self.server.requests
        for request, method, extra in [(ranged, "GET", {"range": "bytes=0-9"}),
                                       (whole, "GET", {}),
                                       (empty, "PUT", {"content-length": "0"}),
                                       (full, "PUT", {"content-length": "4"})]:
            with self.subTest(method=method, extra=extra):
                self.assertEqual((request.method, request.target), (method, "/obj?sig=a%2Fb&x=1"))
                headers = {name.lower(): value for name, value in request.headers}
                self.assertEqual(set(headers) - {"host", "user-agent", "accept"}, set(extra))
                for name, value in extra.items():
                    self.assertEqual(headers[name], value)
        self.assertEqual(full.body, b"data")

    def test_debug_lines_once_per_call(self):
        ferry._retry_on_exception = lambda error: True
        flaky = ScriptedServer(self, [DROP, reply(200, b"0123456789")])
        url = flaky.url + "a%20b"
        for call, line in [
                (lambda: ferry.get(url, 0, 9),
                 "GETing data from %s, headers: {'Range': 'bytes=0-9'}" % url),
                (lambda: ferry.get(url), "GETing data from %s, headers: None" % url),
                (lambda: ferry.put(url, b"x"), "PUTing data to %s" % url)]:
            with self.subTest(line=line):
                with self.assertLogs(LOGGER, logging.DEBUG) as logs:
                    call()
                self.assertEqual([record.getMessage() for record in logs.records], [line])
        self.assertEqual(self.sleeps, [2.0])

    def test_bad_ranges_send_nothing(self):
        for start, end, error in [(5, 5, AssertionError), (10, 5, AssertionError),
                                  (-1, 5, AssertionError), (5, None, TypeError),
                                  (None, 5, TypeError)]:
            with self.subTest(start=start, end=end):
                with self.assertRaises(error) as caught:
                    ferry.get(self.server.url, start, end)
                if error is AssertionError:
                    self.assertEqual(caught.exception.args, ())
        self.assertEqual(self.server.requests, [])
        self.assertEqual(self.sleeps, [])

    def test_a_method_that_is_not_text_sends_nothing(self):
        for method in (5, b"get", None):
            with self.subTest(method=method):
                with self.assertRaisesRegex(TypeError, "method must be str"):
                    ferry._make_request(method, self.server.url)
        self.assertEqual(self.server.requests, [])
        self.assertEqual(self.sleeps, [])

    def test_checks_are_skipped_under_optimise(self):
        # Without assertions "Content-Length" is not even read: a ranged answer
        # that lacks it, or whose value is not one number, is returned as it
        # came, its body ending with its chunks or the connection; one valid
        # length still ends it on a connection kept open.
        body = b"0123456789"
        partial = b"HTTP/1.1 206 Partial Content\r\n"
        cases = [
            ("false length", [chunked(b"body", headers=[("Content-Length", "99")])], b"body"),
            ("no length", [chunked(b"no length")], b"no length"),
            ("two equal lengths", [chunked(body, headers=[("Content-Length", "10")] * 2)], body),
            ("no number", [(partial + b"Content-Length: abc\r\n\r\n" + body,)], body),
            ("no number, chunked", [chunked(body, headers=[("Content-Length", "abc")])], body),
            ("two lengths", [(partial + b"Content-Length: 10, 11\r\n\r\n" + body,)], body),
            ("past 64 bits", [(partial + b"Content-Length: 99999999999999999999\r\n\r\n"
                               + body,)], body),
            ("chunks past the length", [chunked(body, headers=[("Content-Length", "8")])], body),
            ("kept alive", [reply(206, body)], body),
            ("empty, kept alive", [reply(200)], b""),
            ("redirected", lambda request: reply(302, headers=[("Location", "/there")])
             if request.target == "/" else reply(206, body), body),
        ]
        servers = [ScriptedServer(self, script) for _, script, _ in cases]
        script = ("import sys\nfrom vimzo.providers.server import ferry\n"
                  "ferry._sleep = lambda seconds: None\n"
                  "for url in sys.argv[1:]:\n"
                  "    print(ferry.get(url, 10, 5).content)\n")
        result = subprocess.run([sys.executable, "-O", "-c", script]
                                + [server.url for server in servers],
                                stdout=subprocess.PIPE, universal_newlines=True,
                                env=dict(os.environ), timeout=60)
        self.assertEqual(result.stdout.splitlines(),
                         [repr(content) for _, _, content in cases])
        for (name, _, _), server in zip(cases, servers):
            with self.subTest(name):
                self.assertEqual(len(server.requests), 2 if name == "redirected" else 1)
                for request in server.requests:
                    self.assertEqual(dict(request.headers)["Range"], "bytes=10-5")


class RetryTest(FerryCase):
    def test_schedule(self):
        ok = reply(200, b"fine")
        refuse = lambda error: False  # noqa: E731
        cases = [
            ("always 503", [reply(503)], None, client.ServiceUnavailable, 10, SCHEDULE),
            ("always dropped", [DROP], None, http.ConnectionError, 10, SCHEDULE),
            ("refused by the predicate", [reply(503)], refuse, client.ServiceUnavailable, 1, []),
            ("404 is not retried", [reply(404)], None, http.HTTPError, 1, []),
            ("503 then success", [reply(503), ok], None, None, 2, [2.0]),
            ("dropped then success", [DROP, ok], None, None, 2, [2.0]),
            ("9 failures then success", [reply(502)] * 9 + [ok], None, None, 10, SCHEDULE),
        ]
        for name, answers, predicate, error, attempts, sleeps in cases:
            with self.subTest(name):
                del self.sleeps[:]
                seen = []
                accept = predicate or client._retry_on_exception

                def recording(exception, accept=accept, seen=seen):
                    seen.append(exception)
                    return accept(exception)
                ferry._retry_on_exception = recording
                server = ScriptedServer(self, answers)
                if error is None:
                    self.assertEqual(ferry.get(server.url).content, b"fine")
                else:
                    with self.assertRaises(error) as caught:
                        ferry.put(server.url, b"x")
                    self.assertIs(caught.exception, seen[-1])
                self.assertEqual(len(server.requests), attempts)
                self.assertEqual(self.sleeps, sleeps)

    def test_stalled_attempt_is_retried(self):
        self.addCleanup(setattr, ferry._session, "timeout", ferry._session.timeout)
        ferry._session.timeout = (2, 1)
        server = ScriptedServer(self, [STALL, reply(200, b"late")])
        self.assertEqual(ferry.get(server.url).content, b"late")
        self.assertEqual(self.sleeps, [2.0])

    def test_mapped_statuses(self):
        for status, error in sorted(client._retry_exceptions.items()):
            with self.subTest(status=status):
                ferry._retry_on_exception = lambda error: False
                server = ScriptedServer(self, [reply(status)])
                with self.assertRaises(error) as caught:
                    ferry.get(server.url)
                self.assertIs(type(caught.exception), error)
        custom = ValueError("mapped object")
        ferry._retry_exceptions = {200: custom, 201: KeyError}
        for status, check in [(200, lambda e: self.assertIs(e, custom)),
                              (201, lambda e: self.assertEqual(
                                  (type(e), e.args), (KeyError, ()))),
                              (418, lambda e: self.assertEqual(e.response.status_code, 418))]:
            with self.subTest(status=status):
                server = ScriptedServer(self, [reply(status)])
                with self.assertRaises(Exception) as caught:
                    ferry.get(server.url)
                check(caught.exception)
        self.assertEqual(self.sleeps, [])

    def test_length_check_of_ranged_responses(self):
        body = b"0123456789"
        cases = [
            ("no Content-Length", chunked(body), LookupError),
            ("false Content-Length", chunked(body, headers=[("Content-Length", "11")]),
             AssertionError),
            ("Content-Length repeated, so not one decimal",
             chunked(body, headers=[("Content-Length", "10"), ("Content-Length", "10")]),
             ValueError),
            ("two different values",
             (b"HTTP/1.1 206 Partial Content\r\nContent-Length: 10, 11\r\n\r\n" + body,),
             ValueError),
            ("two headers of different values",
             (b"HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\nContent-Length: 11"
              b"\r\n\r\n" + body,), ValueError),
            ("chunked body longer than its Content-Length",
             chunked(body, headers=[("Content-Length", "8")]), AssertionError),
            ("decimal Content-Length past 64 bits",
             (b"HTTP/1.1 206 Partial Content\r\nContent-Length: 99999999999999999999\r\n\r\n"
              + body,), AssertionError),
            # The transport refuses these before the check reads them.
            ("Content-Length that is no number",
             (b"HTTP/1.1 206 Partial Content\r\nContent-Length: ten\r\n\r\n" + body,),
             ValueError),
            ("Content-Length with a sign", chunked(body, headers=[("Content-Length", "+10")]),
             ValueError),
        ]
        for name, answer, error in cases:
            for accept, attempts in ((None, 1), (lambda error: True, 10)):
                with self.subTest(name, retried=accept is not None):
                    del self.sleeps[:]
                    ferry._retry_on_exception = accept or client._retry_on_exception
                    server = ScriptedServer(self, [answer])
                    with self.assertRaises(error) as caught:
                        ferry.get(server.url, 0, 9)
                    if error is AssertionError:
                        self.assertEqual(caught.exception.args, ())
                    self.assertEqual(len(server.requests), attempts)
                    self.assertEqual(self.sleeps, SCHEDULE[:attempts - 1])
        for name, answer in [("whole object, no range", chunked(body)),
                             ("Range ignored", reply(200, body))]:
            with self.subTest(name):
                server = ScriptedServer(self, [answer])
                start_end = (None, None) if "no range" in name else (0, 3)
                self.assertEqual(ferry.get(server.url, *start_end).content, body)

    def test_short_body_is_a_retried_connection_error(self):
        cut = (b"HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\n\r\n01234",)
        server = ScriptedServer(self, [cut, reply(206, b"0123456789")])
        self.assertEqual(ferry.get(server.url, 0, 9).content, b"0123456789")
        self.assertEqual((len(server.requests), self.sleeps), (2, [2.0]))

    def test_interrupts_are_not_retried(self):
        def interrupted(*args, **kwargs):
            raise KeyboardInterrupt
        self.addCleanup(setattr, ferry, "_session", ferry._session)
        ferry._session = type("Session", (), {"request": interrupted})()
        ferry._retry_on_exception = lambda error: True
        with self.assertRaises(KeyboardInterrupt):
            ferry.get("http://127.0.0.1:9/")
        self.assertEqual(self.sleeps, [])


class ConcurrencyTest(FerryCase):
    def test_calls_from_several_threads_run_at_once(self):
        # Each answer waits until all calls are in: calls that queue behind
        # one another get 503 (and are not retried) instead.
        calls = 4
        meeting = threading.Barrier(calls, timeout=5)

        def answer(request):
            try:
                meeting.wait()
            except threading.BrokenBarrierError:
                return reply(503)
            return reply(200, request.target.encode())
        ferry._retry_on_exception = lambda error: False
        server = ScriptedServer(self, answer)
        results = {}

        def call(n):
            try:
                results[n] = ferry.get(server.url + str(n)).content
            except Exception as error:  # reported below, on the test's thread
                results[n] = error
        threads = [threading.Thread(target=call, args=(n,)) for n in range(calls)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        self.assertEqual(results, {n: b"/%d" % n for n in range(calls)})


if __name__ == "__main__":
    unittest.main()
