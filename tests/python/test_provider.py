"""The provider layer against the sandbox: key files on the server and in the
local store, accounts, public keys, and the server's refusals as errors."""
import datetime
import os
import tempfile
import unittest
import uuid

from login_fixtures import Capture
from sandboxing import Sandbox
from scripted_server import ScriptedServer
from shared_fixtures import restore_session
from vimzo import _json, http
from vimzo.crypto.aes import DecryptionError
from vimzo.crypto.keys import AuthKey, DerivationKey, KeyRing, KeyType
from vimzo.crypto.lockbox import Lockbox
from vimzo.providers import _provider
from vimzo.providers.server import client, events
from vimzo.providers.server.session import session
from vimzo.providers.ofs.burrow import VimzoBurrow
from vimzo.utils import UUID, is_passphrase_valid, is_password_valid, is_reminder_valid

PASSWORD = "provider test password"
PASSPHRASE = "provider test passphrase"
VALIDATORS = dict(password_validator=is_password_valid, reminder_validator=is_reminder_valid,
                  passphrase_validator=is_passphrase_valid)


class ProviderTest(unittest.TestCase):
    sandbox_options = {}

    @classmethod
    def setUpClass(cls):
        cls.sandbox = Sandbox(**cls.sandbox_options).start()
        cls.addClassCleanup(cls.sandbox.stop)

    def setUp(self):
        restore_session(self)
        self.provider = self.fresh_provider()

    def fresh_provider(self, api_key=None):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        provider = _provider.Provider()
        provider.initialize(api_key or self.sandbox.api_key, server_url=self.sandbox.url,
                            app_name="provider tests", root_dir=folder.name)
        return provider

    def new_user(self, reminder="my reminder"):
        """A registered user whose key file is stored; left logged in."""
        signing, derivation = AuthKey(), DerivationKey()
        user = self.provider.user.create(signing_key=signing, derivation_key=derivation)
        self.provider.login(user=user)
        user.lockbox.encrypt(password=PASSWORD, passphrase=PASSPHRASE)
        created = self.provider.lockbox.update_or_create(user.lockbox, reminder=reminder,
                                                         passphrase=PASSPHRASE)
        self.assertIs(created, True)
        return user


