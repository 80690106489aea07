"""Key files: the key-ring section, the rescue section and their layout."""
import hashlib
import json
import logging
import struct
import unittest
import uuid

import key_layouts
from shared_fixtures import assert_uses_refused, bare_instance
from vimzo import _record, crypto
from vimzo.crypto import aes
from vimzo.crypto.aes import DecryptionError
from vimzo.crypto.hash import get_hash
from vimzo.crypto.keys import AuthKey, DerivationKey, Key, KeyRing, KeyType
from vimzo.crypto.lockbox import LB, LBSection, VERSION, Lockbox, LockboxRescue
from vimzo.utils import UUID

PASSWORD = "correct horse battery staple"
PASSPHRASE = "my rescue passphrase"
WRONG_PASSWORD = "Failed to decrypt the key file.  Check password."
WRONG_PASSPHRASE = "Failed to decrypt the key file rescue.  Check passphrase."


def u64(value):
    return struct.pack("<Q", value)


def derive(secret, salt):
    """The section key, by an independent PBKDF2 (the host's)."""
    return hashlib.pbkdf2_hmac("sha384", secret, salt, 100000, 32)


def section(secret, plaintext, salt=b"S" * 8, iv=b"\x01" * 8 + b"\x00" * 8):
    """One LBSection written by hand: the bytes a conforming writer produces."""
    ciphertext = aes.encrypt(data=plaintext, cipher_key=derive(secret, salt), iv=iv)
    return (u64(len(salt)) + salt + u64(len(iv)) + iv + u64(len(ciphertext)) + ciphertext)


def key_file(key_ring, rescue, version=1):
    return u64(version) + u64(len(key_ring)) + u64(len(rescue)) + key_ring + rescue


def open_section(secret, data):
    """Reads an LBSection by offsets and decrypts it by hand."""
    salt_length = struct.unpack_from("<Q", data, 0)[0]
    salt = data[8:8 + salt_length]
    at = 8 + salt_length
    iv_length = struct.unpack_from("<Q", data, at)[0]
    iv = data[at + 8:at + 8 + iv_length]
    at += 8 + iv_length
    length = struct.unpack_from("<Q", data, at)[0]
    ciphertext = data[at + 8:at + 8 + length]
    plaintext = aes.decrypt(data=ciphertext, cipher_key=derive(secret, salt), iv=iv)
    return salt, iv, plaintext, at + 8 + length


class Fixture(unittest.TestCase):
    """One key file, written once: each write costs two PBKDF2 runs."""

    @classmethod
    def setUpClass(cls):
        cls.signing = AuthKey()
        cls.derivation = DerivationKey()
        cls.user_id = uuid.uuid4()
        cls.hashed = get_hash(PASSWORD)
        plain = Lockbox(signing_key=cls.signing, derivation_key=cls.derivation,
                        user_id=cls.user_id)
        cls.ring_json = json.dumps(plain.data)
        cls.stored = plain.encrypt(PASSWORD, PASSPHRASE).data

    def assertNoSecret(self, error):
        text = str(error) + repr(error) + repr(error.args)
        for secret in (self.hashed, "PRIVATE KEY", "userId"):
            self.assertNotIn(secret, text)
        self.assertIsNone(error.__context__)
        self.assertIsNone(error.__cause__)


