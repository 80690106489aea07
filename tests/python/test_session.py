"""The server session: signed-time login, per-request credentials, headers."""
import base64
import datetime
import tempfile
import threading
import unittest
import urllib.parse
import uuid

from login_fixtures import (API_KEY, UTC, Capture, Client, LoginScript, make_user,
                            openssl_verifies, public_pem)
from sandboxing import Sandbox
from scripted_http import self_signed
from scripted_server import ScriptedServer
from vimzo import http
from vimzo.crypto.keys import KeyType
from vimzo.providers.server.session import VimzoSession, session as the_session
from vimzo.user import User

LOGGER = "vimzo.providers.server.session"
NO_USER = "Need to pass a user if authenticating for the first time."
SECOND = datetime.timedelta(seconds=1)


def basic(request):
    """(user name, password) of the request's Basic credentials, or None."""
    value = request.header("Authorization")
    if value is None:
        return None
    scheme, _, encoded = value.partition(" ")
    assert scheme == "Basic"
    name, _, password = base64.b64decode(encoded).partition(b":")
    return name, password


class SessionTest(unittest.TestCase):
    def serve(self, script, app_name="my app"):
        server = ScriptedServer(script)
        server.__enter__()
        self.addCleanup(server.__exit__)
        session = VimzoSession()
        self.addCleanup(session.close)
        session.initialize(API_KEY, server.url, app_name)
        return server, session, Client(session, server.url)

    def paths(self, server):
        return [r.path for r in server.requests]