class KeyFileTest(ProviderTest):
    def test_create_gives_a_plain_key_file_of_both_keys_under_the_new_id(self):
        signing, derivation = AuthKey(), DerivationKey()
        user = self.provider.user.create(signing_key=signing, derivation_key=derivation)
        self.assertIsInstance(user.id, uuid.UUID)
        self.assertFalse(user.lockbox.encrypted)
        self.assertEqual(user.lockbox.data["userId"], str(user.id))
        self.assertEqual(user.keys.user_id, user.id)
        for kind, key in ((KeyType.AUTH, signing), (KeyType.DERIVATION, derivation)):
            self.assertEqual(user.keys[kind][0].public.public_numbers(),
                             key.public.public_numbers())
        self.assertIsNone(session.user)

    def test_login_by_password_and_by_passphrase_from_the_server_and_the_local_store(self):
        user = self.new_user()
        self.provider.logout()
        self.assertIsNone(session.user)
        elsewhere = self.fresh_provider()
        cases = [("local store, password", self.provider, {"password": PASSWORD}),
                 ("local store, passphrase", self.provider, {"passphrase": PASSPHRASE}),
                 ("server, password", elsewhere, {"password": PASSWORD}),
                 ("server, passphrase", elsewhere, {"passphrase": PASSPHRASE})]
        for name, provider, credentials in cases:
            with self.subTest(name):
                provider.logout()
                logged_in = provider.login(UUID(str(user.id)), **credentials)
                self.assertIs(session.user, logged_in)
                self.assertEqual(logged_in.id, user.id)
                self.assertFalse(logged_in.lockbox.encrypted)
                # A credentialed request: the user's own public keys.
                ring = provider.keys.get(user.id)
                self.assertIsInstance(ring, KeyRing)
                self.assertEqual(ring.user_id, user.id)
                self.assertEqual(ring[KeyType.AUTH][0].public.public_numbers(),
                                 user.keys[KeyType.AUTH][0].public.public_numbers())
                self.assertIsNone(ring[KeyType.DERIVATION][0].private)
        # The server's copy was kept in the second store.
        self.assertTrue(os.listdir(elsewhere._burrow.root))

    def test_wrong_credentials_are_decryption_errors_without_the_secret(self):
        user = self.new_user()
        for credentials in ({"password": "wrong password"}, {"passphrase": "wrong passphrase"}):
            with self.subTest(credentials=credentials):
                with self.assertRaises(DecryptionError) as caught:
                    self.provider.login(user.id, **credentials)
                self.assertNotIn("wrong", str(caught.exception))
        with self.assertRaises(ValueError):
            self.provider.login(user.id)

    def test_a_local_copy_that_no_longer_opens_gives_way_to_the_servers(self):
        user = self.new_user()
        stale = Lockbox(signing_key=AuthKey(), derivation_key=DerivationKey(), user_id=user.id)
        stale.encrypt(password="an older password", passphrase="an older passphrase")
        self.provider._burrow.write_bytes(stale.data, seed=b"key-file:%s" % str(user.id).encode())
        self.provider.logout()
        log = Capture(self, "vimzo.providers")
        logged_in = self.provider.login(user.id, password=PASSWORD)
        self.assertEqual(log.lines()[-1][0], "WARNING")
        self.assertEqual(logged_in.keys[KeyType.AUTH][0].public.public_numbers(),
                         user.keys[KeyType.AUTH][0].public.public_numbers())
        self.assertEqual(self.provider._burrow.get(seed=b"key-file:%s" % str(user.id).encode()),
                         user.lockbox.data)

    def test_a_damaged_local_copy_gives_way_to_the_servers_and_is_replaced(self):
        user = self.new_user()
        good = user.lockbox.data
        seed = b"key-file:%s" % str(user.id).encode()
        # The key-ring section's ciphertext starts after the 24-byte head and the
        # section's salt and IV with their lengths; under CTR, flipping a
        # ciphertext byte flips the same plaintext byte.
        text = _json.dumps(user.lockbox._ptxt_data)
        at = 24 + 48
        signing_index = text.index('"index": 0', text.index('"signingKeys"')) + len('"index": ')

        def changed(offset, old, new):
            return good[:offset] + bytes([good[offset] ^ ord(old) ^ ord(new)]) + good[offset + 1:]

        begin = at + text.index("BEGIN PRIVATE KEY", text.index('"signingKeys"'))
        # A base64 character of the signing key's scalar, changed into another
        # one: the PEM still decodes, the key check refuses it.
        scalar_at = begin + len("BEGIN PRIVATE KEY-----\\n") + 52
        old = text[scalar_at - at]
        opens, gives_way, refused = "opens", "gives way", "refused"
        cases = [  # name, local copy, what the password login does with it
            ("intact", good, opens),
            ("cut short", good[:40], gives_way),
            ("empty", b"", gives_way),
            ("garbage", bytes((i * 151 + 17) % 256 for i in range(300)), gives_way),
            ("header: version", changed(0, "\x01", "\x02"), gives_way),
            ("key ring: IV length", changed(24 + 16, "\x10", "\x11"), gives_way),
            ("key ring: JSON", changed(at, "{", "["), gives_way),
            ("key ring: PEM", changed(at + text.index("BEGIN"), "B", "C"), gives_way),
            ("key ring: the signing key's scalar",
             changed(scalar_at, old, "B" if old == "A" else "A"), gives_way),
            # A copy that opens and builds is kept: the server's refusal is
            # raised, whether the copy or the server is at fault.
            ("key ring: an index the server refuses", changed(at + signing_index, "0", "1"),
             refused),
            ("rescue section", changed(len(good) - 1, "\x00", "\x01"), opens),
        ]
        log = Capture(self, "vimzo.providers")

        def fetches():
            self.provider.login(user=user)
            return sum(e.action == "accessed" for e in events.get(type="lockbox"))

        for name, local, outcome in cases:
            with self.subTest(name):
                self.provider._burrow.write_bytes(local, seed=seed)
                log.records.clear()
                before = fetches()
                self.provider.logout()
                with self.assertRaises(DecryptionError) as caught:
                    self.provider.login(user.id, password="wrong password")
                self.assertEqual(str(caught.exception),
                                 "Failed to decrypt the key file.  Check password.")
                self.assertEqual(self.provider._burrow.get(seed=seed), local)
                if outcome == refused:
                    with self.assertRaises(RuntimeError) as caught:
                        self.provider.login(user.id, password=PASSWORD)
                    self.assertEqual(str(caught.exception), "Unable to authenticate <User %s>"
                                     % user.id)
                    self.assertIsNone(session.user)
                else:
                    logged_in = self.provider.login(user.id, password=PASSWORD)
                    self.assertEqual(logged_in.keys[KeyType.AUTH][0].public.public_numbers(),
                                     user.keys[KeyType.AUTH][0].public.public_numbers())
                # Two fetches when the local copy gives way, else one (the
                # wrong password's).
                self.assertEqual(fetches() - before, 2 if outcome == gives_way else 1)
                self.assertEqual(self.provider._burrow.get(seed=seed),
                                 good if outcome == gives_way else local)
                self.assertEqual([r.getMessage() for r in log.records
                                  if r.name == "vimzo.providers"],
                                 ["Local key file of <User %s> was damaged or out of date; "
                                  "replaced it with the server's copy." % user.id]
                                 if outcome == gives_way else [])
        # The passphrase opens the server's copy, whatever the local one holds.
        self.provider.logout()
        self.assertEqual(self.provider.login(user.id, passphrase=PASSPHRASE).id, user.id)
        self.assertEqual(self.provider._burrow.get(seed=seed), good)

    def test_storing_needs_an_encrypted_key_file_and_keeps_the_reminder_unless_given(self):
        user = self.new_user(reminder="first")
        plain = Lockbox(signing_key=AuthKey(), derivation_key=DerivationKey(), user_id=user.id)
        with self.assertRaises(ValueError):
            self.provider.lockbox.update_or_create(plain, reminder="x")
        self.assertEqual(self.provider.user.get_backup_reminder(user_id=user.id), "first")
        self.assertIs(self.provider.lockbox.update_or_create(user.lockbox), False)
        self.assertEqual(self.provider.user.get_backup_reminder(user_id=str(user.id)), "first")

    def test_change_credentials_checks_then_stores_under_the_new_ones(self):
        user = self.new_user()
        refusals = [(dict(password="short"), "password"),
                    (dict(passphrase="short"), "passphrase"),
                    (dict(reminder=" "), "reminder")]
        log = Capture(self, "vimzo.user")
        for change, name in refusals:
            with self.subTest(name):
                arguments = dict(password="a new password", passphrase="a new passphrase",
                                 reminder="new reminder", **VALIDATORS)
                arguments.update(change)
                message = "%s does not meet complexity requirements." % name
                with self.assertRaises(ValueError) as caught:
                    self.provider.user.change_credentials(**arguments)
                self.assertEqual(str(caught.exception), message)
                self.assertEqual(log.lines()[-1], ("INFO", message))
        self.provider.user.change_credentials(password="a new password",
                                              passphrase="a new passphrase", **VALIDATORS)
        self.assertTrue(user.lockbox.encrypted)
        self.assertEqual(self.provider.user.get_backup_reminder(user_id=user.id), "my reminder")
        elsewhere = self.fresh_provider()
        for provider in (self.provider, elsewhere):
            with self.assertRaises(DecryptionError):
                provider.login(user.id, password=PASSWORD)
            self.assertEqual(provider.login(user.id, password="a new password").id, user.id)
            self.assertEqual(provider.login(user.id, passphrase="a new passphrase").id, user.id)

    def test_delete_removes_the_account_and_the_local_copy(self):
        user = self.new_user()
        with self.assertRaises(ValueError):
            self.provider.user.delete(object())
        self.provider.user.delete(user)
        self.assertFalse(os.path.exists(
            self.provider._burrow.get_file_path(b"key-file:%s" % str(user.id).encode())))
        self.provider.logout()
        with self.assertRaises(http.HTTPError) as caught:
            self.provider.login(user.id, password=PASSWORD)
        self.assertEqual(caught.exception.response.status_code, 404)


