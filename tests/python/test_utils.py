"""vimzo.utils: ids, IV padding and the default credential validators."""
import unittest
import uuid

from vimzo.utils import UUID, is_passphrase_valid, is_password_valid, is_reminder_valid, pad

TEXT = "00112233-4455-6677-8899-aabbccddeeff"
# bytes_le: the first three groups little-endian, the last two as they are.
BYTES_LE = bytes.fromhex("33221100" "5544" "7766" "8899" "aabbccddeeff")


class UuidTest(unittest.TestCase):
    def test_forms_that_make_the_same_id(self):
        forms = [
            ("canonical text", TEXT),
            ("upper-case text", TEXT.upper()),
            ("text in braces", "{%s}" % TEXT),
            ("standard UUID", uuid.UUID(TEXT)),
            ("own UUID", UUID(TEXT)),
        ]
        for name, value in forms:
            with self.subTest(name):
                made = UUID(value)
                self.assertIsInstance(made, uuid.UUID)
                self.assertEqual(str(made), TEXT)
                self.assertEqual(made.bytes_le, BYTES_LE)
                self.assertEqual(made, uuid.UUID(TEXT))
                self.assertEqual(hash(made), hash(uuid.UUID(TEXT)))
        from_bytes = UUID(bytes_le=BYTES_LE)
        self.assertEqual(str(from_bytes), TEXT)
        self.assertEqual(UUID(str(UUID(bytes_le=from_bytes.bytes_le))), from_bytes)

    def test_bad_values(self):
        cases = [
            ("malformed text", "not-a-uuid", ValueError),
            ("one digit short", TEXT[:-1], ValueError),
            ("empty text", "", ValueError),
            ("15 bytes_le", {"bytes_le": BYTES_LE[:15]}, ValueError),
            ("bytes as text", BYTES_LE, TypeError),
            ("an int", 12, TypeError),
            ("nothing", None, TypeError),
        ]
        for name, value, error in cases:
            with self.subTest(name):
                with self.assertRaises(error):
                    UUID(**value) if isinstance(value, dict) else UUID(value)


class PadTest(unittest.TestCase):
    def test_nonce_leads_and_zero_bytes_follow(self):
        nonce = bytes(range(1, 9))
        cases = [
            ("default length", {}, nonce + bytes(8)),
            ("length 16 by name", {"length": 16}, nonce + bytes(8)),
            ("length 8", {"length": 8}, nonce),
            ("length 12", {"length": 12}, nonce + bytes(4)),
        ]
        for name, kwargs, expected in cases:
            with self.subTest(name):
                self.assertEqual(pad(nonce, **kwargs), expected)
        self.assertEqual(pad(b"", length=4), bytes(4))
        self.assertEqual(pad(nonce=bytearray(nonce)), nonce + bytes(8))

    def test_refusals(self):
        cases = [
            ("nonce longer than length", lambda: pad(bytes(17)), ValueError),
            ("nonce as text", lambda: pad("12345678"), TypeError),
            ("negative length", lambda: pad(bytes(8), length=-1), ValueError),
            ("length as text", lambda: pad(bytes(8), length="16"), TypeError),
            ("length beyond any size", lambda: pad(bytes(8), length=2 ** 63), OverflowError),
        ]
        for name, call, error in cases:
            with self.subTest(name):
                with self.assertRaises(error):
                    call()


class ValidatorsTest(unittest.TestCase):
    def test_rules(self):
        # (validator, name, value, valid)
        cases = [
            (is_password_valid, "8 characters", "a" * 8, True),
            (is_password_valid, "7 characters", "a" * 7, False),
            (is_password_valid, "1024 characters", "a" * 1024, True),
            (is_password_valid, "1025 characters", "a" * 1025, False),
            (is_password_valid, "8 characters, 16 UTF-8 bytes", "\u00e4" * 8, True),
            (is_password_valid, "1024 characters beyond the basic plane", "\U0001f600" * 1024,
             True),
            (is_password_valid, "white space around text", "  pass word  ", True),
            (is_password_valid, "only spaces", " " * 8, False),
            (is_password_valid, "only mixed white space", " \t\n\r\v\f\u3000\u00a0", False),
            (is_password_valid, "a lone surrogate", "password\ud800", False),
            (is_password_valid, "bytes", b"password", False),
            (is_password_valid, "None", None, False),
            (is_passphrase_valid, "12 characters", "a" * 12, True),
            (is_passphrase_valid, "11 characters", "a" * 11, False),
            (is_passphrase_valid, "1024 characters", "a" * 1024, True),
            (is_passphrase_valid, "1025 characters", "a" * 1025, False),
            (is_passphrase_valid, "only white space", "\t" * 12, False),
            (is_passphrase_valid, "a lone surrogate", "\udfff" + "a" * 12, False),
            (is_passphrase_valid, "an int", 123456789012, False),
            (is_reminder_valid, "1 character", "x", True),
            (is_reminder_valid, "empty", "", False),
            (is_reminder_valid, "256 characters", "r" * 256, True),
            (is_reminder_valid, "257 characters", "r" * 257, False),
            (is_reminder_valid, "one space", " ", False),
            (is_reminder_valid, "a lone surrogate", "\ud800", False),
            (is_reminder_valid, "a list", ["reminder"], False),
        ]
        for validator, name, value, valid in cases:
            with self.subTest(validator=validator.__name__, value=name):
                self.assertIs(validator(value), valid)


if __name__ == "__main__":
    unittest.main()
