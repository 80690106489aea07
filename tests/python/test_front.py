"""The library entry: start-up with the FIPS switch, login and logout."""
import json
import tempfile
import types
import unittest
import uuid
from unittest import mock

from fips_mode import NOT_INSTALLED, provider_installed, run_python
from login_fixtures import Capture
from vimzo import _front, crypto
from vimzo.providers import _provider

FIPS = "Unable to enable FIPS.  Check OpenSSL install and library linkage."
NO_CREDENTIALS = 'One of "password" or "passphrase" must be provided.'
BAD_ID = "user_id must be a UUID string."


# initialize with FIPS on (by default, by position, by a true value), against
# a provider that records what it is handed; one JSON result per call.
SWITCH_CALLS = [(["key"], {}), (["key", True], {}), (["key"], {"fips": "yes", "app_name": "a"})]
SWITCH_SCRIPT = """
import json, logging
from vimzo import _front
from vimzo.providers import _provider

class Provider:
    session = None
    def __init__(self):
        self.calls = []
    def initialize(self, *args, **kwargs):
        self.calls.append([args, kwargs])

class Keep(logging.Handler):
    lines = []
    def emit(self, record):
        self.lines.append([record.levelname, record.getMessage()])

logging.getLogger("vimzo").addHandler(Keep())
logging.getLogger("vimzo").setLevel(logging.INFO)
results = []
for args, kwargs in %r:
    _provider.active = provider = Provider()
    del Keep.lines[:]
    try:
        _front.initialize(*args, **kwargs)
        error = None
    except Exception as e:
        error = [type(e).__name__, str(e)]
    results.append({"error": error, "log": list(Keep.lines), "calls": provider.calls})
print(json.dumps(results))
""" % (SWITCH_CALLS,)


class Recorder:
    """A provider that records what it is handed."""

    def __init__(self):
        self.calls = []
        self.session = types.SimpleNamespace(user=None)

    def __getattr__(self, name):
        if name not in ("initialize", "login", "logout"):
            raise AttributeError(name)

        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return "result of " + name
        return call


class FrontTest(unittest.TestCase):
    def setUp(self):
        self.provider = Recorder()
        self.addCleanup(setattr, _provider, "active", _provider.active)
        _provider.active = self.provider
        self.log = Capture(self, "vimzo")


class InitializeTest(FrontTest):
    def test_without_fips_the_provider_gets_every_further_named_argument(self):
        _front.initialize("key", fips=False, server_url="u", app_name="a", root_dir="r")
        self.assertEqual(self.log.lines(), [("INFO", "Initializing the Vimzo library.")])
        name, args, kwargs = self.provider.calls[0]
        self.assertEqual((name, args), ("initialize", ("key",)))
        self.assertEqual(list(kwargs.items()), [("server_url", "u"), ("app_name", "a"),
                                                ("root_dir", "r")])
        _front.initialize(api_key="k2", fips=0)
        self.assertEqual(self.provider.calls[1], ("initialize", ("k2",), {}))

    def test_the_fips_switch_in_a_fresh_process_with_and_without_the_provider(self):
        # Each road in an interpreter of its own, since the switch is for the
        # whole process; an empty module directory hides the provider.
        with tempfile.TemporaryDirectory() as empty:
            roads = [("without the provider", {"OPENSSL_MODULES": empty}, True)]
            if provider_installed():
                roads.append(("with the provider", {}, False))
            for road, env, fails in roads:
                with self.subTest(road):
                    result = run_python(SWITCH_SCRIPT, env=env)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    results = json.loads(result.stdout)
                    self.assertEqual(len(results), len(SWITCH_CALLS))
                    for (args, kwargs), seen in zip(SWITCH_CALLS, results):
                        passed = {k: v for k, v in kwargs.items() if k != "fips"}
                        if fails:
                            expected = {"error": ["RuntimeError", FIPS], "calls": [],
                                        "log": [["INFO", "Initializing the Vimzo library."],
                                                ["ERROR", FIPS]]}
                        else:
                            expected = {"error": None, "calls": [[args[:1], passed]],
                                        "log": [["INFO", "Initializing the Vimzo library."]]}
                        self.assertEqual(seen, expected, (args, kwargs))
        if not provider_installed():
            self.skipTest(NOT_INSTALLED + "; only the failing road was taken")

    def test_other_errors_of_the_switch_pass_through_unlogged(self):
        with mock.patch.object(crypto, "enable_fips", side_effect=OSError("no module")):
            with self.assertRaises(OSError):
                _front.initialize("key")
        self.assertEqual(self.log.lines(), [("INFO", "Initializing the Vimzo library.")])
        self.assertEqual(self.provider.calls, [])

    def test_at_most_two_arguments_by_position(self):
        with self.assertRaises(TypeError):
            _front.initialize("key", False, "third")
        self.assertEqual(self.provider.calls, [])


