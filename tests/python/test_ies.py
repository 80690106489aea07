"""The integrated encryption scheme: sealing a secret for one recipient."""
import base64
import hashlib
import logging
import os
import unittest
import uuid

from vimzo import _record, crypto
from vimzo.crypto import aes, ecdhe, ecdsa, ies, p384
from vimzo.crypto.keys import KeyRing
from vimzo.utils import UUID

from sealing import AUTH, DERIVATION, captured_logs, make_ring, public_ring, rebuild

DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
UNVERIFIED = "Unable to verify signature for container ID: {}"
NOT_P384 = "Public Key is not an EC P384 key in DER format."

FIELDS = (
    "version", "oid", "recipient_derivation_key_index", "sender_signing_key_index",
    "cipher_algorithm_index", "derivation_public_key_length", "derivation_public_key",
    "iv_length", "iv", "encrypted_key_blob_length", "encrypted_key_blob", "signature_length",
    "signature", "sender_public_key_length", "sender_public_key", "sender_user_id_length",
    "sender_user_id",
)


def p256_der():
    with open(os.path.join(DATA_DIR, "p256_public.pem")) as pem:
        body = [line for line in pem.read().splitlines() if not line.startswith("-----")]
    return base64.b64decode("".join(body))


def kdf(secret):
    """ANSI X9.63 KDF with SHA-384, one block, no shared info: by the host's hashlib."""
    return hashlib.sha384(secret + b"\x00\x00\x00\x01").digest()[:32]


class Fixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sender = make_ring()
        cls.recipient = make_ring()
        cls.secret = os.urandom(200)
        cls.oid = uuid.uuid4()
        cls.message = ies.encrypt(cls.secret, cls.sender, cls.recipient, obj_id=cls.oid)

    def assertUnverified(self, message, **kwargs):
        """InvalidSignature, after exactly the one ERROR line naming the id, its text
        already filled in (no %-arguments left to the handler)."""
        with captured_logs() as logs:
            with self.assertRaises(crypto.InvalidSignature):
                ies.decrypt(message, self.recipient, **kwargs)
        text = UNVERIFIED.format(UUID(bytes_le=ies.IESStruct.parse(message).oid))
        self.assertEqual(logs.lines(), [("vimzo.crypto.ies", "ERROR", text)])
        self.assertEqual([(r.msg, r.args) for r in logs.records], [(text, ())])


class ModuleTest(unittest.TestCase):
    def test_constants(self):
        self.assertEqual(ies.VERSION, 1)
        self.assertIs(ies.log, logging.getLogger("vimzo.crypto.ies"))
        self.assertIs(ies.IESStruct, _record.IESStruct)
        self.assertEqual(ies.IESStruct.fields, FIELDS)


class SchemeTest(Fixture):
    def test_opens_what_it_sealed_with_or_without_the_sender_ring(self):
        cases = [
            ("no ring", {}),
            ("None", {"sender_keys": None}),
            ("empty mapping", {"sender_keys": {}}),
            ("sender's private ring", {"sender_keys": self.sender}),
            ("sender's public ring", {"sender_keys": public_ring(self.sender)}),
        ]
        for label, kwargs in cases:
            with self.subTest(label), captured_logs() as logs:
                self.assertEqual(ies.decrypt(self.message, self.recipient, **kwargs), self.secret)
                self.assertEqual(logs.lines(), [])
        self.assertEqual(ies.decrypt(data=bytearray(self.message), recip_keys=self.recipient,
                                     sender_keys=self.sender), self.secret)

    def test_message_is_ecdh_kdf_aes_ctr_and_a_signature_over_the_ciphertext(self):
        record = ies.IESStruct.parse(self.message)
        self.assertEqual(record.version, 1)
        self.assertEqual(record.cipher_algorithm_index, 0)
        self.assertEqual(record.oid, self.oid.bytes_le)
        self.assertEqual(record.sender_user_id, self.sender.user_id.bytes_le)
        self.assertEqual(record.sender_public_key,
                         crypto.to_der_public(self.sender[AUTH][0].public))
        self.assertEqual(len(record.iv), 16)
        self.assertEqual(len(record.encrypted_key_blob), len(self.secret))
        # Opened step by step, the key derived by an independent KDF.
        ephemeral = p384.load_der_public_key(record.derivation_public_key)
        shared = ecdhe.exchange(self.recipient[DERIVATION][0].private, ephemeral)
        self.assertEqual(len(shared), 48)
        self.assertEqual(crypto.KDF2(shared), kdf(shared))
        self.assertEqual(aes.decrypt(data=record.encrypted_key_blob, cipher_key=kdf(shared),
                                     iv=record.iv), self.secret)
        # The signature covers the ciphertext alone.
        sender_public = p384.load_der_public_key(record.sender_public_key)
        ecdsa.verify(sender_public, record.encrypted_key_blob, record.signature)
        with self.assertRaises(crypto.InvalidSignature):
            ecdsa.verify(sender_public, self.message, record.signature)

    def test_every_message_is_new(self):
        again = ies.encrypt(self.secret, self.sender, self.recipient, obj_id=self.oid)
        first, second = ies.IESStruct.parse(self.message), ies.IESStruct.parse(again)
        for name in ("derivation_public_key", "iv", "encrypted_key_blob", "signature"):
            with self.subTest(name):
                self.assertNotEqual(first[name], second[name])
        self.assertEqual(first.oid, second.oid)

    def test_empty_and_long_secrets(self):
        for secret in (b"", os.urandom(1 << 16)):
            with self.subTest(len(secret)):
                message = ies.encrypt(data=secret, sender_keys=self.sender,
                                      recip_keys=self.recipient)
                self.assertEqual(ies.IESStruct.parse(message).encrypted_key_blob_length,
                                 len(secret))
                self.assertEqual(ies.decrypt(message, self.recipient), secret)


