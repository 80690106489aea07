"""The crypto entry and the symmetric and password modules: aes, hmac, hash, pbkdf2."""
import hashlib
import hmac as std_hmac
import importlib
import json
import os
import sys
import tempfile
import threading
import unittest
from unittest import mock

from fips_mode import NOT_INSTALLED, provider_installed, run_python
from vimzo import crypto, utils
from vimzo.crypto import aes, hash as vhash, hmac as vhmac, pbkdf2
from vimzo.crypto.aes import DecryptionError

HERE = os.path.dirname(os.path.abspath(__file__))
VECTORS = os.path.join(HERE, os.pardir, "vectors")
PRIMITIVES = ["aes", "hmac", "hash", "pbkdf2", "ecdsa", "ecdhe", "p384"]


def read_vectors(name):
    with open(os.path.join(VECTORS, name), encoding="utf-8") as f:
        return json.load(f)


class RecordingBackend:
    """Stands in for the entry's backend and records which methods are reached."""

    def __init__(self, real):
        self.real = real
        self.calls = []

    def __getattr__(self, name):
        self.calls.append(name)
        return getattr(self.real, name)


class EntryTest(unittest.TestCase):
    def test_entry_offers_its_members_and_the_primitive_modules(self):
        for name in ["backend", "random", "hashes", "SHA384", "_hash", "KDF2", "to_der_public",
                     "to_pem_private", "InvalidSignature", "ec", "enable_fips"]:
            with self.subTest(name):
                self.assertTrue(hasattr(crypto, name))
        for name in ["aes", "p384", "ecdsa", "ecdhe"]:
            with self.subTest(name):
                self.assertIs(getattr(crypto, name), sys.modules["vimzo.crypto." + name])
        self.assertTrue(issubclass(crypto.InvalidSignature, Exception))

    def test_backend_hashes_and_hash_exist_before_any_primitive_loads(self):
        # A finder placed first sees every primitive's import and notes what
        # the half-loaded entry holds at that moment.
        code = """
import importlib, json, sys
seen = {}
class Watch:
    def find_spec(self, name, path=None, target=None):
        if name.startswith("vimzo.crypto.") and name.rsplit(".", 1)[1] in %r:
            entry = sys.modules.get("vimzo.crypto")
            seen[name] = [m for m in ("backend", "hashes", "_hash") if hasattr(entry, m)]
        return None
sys.meta_path.insert(0, Watch())
for name in %r:
    importlib.import_module("vimzo.crypto." + name)
print(json.dumps(seen))
""" % (PRIMITIVES, PRIMITIVES)
        result = run_python(code)
        self.assertEqual(result.returncode, 0, result.stderr)
        seen = json.loads(result.stdout)
        self.assertEqual(sorted(seen), sorted("vimzo.crypto." + n for n in PRIMITIVES))
        for name, members in seen.items():
            with self.subTest(name):
                self.assertEqual(members, ["backend", "hashes", "_hash"])

    def test_sha384_digest_size_on_the_class_and_an_instance(self):
        self.assertEqual(crypto.hashes.SHA384.digest_size, 48)
        self.assertEqual(crypto.hashes.SHA384().digest_size, 48)
        self.assertEqual(crypto.hashes.SHA384(), crypto.hashes.SHA384())

    def test_hex_digests(self):
        sha384 = crypto.hashes.SHA384()
        cases = [
            ("SHA384 of bytes", crypto.SHA384(b"abc"), b"abc"),
            ("SHA384 of a bytearray", crypto.SHA384(bytearray(b"abc")), b"abc"),
            ("_hash of text as UTF-8", crypto._hash("p\u00e4ss", sha384), "p\u00e4ss".encode()),
            ("_hash of bytes", crypto._hash(b"\xff\x00", sha384), b"\xff\x00"),
            ("_hash of empty text", crypto._hash("", sha384), b""),
        ]
        for name, digest, data in cases:
            with self.subTest(name):
                self.assertIsInstance(digest, str)
                self.assertEqual(digest, hashlib.sha384(data).hexdigest())

    def test_random_gives_n_fresh_bytes(self):
        for n in [0, 8, 32, 64, 128]:
            with self.subTest(n=n):
                value = crypto.random(n)
                self.assertIsInstance(value, bytes)
                self.assertEqual(len(value), n)
        self.assertNotEqual(crypto.random(32), crypto.random(32))

    def test_kdf2_is_the_x963_kdf_with_sha384_cut_to_32_bytes(self):
        # ANSI X9.63: SHA-384(Z || counter) with a 32-bit big-endian counter from 1.
        secret = bytes(range(48))
        key = crypto.KDF2(secret)
        self.assertEqual(key, hashlib.sha384(secret + b"\x00\x00\x00\x01").digest()[:32])
        self.assertEqual(crypto.KDF2(secret), key)
        self.assertNotEqual(crypto.KDF2(secret[::-1]), key)

    def test_enable_fips_failure_is_a_bare_assertion_error_even_under_O(self):
        # An empty module directory guarantees that the FIPS provider is absent;
        # the process must carry on as it was.
        code = """
from vimzo import crypto
try:
    crypto.enable_fips()
except AssertionError as e:
    print(type(e).__name__, e.args, crypto.SHA384(b"abc")[:8])
else:
    print("enabled")
"""
        with tempfile.TemporaryDirectory() as empty:
            for flags in [(), ("-O",)]:
                with self.subTest(flags=flags):
                    result = run_python(code, *flags, env={"OPENSSL_MODULES": empty})
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stdout, "AssertionError () cb00753f\n")


    def test_enable_fips_succeeds_where_the_provider_is_installed(self):
        # After random bytes were drawn, twice, and everything works on.
        if not provider_installed():
            self.skipTest(NOT_INSTALLED)
        code = """
from vimzo import crypto
crypto.random(16)
print(crypto.enable_fips(), crypto.enable_fips(), len(crypto.random(16)), crypto.SHA384(b"abc")[:8])
"""
        result = run_python(code)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "None None 16 cb00753f\n")


