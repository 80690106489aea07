"""The user record and the account functions."""
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import types
import unittest
import uuid
from unittest import mock

from login_fixtures import Capture
from sandboxing import Sandbox
from shared_fixtures import Scopes, sandbox_front
from vimzo import _front, http, providers, user as user_module, utils
from vimzo.crypto import keys as keys_module
from vimzo.crypto.keys import AuthKey, DerivationKey, KeyRing, KeyType
from vimzo.crypto.lockbox import Lockbox
from vimzo.providers import _provider
from vimzo.providers.server.session import session
from vimzo.user import User

PASSWORD = "user record password"
PASSPHRASE = "user record passphrase"
ENCRYPTED = "Can only accept decrypted key files."
REMINDER_IS_SECRET = "reminder must differ from the password and the passphrase."


class UserFixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.auth = AuthKey()
        cls.derivation = DerivationKey()
        cls.user_id = uuid.uuid4()

    def plain(self, user_id=None):
        return Lockbox(signing_key=self.auth, derivation_key=self.derivation,
                       user_id=user_id or self.user_id)


class UserRecordTest(UserFixture):
    def test_keeps_the_id_unchanged_and_builds_the_ring_from_the_key_file(self):
        for user_id in (self.user_id, str(self.user_id), 42, None):
            with self.subTest(user_id=user_id):
                lockbox = self.plain()
                user = User(user_id, lockbox)
                self.assertIs(user.id, user_id)
                self.assertIs(user.lockbox, lockbox)
                self.assertIs(user._lockbox, lockbox)
                self.assertIsInstance(user.keys, KeyRing)
                self.assertEqual(user.keys.user_id, self.user_id)
                signing = user.keys[KeyType.AUTH][0]
                self.assertEqual(signing.public.public_numbers(),
                                 self.auth.public.public_numbers())
        self.assertEqual(list(vars(User(1, self.plain()))), ["id", "keys", "_lockbox"])
        # The description text first, then the attributes help() cannot see.
        self.assertTrue(User.__doc__.startswith("An Vimzo User.\n"))
        for name in ("id:", "keys:", "lockbox:"):
            self.assertIn(name, User.__doc__)
        self.assertEqual(User(lockbox=self.plain(), id=7).id, 7)

    def test_refused_key_files_leave_the_user_as_it_was(self):
        user = User(self.user_id, self.plain())
        keys, lockbox = user.keys, user.lockbox
        encrypted = self.plain().encrypt(password=PASSWORD, passphrase=PASSPHRASE)
        broken = self.plain()
        broken._ptxt_data["signingKeys"]["0"]["key"] = "not a key"
        cases = [(encrypted, ValueError, ENCRYPTED), (None, AttributeError, None),
                 (b"bytes", AttributeError, None), (broken, ValueError, None)]
        for value, error, message in cases:
            with self.subTest(value=type(value).__name__):
                with self.assertRaises(error) as caught:
                    user.lockbox = value
                if message:
                    self.assertEqual(str(caught.exception), message)
                self.assertIs(user.keys, keys)
                self.assertIs(user.lockbox, lockbox)
                with self.assertRaises(error):
                    User(self.user_id, value)

    def test_a_later_key_file_replaces_the_ring(self):
        user = User(self.user_id, self.plain())
        other_id = uuid.uuid4()
        user.lockbox = self.plain(other_id)
        self.assertEqual(user.keys.user_id, other_id)

    def test_text_form_names_the_id(self):
        user = User(self.user_id, self.plain())
        self.assertEqual(repr(user), "<User %s>" % self.user_id)
        self.assertEqual(str(user), "<User %s>" % self.user_id)
        self.assertEqual("%s" % User("abc", self.plain()), "<User abc>")

    def test_equality_compares_every_member(self):
        lockbox = self.plain()
        user = User(self.user_id, lockbox)

        class Child(User):
            pass

        other_ring = self.plain(uuid.uuid4())
        cases = [
            ("same members", User(self.user_id, lockbox), True),
            ("equal key files", User(self.user_id, self.plain()), True),
            ("subclass", Child(self.user_id, lockbox), True),
            ("other id", User(uuid.uuid4(), lockbox), False),
            ("other ring owner", User(self.user_id, other_ring), False),
            ("other class", object(), False),
            ("None", None, False),
        ]
        for name, other, equal in cases:
            with self.subTest(name):
                # Called directly: the host asks a subclass first for `==`.
                self.assertIs(user.__eq__(other), equal)
                self.assertIs(user.__ne__(other), not equal)
        self.assertTrue(user == User(self.user_id, lockbox))
        self.assertTrue(user != object())
        extra = User(self.user_id, lockbox)
        extra.note = 1
        self.assertNotEqual(user, extra)

    def test_a_member_equal_only_to_itself_still_compares_equal(self):
        nan = float("nan")
        user = User(nan, self.plain())
        self.assertEqual(user, user)
        self.assertNotEqual(user, User(float("nan"), self.plain()))