class ObjectIdTest(Fixture):
    def oid_of(self, obj_id):
        return ies.IESStruct.parse(ies.encrypt(b"k", self.sender, self.recipient, obj_id)).oid

    def test_text_and_uuid_values_give_the_same_bytes_le(self):
        for label, obj_id in [("text", str(self.oid)), ("upper-case text", str(self.oid).upper()),
                              ("uuid.UUID", self.oid), ("utils.UUID", UUID(str(self.oid)))]:
            with self.subTest(label):
                self.assertEqual(self.oid_of(obj_id), self.oid.bytes_le)

    def test_none_gives_a_new_random_id(self):
        first, second = self.oid_of(None), self.oid_of(None)
        self.assertNotEqual(first, second)
        self.assertEqual(uuid.UUID(bytes_le=first).version, 4)

    def test_bad_ids(self):
        for obj_id, error in [("not a uuid", ValueError), (12, AttributeError),
                              (b"0123456789abcdef", AttributeError)]:
            with self.subTest(obj_id=obj_id), self.assertRaises(error):
                ies.encrypt(b"k", self.sender, self.recipient, obj_id)


class KeySelectionTest(unittest.TestCase):
    def test_first_active_keys_in_ring_order(self):
        sender = make_ring(signing=[(0, False), (3, True), (1, True)])
        recipient = make_ring(derivation=[(0, False), (2, True), (1, True)])
        message = ies.encrypt(b"secret", sender, recipient)
        record = ies.IESStruct.parse(message)
        self.assertEqual(record.recipient_derivation_key_index, 2)
        self.assertEqual(record.sender_signing_key_index, 3)
        self.assertEqual(record.sender_public_key, crypto.to_der_public(sender[AUTH][3].public))
        self.assertEqual(ies.decrypt(message, recipient, sender), b"secret")
        # Opening does not ask whether the key is still active.
        recipient[DERIVATION][2].active = False
        self.assertEqual(ies.decrypt(message, recipient, sender), b"secret")

    def test_no_active_key_of_the_kind_is_an_attribute_error(self):
        good = make_ring()
        cases = [
            ("sender", make_ring(signing=[(0, False)]), good),
            ("recipient", good, make_ring(derivation=[(0, False)])),
            ("empty sender", KeyRing(pub_keys=[], user_id=uuid.uuid4()), good),
        ]
        for label, sender, recipient in cases:
            with self.subTest(label), captured_logs() as logs:
                with self.assertRaises(AttributeError):
                    ies.encrypt(b"secret", sender, recipient)
                self.assertEqual(logs.lines(), [])