class LoginTest(FrontTest):
    def test_the_provider_gets_the_id_as_a_uuid_and_both_credentials(self):
        user_id = uuid.uuid4()
        cases = [((str(user_id), "pw"), {}, "pw", None),
                 ((user_id,), {"passphrase": "pp"}, None, "pp"),
                 ((str(user_id).upper(), ""), {}, "", None),
                 ((), {"user_id": str(user_id), "password": "a", "passphrase": "b"}, "a", "b")]
        for args, kwargs, password, passphrase in cases:
            with self.subTest(args=args, kwargs=kwargs):
                self.provider.calls.clear()
                self.assertEqual(_front.login(*args, **kwargs), "result of login")
                name, given, named = self.provider.calls[0]
                self.assertEqual(name, "login")
                self.assertEqual(given, (user_id,))
                self.assertIsInstance(given[0], uuid.UUID)
                self.assertEqual(named, {"password": password, "passphrase": passphrase})
        self.assertEqual(self.log.lines(), [])

    def test_refused_logins_never_reach_the_provider(self):
        cases = [(("not a uuid",), ValueError, NO_CREDENTIALS, "WARNING"),
                 ((str(uuid.uuid4()), None, None), ValueError, NO_CREDENTIALS, "WARNING"),
                 # The rescue section takes text; bytes would fail deep inside.
                 ((str(uuid.uuid4()), None, b"s3cret pp"), TypeError,
                  "passphrase must be str, not bytes", None),
                 (("not a uuid", "pw"), ValueError, BAD_ID, "ERROR")]
        for args, error, message, level in cases:
            with self.subTest(args=args):
                self.log.records.clear()
                with self.assertRaises(error) as caught:
                    _front.login(*args)
                self.assertEqual(str(caught.exception), message)
                self.assertEqual(self.log.lines(), [(level, message)] if level else [])
        self.assertIsNotNone(self.log.records[-1].exc_info)
        self.assertIsInstance(self.log.records[-1].exc_info[1], ValueError)
        self.assertEqual(self.provider.calls, [])
        # A call that fits no signature names neither credential.
        with self.assertRaises(TypeError) as caught:
            _front.login(str(uuid.uuid4()), "s3cret pw", "s3cret pp", "c")
        self.assertNotIn("s3cret", str(caught.exception))

    def test_provider_errors_pass_through(self):
        error = LookupError("no such user")
        self.provider.login = mock.Mock(side_effect=error)
        with self.assertRaises(LookupError) as caught:
            _front.login(str(uuid.uuid4()), "pw")
        self.assertIs(caught.exception, error)


class LogoutTest(FrontTest):
    def test_passes_every_argument_on(self):
        self.assertIsNone(_front.logout())
        self.assertIsNone(_front.logout(1, "two", flag=True))
        self.assertEqual(self.provider.calls, [("logout", (), {}),
                                               ("logout", (1, "two"), {"flag": True})])


if __name__ == "__main__":
    unittest.main()