MUST_LOGIN = "Must login!"
CREATING = ("INFO", "Creating a new user.")


class StandInProvider:
    """A provider of accounts kept in memory, recording each call."""

    def __init__(self):
        self.calls = []
        self.session = types.SimpleNamespace(user=None)
        self.user = types.SimpleNamespace(
            create=self.record("user.create", self.create),
            delete=self.record("user.delete"),
            get_backup_reminder=self.record("user.get_backup_reminder", lambda **k: "hint"),
            change_credentials=self.record("user.change_credentials", lambda **k: "changed"))
        self.lockbox = types.SimpleNamespace(
            update_or_create=self.record("lockbox.update_or_create"))
        self.login = self.record("login", self.set_user)
        self.logout = self.record("logout", lambda: self.set_user(None))

    def record(self, name, body=lambda *a, **k: None):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return body(*args, **kwargs)
        return call

    def create(self, signing_key, derivation_key):
        self.made = User(uuid.uuid4(), Lockbox(signing_key=signing_key,
                                               derivation_key=derivation_key,
                                               user_id=uuid.uuid4()))
        return self.made

    def set_user(self, user):
        self.session.user = user

    def names(self):
        return [name for name, _, _ in self.calls]


class AccountTest(unittest.TestCase):
    def setUp(self):
        self.provider = StandInProvider()
        self.events = []
        self.addCleanup(setattr, _provider, "active", _provider.active)
        _provider.active = self.provider
        patcher = mock.patch.object(providers, "get", Scopes(self.provider, self.events))
        patcher.start()
        self.addCleanup(patcher.stop)
        self.log = Capture(self, "vimzo.user")
        self.log.lines = lambda level=None, capture=self.log: [
            (r.levelname, r.getMessage()) for r in capture.records
            if r.levelname != "DEBUG"]

    def create(self, **validators):
        return user_module.create("a password", "a reminder", "a passphrase", **validators)