class DecryptionErrorTest(unittest.TestCase):
    def test_one_type_on_every_road(self):
        roads = {
            "bound at import": DecryptionError,
            "entry member": crypto.aes.DecryptionError,
            "sys.modules": sys.modules["vimzo.crypto.aes"].DecryptionError,
            "reloaded": importlib.reload(aes).DecryptionError,
        }
        for road, error in roads.items():
            with self.subTest(road):
                self.assertIs(error, DecryptionError)
        self.assertEqual(DecryptionError.__bases__, (Exception,))
        self.assertEqual(DecryptionError.__module__, "vimzo.crypto.aes")
        with self.assertRaises(crypto.aes.DecryptionError) as caught:
            raise DecryptionError("Container Digest verification failure.")
        self.assertEqual(caught.exception.args, ("Container Digest verification failure.",))


class AesTest(unittest.TestCase):
    KEY = bytes(range(32))
    IV = bytes(range(100, 116))

    def test_nonce_length(self):
        self.assertEqual(aes.NONCE_LENGTH, 8)

    def test_reproduces_nist_sp800_38a_ctr_aes256(self):
        for example in read_vectors("nist_rfc/nist_rfc.json")["aes_256_ctr"]:
            with self.subTest(example["source"]):
                args = {"cipher_key": bytes.fromhex(example["key"]),
                        "iv": bytes.fromhex(example["initial_counter_block"])}
                plaintext = bytes.fromhex(example["plaintext"])
                ciphertext = bytes.fromhex(example["ciphertext"])
                self.assertEqual(aes.encrypt(data=plaintext, **args), ciphertext)
                self.assertEqual(aes.decrypt(data=ciphertext, **args), plaintext)

    def test_counter_is_the_whole_16_byte_block(self):
        # Block 1's key stream under IV must be block 0's under IV + 1.
        cases = [
            ("last byte", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "f0f1f2f3f4f5f6f7f8f9fafbfcfdff00"),
            ("low eight bytes", "0011223344556677ffffffffffffffff",
             "00112233445566780000000000000000"),
            ("wraps to zero", "ff" * 16, "00" * 16),
        ]
        for name, iv, next_iv in cases:
            with self.subTest(name):
                stream = aes.encrypt(data=bytes(32), cipher_key=self.KEY, iv=bytes.fromhex(iv))
                following = aes.encrypt(data=bytes(16), cipher_key=self.KEY,
                                        iv=bytes.fromhex(next_iv))
                self.assertEqual(stream[16:], following)

    def test_length_is_kept_and_the_transform_is_its_own_inverse(self):
        # 4096 bytes take the path that releases the GIL.
        for size in [0, 1, 15, 16, 17, 1000, 4096]:
            with self.subTest(size=size):
                plaintext = os.urandom(size)
                args = {"cipher_key": self.KEY, "iv": self.IV}
                ciphertext = aes.encrypt(data=plaintext, **args)
                self.assertIsInstance(ciphertext, bytes)
                self.assertEqual(len(ciphertext), size)
                self.assertEqual(aes.decrypt(data=ciphertext, **args), plaintext)
                self.assertEqual(aes.encrypt(data=ciphertext, **args), plaintext)
                self.assertEqual(aes.encrypt(plaintext, self.KEY, self.IV), ciphertext)

    def test_keys_of_16_and_24_bytes_are_taken(self):
        outputs = {aes.encrypt(data=bytes(20), cipher_key=self.KEY[:n], iv=self.IV)
                   for n in (16, 24, 32)}
        self.assertEqual(len(outputs), 3)

    def test_a_key_one_bit_off_decrypts_to_other_bytes_silently(self):
        plaintext = b"attack at dawn, bring snacks"
        ciphertext = aes.encrypt(data=plaintext, cipher_key=self.KEY, iv=self.IV)
        wrong = bytes([self.KEY[0] ^ 1]) + self.KEY[1:]
        garbled = aes.decrypt(data=ciphertext, cipher_key=wrong, iv=self.IV)
        self.assertEqual(len(garbled), len(plaintext))
        self.assertNotEqual(garbled, plaintext)

    def test_fresh_ivs_and_keys_come_from_the_entrys_random(self):
        requests = []

        def fake_random(n):
            requests.append(n)
            return bytes(range(1, n + 1))

        with mock.patch.object(crypto, "random", fake_random):
            iv = aes.create_iv()
            key = aes.create_key()
            mac_key = vhmac.generate_key()
        self.assertEqual(requests, [8, 32, 128])
        self.assertEqual(iv, utils.pad(bytes(range(1, 9)), length=16))
        self.assertEqual(key, bytes(range(1, 33)))
        self.assertEqual(mac_key, bytes(range(1, 129)))
        self.assertEqual(len(aes.create_iv()), 16)
        self.assertNotEqual(aes.create_iv(), aes.create_iv())
        self.assertEqual(len(aes.create_key()), 32)
        self.assertEqual(len(vhmac.generate_key()), 128)