class LoginTest(SessionTest):
    def test_login_signs_the_server_time_then_requests_carry_signed_credentials(self):
        # The server's clock runs 2.5 s behind the local one.
        server, session, client = self.serve(LoginScript(behind=datetime.timedelta(seconds=2.5)))
        user = make_user()
        key = user.keys[KeyType.AUTH][0]
        before = datetime.datetime.now(UTC)
        session.authenticate(client, user)

        time_request, login = server.requests
        self.assertEqual((time_request.path, login.path), ("/time", "/login"))
        for request in server.requests:
            self.assertIsNone(request.header("Authorization"))
        self.assertEqual([name for name, _ in login.query],
                         ["userId", "authKeyIndex", "challenge", "verification"])
        query = dict(login.query)
        self.assertEqual(query["userId"], str(user.id))
        self.assertEqual(query["authKeyIndex"], "0")
        # The challenge is the server's text as sent, form-encoded.
        challenge = query["challenge"]
        self.assertIn("challenge=" + urllib.parse.quote_plus(challenge, safe=""),
                      login.raw_query)
        self.assertEqual(datetime.datetime.fromisoformat(challenge).tzinfo, UTC)
        signature = base64.b64decode(query["verification"], validate=True)
        self.assertTrue(openssl_verifies(key, challenge.encode(), signature))

        self.assertIs(session.user, user)
        self.assertIs(session.key, key)
        self.assertEqual(session.token, "tok")
        self.assertTrue(session.authenticated())
        self.assertGreater(session.expires_at, before + datetime.timedelta(minutes=59))
        self.assertGreaterEqual(session.time_offset, datetime.timedelta(seconds=2.5))
        self.assertLess(session.time_offset, datetime.timedelta(seconds=3.5))
        self.assertIs(the_session.user, None)

        response = session.request("get", server.url + "things", params={"a b": "c/d"})
        self.assertEqual(response.status_code, 200)
        request = server.requests[-1]
        self.assertEqual((request.method, request.path, request.raw_query),
                         ("GET", "/things", "a+b=c%2Fd"))
        names = [name for name, _ in request.headers]
        ours = [n for n in names if n.startswith("X-")]
        self.assertEqual(ours, ["X-Vimzo-Api-Key", "X-Request-Id", "X-Vimzo-App-Name"])
        self.assertEqual(request.header("X-Vimzo-Api-Key"), API_KEY)
        self.assertEqual(request.header("X-Vimzo-App-Name"), "my app")
        request_id = request.header("X-Request-Id")
        self.assertEqual(str(uuid.UUID(request_id)), request_id)
        self.assertEqual(uuid.UUID(request_id).version, 4)

        name, password = basic(request)
        token, _, encoded_time = name.partition(b",")
        self.assertEqual(token, b"tok")
        stamp = datetime.datetime.fromisoformat(base64.b64decode(encoded_time).decode())
        self.assertEqual(stamp.utcoffset(), datetime.timedelta(0))
        lag = datetime.datetime.now(UTC) - stamp
        self.assertGreaterEqual(lag, datetime.timedelta(seconds=2.5))
        self.assertLess(lag, datetime.timedelta(seconds=3.5))
        self.assertTrue(openssl_verifies(key, name + request_id.encode(),
                                         base64.b64decode(password, validate=True)))
        self.assertEqual(self.paths(server), ["/time", "/login", "/things"])

    def test_a_refused_key_gives_way_to_the_next_active_one(self):
        server, session, client = self.serve(LoginScript(refuse={0}))
        user = make_user(active=(True, False, True))
        session.authenticate(client, user)
        self.assertEqual(self.paths(server), ["/time", "/login"] * 2)
        self.assertEqual([dict(r.query)["authKeyIndex"] for r in server.requests[1::2]],
                         ["0", "2"])
        self.assertIs(session.key, user.keys[KeyType.AUTH][2])

    def test_no_key_that_logs_in_is_a_runtime_error(self):
        cases = [("all inactive", make_user(active=(False, False)), LoginScript(), 0),
                 ("all refused", make_user(active=(True, True)), LoginScript(refuse={0, 1}), 4)]
        for name, user, script, sent in cases:
            with self.subTest(name):
                server, session, client = self.serve(script)
                log = Capture(self, LOGGER)
                with self.assertRaises(RuntimeError) as caught:
                    session.authenticate(client, user)
                message = "Unable to authenticate <User %s>" % user.id
                self.assertEqual(str(caught.exception), message)
                self.assertIn(("WARNING", message), log.lines())
                self.assertEqual(len(server.requests), sent)
                self.assertIsNone(session.user)
                self.assertIs(session.client, client)

    def test_authenticate_without_any_user_sends_nothing(self):
        server, session, client = self.serve(LoginScript())
        log = Capture(self, LOGGER)
        with self.assertRaises(ValueError) as caught:
            session.authenticate(client)
        self.assertEqual(str(caught.exception), NO_USER)
        self.assertEqual(log.lines(), [("WARNING", NO_USER)])
        self.assertEqual(server.requests, [])
        self.assertIsNone(session.client)

    def test_a_token_that_is_no_longer_good_logs_in_again_before_each_request(self):
        past = (datetime.datetime.now(UTC) - SECOND).isoformat()
        for name, script in [("empty token", LoginScript(token="")),
                             ("expired", LoginScript(expiration=past))]:
            with self.subTest(name):
                server, session, client = self.serve(script)
                session.authenticate(client, make_user())
                self.assertFalse(session.authenticated())
                session.get(server.url + "a")
                session.get(server.url + "b")
                self.assertEqual(self.paths(server), ["/time", "/login"] * 2 + ["/a"]
                                 + ["/time", "/login", "/b"])

    def test_a_bad_expiry_keeps_the_earlier_login_whole(self):
        server, session, client = self.serve(LoginScript())
        user = make_user()
        session.authenticate(client, user)
        before = dict(vars(session))
        for expiration in ("not a time", None, 5):
            with self.subTest(expiration=expiration):
                server.respond = LoginScript(token="new", expiration=expiration)
                if expiration is None:
                    server.respond = lambda r: ((200, {"token": "new"}) if r.path == "/login"
                                                else LoginScript()(r))
                with self.assertRaises((ValueError, KeyError)):
                    session.authenticate(client, make_user())
                for name in ("token", "expires_at", "user", "key", "time_offset"):
                    self.assertIs(getattr(session, name), before[name], name)

    def test_answers_of_the_wrong_kind_are_typed_errors_that_never_quote_the_token(self):
        def answering(time=None, login=None):
            def respond(request):
                if request.path == "/time" and time is not None:
                    return 200, time
                if request.path == "/login" and login is not None:
                    return 200, login
                return LoginScript()(request)
            return respond

        later = (datetime.datetime.now(UTC) + datetime.timedelta(hours=1)).isoformat()
        cases = [
            # (respond, error of the login, error of the next credentialed request)
            (answering(time={"time": "\ud800"}), ValueError, None),
            (answering(time={"time": 5}), ValueError, None),
            (answering(login=5), TypeError, None),
            (answering(login={"token": "s3cret\ud800", "expiration": later}), None, ValueError),
            (answering(login={"token": 5, "expiration": later}), None, ValueError),
        ]
        for number, (respond, login_error, request_error) in enumerate(cases):
            with self.subTest(case=number):
                server, session, client = self.serve(respond)
                if login_error:
                    with self.assertRaises(login_error):
                        session.authenticate(client, make_user())
                    self.assertIsNone(session.user)
                    continue
                session.authenticate(client, make_user())
                with self.assertRaises(request_error) as caught:
                    session.get(server.url + "x")
                self.assertEqual(str(caught.exception), "The session token is not valid text.")
                self.assertNotIn("s3cret", repr(caught.exception))

    def test_a_user_whose_text_form_is_not_utf8_is_named_in_the_refusal(self):
        server, session, client = self.serve(LoginScript())
        user = make_user(active=(False,))
        user.id = "\ud800"
        with self.assertRaises(RuntimeError) as caught:
            session.authenticate(client, user)
        self.assertEqual(str(caught.exception), "Unable to authenticate <User \ud800>")

    def test_logging_in_again_replaces_the_whole_login(self):
        server, session, client = self.serve(LoginScript())
        user = make_user()
        session.authenticate(client, user)
        old = (session.expires_at, session.time_offset)
        server.respond = LoginScript(token="second", behind=datetime.timedelta(seconds=30))
        session.authenticate(client)
        self.assertEqual(session.token, "second")
        self.assertIs(session.user, user)
        self.assertNotEqual((session.expires_at, session.time_offset), old)