class CreateTest(AccountTest):
    def test_checks_run_in_order_and_a_refusal_changes_nothing(self):
        seen = []

        def judge(name, verdict):
            def validator(value):
                seen.append((name, value))
                return verdict
            return validator
        cases = [
            ((False, True, False), "password", [("password", "a password")]),
            ((True, False, False), "passphrase",
             [("password", "a password"), ("passphrase", "a passphrase")]),
            ((True, True, 0), "reminder",
             [("password", "a password"), ("passphrase", "a passphrase"),
              ("reminder", "a reminder")]),
        ]
        with mock.patch.object(keys_module, "AuthKey") as made:
            for verdicts, refused, calls in cases:
                with self.subTest(refused=refused):
                    seen.clear()
                    self.log.records.clear()
                    message = "%s does not meet complexity requirements." % refused
                    with self.assertRaises(ValueError) as caught:
                        self.create(password_validator=judge("password", verdicts[0]),
                                    passphrase_validator=judge("passphrase", verdicts[1]),
                                    reminder_validator=judge("reminder", verdicts[2]))
                    self.assertEqual(str(caught.exception), message)
                    self.assertEqual(seen, calls)
                    self.assertEqual(self.log.lines(), [CREATING, ("INFO", message)])
            made.assert_not_called()
        self.assertEqual(self.provider.calls, [])
        self.assertEqual(self.events, [])

    def test_validator_results_by_their_truth(self):
        for result, accepted in [(None, False), (False, False), (0, False), ("", False),
                                 ("yes", True), (1, True), ([0], True)]:
            with self.subTest(result=result):
                try:
                    self.create(password_validator=lambda value: result,
                                passphrase_validator=lambda value: True,
                                reminder_validator=lambda value: True)
                except ValueError:
                    self.assertFalse(accepted)
                else:
                    self.assertTrue(accepted)

    def test_success_logs_in_stores_the_encrypted_key_file_and_returns_the_user(self):
        user = self.create()
        self.assertIs(user, self.provider.made)
        self.assertIs(self.provider.session.user, user)
        self.assertTrue(user.lockbox.encrypted)
        self.assertEqual(len(user.lockbox.rescue.get_password("a passphrase")), 96)
        self.assertEqual(self.provider.names(),
                         ["user.create", "login", "lockbox.update_or_create"])
        _, args, kwargs = self.provider.calls[0]
        self.assertEqual(args, ())
        self.assertIsInstance(kwargs["signing_key"], AuthKey)
        self.assertIsInstance(kwargs["derivation_key"], DerivationKey)
        self.assertEqual(self.provider.calls[1][1:], ((), {"user": user}))
        self.assertEqual(self.provider.calls[2][1:], ((user.lockbox,), {
            "reminder": "a reminder", "passphrase": "a passphrase"}))
        self.assertEqual(self.log.lines(), [CREATING, ("INFO", "%r has been created." % user)])
        self.assertEqual(self.events, ["enter", ("exit", None)])

    def test_a_failed_registration_is_logged_and_raised(self):
        error = OSError("server gone")
        self.provider.user.create = mock.Mock(side_effect=error)
        with self.assertRaises(OSError) as caught:
            self.create()
        self.assertIs(caught.exception, error)
        self.assertEqual(self.log.lines(), [CREATING, ("ERROR", "Failed to create user.")])
        self.assertIs(self.log.records[-1].exc_info[1], error)
        self.assertEqual(self.provider.names(), [])
        self.assertEqual(self.events, ["enter", ("exit", OSError)])

    def test_a_failed_store_deletes_the_new_account_inside_the_open_scope(self):
        error = OSError("store failed")
        self.provider.lockbox.update_or_create = mock.Mock(side_effect=error)
        with self.assertRaises(OSError) as caught:
            self.create()
        self.assertIs(caught.exception, error)
        made = self.provider.made
        self.assertEqual(self.log.lines(), [
            CREATING, ("ERROR", "Failed to create user key file."),
            ("INFO", "Deleting %r" % made), ("INFO", "Deleted %r" % made)])
        self.assertEqual(self.provider.names(), ["user.create", "login", "user.delete", "logout"])
        self.assertEqual(self.provider.calls[2][1], (made,))
        self.assertIsNone(self.provider.session.user)
        # The guard's scope and delete's own, both inside create's.
        self.assertEqual(self.events, ["enter", "enter", ("exit", None), "enter", ("exit", None),
                                       ("exit", OSError)])


class SwappedCredentialsTest(AccountTest):
    def test_a_reminder_repeating_a_secret_or_a_secret_of_bytes_is_refused_before_any_key(self):
        self.provider.session.user = object()
        taken = dict(password_validator=bool, reminder_validator=bool, passphrase_validator=bool)
        calls = {
            "create": lambda pw, hint, pp: user_module.create(pw, hint, pp, **taken),
            "change_credentials":
                lambda pw, hint, pp: user_module.change_credentials(pw, pp, hint, **taken),
        }
        cases = [(ValueError, REMINDER_IS_SECRET, "s3cret pw", "s3cret pw", "s3cret pp"),
                 # create's order put the passphrase where the reminder goes
                 (ValueError, REMINDER_IS_SECRET, "s3cret pw", "s3cret pp", "s3cret pp"),
                 (TypeError, "passphrase must be str, not bytes", "s3cret pw", "hint",
                  b"s3cret pp"),
                 (TypeError, "reminder must be str, not bytes", "s3cret pw", b"hint",
                  "s3cret pp")]
        with mock.patch.object(keys_module, "AuthKey") as made:
            for name, call in calls.items():
                for error, message, password, reminder, passphrase in cases:
                    with self.subTest(name, message=message, reminder=reminder):
                        self.log.records.clear()
                        with self.assertRaises(error) as caught:
                            call(password, reminder, passphrase)
                        self.assertEqual(str(caught.exception), message)
                        if error is ValueError:
                            self.assertEqual(self.log.lines()[-1], ("INFO", message))
            made.assert_not_called()
        self.assertEqual(self.provider.calls, [])