class BackendBindingTest(unittest.TestCase):
    def test_aes_reads_the_backend_at_every_call_the_others_bound_it_at_load(self):
        recorder = RecordingBackend(crypto.backend)
        with mock.patch.object(crypto, "backend", recorder):
            aes.encrypt(data=b"x", cipher_key=bytes(32), iv=bytes(16))
            aes.decrypt(data=b"x", cipher_key=bytes(32), iv=bytes(16))
            self.assertEqual(recorder.calls, ["aes_ctr_encryptor", "aes_ctr_decryptor"])
            vhmac.digest(b"k", b"d")
            pbkdf2.engines[1](salt=b"s")
            crypto.p384.generate_private_key()
        self.assertEqual(recorder.calls, ["aes_ctr_encryptor", "aes_ctr_decryptor"])


class HmacTest(unittest.TestCase):
    def test_constants_and_factory_table(self):
        self.assertEqual(vhmac.FIPS_INDEX, 0)
        self.assertEqual(vhmac.HMAC_KEY_LENGTH, 128)
        self.assertEqual(list(vhmac.HMAC), [0])
        context = vhmac.HMAC[0](b"key")
        context.update(b"data")
        self.assertEqual(context.finalize(),
                         std_hmac.new(b"key", b"data", hashlib.sha384).digest())

    def test_reproduces_rfc4231(self):
        for case in read_vectors("nist_rfc/nist_rfc.json")["hmac_sha384"]["test_cases"]:
            with self.subTest(test_case=case["test_case"]):
                key, data = bytes.fromhex(case["key"]), bytes.fromhex(case["data"])
                mac = bytes.fromhex(case["mac"])
                tag = vhmac.digest(key, data)
                self.assertEqual(len(tag), 48)
                self.assertEqual(tag[:len(mac)], mac)  # case 5 publishes 16 bytes
                if not case["truncated"]:
                    self.assertIsNone(vhmac.verify(key, data, mac))

    def test_digest_agrees_with_the_standard_library(self):
        for key_size in [0, 48, 128, 129]:
            for data in [b"", os.urandom(3000)]:
                with self.subTest(key_size=key_size, size=len(data)):
                    key = os.urandom(key_size)
                    self.assertEqual(vhmac.digest(private_key=key, data=data),
                                     std_hmac.new(key, data, hashlib.sha384).digest())

    def test_verify_refuses_every_near_miss(self):
        key, data = os.urandom(128), b"section ciphertext"
        tag = vhmac.digest(key, data)
        self.assertIsNone(vhmac.verify(key, data, tag))
        self.assertIsNone(vhmac.verify(private_key=key, data=data, digest=tag))
        cases = [
            ("one byte changed", key, data, tag[:10] + bytes([tag[10] ^ 1]) + tag[11:]),
            ("cut to 47 bytes", key, data, tag[:47]),
            ("one byte longer", key, data, tag + b"\x00"),
            ("empty", key, data, b""),
            ("other key", bytes([key[0] ^ 1]) + key[1:], data, tag),
            ("other data", key, data[:-1] + b"X", tag),
        ]
        for name, k, d, t in cases:
            with self.subTest(name):
                with self.assertRaises(crypto.InvalidSignature):
                    vhmac.verify(k, d, t)

    def test_table_and_index_are_read_at_every_call(self):
        used = []

        def factory(key):
            used.append(key)
            return crypto.backend.hmac(key, crypto.hashes.SHA384())

        with mock.patch.object(vhmac, "HMAC", {7: factory}), \
                mock.patch.object(vhmac, "FIPS_INDEX", 7):
            tag = vhmac.digest(b"k", b"d")
            vhmac.verify(b"k", b"d", tag)
        self.assertEqual(used, [b"k", b"k"])