class RefusalTest(ProviderTest):
    def test_refusals_are_typed_errors_with_the_response_and_no_secret(self):
        user = self.new_user()
        cases = [
            ("unknown reminder", lambda: self.provider.user.get_backup_reminder(
                user_id=uuid.uuid4()), 404),
            ("unknown key file", lambda: self.provider.login(uuid.uuid4(), password=PASSWORD),
             404),
            # Last: the one session keeps the key it was given.
            ("wrong API key", lambda: self.fresh_provider(api_key="not-a-key").user
             .get_backup_reminder(user_id=user.id), 401),
        ]
        for name, call, status in cases:
            with self.subTest(name):
                with self.assertRaises(http.HTTPError) as caught:
                    call()
                self.assertEqual(caught.exception.response.status_code, status)
                for secret in (PASSWORD, "not-a-key", session.token or "-"):
                    self.assertNotIn(secret, str(caught.exception))

    def test_ids_that_are_not_uuids_are_refused_before_any_request(self):
        for bad in ("../time", "x" * 40, 12):
            with self.subTest(bad=bad):
                with self.assertRaises((ValueError, TypeError)):
                    self.provider.user.get_backup_reminder(user_id=bad)
                with self.assertRaises((ValueError, TypeError)):
                    self.provider.keys.get(bad)
        with self.assertRaises(ValueError):
            self.provider.user.get_backup_reminder()

    def test_without_a_login_the_account_operations_refuse(self):
        self.provider.logout()
        with self.assertRaises(RuntimeError):
            self.provider.user.change_credentials(password="a new password",
                                                  passphrase="a new passphrase", **VALIDATORS)
        with self.assertRaises(ValueError):
            self.provider.keys.get(uuid.uuid4())