class PlainKeyFileTest(Fixture):
    def test_key_ring_json(self):
        plain = Lockbox(None, self.signing, self.derivation, str(self.user_id).upper())
        data = plain.data
        self.assertIs(plain.encrypted, False)
        self.assertEqual(plain.user_id, self.user_id)
        self.assertEqual(list(data), ["userId", "derivationKeys", "signingKeys"])
        self.assertEqual(data["userId"], str(self.user_id).upper())  # as given
        for name, key in [("derivationKeys", self.derivation), ("signingKeys", self.signing)]:
            entry = data[name]["0"]
            self.assertEqual(list(entry), ["active", "index", "isPublic", "key"])
            self.assertEqual(entry["active"], True)
            self.assertEqual(entry["index"], 0)
            self.assertIs(entry["isPublic"], False)
            self.assertEqual(Key(key.type, entry["key"]).private.private_numbers(),
                             key.private.private_numbers())
        self.assertIsNone(plain.checksum)
        self.assertEqual(plain.version, VERSION)

    def test_every_entry_carries_its_public_point(self):
        # The ring refuses an entry without it; keys read without one write it.
        scalar, point = key_layouts.parts(self.signing.private)
        pointless = Key(KeyType.AUTH, private=key_layouts.pem(key_layouts.pkcs8(scalar)))
        for name, signing in [("fresh keys", self.signing), ("a key read without it", pointless)]:
            with self.subTest(name):
                plain = Lockbox(signing_key=signing, derivation_key=self.derivation,
                                user_id=self.user_id)
                for kind, key in [("signingKeys", signing), ("derivationKeys", self.derivation)]:
                    self.assertEqual(key_layouts.der_of(plain.data[kind]["0"]["key"]),
                                     key_layouts.pkcs8(*key_layouts.parts(key.private)))
                self.assertEqual(KeyRing(lockbox=plain)[KeyType.AUTH][0], pointless)

    def test_inactive_key_is_written_inactive(self):
        signing = Key(KeyType.AUTH, private=crypto.to_pem_private(self.signing.private))
        signing.active = False
        plain = Lockbox(signing_key=signing, derivation_key=self.derivation,
                        user_id=self.user_id)
        self.assertIs(plain.data["signingKeys"]["0"]["active"], False)

    def test_construction_rules(self):
        cases = [
            ("bytes and id", dict(enc_data=self.stored, user_id=str(self.user_id)),
             True, self.user_id),
            ("bytes ignore keys", dict(enc_data=self.stored, signing_key=None), True, None),
            ("empty bytes and keys", dict(enc_data=b"", signing_key=self.signing,
                                          derivation_key=self.derivation), False, None),
        ]
        for name, kwargs, encrypted, user_id in cases:
            with self.subTest(name):
                box = Lockbox(**kwargs)
                self.assertIs(box.encrypted, encrypted)
                self.assertEqual(box.user_id, user_id)
                if encrypted:
                    self.assertIs(box.data, kwargs["enc_data"])
                else:
                    self.assertIsNone(box.data["userId"])
        with self.assertRaises(ValueError):
            Lockbox(self.stored, user_id="not a uuid")
        for missing in ({"signing_key": self.signing}, {"derivation_key": self.derivation}):
            with self.subTest(missing=list(missing)):
                with self.assertRaises(AttributeError):
                    Lockbox(user_id=self.user_id, **missing)


class ReopenTest(Fixture):
    def test_written_file_reopens_with_the_password_and_its_hash(self):
        for secret in (PASSWORD, self.hashed):
            with self.subTest(secret=secret[:8]):
                box = Lockbox(enc_data=self.stored)
                self.assertIs(box.decrypt(secret), box)
                self.assertIs(box.encrypted, False)
                self.assertEqual(json.dumps(box.data), self.ring_json)
                self.assertEqual(box.user_id, self.user_id)
                self.assertIsInstance(box.user_id, UUID)
                self.assertIs(box._enc_data, self.stored)

    def test_passphrase_recovers_the_hashed_password(self):
        box = Lockbox(enc_data=self.stored)
        recovered = box.rescue.get_password(PASSPHRASE)
        self.assertEqual(recovered, self.hashed)
        box.decrypt(recovered)
        self.assertEqual(json.dumps(box.data), self.ring_json)

    def test_ring_from_a_key_file(self):
        box = Lockbox(enc_data=self.stored).decrypt(PASSWORD)
        ring = KeyRing(lockbox=box)
        self.assertEqual(ring.user_id, self.user_id)
        self.assertEqual(ring[KeyType.AUTH][0].private.private_numbers(),
                         self.signing.private.private_numbers())
        self.assertEqual(ring[KeyType.DERIVATION][0].private.private_numbers(),
                         self.derivation.private.private_numbers())
        self.assertIs(ring.get_first_valid(KeyType.AUTH), ring[KeyType.AUTH][0])
        with self.assertRaises(ValueError) as caught:
            KeyRing(lockbox=Lockbox(enc_data=self.stored))
        self.assertEqual(str(caught.exception), "Can only accept decrypted key files.")

    def test_cycle_under_new_credentials_keeps_odd_json_as_read(self):
        odd = {"version": 7, "signingKeys": {}, "userId": str(self.user_id),
               "derivationKeys": {}, "extra": ["\u00e9", "\U0001f511"]}
        box = Lockbox(signing_key=self.signing, derivation_key=self.derivation,
                      user_id=self.user_id)
        box._ptxt_data = odd
        box.encrypt("new password", "new passphrase")
        first = box.data
        self.assertIsNone(box.encrypt("other", "other"))
        self.assertIs(box.data, first)
        box.decrypt("new password")
        self.assertEqual(list(box.data.items()), list(odd.items()))
        self.assertIsNone(box.decrypt("new password"))
        checksum = box.checksum
        box.encrypt("third", "third passphrase")
        self.assertNotEqual(box.checksum, checksum)
        self.assertEqual(Lockbox(box.data).decrypt("third").data, odd)


