"""Sealed container keys: building, base64, equality, text form and unsealing."""
import base64
import binascii
import hashlib
import os
import random
import struct
import subprocess
import sys
import textwrap
import unittest
import uuid

from vimzo import _record, crypto
from vimzo.crypto import aes, ecdhe, ecdsa, ies, p384, seal
from vimzo.crypto.container import ContainerKeys
from vimzo.crypto.seal import SEAL
from vimzo.utils import UUID

from sealing import AUTH, DERIVATION, captured_logs, make_ring, public_ring, rebuild

UNVERIFIED = "Unable to verify signature for container ID: {}"
CIPHER_KEY = bytes(range(32))
MAC_KEY = bytes(range(100, 228))


def u64(value):
    return struct.pack("<Q", value)


def key_blob(cipher_index=0, mac_index=0, cipher_key=CIPHER_KEY, mac_key=MAC_KEY):
    """A ContainerKeysStruct written by hand."""
    return (u64(1) + u64(cipher_index) + u64(len(cipher_key)) + cipher_key + u64(mac_index)
            + u64(len(mac_key)) + mac_key)


class Blob:
    """Anything whose bytes are a key blob; what sealing reads of ContainerKeys."""

    def __init__(self, data):
        self.data = data

    def __bytes__(self):
        return self.data


def from_raw(raw):
    return SEAL(base64.b64encode(raw))


class Fixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sender = make_ring()
        cls.recipient = make_ring()
        cls.container_id = uuid.uuid4()
        cls.blob = key_blob()
        cls.keys = ContainerKeys.from_bytes(cls.blob)
        cls.seal = SEAL(container_id=cls.container_id, container_keys=cls.keys,
                        sender_keys=cls.sender, recip_keys=cls.recipient)

    def assertKeys(self, keys):
        self.assertIsInstance(keys, ContainerKeys)
        self.assertEqual((keys.cipher_index, keys.mac_index, keys.cipher_key, keys.mac_key),
                         (0, 0, CIPHER_KEY, MAC_KEY))