class StatusTest(unittest.TestCase):
    def test_statuses_worth_retrying_raise_the_clients_transient_errors(self):
        restore_session(self)
        cases = [(429, {"error": "slow down"}, client.TooManyRequests),
                 (503, b"<html>busy</html>", client.ServiceUnavailable),
                 (500, {"error": "broken"}, client.InternalServerError),
                 (409, {"error": "conflict"}, http.HTTPError),
                 (302, b"", http.HTTPError)]
        for status, body, error in cases:
            with self.subTest(status=status):
                server = ScriptedServer(lambda request: (status, body))
                server.__enter__()
                self.addCleanup(server.__exit__)
                folder = tempfile.TemporaryDirectory()
                self.addCleanup(folder.cleanup)
                provider = _provider.Provider()
                provider.initialize("key", server_url=server.url, root_dir=folder.name)
                with self.assertRaises(error) as caught:
                    provider.user.get_backup_reminder(user_id=uuid.uuid4())
                self.assertEqual(type(caught.exception), error)
                self.assertEqual(caught.exception.response.status_code, status)
                self.assertTrue(str(caught.exception).startswith(str(status)))
                if isinstance(body, dict):
                    self.assertIn(body["error"], str(caught.exception))


class HostileCallTest(unittest.TestCase):
    def provider_answering(self, body):
        restore_session(self)
        server = ScriptedServer(lambda request: (200, body))
        server.__enter__()
        self.addCleanup(server.__exit__)
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        provider = _provider.Provider()
        provider.initialize("key", server_url=server.url, root_dir=folder.name)
        return provider

    def test_a_key_file_that_is_not_text_is_a_value_error(self):
        for lockbox in ("\ud800", 5, None):
            with self.subTest(lockbox=lockbox):
                provider = self.provider_answering({"lockbox": lockbox})
                with self.assertRaises(ValueError) as caught:
                    provider.login(uuid.uuid4(), password=PASSWORD)
                self.assertEqual(str(caught.exception), "The server's key file is not text.")

    def test_calls_that_fit_no_signature_never_quote_the_credentials(self):
        provider = self.provider_answering({})
        calls = [lambda: provider.login(uuid.uuid4(), PASSWORD),
                 lambda: provider.login(password=PASSWORD, passphrase=PASSPHRASE, extra=1),
                 lambda: provider.user.change_credentials(password=PASSWORD,
                                                          passphrase=PASSPHRASE),
                 lambda: provider.lockbox.update_or_create(passphrase=PASSPHRASE)]
        for number, call in enumerate(calls):
            with self.subTest(call=number):
                with self.assertRaises(TypeError) as caught:
                    call()
                for secret in (PASSWORD, PASSPHRASE):
                    self.assertNotIn(secret, str(caught.exception))


class ClockTest(ProviderTest):
    # The server's clock runs 2.5 s behind and tokens last 2 s: by the local
    # clock every token has expired when it arrives, while the server takes it.
    sandbox_options = {"token_lifetime": 2, "clock_offset": -2.5}

    def test_every_credentialed_request_logs_in_again_with_the_measured_offset(self):
        user = self.new_user()
        self.assertFalse(session.authenticated())
        first = session.token
        ring = self.provider.keys.get(user.id)
        self.assertEqual(ring.user_id, user.id)
        self.assertNotEqual(session.token, first)
        self.assertGreaterEqual(session.time_offset, datetime.timedelta(seconds=2.4))
        self.assertLess(session.time_offset, datetime.timedelta(seconds=3.5))


class ProviderShapeTest(unittest.TestCase):
    def test_defaults_and_the_local_store_root(self):
        restore_session(self)
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        root = os.path.join(folder.name, "nested", "store")
        provider = _provider.Provider()
        self.assertIs(provider.session, session)
        provider.initialize("key", root_dir=root)
        self.assertEqual(client.server_url(), "http://127.0.0.1:8750/")
        self.assertIsNone(session.app_name)
        self.assertEqual(session.api_key, "key")
        self.assertIsInstance(provider._burrow, VimzoBurrow)
        self.assertEqual(str(provider._burrow.root), os.path.realpath(root))
        self.assertTrue(os.path.isdir(root))
        with self.assertRaises(TypeError):
            provider.initialize("key", unknown=1)


if __name__ == "__main__":
    unittest.main()