class GuardedTest(AccountTest):
    def test_delete_and_change_credentials_need_a_login(self):
        for call in (user_module.delete,
                     lambda: user_module.change_credentials("new password", "new passphrase")):
            with self.subTest(call=call):
                with self.assertRaises(RuntimeError) as caught:
                    call()
                self.assertEqual(str(caught.exception), MUST_LOGIN)
        self.assertEqual(self.log.lines(), [])
        self.assertEqual(self.provider.calls, [])

    def test_delete_removes_the_session_user_and_logs_out(self):
        user = User(uuid.uuid4(), Lockbox(signing_key=AuthKey(), derivation_key=DerivationKey(),
                                          user_id=uuid.uuid4()))
        self.provider.session.user = user
        self.assertIsNone(user_module.delete())
        self.assertEqual(self.provider.calls, [("user.delete", (user,), {}), ("logout", (), {})])
        self.assertEqual(self.log.lines(), [("INFO", "Deleting %r" % user),
                                            ("INFO", "Deleted %r" % user)])
        self.assertEqual(user_module.delete.__name__, "delete")
        self.provider.session.user = user
        with self.assertRaises(TypeError):
            user_module.delete(user)

    def test_change_credentials_hands_all_six_arguments_on(self):
        self.provider.session.user = object()
        check = object()
        result = user_module.change_credentials("pw", "pp", password_validator=check)
        self.assertEqual(result, "changed")
        self.assertEqual(self.provider.calls, [("user.change_credentials", (), {
            "password": "pw", "passphrase": "pp", "reminder": None, "password_validator": check,
            "reminder_validator": utils.is_reminder_valid,
            "passphrase_validator": utils.is_passphrase_valid})])

    def test_calls_that_fit_no_signature_never_quote_the_credentials(self):
        self.provider.session.user = object()
        calls = [lambda: user_module.create("s3cret pw", "r", "s3cret pp", None, None, None, 7),
                 lambda: user_module.create(password="s3cret pw", passphrase="s3cret pp"),
                 lambda: user_module.change_credentials(password="s3cret pw", other=1),
                 lambda: user_module.change_credentials("s3cret pw", "s3cret pp", 1, 2, 3, 4, 5)]
        for number, call in enumerate(calls):
            with self.subTest(call=number):
                with self.assertRaises(TypeError) as caught:
                    call()
                self.assertIn("incompatible function arguments", str(caught.exception))
                self.assertNotIn("s3cret", str(caught.exception))
        self.assertEqual(self.provider.calls, [])
        self.assertEqual(user_module.create.__name__, "create")

    def test_backup_reminder_of_a_given_id_or_of_the_session_user(self):
        someone = types.SimpleNamespace(id="session-id")
        cases = [("given", "an-id", None, "an-id"), ("empty means none", "", someone, "session-id"),
                 ("default", None, someone, "session-id"),
                 ("user without id", None, object(), ValueError),
                 ("nobody", None, None, ValueError), ("nobody, empty", "", None, ValueError)]
        for name, user_id, session_user, expected in cases:
            with self.subTest(name):
                self.provider.calls.clear()
                self.provider.session.user = session_user
                if expected is ValueError:
                    with self.assertRaises(ValueError) as caught:
                        user_module.get_backup_reminder(user_id)
                    self.assertEqual(str(caught.exception),
                                     "No currently authenticated user, user_id must be provided.")
                    self.assertEqual(self.provider.calls, [])
                    continue
                self.assertEqual(user_module.get_backup_reminder(user_id=user_id), "hint")
                self.assertEqual(self.provider.calls,
                                 [("user.get_backup_reminder", (), {"user_id": expected})])


