"""Container sections and key blobs, byte by byte."""
import contextlib
import hashlib
import hmac as std_hmac
import struct
import unittest
from types import SimpleNamespace
from unittest import mock

from shared_fixtures import Recorder, recording
from vimzo import _record
from vimzo.crypto import aes
from vimzo.crypto.aes import DecryptionError
from vimzo.crypto.container import (
    KEY_BLOB_VERSION, ContainerKeys, ContainerKeysStruct, ContainerSectionStruct, RawPayload,
    _decrypt, _encrypt)

CIPHER_KEY = bytes(range(32))
MAC_KEY = bytes(range(100, 228))
IV = b"\x11" * 8 + b"\x00" * 8
DIGEST_FAILURE = "Container Digest verification failure."


def u64(value):
    return struct.pack("<Q", value)


def expected_section(plaintext, iv=IV, cipher_key=CIPHER_KEY, mac_key=MAC_KEY):
    """A section written by hand: AES-CTR, then HMAC-SHA384 over the ciphertext alone."""
    encrypted = aes.encrypt(data=plaintext, cipher_key=cipher_key, iv=iv)
    digest = std_hmac.new(mac_key, encrypted, hashlib.sha384).digest()
    return (u64(len(iv)) + iv + u64(len(encrypted)) + encrypted + u64(len(digest))
            + digest)


class LevelLines(Recorder):
    def emit(self, record):
        self.records.append((record.levelname, record.getMessage()))


@contextlib.contextmanager
def container_logs():
    """Every record of the container logger as (level, message), whatever the
    levels around it."""
    with recording("vimzo.crypto.container", LevelLines()) as recorder:
        yield recorder.records


KEYS = ContainerKeys(cipher_key=CIPHER_KEY, mac_key=MAC_KEY)


