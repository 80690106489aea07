"""The user record."""
import unittest
import uuid

from vimzo.crypto.keys import AuthKey, DerivationKey, KeyRing, KeyType
from vimzo.crypto.lockbox import Lockbox
from vimzo.user import User

PASSWORD = "user record password"
PASSPHRASE = "user record passphrase"
ENCRYPTED = "Can only accept decrypted key files."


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
        self.assertEqual(User.__doc__, "An Vimzo User.")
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


if __name__ == "__main__":
    unittest.main()
