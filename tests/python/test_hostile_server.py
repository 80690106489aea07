"""Logins against a server that lies. A proxy in front of the sandbox changes
the key file it serves (its sections carry no tag, so counter mode lets it
flip plaintext bits without the password) and refuses logins; the client must
neither sign with a changed key nor give up a good local copy for the
server's."""
import base64
import http.client
import json
import os
import re
import tempfile
import unittest

from login_fixtures import Capture, openssl_verifies
from sandboxing import Sandbox
from scripted_server import ScriptedServer
from shared_fixtures import restore_session
from vimzo import _json
from vimzo.crypto.keys import AuthKey, DerivationKey, KeyType
from vimzo.providers import _provider
from vimzo.providers.server.session import session

PASSWORD = "hostile test password"
PASSPHRASE = "hostile test passphrase"
# The key-ring section's ciphertext: after the 24-byte head, the salt and the
# IV with their lengths.
KEY_RING_AT = 24 + 8 + 8 + 8 + 16 + 8


class HostileProxy:
    """Forwards to the sandbox, but serves `key_file` (bytes) in place of the
    key file asked for, flips bits of the key file it serves (`tamper`: file
    offset to XOR mask), refuses the next `refusals` logins with 401, and
    keeps every login it is sent in `logins`."""

    def __init__(self, sandbox):
        self.sandbox = sandbox
        self.reset()
        self.server = ScriptedServer(self.respond)
        self.url = self.server.url

    def reset(self):
        self.key_file = None
        self.tamper = {}
        self.refusals = 0
        self.logins = []  # (key index, challenge, signature)

    def forward(self, request):
        connection = http.client.HTTPConnection("127.0.0.1", self.sandbox.port, timeout=30)
        try:
            headers = {name: value for name, value in request.headers
                       if name.lower() not in ("host", "connection", "expect", "content-length")}
            target = request.path + ("?" + request.raw_query if request.raw_query else "")
            connection.request(request.method, target, body=request.body or None,
                               headers=headers)
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def respond(self, request):
        if request.path == "/login":
            query = dict(request.query)
            self.logins.append((int(query["authKeyIndex"]), query["challenge"],
                                base64.b64decode(query["verification"])))
            if self.refusals:
                self.refusals -= 1
                return 401, {"error": "refused"}
        status, body = self.forward(request)
        if (request.method == "GET" and re.fullmatch(r"/users/[^/]+/lockbox", request.path)
                and status == 200 and (self.tamper or self.key_file)):
            answer = json.loads(body)
            data = bytearray(self.key_file or base64.b64decode(answer["lockbox"]))
            for offset, mask in self.tamper.items():
                data[offset] ^= mask
            answer["lockbox"] = base64.b64encode(bytes(data)).decode("ascii")
            body = answer
        return status, body


class HostileServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sandbox = Sandbox().start()
        cls.addClassCleanup(cls.sandbox.stop)
        cls.proxy = HostileProxy(cls.sandbox)
        cls.proxy.server.__enter__()
        cls.addClassCleanup(cls.proxy.server.__exit__, None, None, None)

    def setUp(self):
        restore_session(self)
        self.proxy.reset()
        self.log = Capture(self, "vimzo.providers")

    def provider(self):
        """A provider behind the proxy with a local store of its own."""
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        provider = _provider.Provider()
        provider.initialize(self.sandbox.api_key, server_url=self.proxy.url, root_dir=folder.name)
        return provider

    def new_user(self):
        """A registered user, logged out, and the provider whose local store
        holds the user's good key file."""
        home = self.provider()
        user = home.user.create(signing_key=AuthKey(), derivation_key=DerivationKey())
        home.login(user=user)
        text = _json.dumps(user.lockbox._ptxt_data)
        user.lockbox.encrypt(password=PASSWORD, passphrase=PASSPHRASE)
        home.lockbox.update_or_create(user.lockbox, reminder="r", passphrase=PASSPHRASE)
        home.logout()
        return user, home, text

    def provider_lines(self):
        """What the provider layer itself logged (not the session below it)."""
        return [(r.levelname, r.getMessage()) for r in self.log.records
                if r.name == "vimzo.providers"]

    @staticmethod
    def local_copy(provider, user):
        try:
            return provider._burrow.get(seed=b"key-file:%s" % str(user.id).encode())
        except FileNotFoundError:
            return None

    @staticmethod
    def scalar_change(text, kind):
        """File offset and XOR mask that turn one base64 character of the
        scalar of the `kind` key into another: the PEM still decodes."""
        at = text.index("BEGIN PRIVATE KEY-----\\n", text.index('"%s"' % kind))
        at += len("BEGIN PRIVATE KEY-----\\n") + 52  # DER byte 39: the scalar
        old = text[at]
        return KEY_RING_AT + at, ord(old) ^ ord("B" if old == "A" else "A")

    def assert_no_changed_key_signed(self, user):
        """Every login the proxy saw verifies under the user's own key."""
        for index, challenge, signature in self.proxy.logins:
            self.assertTrue(openssl_verifies(user.keys[KeyType.AUTH][index],
                                             challenge.encode("utf-8"), signature),
                            "a login signed by a changed key")

    def test_a_changed_key_file_signs_nothing_and_replaces_no_good_copy(self):
        refused = "Unable to authenticate <User %s>"
        bad_key = "Private Key is not an EC P384 in PEM foramt."
        cases = [  # kind changed, how the login reaches the server's copy, message
            (KeyType.AUTH, "no local copy", bad_key),
            (KeyType.AUTH, "passphrase", bad_key),
            (KeyType.AUTH, "first login of the local copy refused", refused),
            (KeyType.DERIVATION, "no local copy", bad_key),
            (KeyType.DERIVATION, "passphrase", bad_key),
            (KeyType.DERIVATION, "first login of the local copy refused", refused),
        ]
        for kind, how, message in cases:
            with self.subTest(kind=kind, how=how):
                user, home, text = self.new_user()
                good = self.local_copy(home, user)
                provider = self.provider() if how == "no local copy" else home
                offset, mask = self.scalar_change(text, kind)
                self.proxy.tamper = {offset: mask}
                self.proxy.refusals = 1 if how.startswith("first login") else 0
                self.proxy.logins.clear()
                self.log.records.clear()
                credentials = ({"passphrase": PASSPHRASE} if how == "passphrase"
                               else {"password": PASSWORD})
                error = RuntimeError if message is refused else ValueError
                with self.assertRaises(error) as caught:
                    provider.login(user.id, **credentials)
                self.assertEqual(str(caught.exception), message.replace("%s", str(user.id)))
                self.assertIsNone(session.user)
                self.assertEqual(self.local_copy(home, user), good)
                if provider is not home:
                    self.assertIsNone(self.local_copy(provider, user))
                self.assert_no_changed_key_signed(user)
                self.assertEqual(self.provider_lines(), [])
                # The proxy's refusal was the only one: the good copy logs in.
                self.proxy.reset()
                self.assertEqual(home.login(user.id, password=PASSWORD).id, user.id)
                home.logout()

    def test_a_key_file_of_another_user_is_refused(self):
        # Both users have the same credentials: the other's file opens.
        user, _, _ = self.new_user()
        other, _, _ = self.new_user()
        self.proxy.key_file = other.lockbox.data
        self.proxy.logins.clear()
        for credentials in ({"password": PASSWORD}, {"passphrase": PASSPHRASE}):
            with self.subTest(credential=list(credentials)[0]):
                provider = self.provider()
                with self.assertRaises(ValueError) as caught:
                    provider.login(user.id, **credentials)
                self.assertEqual(str(caught.exception), "The key file belongs to another user.")
                self.assertIsNone(session.user)
                self.assertIsNone(self.local_copy(provider, user))
                self.assertEqual(self.proxy.logins, [])

    def test_a_local_copy_that_cannot_be_written_is_a_cache_miss(self):
        user, _, _ = self.new_user()
        for credentials in ({"password": PASSWORD}, {"passphrase": PASSPHRASE}):
            with self.subTest(credential=list(credentials)[0]):
                provider = self.provider()
                blocked = provider._burrow.get_file_path(b"key-file:%s" % str(user.id).encode())
                os.makedirs(blocked)
                self.log.records.clear()
                logged_in = provider.login(user.id, **credentials)
                self.assertIs(session.user, logged_in)
                self.assertEqual(self.provider_lines(), [(
                    "WARNING", "Kept no local copy of the key file of <User %s> "
                    "(IsADirectoryError: Is a directory)." % user.id)])
                provider.logout()

    def test_a_login_that_fails_after_the_server_took_it_leaves_the_session_as_it_was(self):
        user, _, _ = self.new_user()
        other, home, _ = self.new_user()
        home.login(other.id, password=PASSWORD)
        before = dict(vars(session))

        class FailingStore:
            def get(self, seed):
                raise FileNotFoundError(seed)

            def write_bytes(self, data, seed):
                raise TypeError("not stored")

        provider = self.provider()
        provider._burrow = FailingStore()
        with self.assertRaises(TypeError):
            provider.login(user.id, password=PASSWORD)
        self.assertEqual(dict(vars(session)), before)
        self.assertEqual(session.user.id, other.id)


if __name__ == "__main__":
    unittest.main()