class LayoutTest(Fixture):
    def test_file_layout_field_by_field(self):
        data = self.stored
        json_length = len(self.ring_json.encode("utf-8"))
        version, key_ring_length, rescue_length = struct.unpack_from("<QQQ", data)
        self.assertEqual((version, key_ring_length, rescue_length),
                         (1, 48 + json_length, 160))
        self.assertEqual(len(data), 232 + json_length)

        ring_section = data[24:24 + key_ring_length]
        salt, iv, plaintext, end = open_section(self.hashed.encode("ascii"), ring_section)
        self.assertEqual((len(salt), len(iv), end), (8, 16, key_ring_length))
        self.assertEqual(ring_section[8:16], salt)
        self.assertEqual(ring_section[24:40], iv)
        self.assertEqual(iv[8:], bytes(8))  # the low half counts blocks from zero
        self.assertEqual(plaintext, self.ring_json.encode("utf-8"))
        self.assertIn(b"\\n", plaintext)  # PEM line breaks are escapes

        rescue = data[24 + key_ring_length:]
        self.assertEqual(len(rescue), 160)
        salt, iv, plaintext, end = open_section(PASSPHRASE.encode("utf-8"), rescue)
        self.assertEqual((len(salt), len(iv), end), (8, 16, 160))
        self.assertEqual(plaintext, b'{"password": "' + self.hashed.encode("ascii") + b'"}')
        self.assertEqual(len(plaintext), 112)

    def test_parsed_records_and_shared_layouts(self):
        self.assertIs(LB, _record.LB)
        self.assertIs(LBSection, _record.LBSection)
        self.assertEqual(VERSION, 1)
        parsed = LB.parse(self.stored)
        self.assertEqual(parsed.version, 1)
        self.assertEqual(parsed.rescue.salt_length, 8)
        self.assertEqual(parsed.rescue.iv_length, 16)
        self.assertEqual(parsed.rescue.encrypted_length, 112)
        self.assertEqual(Lockbox(self.stored).version, 1)

    def test_each_write_draws_fresh_salts_and_ivs(self):
        plain = Lockbox(signing_key=self.signing, derivation_key=self.derivation,
                        user_id=self.user_id)
        again = plain.encrypt(PASSWORD, PASSPHRASE).data
        self.assertNotEqual(again, self.stored)
        for a, b in [(LB.parse(again).key_ring, LB.parse(self.stored).key_ring),
                     (LB.parse(again).rescue, LB.parse(self.stored).rescue)]:
            self.assertNotEqual(bytes(a.salt), bytes(b.salt))
            self.assertNotEqual(bytes(a.iv), bytes(b.iv))
        self.assertEqual(Lockbox(again).rescue.get_password(PASSPHRASE), self.hashed)