class BuildTest(Fixture):
    def test_module_constants(self):
        self.assertEqual(seal.VERSION, 1)
        self.assertEqual(SEAL.__module__, "vimzo.crypto.seal")

    def test_loading_binds_container_keys_and_ies(self):
        script = ("import sys, vimzo.crypto.seal; print(*(name in sys.modules for name in "
                  "('vimzo.crypto.container', 'vimzo.crypto.keys', 'vimzo.crypto.ies')))")
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                                env=os.environ)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(), ["True"] * 3)

    def test_layout_of_a_sealed_key_blob_field_by_field(self):
        raw = self.seal.raw
        sender_key, recip_key = self.sender[AUTH][0], self.recipient[DERIVATION][0]
        self.assertEqual(struct.unpack_from("<Q", raw, 0)[0], 1)
        self.assertEqual(raw[8:24], self.container_id.bytes_le)
        self.assertEqual(struct.unpack_from("<QQQ", raw, 24), (0, 0, 0))
        at, fields = 48, {}
        for name in ("derivation_public_key", "iv", "encrypted_key_blob", "signature",
                     "sender_public_key", "sender_user_id"):
            length = struct.unpack_from("<Q", raw, at)[0]
            fields[name] = raw[at + 8:at + 8 + length]
            self.assertEqual(len(fields[name]), length, name)
            at += 8 + length
        self.assertEqual(at, len(raw))
        self.assertEqual(len(raw), 128 + sum(len(fields[name]) for name in (
            "derivation_public_key", "encrypted_key_blob", "signature", "sender_public_key")))
        self.assertEqual(len(fields["iv"]), 16)
        self.assertEqual(fields["iv"][8:], bytes(8))  # the low half counts blocks from zero
        self.assertEqual(len(fields["encrypted_key_blob"]), 200)
        self.assertEqual(fields["sender_public_key"], crypto.to_der_public(sender_key.public))
        self.assertEqual(fields["sender_user_id"], self.sender.user_id.bytes_le)
        # The ciphertext opens step by step, with a key derived by the host's hashlib.
        ephemeral = p384.load_der_public_key(fields["derivation_public_key"])
        shared = ecdhe.exchange(recip_key.private, ephemeral)
        cipher_key = hashlib.sha384(shared + b"\x00\x00\x00\x01").digest()[:32]
        self.assertEqual(aes.decrypt(data=fields["encrypted_key_blob"], cipher_key=cipher_key,
                                     iv=fields["iv"]), self.blob)
        ecdsa.verify(sender_key.public, fields["encrypted_key_blob"], fields["signature"])

    def test_members_of_a_built_seal(self):
        s = self.seal
        self.assertEqual(sorted(vars(s)), ["raw", "recipient_user_id", "sender_user_id", "struct"])
        self.assertIsInstance(s.raw, bytes)
        self.assertEqual(s.struct, ies.IESStruct.parse(s.raw))
        self.assertEqual(s.sender_user_id, self.sender.user_id)
        self.assertEqual(s.recipient_user_id, self.recipient.user_id)
        self.assertIs(s.to_bytes(), s.raw)
        self.assertEqual(s.b64, base64.b64encode(s.raw))
        self.assertIsInstance(s.b64, bytes)
        with self.assertRaises(AttributeError):
            s.b64 = b"read-only"

    def test_arguments_by_position_or_name_and_id_as_text(self):
        s = SEAL(None, container_id=str(self.container_id), container_keys=self.keys,
                 sender_keys=self.sender, recip_keys=self.recipient)
        self.assertEqual(s.struct.oid, self.container_id.bytes_le)
        again = SEAL.__new__(SEAL)
        self.assertIsNone(again._create_seal(UUID(str(self.container_id)), self.keys,
                                             self.sender, self.recipient))
        self.assertEqual(again.struct.oid, self.container_id.bytes_le)

    def test_two_builds_are_never_equal(self):
        other = SEAL(container_id=self.container_id, container_keys=self.keys,
                     sender_keys=self.sender, recip_keys=self.recipient)
        self.assertNotEqual(other, self.seal)
        self.assertNotEqual(other.struct.derivation_public_key,
                            self.seal.struct.derivation_public_key)
        self.assertNotEqual(other.struct.iv, self.seal.struct.iv)

    def test_first_active_keys_are_used_and_their_owners_kept(self):
        sender = make_ring(signing=[(0, False), (4, True)])
        recipient = make_ring(derivation=[(0, False), (1, True), (2, True)])
        s = SEAL(container_id=self.container_id, container_keys=self.keys,
                 sender_keys=sender, recip_keys=recipient)
        self.assertEqual(s.struct.recipient_derivation_key_index, 1)
        self.assertEqual(s.struct.sender_signing_key_index, 4)
        self.assertEqual((s.sender_user_id, s.recipient_user_id),
                         (sender.user_id, recipient.user_id))

    def test_without_data_the_four_arguments_are_required(self):
        full = {"container_id": self.container_id, "container_keys": self.keys,
                "sender_keys": self.sender, "recip_keys": self.recipient}
        missing = dict(full)
        del missing["recip_keys"]
        cases = [
            ("no arguments", (), {}),
            ("None", (None,), {}),
            ("empty text", ("",), {}),
            ("empty bytes", (b"",), {}),
            ("False", (False,), {}),
            ("one missing", (), missing),
            ("one unexpected", (), dict(full, extra=1)),
            ("positional after data", (None, self.container_id), {}),
        ]
        for label, args, kwargs in cases:
            with self.subTest(label), self.assertRaises(TypeError):
                SEAL(*args, **kwargs)

    def test_a_ring_without_an_active_key_fails_before_sealing_and_changes_nothing(self):
        cases = [("sender", make_ring(signing=[(0, False)]), self.recipient),
                 ("recipient", self.sender, make_ring(derivation=[(0, False)]))]
        for label, sender, recipient in cases:
            with self.subTest(label):
                with self.assertRaises(AttributeError):
                    SEAL(container_id=self.container_id, container_keys=self.keys,
                         sender_keys=sender, recip_keys=recipient)
                target = from_raw(self.seal.raw)
                before = dict(vars(target))
                with self.assertRaises(AttributeError):
                    target._create_seal(self.container_id, self.keys, sender, recipient)
                self.assertEqual(vars(target), before)

    def test_a_subclass_builds_through_its_own_create_seal(self):
        class Traced(SEAL):
            def _create_seal(self, **kwargs):
                self.traced = sorted(kwargs)
                super()._create_seal(**kwargs)

        s = Traced(container_id=self.container_id, container_keys=self.keys,
                   sender_keys=self.sender, recip_keys=self.recipient)
        self.assertEqual(s.traced, ["container_id", "container_keys", "recip_keys",
                                    "sender_keys"])
        self.assertEqual(ies.decrypt(s.raw, self.recipient), self.blob)


