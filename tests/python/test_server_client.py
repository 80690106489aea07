import subprocess
import sys
import types
import unittest

from vimzo import http
from vimzo.providers.server import client
from scripted_http import ScriptedServer, reply

SESSION_MODULE = "vimzo.providers.server.session"


class RecordingSession:
    def __init__(self):
        self.calls = []

    def request(self, method, url, **kwargs):
        self.calls.append((method, url, kwargs))
        return ("response", len(self.calls))


class ClientTest(unittest.TestCase):
    def setUp(self):
        saved_url = client.server_url()
        self.addCleanup(client.configure, saved_url)
        saved_module = sys.modules.get(SESSION_MODULE)
        self.addCleanup(self.restore_session_module, saved_module)
        self.use_session(RecordingSession())

    def restore_session_module(self, saved):
        if saved is None:
            sys.modules.pop(SESSION_MODULE, None)
        else:
            sys.modules[SESSION_MODULE] = saved

    def use_session(self, session):
        module = types.ModuleType(SESSION_MODULE)
        module.session = session
        sys.modules[SESSION_MODULE] = module
        return session

    def test_default_url_is_the_sandbox_until_configured(self):
        fresh = subprocess.run(
            [sys.executable, "-c",
             "from vimzo.providers.server import client; print(client.server_url())"],
            check=True, stdout=subprocess.PIPE, universal_newlines=True)
        self.assertEqual(fresh.stdout, "http://127.0.0.1:8750/\n")
        client.configure("http://elsewhere/")
        self.assertEqual(client.server_url(), "http://elsewhere/")

    def test_paths_join_with_exactly_one_slash(self):
        cases = [
            ("http://127.0.0.1:8750/", "time", "http://127.0.0.1:8750/time"),
            ("http://127.0.0.1:8750", "time", "http://127.0.0.1:8750/time"),
            ("https://h/api/", "/users/me/lockbox", "https://h/api/users/me/lockbox"),
            ("https://h/api//", "//events", "https://h/api/events"),
            ("https://h/", "", "https://h/"),
        ]
        session = sys.modules[SESSION_MODULE].session
        for base, path, url in cases:
            with self.subTest(base=base, path=path):
                client.configure(base)
                client.get(path)
                self.assertEqual(session.calls[-1][1], url)

    def test_verbs_go_through_the_session_looked_up_at_call_time(self):
        client.configure("http://h/")
        first = sys.modules[SESSION_MODULE].session
        for verb in ("get", "post", "put", "delete"):
            with self.subTest(verb=verb):
                result = getattr(client, verb)("p", params={"a": 1}, auth=False)
                self.assertEqual(first.calls[-1],
                                 (verb.upper(), "http://h/p", {"params": {"a": 1}, "auth": False}))
                self.assertEqual(result, ("response", len(first.calls)))
        second = self.use_session(RecordingSession())
        client.get("time")
        self.assertEqual(second.calls, [("GET", "http://h/time", {})])
        self.assertEqual(len(first.calls), 4)

    def test_refused_arguments(self):
        for call, error in [(lambda: client.configure(b"http://h/"), TypeError),
                            (lambda: client.configure(""), ValueError),
                            (lambda: client.get(b"time"), TypeError),
                            # Lone surrogates have no UTF-8 form.
                            (lambda: client.configure("http://h/\ud800"), UnicodeEncodeError),
                            (lambda: client.get("ti\ud800me"), UnicodeEncodeError),
                            (lambda: client.delete("\udfff"), UnicodeEncodeError)]:
            with self.subTest(call=call):
                with self.assertRaises(error):
                    call()

    def test_through_a_real_http_session(self):
        server = ScriptedServer(self, [reply(200, b'{"time": "t"}')])
        session = self.use_session(http.Session())
        self.addCleanup(session.close)
        client.configure(server.url)
        response = client.get("time", params={"x": "y z"})
        self.assertEqual(response.json(), {"time": "t"})
        self.assertEqual(server.requests[-1].target, "/time?x=y+z")


class RetryRulesTest(unittest.TestCase):
    def test_status_table(self):
        expected = {429: client.TooManyRequests, 500: client.InternalServerError,
                    502: client.BadGateway, 503: client.ServiceUnavailable,
                    504: client.GatewayTimeout}
        self.assertEqual(client._retry_exceptions, expected)
        for status, error_type in expected.items():
            with self.subTest(status=status):
                self.assertTrue(issubclass(error_type, client.TransientServerError))
                error = error_type()
                self.assertIsInstance(error, http.HTTPError)
                self.assertIsNone(error.response)
        self.assertTrue(issubclass(client.TransientServerError, http.HTTPError))

    def test_predicate(self):
        retried = [http.ConnectionError("refused"), http.Timeout(), http.ReadTimeout(),
                   http.ConnectTimeout(), http.SSLError("handshake"),
                   client.TransientServerError(), client.ServiceUnavailable(),
                   client.TooManyRequests()]
        refused = [http.HTTPError("404 Client Error"), http.RequestException(),
                   http.InvalidURL("u"), http.TooManyRedirects(), AssertionError(),
                   LookupError("Content-Length"), KeyError("k"), ValueError("v"),
                   TypeError(), ConnectionError("the builtin one"), TimeoutError(), None]
        for error in retried:
            with self.subTest(error=repr(error)):
                self.assertIs(client._retry_on_exception(error), True)
        for error in refused:
            with self.subTest(error=repr(error)):
                self.assertIs(client._retry_on_exception(error), False)


if __name__ == "__main__":
    unittest.main()