class WrongCredentialsTest(Fixture):
    def test_wrong_passwords(self):
        cases = [
            ("wrong", "correct horse battery stapler"),
            ("passphrase", PASSPHRASE),
            ("hash of another", get_hash("x")),
            ("hash in upper case", self.hashed.upper()),
            ("None", None),
            ("number", 12),
        ]
        for name, password in cases:
            with self.subTest(name):
                box = Lockbox(enc_data=self.stored, user_id=self.user_id)
                with self.assertRaises(DecryptionError) as caught:
                    box.decrypt(password)
                self.assertEqual(str(caught.exception), WRONG_PASSWORD)
                self.assertNoSecret(caught.exception)
                self.assertIs(box.encrypted, True)
                self.assertIs(box.data, self.stored)
                self.assertIsNone(box._ptxt_data)
                with self.assertRaises(ValueError):
                    KeyRing(lockbox=box)  # no keys out of a closed file
        with self.assertRaises(TypeError):
            Lockbox(signing_key=self.signing, derivation_key=self.derivation,
                    user_id=self.user_id).encrypt(None, PASSPHRASE)

    def test_wrong_passphrases(self):
        cases = [
            ("wrong", "my rescue passphrasf", DecryptionError),
            ("hashed passphrase", get_hash(PASSPHRASE), DecryptionError),
            ("password", PASSWORD, DecryptionError),
            ("None", None, AttributeError),
            ("bytes", PASSPHRASE.encode("utf-8"), AttributeError),
        ]
        rescue = Lockbox(self.stored).rescue
        for name, passphrase, error in cases:
            with self.subTest(name):
                with self.assertRaises(error) as caught:
                    rescue.get_password(passphrase)
                if error is DecryptionError:
                    self.assertEqual(str(caught.exception), WRONG_PASSPHRASE)
                    self.assertNoSecret(caught.exception)
                self.assertIs(rescue.encrypted, True)
                with self.assertRaises(AttributeError):
                    rescue._ptxt_data
        self.assertEqual(rescue.get_password(PASSPHRASE), self.hashed)

    def test_unencodable_secrets_are_masked_in_the_error(self):
        secret = "s3cret\ud800tail"
        plain = Lockbox(signing_key=self.signing, derivation_key=self.derivation,
                        user_id=self.user_id)
        cases = [
            ("password on encrypt", lambda: plain.encrypt(secret, PASSPHRASE)),
            ("passphrase on encrypt", lambda: plain.encrypt(PASSWORD, secret)),
            ("password on decrypt", lambda: Lockbox(self.stored).decrypt(secret)),
            ("passphrase on the rescue", lambda: Lockbox(self.stored).rescue.decrypt(secret)),
        ]
        for name, call in cases:
            with self.subTest(name):
                with self.assertRaises(UnicodeEncodeError) as caught:
                    call()
                error = caught.exception
                self.assertEqual(str(error), "'utf-8' codec can't encode character '\\ud800' "
                                             "in position 6: surrogates not allowed")
                for shown in (repr(error), error.object, repr(error.args)):
                    self.assertNotIn("s3cret", shown)
                    self.assertNotIn("tail", shown)
        self.assertIs(plain.encrypted, False)

    def test_nothing_is_logged(self):
        records = []

        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record)

        root = logging.getLogger()
        handler, level = Keep(), root.level
        root.addHandler(handler)
        root.setLevel(logging.DEBUG)
        try:
            box = Lockbox(enc_data=self.stored)
            with self.assertRaises(DecryptionError):
                box.decrypt("wrong")
            box.decrypt(PASSWORD)
            box.rescue.get_password(PASSPHRASE)
        finally:
            root.removeHandler(handler)
            root.setLevel(level)
        self.assertEqual(records, [])


class DamagedFileTest(Fixture):
    def test_truncated_or_garbage_bytes_are_parse_errors(self):
        cases = [("garbage", bytes(range(256))), ("empty head", bytes(23)),
                 ("text", b"not a key file at all")]
        cases += [("cut to %d" % n, self.stored[:n])
                  for n in (1, 8, 24, 40, 100, len(self.stored) - 1)]
        for name, data in cases:
            with self.subTest(name):
                box = Lockbox(enc_data=data)
                for read in (lambda: box.decrypt(PASSWORD), lambda: box.rescue,
                             lambda: box.version):
                    with self.assertRaises(_record.ParseError) as caught:
                        read()
                    self.assertIsInstance(caught.exception, ValueError)
                self.assertIs(box.encrypted, True)
        with self.assertRaises(_record.ParseError):
            Lockbox(signing_key=self.signing, derivation_key=self.derivation,
                    user_id=self.user_id).rescue

    def test_stated_lengths_and_trailing_bytes_are_ignored(self):
        head = u64(1) + u64(3) + u64(99999)
        variants = [self.stored + b"\x00trailing", head + self.stored[24:]]
        rescue_section = self.stored[-160:]
        for data in variants:
            with self.subTest(length=len(data)):
                box = Lockbox(data)
                rescue = box.rescue
                self.assertEqual(rescue.data, rescue_section)
                self.assertEqual(rescue.version, 1)
                self.assertEqual(box.decrypt(PASSWORD).user_id, self.user_id)

    def test_file_version_selects_the_engine(self):
        data = u64(2) + self.stored[8:]
        box = Lockbox(data)
        with self.assertRaises(KeyError):
            box.decrypt(PASSWORD)
        self.assertIs(box.encrypted, True)
        self.assertEqual(box.version, 2)
        self.assertEqual(box.rescue.version, 2)

    def test_sections_read_without_checks_on_lengths(self):
        secret = self.hashed.encode("ascii")
        body = json.dumps({"userId": str(self.user_id)}).encode("ascii")
        rescue = section(b"p" * 20, b'{"password": "x"}')
        short_salt = key_file(section(secret, body, salt=b"12345"), rescue)
        self.assertEqual(Lockbox(short_salt).decrypt(PASSWORD).user_id, self.user_id)
        with self.assertRaises(ValueError):  # the cipher refuses a 12-byte IV
            Lockbox(key_file(section(secret, body, iv=bytes(12)), rescue)).decrypt(PASSWORD)

    def test_plaintexts_that_do_not_make_a_key_file(self):
        secret = self.hashed.encode("ascii")
        rescue = section(b"p" * 20, b'{"password": "x"}')
        former = uuid.uuid4()
        cases = [
            ("not JSON", b"-----BEGIN PRIVATE KEY----- userId", json.JSONDecodeError, True),
            ("no userId", b'{"signingKeys": {}}', KeyError, False),
            ("not an object", b'["userId"]', TypeError, False),
            ("malformed userId", b'{"userId": "nope"}', ValueError, False),
        ]
        for name, plaintext, error, stays_encrypted in cases:
            with self.subTest(name):
                box = Lockbox(key_file(section(secret, plaintext), rescue), user_id=former)
                with self.assertRaises(error) as caught:
                    box.decrypt(PASSWORD)
                self.assertIs(box.encrypted, stays_encrypted)
                self.assertEqual(box.user_id, former)
                if stays_encrypted:
                    self.assertIsNone(box._ptxt_data)
                    self.assertEqual(caught.exception.doc, "")  # the plaintext stays here
                    self.assertNoSecret(caught.exception)
                else:
                    self.assertEqual(json.dumps(box.data), plaintext.decode("ascii"))