class RequestTest(SessionTest):
    def test_requests_without_credentials(self):
        server, session, client = self.serve(LoginScript())
        for auth in (False, None, (), 0):
            with self.subTest(auth=auth):
                session.get(server.url + "open", auth=auth)
                self.assertIsNone(server.requests[-1].header("Authorization"))
        self.assertEqual(self.paths(server), ["/open"] * 4)

    def test_the_callers_own_credentials_are_never_sent(self):
        server, session, client = self.serve(LoginScript())
        session.authenticate(client, make_user())
        session.get(server.url + "x", auth=("me", "my password"))
        name, _ = basic(server.requests[-1])
        self.assertTrue(name.startswith(b"tok,"))

    def test_app_name_header_only_for_non_empty_text(self):
        for app_name, sent in [(None, None), ("", None), ("app", "app")]:
            with self.subTest(app_name=app_name):
                server, session, _ = self.serve(LoginScript(), app_name=app_name)
                session.get(server.url + "x", auth=False)
                self.assertEqual(server.requests[-1].header("X-Vimzo-App-Name"), sent)

    def test_after_logout_a_credentialed_request_sends_nothing(self):
        server, session, client = self.serve(LoginScript())
        session.authenticate(client, make_user())
        session.logout()
        for name in ("user", "token", "key", "time_offset"):
            self.assertIsNone(getattr(session, name))
        self.assertIs(session.client, client)
        self.assertEqual(session.api_key, API_KEY)
        sent = len(server.requests)
        log = Capture(self, LOGGER)
        with self.assertRaises(ValueError) as caught:
            session.get(server.url + "x")
        self.assertEqual(str(caught.exception), NO_USER)
        self.assertEqual(log.lines(), [("WARNING", NO_USER)])
        self.assertEqual(len(server.requests), sent)

    def test_statuses_and_bodies(self):
        cases = [(404, b"<html>no</html>", None), (401, {"error": "x"}, None),
                 (200, b"not json", ValueError)]
        for status, body, error in cases:
            with self.subTest(status=status, body=body):
                server, session, _ = self.serve(LoginScript(other=(status, body)))
                log = Capture(self, LOGGER)
                if error:
                    with self.assertRaises(error):
                        session.get(server.url + "x", auth=False)
                    continue
                response = session.get(server.url + "x", auth=False)
                self.assertEqual(response.status_code, status)
                self.assertEqual(log.lines()[-1], ("DEBUG", repr(response)))

    def test_debug_lines_show_the_request_and_the_decoded_answer(self):
        server, session, _ = self.serve(LoginScript(other=(200, {"n": 1})))
        log = Capture(self, LOGGER)
        response = session.post(server.url + "x", json={"a": 1}, auth=False)
        first, second = log.records[:2]
        self.assertEqual(first.getMessage(), "POST %s %r None {'a': 1} None"
                         % (server.url + "x", first.args[2]))
        self.assertEqual(list(first.args[2]), ["X-Vimzo-Api-Key", "X-Request-Id",
                                               "X-Vimzo-App-Name"])
        self.assertEqual(second.getMessage(), "%r {'n': 1}" % response)

    def test_a_method_or_request_id_that_is_not_text_is_a_type_error(self):
        server, session, client = self.serve(LoginScript())
        session.authenticate(client, make_user())
        for call in (lambda: session.request(5, server.url + "x", auth=False),
                     lambda: session.request(b"GET", server.url + "x"),
                     lambda: session._get_auth(5)):
            with self.assertRaises(TypeError):
                call()
        self.assertEqual(self.paths(server), ["/time", "/login"])

    def test_a_headers_argument_is_refused(self):
        server, session, _ = self.serve(LoginScript())
        with self.assertRaises(TypeError):
            session.get(server.url + "x", auth=False, headers={"A": "b"})
        self.assertEqual(server.requests, [])

    def test_a_stalled_server_ends_in_a_timeout(self):
        holding = threading.Event()

        def stall(request):
            holding.set()
            server.release.wait(30)
            return 200, {}

        server, session, _ = self.serve(stall)
        session.timeout = (5, 1)
        with self.assertRaises(http.Timeout):
            session.get(server.url + "slow", auth=False)
        self.assertTrue(holding.is_set())