LOGIN_SCRIPT = textwrap.dedent("""
    import json, sys
    from vimzo import _front
    from vimzo.providers import _provider
    url, root, user_id, credentials = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
    _front.initialize("test-api-key", fips=False, server_url=url, root_dir=root)
    try:
        user = _front.login(user_id, **credentials)
        ring = _provider.active.keys.get(user.id)
        print(json.dumps({"user": str(user.id), "ring": str(ring.user_id)}))
    except Exception as error:
        print(json.dumps({"error": type(error).__name__, "text": str(error)}))
""")


class AccountLifeTest(unittest.TestCase):
    """Accounts end to end against the sandbox, logins in fresh processes."""

    def setUp(self):
        self.sandbox = Sandbox().start()
        self.addCleanup(self.sandbox.stop)
        sandbox_front(self, self.sandbox, app_name="account tests")

    def login_elsewhere(self, user_id, **credentials):
        with tempfile.TemporaryDirectory() as root:
            done = subprocess.run(
                [sys.executable, "-c", LOGIN_SCRIPT, self.sandbox.url, root, str(user_id),
                 json.dumps(credentials)],
                stdout=subprocess.PIPE, env=dict(os.environ), timeout=60, check=True)
        result = json.loads(done.stdout.decode().strip().splitlines()[-1])
        for secret in credentials.values():
            self.assertNotIn(secret, result.pop("text", ""))
        return result

    def test_create_log_in_elsewhere_change_credentials_and_delete(self):
        user = user_module.create("first password", "first reminder", "first passphrase")
        self.assertIs(session.user, user)
        me = {"user": str(user.id), "ring": str(user.id)}
        for credentials in ({"password": "first password"}, {"passphrase": "first passphrase"}):
            with self.subTest(credentials=credentials):
                self.assertEqual(self.login_elsewhere(user.id, **credentials), me)

        self.assertEqual(user_module.get_backup_reminder(), "first reminder")
        user_module.change_credentials("second password", "second passphrase", "second reminder")
        self.assertEqual(self.login_elsewhere(user.id, password="second password"), me)
        self.assertEqual(self.login_elsewhere(user.id, passphrase="second passphrase"), me)
        self.assertEqual(self.login_elsewhere(user.id, password="first password"),
                         {"error": "DecryptionError"})
        self.assertEqual(self.login_elsewhere(user.id, passphrase="first passphrase"),
                         {"error": "DecryptionError"})

        _front.logout()
        self.assertIsNone(session.user)
        self.assertEqual(user_module.get_backup_reminder(str(user.id)), "second reminder")
        self.assertIs(_front.login(str(user.id), "second password").id, session.user.id)

        user_module.delete()
        self.assertIsNone(session.user)
        self.assertEqual(self.login_elsewhere(user.id, password="second password"),
                         {"error": "HTTPError"})

    def test_a_failed_store_leaves_no_account_and_no_user(self):
        witness = user_module.create("witness password", "witness", "witness passphrase")
        _front.logout()
        log = Capture(self, "vimzo.user")
        error = OSError("disk full")
        with mock.patch.object(_provider.active.lockbox, "update_or_create",
                               side_effect=error):
            with self.assertRaises(OSError) as caught:
                user_module.create("doomed password", "doomed", "doomed passphrase")
        self.assertIs(caught.exception, error)
        lines = [(r.levelname, r.getMessage()) for r in log.records if r.levelname != "DEBUG"]
        self.assertEqual([line[1].split(" <")[0] for line in lines],
                         ["Creating a new user.", "Failed to create user key file.",
                          "Deleting", "Deleted"])
        doomed_id = lines[2][1].split("<User ")[1].rstrip(">")
        self.assertIsNone(session.user)
        _front.login(str(witness.id), "witness password")
        with self.assertRaises(http.HTTPError) as refused:
            _provider.active.keys.get(doomed_id)
        self.assertEqual(refused.exception.response.status_code, 404)


if __name__ == "__main__":
    unittest.main()