class EqualityAndChecksumTest(Fixture):
    def test_equality_compares_stored_bytes(self):
        class Derived(Lockbox):
            pass

        opened = Lockbox(self.stored).decrypt(PASSWORD)
        from_keys = Lockbox(signing_key=self.signing, derivation_key=self.derivation,
                            user_id=self.user_id)
        other_keys = Lockbox(signing_key=AuthKey(), derivation_key=DerivationKey())
        cases = [
            ("same bytes", Lockbox(self.stored), Lockbox(bytes(self.stored)), True),
            ("one decrypted", Lockbox(self.stored), opened, True),
            ("never encrypted", from_keys, other_keys, True),
            ("other bytes", Lockbox(self.stored), Lockbox(self.stored + b"x"), False),
            ("bytes themselves", Lockbox(self.stored), self.stored, False),
            ("None", from_keys, None, False),
        ]
        for name, a, b, equal in cases:
            with self.subTest(name):
                self.assertIs(a == b, equal)
                self.assertIs(a != b, not equal)
        # The method accepts instances of subclasses; the operators let the
        # subclass's own method answer first, which refuses the base class.
        base, derived = Lockbox(self.stored), Derived(self.stored)
        self.assertIs(base.__eq__(derived), True)
        self.assertIs(derived.__eq__(base), False)
        self.assertIs(derived.__ne__(base), True)
        self.assertIs(base == derived, False)

    def test_checksum_is_the_hex_digest_of_the_stored_bytes(self):
        box = Lockbox(self.stored)
        expected = hashlib.sha384(self.stored).hexdigest()
        self.assertEqual(box.checksum, expected)
        box.decrypt(PASSWORD)
        self.assertEqual(box.checksum, expected)