class GetHashTest(unittest.TestCase):
    DIGEST = hashlib.sha384(b"correct horse").hexdigest()

    def test_base16_rules(self):
        d = self.DIGEST
        # (name, value, comes back unchanged)
        cases = [
            ("lower-case digest", d, True),
            ("upper-case digest", d.upper(), True),
            ("0x and 94 digits", "0x" + d[:94], True),
            ("0X and 94 digits", "0X" + d[:94], True),
            ("0x, underscore, 93 digits", "0x_" + d[:93], True),
            ("leading space", " " + d[:95], True),
            ("trailing tab", d[:95] + "\t", True),
            ("vertical tab and form feed", "\v" + d[:94] + "\f", True),
            ("minus sign", "-" + d[:95], True),
            ("plus sign", "+" + d[:95], True),
            ("single underscores between digits", "ab_" * 31 + "abc", True),
            ("ideographic space (Unicode white space)", "\u3000" + d[:95], True),
            ("Arabic-Indic digit (Unicode decimal)", "\u0661" + d[:95], True),
            ("95 digits", d[:95], False),
            ("97 digits", d + "a", False),
            ("empty", "", False),
            ("one g", "g" + d[1:], False),
            ("two underscores in a row", d[:40] + "__" + d[42:], False),
            ("underscore at the end", d[:95] + "_", False),
            ("underscore at the start", "_" + d[:95], False),
            ("space between sign and digits", "- " + d[:94], False),
            ("white space inside", d[:40] + " " + d[41:], False),
            ("prefix alone twice", "0x0x" + d[:92], False),
            ("ASCII control that is not white space", "\x1c" + d[:95], False),
            ("zero-width space (not white space)", "\u200b" + d[:95], False),
            ("bytes digest", d.encode(), True),
            ("bytearray digest", bytearray(d.encode()), True),
            ("bytes with vertical tab", b"\v" + d[:95].encode(), True),
            ("bytes with a byte above 127", b"\xa0" + d[:95].encode(), False),
            ("bytes of 95 digits", d[:95].encode(), False),
        ]
        for name, value, unchanged in cases:
            with self.subTest(name):
                result = vhash.get_hash(value)
                if unchanged:
                    self.assertIs(result, value)
                else:
                    raw = value.encode("utf-8") if isinstance(value, str) else bytes(value)
                    self.assertEqual(result, hashlib.sha384(raw).hexdigest())

    def test_hashing_twice_is_hashing_once(self):
        for password in ["hunter22", "", "p\u00e4ss w\u00f6rd", "0" * 96 + "!"]:
            with self.subTest(password=password):
                once = vhash.get_hash(password)
                self.assertEqual(len(once), 96)
                self.assertIs(vhash.get_hash(once), once)

    def test_algorithm_defaults_to_sha384_and_is_instantiated_per_call(self):
        made = []

        class Counting(crypto.hashes.SHA384):
            def __init__(self):
                super().__init__()
                made.append(self)

        self.assertEqual(vhash.get_hash("pw", algorithm=Counting), vhash.get_hash("pw"))
        self.assertEqual(vhash.get_hash(data="pw", algorithm=Counting), vhash.get_hash("pw"))
        self.assertEqual(len(made), 2)

    def test_length_test_takes_the_algorithms_digest_size_as_a_number(self):
        class Short:
            digest_size = 4

        class FloatSize:
            digest_size = 48.0

        for algorithm, value in [(Short, "deadbeef"), (FloatSize, self.DIGEST)]:
            with self.subTest(algorithm.__name__):
                self.assertIs(vhash.get_hash(value, algorithm), value)