class Base64Test(Fixture):
    def test_b64_reads_back_as_text_or_bytes(self):
        b64 = self.seal.b64
        spread = bytes(c for ch in b64 for c in (ch, 0))  # every other byte is b64
        cases = [
            ("bytes", (b64,), {}),
            ("text", (b64.decode("ascii"),), {}),
            ("by name", (), {"seal_data": b64}),
            ("bytearray", (bytearray(b64),), {}),
            ("memoryview", (memoryview(b64),), {}),
            ("strided memoryview", (memoryview(spread)[::2],), {}),
            ("2-D memoryview", (memoryview(b64).cast("B", (len(b64) // 4, 4)),), {}),
            ("MIME lines", (base64.encodebytes(self.seal.raw),), {}),
            ("other named arguments ignored", (b64,), {"container_id": "ignored", "x": 1}),
        ]
        for label, args, kwargs in cases:
            with self.subTest(label):
                copy = SEAL(*args, **kwargs)
                self.assertEqual(copy, self.seal)
                self.assertEqual(copy.raw, self.seal.raw)
                self.assertEqual(copy.struct, self.seal.struct)
                self.assertEqual(sorted(vars(copy)), ["raw", "struct"])
                for name in ("sender_user_id", "recipient_user_id"):
                    with self.assertRaises(AttributeError):
                        getattr(copy, name)

    def test_reads_text_as_the_host_decoder_does(self):
        # Stray characters anywhere, and anything after the padding, as
        # base64.b64decode reads them.
        rng = random.Random(20261212)
        junk = " \n\r\t!-_.:*\"'\\=\x7f"
        b64 = self.seal.b64.decode("ascii")
        for raw in (self.seal.raw, self.seal.raw + b"\x01", self.seal.raw + b"\x01\x02"):
            text = base64.b64encode(raw).decode("ascii")
            for _ in range(40):
                chars = list(text)
                for _ in range(rng.randrange(1, 8)):
                    chars.insert(rng.randrange(len(chars) + 1), rng.choice(junk))
                variant = "".join(chars) + rng.choice(["", "=", "AAAA", "===", b64[:9]])
                with self.subTest(variant=variant):
                    try:
                        expected = base64.b64decode(variant)
                        ies.IESStruct.parse(expected)
                    except binascii.Error as error:
                        with self.assertRaises(binascii.Error) as raised:
                            SEAL(variant)
                        self.assertEqual(str(raised.exception), str(error))
                    except _record.ParseError:  # a stray '=' ended the data early
                        with self.assertRaises(_record.ParseError):
                            SEAL(variant)
                    else:
                        self.assertEqual(SEAL(variant).raw, expected)

    def test_text_that_is_not_base64(self):
        cases = [
            ("padding missing", "QUJDRA", binascii.Error, "Incorrect padding"),
            ("half a pad", "QUJDRA=", binascii.Error, "Incorrect padding"),
            ("one character over", "QUJDR", binascii.Error,
             "Invalid base64-encoded string: number of data characters (5) cannot be 1 more "
             "than a multiple of 4"),
            ("non-ASCII text", "QUJD\u00e9", ValueError,
             "string argument should contain only ASCII characters"),
            ("a number", 5, TypeError,
             "argument should be a bytes-like object or ASCII string, not 'int'"),
            ("container keys", self.keys, TypeError,
             "argument should be a bytes-like object or ASCII string, not 'ContainerKeys'"),
        ]
        for label, data, error, message in cases:
            with self.subTest(label):
                with self.assertRaises(error) as raised:
                    SEAL(data)
                self.assertEqual(str(raised.exception), message)
        self.assertTrue(issubclass(binascii.Error, ValueError))

    def test_decoded_bytes_that_are_no_message_are_parse_errors(self):
        raw = self.seal.raw
        cases = [("junk", b"junk"), ("one byte short", raw[:-1]), ("head only", raw[:56]),
                 ("huge length", raw[:48] + b"\xff" * 8)]
        for label, data in cases:
            with self.subTest(label), self.assertRaises(_record.ParseError):
                SEAL(base64.b64encode(data))
        with self.assertRaises(_record.ParseError):
            SEAL("====")  # text that decodes to no bytes at all


class EqualityAndTextTest(Fixture):
    def test_equality(self):
        copy = from_raw(self.seal.raw)
        cases = [
            ("copy", copy, True),
            ("itself", self.seal, True),
            ("its raw bytes", self.seal.raw, False),
            ("its b64", self.seal.b64, False),
            ("None", None, False),
            ("an object with the same raw", type("Like", (), {"raw": self.seal.raw})(), False),
        ]
        for label, other, equal in cases:
            with self.subTest(label):
                self.assertIs(self.seal == other, equal)
                self.assertIs(self.seal != other, not equal)
        self.assertIsNone(SEAL.__hash__)
        # A seal of a derived class with the same bytes is a seal.
        subclass_copy = type("Sub", (SEAL,), {})(self.seal.b64)
        self.assertIs(SEAL.__eq__(self.seal, subclass_copy), True)
        self.assertIs(SEAL.__ne__(self.seal, subclass_copy), False)

    def test_text_form_is_the_literal_of_raw(self):
        cases = [
            (b"plain", "b'plain'"),
            (b"it's", "b\"it's\""),
            (b"'\"", "b'\\'\"'"),
            (b"\\", "b'\\\\'"),
            (b"\t\n\r\x00\x1f\x7f\x80\xff ~", "b'\\t\\n\\r\\x00\\x1f\\x7f\\x80\\xff ~'"),
            (b"", "b''"),
        ]
        s = from_raw(self.seal.raw)
        for raw, text in cases:
            with self.subTest(raw=raw):
                s.raw = raw
                self.assertEqual(repr(s), text)
                self.assertEqual(str(s), text)
        self.assertEqual(repr(self.seal), repr(self.seal.raw))


class UnsealTest(Fixture):
    def test_recipient_opens_it_with_or_without_the_sender_ring(self):
        copy = from_raw(self.seal.raw)
        cases = [
            ("no ring", (), {}),
            ("None", (), {"sender_keys": None}),
            ("private ring by position", (self.sender,), {}),
            ("public ring by name", (), {"sender_keys": public_ring(self.sender)}),
        ]
        for label, args, kwargs in cases:
            with self.subTest(label), captured_logs() as logs:
                self.assertKeys(copy.get_container_keys(self.recipient, *args, **kwargs))
                self.assertEqual(logs.lines(), [])

    def test_each_call_returns_new_keys(self):
        first = self.seal.get_container_keys(recip_keys=self.recipient)
        second = self.seal.get_container_keys(recip_keys=self.recipient)
        self.assertIsNot(first, second)
        self.assertKeys(first)
        self.assertKeys(second)

    def test_fresh_container_keys_round_trip(self):
        keys = ContainerKeys()
        s = SEAL(container_id=self.container_id, container_keys=keys, sender_keys=self.sender,
                 recip_keys=self.recipient)
        self.assertEqual(s.struct.encrypted_key_blob_length, 200)
        self.assertEqual(bytes(SEAL(s.b64).get_container_keys(self.recipient, self.sender)),
                         bytes(keys))

    def test_tampering(self):
        """The signature covers the ciphertext; the counter block and the ephemeral key
        are outside it, so changing them opens to other bytes that fail as a key blob."""
        record = self.seal.struct
        blob = bytearray(record.encrypted_key_blob)
        blob[40] ^= 0x80  # inside the cipher key
        signature = bytearray(record.signature)
        signature[10] ^= 1
        iv = bytearray(record.iv)
        iv[0] ^= 1
        other_ephemeral = crypto.to_der_public(p384.generate_private_key().public_key())
        cases = [
            ("key blob", {"encrypted_key_blob": bytes(blob)}, crypto.InvalidSignature),
            ("signature", {"signature": bytes(signature)}, crypto.InvalidSignature),
            ("counter block", {"iv": bytes(iv)}, _record.ParseError),
            ("ephemeral key", {"derivation_public_key": other_ephemeral}, _record.ParseError),
        ]
        for label, changes, error in cases:
            for ring in (None, self.sender):
                with self.subTest(label, sender_ring=ring is not None), \
                        captured_logs() as logs:
                    with self.assertRaises(error):
                        from_raw(rebuild(self.seal.raw, **changes)).get_container_keys(
                            self.recipient, ring)
                    expected = []
                    if error is crypto.InvalidSignature:
                        expected = [("vimzo.crypto.ies", "ERROR",
                                     UNVERIFIED.format(self.container_id))]
                    self.assertEqual(logs.lines(), expected)

    def test_bad_keys_and_indexes(self):
        not_p384 = "Public Key is not an EC P384 key in DER format."
        cases = [
            ("carried key not on P-384", {"sender_public_key": b"\x30\x00"}, None, ValueError),
            ("sender index not in ring", {"sender_signing_key_index": 3}, self.sender,
             LookupError),
            ("recipient index not in ring", {"recipient_derivation_key_index": 3}, None,
             LookupError),
        ]
        for label, changes, ring, error in cases:
            with self.subTest(label), self.assertRaises(error) as raised:
                from_raw(rebuild(self.seal.raw, **changes)).get_container_keys(
                    self.recipient, ring)
            if error is ValueError:
                self.assertEqual(str(raised.exception), not_p384)

    def test_key_blob_that_is_no_container_keys_is_a_parse_error(self):
        s = SEAL(container_id=self.container_id, container_keys=Blob(self.blob[:100]),
                 sender_keys=self.sender, recip_keys=self.recipient)
        with self.assertRaises(_record.ParseError):
            s.get_container_keys(self.recipient)

    def test_indexes_other_than_zero_fail_a_bare_assertion(self):
        for label, blob in [("cipher index", key_blob(cipher_index=1)),
                            ("mac index", key_blob(mac_index=2))]:
            s = SEAL(container_id=self.container_id, container_keys=Blob(blob),
                     sender_keys=self.sender, recip_keys=self.recipient)
            with self.subTest(label), self.assertRaises(AssertionError) as raised:
                s.get_container_keys(self.recipient)
            self.assertEqual(raised.exception.args, ())

    def test_under_O_the_index_checks_are_skipped(self):
        script = textwrap.dedent("""
            import sys, uuid
            sys.path[:0] = [sys.argv[1]]
            from test_seal import Blob, key_blob, make_ring
            from vimzo.crypto.seal import SEAL
            sender, recipient = make_ring(), make_ring()
            s = SEAL(container_id=uuid.uuid4(), container_keys=Blob(key_blob(1, 2)),
                     sender_keys=sender, recip_keys=recipient)
            keys = s.get_container_keys(recipient)
            print(sys.flags.optimize, keys.cipher_index, keys.mac_index)
        """)
        here = os.path.dirname(os.path.abspath(__file__))
        result = subprocess.run([sys.executable, "-O", "-c", script, here],
                                capture_output=True, text=True, env=os.environ)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(), ["1", "1", "2"])


if __name__ == "__main__":
    unittest.main()