class HostileCallerTest(Fixture):
    def test_secret_that_rebinds_the_plaintext_while_encrypting(self):
        # The secret's own encode runs mid-write; the section must still hold
        # the JSON that was held when encrypt began.
        def rebinding(text, target):
            class Rebinding(str):
                def encode(self, *args):
                    target._ptxt_data = {"replaced": "x" * 500}
                    [dict(filler=i) for i in range(1000)]
                    return str.encode(self, *args)

            return Rebinding(text)

        box = Lockbox(signing_key=self.signing, derivation_key=self.derivation,
                      user_id=self.user_id)
        before = json.dumps(box.data)
        box.encrypt(rebinding(self.hashed, box), PASSPHRASE)
        self.assertEqual(json.dumps(Lockbox(box.data).decrypt(self.hashed).data), before)
        rescue = LockboxRescue(password=self.hashed)
        rescue.encrypt(rebinding(PASSPHRASE, rescue))
        self.assertEqual(LockboxRescue(rescue.data).get_password(PASSPHRASE), self.hashed)

    def test_instances_whose_constructor_never_ran_raise_instead_of_crashing(self):
        class OwnInit(Lockbox):
            def __init__(self):
                pass

        uses = [
            ("read", lambda obj: obj.encrypted),
            ("write", lambda obj: setattr(obj, "_enc_data", b"")),
            ("data", lambda obj: obj.data),
            ("encrypt", lambda obj: obj.encrypt(PASSWORD, PASSPHRASE)),
            ("decrypt", lambda obj: obj.decrypt(PASSWORD)),
        ]
        lockbox_uses = [
            ("rescue", lambda obj: obj.rescue),
            ("checksum", lambda obj: obj.checksum),
            ("version", lambda obj: obj.version),
            ("==", lambda obj: obj == obj),
        ]
        rescue_uses = [("get_password", lambda obj: obj.get_password(PASSPHRASE))]
        for bare, extra in [(bare_instance(Lockbox), lockbox_uses),
                            (OwnInit.__new__(OwnInit), lockbox_uses),
                            (bare_instance(LockboxRescue), rescue_uses)]:
            assert_uses_refused(self, bare, uses + extra)
        self.assertIs(Lockbox(self.stored) == bare_instance(Lockbox), False)


class RescueTest(Fixture):
    def test_write_and_read_back(self):
        written = LockboxRescue(password=self.hashed).encrypt(PASSPHRASE)
        self.assertIs(written.encrypted, True)
        self.assertEqual(len(written.data), 160)
        self.assertEqual(written.version, VERSION)
        read = LockboxRescue(enc_data=written.data)
        self.assertEqual(read.get_password(PASSPHRASE), self.hashed)
        self.assertIs(read.encrypted, False)
        self.assertEqual(read.data, {"password": self.hashed})
        self.assertIsNone(read.decrypt(PASSPHRASE))
        # Right after encrypt the plaintext is still held, yet the rescue is
        # encrypted, so a wrong passphrase fails.
        with self.assertRaises(DecryptionError):
            written.get_password("wrong passphrase")

    def test_a_passphrase_of_hex_digits_enters_unchanged(self):
        passphrase = get_hash("seed")
        written = LockboxRescue(password="h").encrypt(passphrase)
        with self.assertRaises(DecryptionError):
            LockboxRescue(written.data).decrypt(passphrase.upper())
        self.assertEqual(LockboxRescue(written.data).get_password(passphrase), "h")

    def test_states_from_the_constructor(self):
        cases = [
            ("password", dict(password="h"), False, {"password": "h"}),
            ("empty password", dict(password=""), True, None),
            ("bytes only", dict(enc_data=b"section"), True, b"section"),
            ("bytes and password", dict(enc_data=b"section", password="h"), False,
             {"password": "h"}),
        ]
        for name, kwargs, encrypted, data in cases:
            with self.subTest(name):
                rescue = LockboxRescue(**kwargs)
                self.assertIs(rescue.encrypted, encrypted)
                self.assertEqual(rescue.data, data)
                if encrypted:
                    self.assertIsNone(rescue.encrypt(PASSPHRASE))
                    with self.assertRaises(AttributeError):
                        rescue._ptxt_data
                else:
                    self.assertEqual(rescue.get_password("any passphrase"), "h")
        both = LockboxRescue(b"section", "h").encrypt(PASSPHRASE)
        self.assertNotEqual(both.data, b"section")
        with self.assertRaises(_record.ParseError):
            LockboxRescue().decrypt(PASSPHRASE)

    def test_version_without_engine_fails_both_ways(self):
        with self.assertRaises(KeyError):
            LockboxRescue(password="h", version=2).encrypt(PASSPHRASE)
        written = LockboxRescue(password="h").encrypt(PASSPHRASE).data
        rescue = LockboxRescue(written, version=2)
        with self.assertRaises(KeyError):
            rescue.decrypt(PASSPHRASE)
        self.assertIs(rescue.encrypted, True)

    def test_rescue_without_password_member(self):
        rescue = LockboxRescue(section(b"pass phrase", b'{"other": 1}'))
        with self.assertRaises(KeyError):
            rescue.get_password("pass phrase")
        self.assertIs(rescue.encrypted, False)


if __name__ == "__main__":
    unittest.main()