class Pbkdf2Test(unittest.TestCase):
    def test_engine_table(self):
        self.assertEqual(list(pbkdf2.engines), [1])
        self.assertIs(pbkdf2.engines[1], pbkdf2.V1_PBKDF2)
        with self.assertRaises(KeyError):
            pbkdf2.engines[2]

    def test_version_1_is_pbkdf2_hmac_sha384_100000_iterations_32_bytes(self):
        secret, salt = b"0123abcd" * 12, os.urandom(16)
        expected = hashlib.pbkdf2_hmac("sha384", secret, salt, 100000, 32)
        self.assertEqual(pbkdf2.engines[1](salt=salt).derive(secret), expected)
        self.assertEqual(pbkdf2.create_key(secret, salt), expected)

    def test_create_key_takes_a_missing_or_false_salt_as_empty(self):
        secret = b"passphrase bytes"
        expected = hashlib.pbkdf2_hmac("sha384", secret, b"", 100000, 32)
        for name, args in [("no salt", {}), ("None", {"salt": None}), ("empty", {"salt": b""}),
                           ("all by name", {"salt": b"", "length": 32})]:
            with self.subTest(name):
                self.assertEqual(pbkdf2.create_key(secret=secret, **args), expected)


class ThreadsTest(unittest.TestCase):
    def test_large_inputs_give_the_same_results_from_several_threads(self):
        # Inputs this large are worked on without the GIL, so the threads
        # really overlap.
        data = bytearray(os.urandom(1 << 20))
        key, iv = bytes(range(32)), bytes(16)

        def run():
            return (aes.encrypt(data=data, cipher_key=key, iv=iv), vhmac.digest(key, data),
                    crypto.SHA384(data))

        expected = run()
        results = []

        def work():
            for _ in range(5):
                results.append(run())

        threads = [threading.Thread(target=work) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(len(results), 20)
        for result in results:
            self.assertEqual(result, expected)


class BadArgumentsTest(unittest.TestCase):
    """Wrong types and sizes get a typed error and never a crash."""

    def test_table(self):
        key, iv = bytes(32), bytes(16)
        engine = pbkdf2.engines[1]
        cases = [
            ("aes data as text", lambda f: f(data="text", cipher_key=key, iv=iv), TypeError),
            ("aes data None", lambda f: f(data=None, cipher_key=key, iv=iv), TypeError),
            ("aes data strided", lambda f: f(data=memoryview(bytes(8))[::2], cipher_key=key, iv=iv),
             BufferError),
            ("aes key as text", lambda f: f(data=b"", cipher_key="k" * 32, iv=iv), TypeError),
            ("aes key of 31 bytes", lambda f: f(data=b"", cipher_key=key[:31], iv=iv), ValueError),
            ("aes key of 33 bytes", lambda f: f(data=b"", cipher_key=key + b"\0", iv=iv),
             ValueError),
            ("aes empty key", lambda f: f(data=b"", cipher_key=b"", iv=iv), ValueError),
            ("aes IV of 15 bytes", lambda f: f(data=b"x", cipher_key=key, iv=iv[:15]), ValueError),
            ("aes IV of 17 bytes", lambda f: f(data=b"x", cipher_key=key, iv=iv + b"\0"),
             ValueError),
            ("aes IV None", lambda f: f(data=b"x", cipher_key=key, iv=None), TypeError),
            ("aes IV as text", lambda f: f(data=b"x", cipher_key=key, iv="i" * 16), TypeError),
        ]
        for name, call, error in cases:
            for function in (aes.encrypt, aes.decrypt):
                with self.subTest(name, function=function.__name__):
                    with self.assertRaises(error):
                        call(function)
        cases = [
            ("hmac key as text", lambda: vhmac.digest("key", b"d"), TypeError),
            ("hmac key None", lambda: vhmac.digest(None, b"d"), TypeError),
            ("hmac data as text", lambda: vhmac.digest(b"key", "d"), TypeError),
            ("hmac data strided", lambda: vhmac.digest(b"key", memoryview(bytes(8))[::2]),
             BufferError),
            ("hmac tag as text", lambda: vhmac.verify(b"key", b"d", "t" * 48), TypeError),
            ("get_hash of an int", lambda: vhash.get_hash(12), TypeError),
            ("get_hash of None", lambda: vhash.get_hash(None), TypeError),
            ("get_hash of a list of 96", lambda: vhash.get_hash([0] * 96), TypeError),
            ("pbkdf2 salt as text", lambda: engine(salt="salt"), TypeError),
            ("pbkdf2 salt by position", lambda: engine(b"salt"), TypeError),
            ("pbkdf2 secret as text", lambda: engine(salt=b"s").derive("secret"), TypeError),
            ("create_key secret as text", lambda: pbkdf2.create_key("secret"), TypeError),
            ("create_key salt as text", lambda: pbkdf2.create_key(b"s", "salt"), TypeError),
            ("create_key another length", lambda: pbkdf2.create_key(b"s", length=16), ValueError),
            ("SHA384 of text", lambda: crypto.SHA384("abc"), TypeError),
            ("_hash with another algorithm", lambda: crypto._hash("abc", object()), ValueError),
            ("KDF2 of text", lambda: crypto.KDF2("secret"), TypeError),
            ("KDF2 of nothing", lambda: crypto.KDF2(b""), ValueError),
            ("random of a negative", lambda: crypto.random(-1), ValueError),
            ("random of text", lambda: crypto.random("8"), TypeError),
            ("random of a float", lambda: crypto.random(8.0), TypeError),
            ("random of 2**64", lambda: crypto.random(2 ** 64), OverflowError),
            ("to_der_public of bytes", lambda: crypto.to_der_public(b"key"), TypeError),
            ("to_pem_private of None", lambda: crypto.to_pem_private(None), TypeError),
        ]
        for name, call, error in cases:
            with self.subTest(name):
                with self.assertRaises(error):
                    call()


if __name__ == "__main__":
    unittest.main()
