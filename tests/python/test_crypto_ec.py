"""P-384 keys and the elliptic-curve modules: p384, ecdsa, ecdhe, and the key objects."""
import base64
import json
import logging
import os
import unittest

import key_layouts
from vimzo import crypto
from vimzo.crypto import ecdhe, ecdsa, p384
from vimzo.crypto.keys import Key, KeyType

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")
VECTORS = os.path.join(HERE, os.pardir, "vectors", "wycheproof")

PEM_PUBLIC = "Public Key is not an EC P384 key in PEM format."
PEM_PRIVATE = "Private Key is not an EC P384 in PEM foramt."
DER_PUBLIC = "Public Key is not an EC P384 key in DER format."


def fixture(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read()


def wycheproof(name):
    with open(os.path.join(VECTORS, name), encoding="utf-8") as f:
        return json.load(f)


def first_case(data, result):
    for group in data["testGroups"]:
        for test in group["tests"]:
            if test["result"] == result:
                return group, test
    raise LookupError(result)


P384_ORDER = int("ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81"
                 "f4372ddf581a0db248b0a77aecec196accc52973", 16)


def sec1_pem(scalar):
    """An SEC 1 P-384 private key holding `scalar` alone (the reader derives the point)."""
    der = (b"\x30\x3e\x02\x01\x01\x04\x30" + scalar.to_bytes(48, "big")
           + b"\xa0\x07\x06\x05\x2b\x81\x04\x00\x22")
    body = base64.encodebytes(der).decode("ascii")
    return "-----BEGIN EC PRIVATE KEY-----\n" + body + "-----END EC PRIVATE KEY-----\n"


class KeyPairs:
    alice = p384.generate_private_key()
    bob = p384.generate_private_key()


class ConstantsTest(unittest.TestCase):
    def test_algorithms_and_logger(self):
        self.assertIsInstance(ecdsa.ECDSA, crypto.ec.ECDSA)
        self.assertIsInstance(ecdsa.ECDSA.algorithm, crypto.hashes.SHA384)
        self.assertIsInstance(ecdhe.ECDH, crypto.ec.ECDH)
        self.assertIs(p384.log, logging.getLogger("vimzo.crypto.p384"))


class P384Test(unittest.TestCase):
    def test_generated_keys_are_fresh_p384_keys_that_reload_from_pem(self):
        a, b = KeyPairs.alice, KeyPairs.bob
        self.assertNotEqual(a.private_numbers(), b.private_numbers())
        for key in (a, b, crypto.ec.generate_private_key(crypto.ec.SECP384R1(), crypto.backend)):
            with self.subTest(key=key):
                self.assertIsInstance(key.curve, crypto.ec.SECP384R1)
                self.assertEqual(key.curve.name, "secp384r1")
                self.assertEqual(key.curve.key_size, 384)
                pem = crypto.to_pem_private(key)
                self.assertTrue(pem.decode("utf-8").startswith("-----BEGIN PRIVATE KEY-----\n"))
                for form in (pem, pem.decode("utf-8")):
                    self.assertEqual(p384.load_pem_private_key(form).private_numbers(),
                                     key.private_numbers())

    def test_private_scalars_at_both_ends_of_the_range_load(self):
        for scalar in (1, P384_ORDER - 1):
            with self.subTest(scalar=scalar):
                key = p384.load_pem_private_key(sec1_pem(scalar))
                self.assertEqual(key.private_numbers().private_value, scalar)

    def test_public_keys_load_from_pem_text_pem_bytes_and_der(self):
        pem = fixture("p384_public.pem")
        from_bytes = p384.load_pem_public_key(pem)
        from_text = p384.load_pem_public_key(key=pem.decode("ascii"))
        der = crypto.to_der_public(from_bytes)
        self.assertEqual(len(der), 120)  # SPKI with an uncompressed point
        from_der = p384.load_der_public_key(der)
        self.assertEqual(from_text.public_numbers(), from_bytes.public_numbers())
        self.assertEqual(from_der.public_numbers(), from_bytes.public_numbers())
        self.assertIsInstance(from_der.curve, crypto.ec.SECP384R1)

    def test_loaders_refuse_everything_but_p384_with_one_info_record(self):
        p384_pem = fixture("p384_public.pem")
        p256_der = crypto.to_der_public(
            crypto.backend.load_pem_public_key(fixture("p256_public.pem")))
        p384_der = crypto.to_der_public(p384.load_pem_public_key(p384_pem))
        private_pem = crypto.to_pem_private(KeyPairs.alice)
        cases = [
            (p384.load_pem_public_key, "P-256 key as text", fixture("p256_public.pem").decode()),
            (p384.load_pem_public_key, "P-256 key as bytes", fixture("p256_public.pem")),
            (p384.load_pem_public_key, "RSA key", fixture("rsa_public.pem")),
            (p384.load_pem_public_key, "P-384 private key", private_pem),
            (p384.load_pem_public_key, "DER bytes", p384_der),
            (p384.load_pem_public_key, "empty text", ""),
            (p384.load_pem_public_key, "truncated PEM", p384_pem[:60]),
            (p384.load_pem_public_key, "None", None),
            (p384.load_pem_private_key, "encrypted PKCS #8", fixture("p384_private_encrypted.pem")),
            (p384.load_pem_private_key, "encrypted SEC 1",
             fixture("p384_private_encrypted_sec1.pem").decode()),
            (p384.load_pem_private_key, "public key", p384_pem),
            (p384.load_pem_private_key, "P-256 key", fixture("p256_private.pem")),
            (p384.load_pem_private_key, "RSA key", fixture("rsa_private.pem")),
            (p384.load_pem_private_key, "empty bytes", b""),
            (p384.load_pem_private_key, "lone surrogate", "\ud800"),
            (p384.load_pem_private_key, "an int", 12),
            (p384.load_pem_private_key, "scalar 0", sec1_pem(0)),
            (p384.load_pem_private_key, "scalar n", sec1_pem(P384_ORDER)),
            (p384.load_pem_private_key, "scalar n+1", sec1_pem(P384_ORDER + 1)),
            (p384.load_pem_private_key, "scalar 2**384-1", sec1_pem(2**384 - 1)),
            (p384.load_der_public_key, "PEM as bytes", p384_pem),
            (p384.load_der_public_key, "PEM as text", p384_pem.decode()),
            (p384.load_der_public_key, "DER as text", p384_der.decode("latin-1")),
            (p384.load_der_public_key, "empty bytes", b""),
            (p384.load_der_public_key, "P-256 DER", p256_der),
            (p384.load_der_public_key, "truncated DER", p384_der[:-1]),
            (p384.load_der_public_key, "raw point", p384_der[-97:]),
        ]
        messages = {p384.load_pem_public_key: PEM_PUBLIC, p384.load_pem_private_key: PEM_PRIVATE,
                    p384.load_der_public_key: DER_PUBLIC}
        for loader, name, key in cases:
            message = messages[loader]
            with self.subTest(loader=loader.__name__, input=name):
                with self.assertLogs("vimzo.crypto.p384", logging.DEBUG) as logs, \
                        self.assertRaises(ValueError) as caught:
                    loader(key)
                self.assertIs(type(caught.exception), ValueError)
                self.assertEqual(str(caught.exception), message)
                # The crypto library's own error stays inside.
                self.assertIsNone(caught.exception.__context__)
                # The text is the record's own message, not an argument.
                self.assertEqual([(r.levelno, r.msg, r.args) for r in logs.records],
                                 [(logging.INFO, message, ())])

    def test_private_keys_are_strict_der_whose_point_is_the_scalar_times_g(self):
        # Key-file bytes can be changed without being read (counter mode, no
        # tag): a key that does not hold together must not load, whichever
        # road it takes.
        key = KeyPairs.alice
        scalar, point = key_layouts.parts(key)
        flipped = scalar[:20] + bytes([scalar[20] ^ 0x04]) + scalar[21:]
        _, other_point = key_layouts.parts(KeyPairs.bob)
        pkcs8 = key_layouts.pkcs8(scalar, point)
        sec1 = key_layouts.sec1(scalar, point)
        self.assertEqual(key_layouts.pem(pkcs8).encode(), crypto.to_pem_private(key))
        self.assertEqual(sec1[:3], b"\x30\x81\xa4")
        ec = "EC PRIVATE KEY"
        cases = [  # name, PEM text, whether it loads
            ("PKCS #8 as written", key_layouts.pem(pkcs8), True),
            ("PKCS #8 without its point", key_layouts.pem(key_layouts.pkcs8(scalar)), True),
            ("SEC 1 with its point", key_layouts.pem(sec1, ec), True),
            ("SEC 1 without its point", key_layouts.pem(key_layouts.sec1(scalar), ec), True),
            ("PKCS #8, a bit of the scalar flipped",
             key_layouts.pem(key_layouts.pkcs8(flipped, point)), False),
            ("SEC 1, a bit of the scalar flipped",
             key_layouts.pem(key_layouts.sec1(flipped, point), ec), False),
            ("another key's point", key_layouts.pem(key_layouts.pkcs8(scalar, other_point)),
             False),
            # 30 81 a4 to 30 81 3e: a length in too many bytes that ends the key
            # before its point, which is left behind.
            ("SEC 1 cut before its point", key_layouts.pem(sec1[:2] + b"\x3e" + sec1[3:], ec),
             False),
            ("PKCS #8 with a byte after it", key_layouts.pem(pkcs8 + b"\x00"), False),
            ("SEC 1 with a byte after it", key_layouts.pem(sec1 + b"\x00", ec), False),
            ("scalar 0 with a point", key_layouts.pem(key_layouts.pkcs8(bytes(48), point)), False),
            ("scalar n with a point",
             key_layouts.pem(key_layouts.pkcs8(P384_ORDER.to_bytes(48, "big"), point)), False),
        ]
        message = b"2024-01-01T00:00:00+00:00"
        for name, text, loads in cases:
            with self.subTest(name):
                roads = [p384.load_pem_private_key, p384.load_pem_private_key,
                         lambda pem: Key(KeyType.AUTH, private=pem).private,
                         lambda pem: crypto.backend.load_pem_private_key(pem.encode(), None)]
                for road, form in zip(roads, (text, text.encode(), text, text)):
                    if loads:
                        loaded = road(form)
                        self.assertEqual(loaded.private_numbers(), key.private_numbers())
                        ecdsa.verify(key.public_key(), message, ecdsa.sign(loaded, message))
                        continue
                    with self.assertRaises(ValueError) as caught:
                        road(form)
                    if road is not roads[-1]:
                        self.assertEqual(str(caught.exception), PEM_PRIVATE)


class EcdsaTest(unittest.TestCase):
    def test_signatures_verify_under_their_own_key_only(self):
        data = b"2024-01-01T00:00:00+00:00"
        signature = ecdsa.sign(KeyPairs.alice, data)
        public = KeyPairs.alice.public_key()
        self.assertIsNone(ecdsa.verify(public, data, signature))
        self.assertIsNone(ecdsa.verify(public_key=public, data=data, signature=signature))
        self.assertNotEqual(ecdsa.sign(private_key=KeyPairs.alice, data=data), signature)
        # The modules add nothing to the key objects' own operations.
        self.assertIsNone(public.verify(KeyPairs.alice.sign(data, ecdsa.ECDSA), data, ecdsa.ECDSA))
        cases = [
            ("data changed", public, data[:-1] + b"X", signature),
            ("signature changed", public, data,
             signature[:20] + bytes([signature[20] ^ 1]) + signature[21:]),
            ("signature truncated", public, data, signature[:-1]),
            ("empty signature", public, data, b""),
            ("other key", KeyPairs.bob.public_key(), data, signature),
        ]
        for name, key, message, sig in cases:
            with self.subTest(name):
                with self.assertRaises(crypto.InvalidSignature):
                    ecdsa.verify(key, message, sig)

    def test_known_signatures(self):
        vectors = wycheproof("ecdsa_secp384r1_sha384_test.json")
        for result in ("valid", "invalid"):
            group, test = first_case(vectors, result)
            with self.subTest(tcId=test["tcId"], result=result):
                public = p384.load_der_public_key(bytes.fromhex(group["publicKeyDer"]))
                self.assertEqual(p384.load_pem_public_key(group["publicKeyPem"]).public_numbers(),
                                 public.public_numbers())
                call = (lambda: ecdsa.verify(public, bytes.fromhex(test["msg"]),
                                             bytes.fromhex(test["sig"])))
                if result == "valid":
                    self.assertIsNone(call())
                else:
                    self.assertRaises(crypto.InvalidSignature, call)


class EcdhTest(unittest.TestCase):
    def test_both_sides_agree_on_48_bytes(self):
        a, b = KeyPairs.alice, KeyPairs.bob
        secret = ecdhe.exchange(a, b.public_key())
        self.assertEqual(len(secret), 48)
        self.assertEqual(ecdhe.exchange(private_key=b, public_key=a.public_key()), secret)
        self.assertEqual(a.exchange(ecdhe.ECDH, b.public_key()), secret)
        self.assertEqual(len(crypto.KDF2(secret)), 32)

    def test_known_shared_secret(self):
        _, test = first_case(wycheproof("ecdh_secp384r1_pem_test.json"), "valid")
        own = p384.load_pem_private_key(test["private"])
        peer = p384.load_pem_public_key(test["public"])
        self.assertEqual(ecdhe.exchange(own, peer).hex(), test["shared"])


class KeyObjectTest(unittest.TestCase):
    def test_numbers_compare_by_value(self):
        key = KeyPairs.alice
        public = key.public_key()
        numbers = public.public_numbers()
        reloaded = p384.load_der_public_key(crypto.to_der_public(public)).public_numbers()
        rebuilt = crypto.ec.EllipticCurvePublicNumbers(numbers.x, numbers.y,
                                                       crypto.ec.SECP384R1())
        for name, other in [("reloaded", reloaded), ("rebuilt", rebuilt),
                            ("from the private numbers", key.private_numbers().public_numbers)]:
            with self.subTest(name):
                self.assertEqual(other, numbers)
                self.assertFalse(other != numbers)
                self.assertEqual(hash(other), hash(numbers))
        self.assertNotEqual(KeyPairs.bob.public_key().public_numbers(), numbers)
        self.assertNotEqual(numbers, (numbers.x, numbers.y))
        private = key.private_numbers()
        self.assertIsInstance(private.private_value, int)
        self.assertTrue(0 < private.private_value < 2 ** 384)
        self.assertNotIn(str(private.private_value), repr(private))

    def test_other_curves_and_wrong_objects_fail_with_typed_errors(self):
        p256 = crypto.backend.load_pem_public_key(fixture("p256_public.pem"))
        self.assertEqual(p256.curve.name, "secp256r1")
        public = KeyPairs.alice.public_key()
        cases = [
            ("exchange with a P-256 peer", lambda: ecdhe.exchange(KeyPairs.alice, p256),
             ValueError),
            ("exchange with no private key", lambda: ecdhe.exchange(None, public), AttributeError),
            ("exchange with bytes as peer", lambda: ecdhe.exchange(KeyPairs.alice, b"k"),
             TypeError),
            ("exchange with another algorithm",
             lambda: KeyPairs.alice.exchange(ecdsa.ECDSA, public), ValueError),
            ("sign text", lambda: ecdsa.sign(KeyPairs.alice, "text"), TypeError),
            ("sign with a public key", lambda: ecdsa.sign(public, b"x"), AttributeError),
            ("sign with another algorithm", lambda: KeyPairs.alice.sign(b"x", ecdhe.ECDH),
             ValueError),
            ("verify a text signature", lambda: ecdsa.verify(public, b"x", "sig"), TypeError),
            ("verify with a private key", lambda: ecdsa.verify(KeyPairs.alice, b"x", b"s"),
             AttributeError),
            ("generate on a non-curve", lambda: crypto.ec.generate_private_key("P-384"), TypeError),
        ]
        for name, call, error in cases:
            with self.subTest(name):
                with self.assertRaises(error):
                    call()
        with self.assertRaises(crypto.InvalidSignature):
            ecdsa.verify(p256, b"x", ecdsa.sign(KeyPairs.alice, b"x"))


if __name__ == "__main__":
    unittest.main()