class InitializeTest(unittest.TestCase):
    def test_the_url_test(self):
        cases = [("http://127.0.0.1:8750/", True), ("", True), ("relative/path", True),
                 (None, True), ("https://[::1]:8/", True), ("http://[::1/", False),
                 ("http://::1]/", False), ("http://exa\uff03mple/", False),
                 ("http://a\u2100b/", False), (42, False)]
        for url, good in cases:
            with self.subTest(url=url):
                session = VimzoSession()
                log = Capture(self, LOGGER)
                if good:
                    session.initialize("k", url, "app")
                    self.assertEqual(log.lines(), [])
                else:
                    with self.assertRaises(ValueError) as caught:
                        session.initialize("k", url, "app")
                    self.assertEqual(str(caught.exception), "server_url is not a valid url.")
                    self.assertEqual(log.lines(), [("WARNING", "server_url is not a valid url.")])
                self.assertEqual((session.api_key, session.app_name), ("k", "app"))

    def test_a_new_session_holds_nothing(self):
        session = VimzoSession()
        self.assertIsInstance(session, http.Session)
        for name in ("user", "api_key", "token", "key", "time_offset", "client"):
            self.assertIsNone(getattr(session, name))
        self.assertFalse(session.authenticated())
        self.assertIsInstance(the_session, VimzoSession)


class HttpsTest(unittest.TestCase):
    def test_a_self_signed_sandbox_is_refused_without_its_ca_and_accepted_with_it(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        cert, key = self_signed(folder.name)
        sandbox = Sandbox(cert=cert, key=key).start()
        self.addCleanup(sandbox.stop)
        self.assertTrue(sandbox.url.startswith("https://"))
        session = VimzoSession()
        self.addCleanup(session.close)
        session.initialize(sandbox.api_key, sandbox.url)
        with self.assertRaises(http.SSLError):
            session.get(sandbox.url + "time", auth=False)

        session.verify = cert
        made = make_user()
        answer = session.post(sandbox.url + "users", auth=False, json={
            "signingKey": public_pem(made.keys[KeyType.AUTH][0]),
            "derivationKey": public_pem(made.keys[KeyType.DERIVATION][0])}).json()
        user = User(uuid.UUID(answer["userId"]), made.lockbox)
        session.authenticate(Client(session, sandbox.url), user)
        response = session.get(sandbox.url + "users/%s/keys" % user.id)
        self.assertEqual(response.status_code, 200)
        self.assertEqual(response.json()["keys"][0]["userId"], str(user.id))


if __name__ == "__main__":
    unittest.main()