class SectionTest(unittest.TestCase):
    def test_layout_on_a_fixed_counter_block(self):
        cases = [("", b""), (b"", b""), ("abc", b"abc"), (b"abc", b"abc"),
                 ("\u00e9\u20ac", "\u00e9\u20ac".encode("utf-8")),
                 (bytes(range(256)) * 400, bytes(range(256)) * 400)]
        for given, plaintext in cases:
            with self.subTest(size=len(plaintext), kind=type(given).__name__):
                with mock.patch.object(aes, "create_iv", return_value=IV):
                    section = _encrypt(given, KEYS)
                self.assertEqual(section, expected_section(plaintext))
                self.assertEqual(len(section), 88 + len(plaintext))
                self.assertEqual(_decrypt(section, KEYS), plaintext)
                self.assertEqual(_decrypt(ciphertxt=section + b"trailing", container_keys=KEYS),
                                 plaintext)

    def test_fresh_counter_block_per_call(self):
        first, second = _encrypt(b"same", KEYS), _encrypt(b"same", KEYS)
        self.assertNotEqual(first, second)
        self.assertEqual(ContainerSectionStruct.parse(first).iv[8:], b"\x00" * 8)
        self.assertEqual({_decrypt(first, KEYS), _decrypt(second, KEYS)}, {b"same"})

    def test_tampering_is_detected(self):
        section = _encrypt(b"attack at dawn", KEYS)
        digest_at = len(section) - 48
        flip = lambda data, at: data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]  # noqa: E731
        short_digest = section[:digest_at - 8] + u64(47) + section[digest_at:-1]
        cases = [("ciphertext", flip(section, 33), KEYS),
                 ("digest", flip(section, digest_at + 5), KEYS),
                 ("short digest", short_digest, KEYS),
                 ("other MAC key", section, ContainerKeys(cipher_key=CIPHER_KEY))]
        for name, data, keys in cases:
            with self.subTest(name), container_logs() as records:
                with self.assertRaises(DecryptionError) as raised:
                    _decrypt(data, keys)
                self.assertEqual(str(raised.exception), DIGEST_FAILURE)
                self.assertEqual(records, [("ERROR", DIGEST_FAILURE)])

    def test_ciphertext_changed_after_the_tag_check_never_reaches_the_plaintext(self):
        # Keys whose cipher key, read after the MAC key, rewrites the
        # caller's buffer: a check and a decryption that read it apart would
        # hand out plaintext the tag never vouched for.
        class RewritingKeys:
            mac_key = MAC_KEY

            def __init__(self, section):
                self.section = section

            @property
            def cipher_key(self):
                self.section[40] ^= 0x01
                return CIPHER_KEY

        def by_function(section, keys):
            return _decrypt(section, keys)

        def by_payload(section, keys):
            payload = RawPayload(enc_data=section)
            payload.decrypt(keys)
            return payload.data

        for size in (100, 70000):
            plaintext = bytes(range(256)) * (size // 256) + b"x" * (size % 256)
            for decrypt in (by_function, by_payload):
                with self.subTest(size=size, road=decrypt.__name__), container_logs() as records:
                    section = bytearray(_encrypt(plaintext, KEYS))
                    try:
                        opened = decrypt(section, RewritingKeys(section))
                    except DecryptionError:
                        self.assertEqual(records, [("ERROR", DIGEST_FAILURE)])
                    else:
                        self.assertEqual(opened, plaintext)

    def test_counter_block_is_not_authenticated(self):
        section = _encrypt(b"attack at dawn", KEYS)
        altered = section[:8] + bytes([section[8] ^ 1]) + section[9:]
        self.assertNotEqual(_decrypt(altered, KEYS), b"attack at dawn")

    def test_short_sections_are_parse_errors_and_log_nothing(self):
        section = _encrypt(b"abc", KEYS)
        with container_logs() as records:
            for cut in range(len(section)):
                with self.subTest(cut=cut), self.assertRaises(_record.ParseError):
                    _decrypt(section[:cut], KEYS)
            with self.assertRaises(_record.ParseError):
                _decrypt(u64(2 ** 64 - 1) + b"x" * 40, KEYS)
        self.assertEqual(records, [])

    def test_argument_errors(self):
        self.assertEqual(_encrypt.__doc__, "Encrypts str/byte data with container keys.")
        self.assertEqual(_decrypt.__doc__, "Decrypts byte data with container keys.")
        for value in (bytearray(b"abc"), 3, None, ["abc"]):
            with self.subTest(value=value), self.assertRaises(ValueError) as raised:
                _encrypt(value, KEYS)
            self.assertEqual(str(raised.exception), "Can only encrypt str or bytes")
        section = _encrypt(b"abc", KEYS)
        with self.assertRaises(AttributeError):
            _decrypt(section, None)
        with self.assertRaises(AttributeError):
            _encrypt(b"abc", None)
        with self.assertRaises(TypeError):
            _decrypt("text", KEYS)
        with self.assertRaises(ValueError):  # AES refuses a 31-byte key
            _encrypt(b"abc", ContainerKeys(cipher_key=b"k" * 31))
        # The cipher refuses its key before the MAC key is looked up.
        with self.assertRaisesRegex(ValueError, "key size"):
            _encrypt(b"abc", SimpleNamespace(cipher_key=b"k" * 31))
        with self.assertRaises(AttributeError):
            _encrypt(b"abc", SimpleNamespace(cipher_key=CIPHER_KEY))


def blob(version, cipher_index, cipher_key, mac_index, mac_key):
    return (u64(version) + u64(cipher_index) + u64(len(cipher_key)) + cipher_key
            + u64(mac_index) + u64(len(mac_key)) + mac_key)


class ContainerKeysTest(unittest.TestCase):
    def test_fresh_keys(self):
        keys, other = ContainerKeys(), ContainerKeys()
        self.assertEqual((keys.cipher_index, keys.mac_index), (0, 0))
        self.assertEqual((len(keys.cipher_key), len(keys.mac_key)), (32, 128))
        self.assertEqual(bytes(keys), blob(1, 0, keys.cipher_key, 0, keys.mac_key))
        self.assertEqual(len(bytes(keys)), 200)
        self.assertNotEqual(keys, other)
        self.assertNotEqual(keys.cipher_key, other.cipher_key)

    def test_blob_round_trip(self):
        cases = [ContainerKeys(), ContainerKeys(0, 0, CIPHER_KEY, MAC_KEY),
                 ContainerKeys(cipher_index=5, mac_index=2 ** 64 - 1, cipher_key=b"k" * 16,
                               mac_key=bytearray(b"m" * 7))]
        for keys in cases:
            with self.subTest(blob=bytes(keys)[:24]):
                data = bytes(keys)
                self.assertEqual(data, blob(KEY_BLOB_VERSION, keys.cipher_index, keys.cipher_key,
                                            keys.mac_index, keys.mac_key))
                self.assertEqual(ContainerKeysStruct.build(ContainerKeysStruct.parse(data)), data)
                for read in (data, data + b"appended", b"\x02" + data[1:]):
                    again = ContainerKeys.from_bytes(read)
                    self.assertEqual(again, keys)
                    self.assertFalse(again != keys)
                    self.assertEqual(bytes(again), data)
        self.assertEqual(cases[2].mac_key, b"m" * 7)
        self.assertEqual(cases[0].container, ContainerKeysStruct.parse(bytes(cases[0])))

    def test_empty_keys_are_drawn_afresh(self):
        read = ContainerKeys.from_bytes(blob(1, 0, b"", 0, MAC_KEY))
        self.assertEqual(len(read.cipher_key), 32)
        self.assertEqual(read.mac_key, MAC_KEY)
        given = ContainerKeys(cipher_index=None, cipher_key=CIPHER_KEY, mac_key=b"")
        self.assertEqual((given.cipher_index, len(given.mac_key)), (0, 128))

    def test_short_blobs_are_parse_errors(self):
        data = bytes(ContainerKeys())
        for cut in range(len(data)):
            with self.subTest(cut=cut), self.assertRaises(_record.ParseError):
                ContainerKeys.from_bytes(data[:cut])

    def test_equality_with_other_values(self):
        keys = ContainerKeys(0, 0, CIPHER_KEY, MAC_KEY)
        cases = [None, 0, bytes(keys), keys.container,
                 ContainerKeys(1, 0, CIPHER_KEY, MAC_KEY),
                 ContainerKeys(0, 0, CIPHER_KEY, MAC_KEY[:-1] + b"\x00")]
        for other in cases:
            with self.subTest(other=type(other).__name__):
                self.assertFalse(keys == other)
                self.assertTrue(keys != other)

    def test_read_only_and_argument_errors(self):
        keys = ContainerKeys()
        for name in ("cipher_index", "mac_index", "cipher_key", "mac_key"):
            with self.subTest(name), self.assertRaises(AttributeError):
                setattr(keys, name, b"x")
        with self.assertRaises(ValueError):
            ContainerKeys(cipher_index=-1)
        with self.assertRaises(TypeError):
            ContainerKeys(mac_index="0")
        with self.assertRaises(TypeError):
            ContainerKeys(cipher_key="not bytes")
        with self.assertRaises(TypeError):
            ContainerKeys.from_bytes("text")


if __name__ == "__main__":
    unittest.main()