class TamperingTest(Fixture):
    """What the signature protects (the ciphertext) and what it does not."""

    def test_changes_the_signature_detects(self):
        record = ies.IESStruct.parse(self.message)
        blob = bytearray(record.encrypted_key_blob)
        blob[0] ^= 1
        signature = bytearray(record.signature)
        signature[-1] ^= 1
        cases = [
            ("ciphertext byte", {"encrypted_key_blob": bytes(blob)}),
            ("ciphertext cut", {"encrypted_key_blob": record.encrypted_key_blob[:-1]}),
            ("signature byte", {"signature": bytes(signature)}),
            ("empty signature", {"signature": b""}),
            ("signature of other data",
             {"signature": ecdsa.sign(self.sender[AUTH][0].private, b"other")}),
        ]
        for label, changes in cases:
            for ring in (None, self.sender):
                with self.subTest(label, sender_ring=ring is not None):
                    self.assertUnverified(rebuild(self.message, **changes), sender_keys=ring)

    def test_changes_the_signature_does_not_cover(self):
        record = ies.IESStruct.parse(self.message)
        iv = bytearray(record.iv)
        iv[-1] ^= 1
        other_ephemeral = crypto.to_der_public(p384.generate_private_key().public_key())
        same = [
            ("version", {"version": 7}),
            ("cipher index", {"cipher_algorithm_index": 5}),
            ("sender user id", {"sender_user_id": uuid.uuid4().bytes_le}),
        ]
        other = [
            ("counter block", {"iv": bytes(iv)}),
            ("ephemeral key", {"derivation_public_key": other_ephemeral}),
        ]
        for ring in (None, self.sender):
            for label, changes in same:
                with self.subTest(label, sender_ring=ring is not None):
                    changed = rebuild(self.message, **changes)
                    self.assertEqual(ies.decrypt(changed, self.recipient, ring), self.secret)
            with self.subTest("trailing bytes", sender_ring=ring is not None):
                self.assertEqual(ies.decrypt(self.message + b"\x00junk", self.recipient, ring),
                                 self.secret)
            for label, changes in other:
                with self.subTest(label, sender_ring=ring is not None), captured_logs() as logs:
                    opened = ies.decrypt(rebuild(self.message, **changes), self.recipient, ring)
                    self.assertEqual(len(opened), len(self.secret))
                    self.assertNotEqual(opened, self.secret)
                    self.assertEqual(logs.lines(), [])

    def test_a_given_ring_is_trusted_over_the_carried_key(self):
        impostor = make_ring()
        record = ies.IESStruct.parse(self.message)
        # A message re-signed by someone else, who also put in their own key.
        forged = rebuild(self.message,
                         signature=ecdsa.sign(impostor[AUTH][0].private,
                                              record.encrypted_key_blob),
                         sender_public_key=crypto.to_der_public(impostor[AUTH][0].public),
                         sender_user_id=impostor.user_id.bytes_le)
        self.assertEqual(ies.decrypt(forged, self.recipient), self.secret)
        self.assertUnverified(forged, sender_keys=self.sender)
        # The genuine signature with a swapped carried key: only the ring opens it.
        swapped = rebuild(self.message,
                          sender_public_key=crypto.to_der_public(impostor[AUTH][0].public))
        self.assertEqual(ies.decrypt(swapped, self.recipient, self.sender), self.secret)
        self.assertUnverified(swapped)


class BadInputTest(Fixture):
    def test_short_or_garbage_messages_are_parse_errors(self):
        cases = [("empty", b""), ("garbage", b"\xff" * 300),
                 ("huge length", rebuild(self.message)[:48] + b"\xff" * 16)]
        cases += [("cut to %d" % n, self.message[:n])
                  for n in range(0, len(self.message), 7)] + [("one short", self.message[:-1])]
        for label, data in cases:
            with self.subTest(label), captured_logs() as logs:
                with self.assertRaises(_record.ParseError):
                    ies.decrypt(data, self.recipient, self.sender)
                self.assertEqual(logs.lines(), [])

    def test_message_must_be_bytes_like(self):
        with self.assertRaises(TypeError):
            ies.decrypt(self.message.decode("latin-1"), self.recipient)

    def test_carried_keys_not_on_p384_are_refused_by_the_loader(self):
        cases = [
            ("sender key on P-256", {"sender_public_key": p256_der()}, None),
            ("sender key garbage", {"sender_public_key": b"\x30\x03\x02\x01\x01"}, None),
            ("ephemeral key on P-256", {"derivation_public_key": p256_der()}, self.sender),
            ("ephemeral key empty", {"derivation_public_key": b""}, self.sender),
        ]
        for label, changes, ring in cases:
            with self.subTest(label), captured_logs() as logs:
                with self.assertRaises(ValueError) as raised:
                    ies.decrypt(rebuild(self.message, **changes), self.recipient, ring)
                self.assertEqual(str(raised.exception), NOT_P384)
                self.assertEqual(logs.lines(), [("vimzo.crypto.p384", "INFO", NOT_P384)])

    def test_indexes_the_rings_do_not_hold_are_lookup_errors(self):
        cases = [
            ("sender index", {"sender_signing_key_index": 9}, self.sender),
            ("recipient index", {"recipient_derivation_key_index": 9}, None),
            ("recipient index with ring", {"recipient_derivation_key_index": 9}, self.sender),
        ]
        for label, changes, ring in cases:
            with self.subTest(label), captured_logs() as logs:
                with self.assertRaises(LookupError):
                    ies.decrypt(rebuild(self.message, **changes), self.recipient, ring)
                self.assertEqual(logs.lines(), [])

    def test_recipient_ring_without_private_keys(self):
        with self.assertRaises(AttributeError):
            ies.decrypt(self.message, public_ring(self.recipient))


if __name__ == "__main__":
    unittest.main()
