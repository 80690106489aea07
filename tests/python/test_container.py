"""Payloads, the header and the container's life cycle."""
import datetime
import gc
import json
import logging
import os
import struct
import unittest
import uuid
import weakref
from types import SimpleNamespace
from unittest import mock

from vimzo import _record, providers
from vimzo.crypto import aes
from vimzo.crypto.aes import DecryptionError
from vimzo.crypto.container import (
    Container, ContainerKeys, ContainerStruct, Header, JSONPayload, RawPayload, _decrypt)

from test_container_formats import (
    CIPHER_KEY, DIGEST_FAILURE, IV, MAC_KEY, container_logs, expected_section)

DECRYPTED_SET = "Can't set attribute for a decrypted container."
NO_KEYS = "No Container Keys exist; cannot decrypt."
HEADER = {"k": "v", "n": [1, 2]}


def u64(value):
    return struct.pack("<Q", value)


class PayloadTest(unittest.TestCase):
    def test_raw_round_trip(self):
        keys = ContainerKeys()
        for plaintext in (b"", b"abc", os.urandom(100000)):
            with self.subTest(size=len(plaintext)):
                payload = RawPayload(ptxt_data=plaintext)
                self.assertEqual(len(payload), len(plaintext))
                payload.encrypt(keys)
                self.assertTrue(payload.encrypted)
                self.assertEqual(len(payload), len(plaintext) + 88)
                self.assertEqual(payload.data, payload._encrypted_data)
                section = payload.data
                payload.encrypt(keys)  # already encrypted: unchanged
                self.assertEqual(payload.data, section)
                payload.decrypt(keys)
                self.assertEqual((payload.encrypted, payload.data), (False, plaintext))
                payload.decrypt(keys)  # already plaintext: unchanged
                self.assertEqual(payload.data, plaintext)

    def test_raw_refusals(self):
        empty = RawPayload()
        self.assertIsNone(empty.data)
        with self.assertRaisesRegex(ValueError, "^Can only encrypt str or bytes$"):
            empty.encrypt(ContainerKeys())
        self.assertFalse(empty.encrypted)
        with self.assertRaises(TypeError):
            len(empty)
        for value in ("text", bytearray(b"x"), 1):
            with self.subTest(value=value), self.assertRaisesRegex(ValueError,
                                                                   r"^Can only set bytes\.$"):
                RawPayload(ptxt_data=value)
        payload = RawPayload(ptxt_data=b"kept")
        with self.assertRaises(ValueError):
            payload.data = "text"
        self.assertEqual(payload.data, b"kept")
        self.assertEqual(RawPayload(enc_data=b"", ptxt_data=None).encrypted, False)

    def test_json_values(self):
        cases = [("42", 42, "42"), ("hello", "hello", '"hello"'), (b"[1, 2]", [1, 2], "[1, 2]"),
                 ({"b": 1, "a": [1, 2]}, {"b": 1, "a": [1, 2]}, '{"b": 1, "a": [1, 2]}'),
                 ("\u00e9", "\u00e9", '"\\u00e9"'), (None, None, "null"),
                 (b"\xc3\xa9t\xc3\xa9", "\u00e9t\u00e9", '"\\u00e9t\\u00e9"')]
        for given, value, text in cases:
            with self.subTest(given=given):
                payload = JSONPayload(ptxt_data=given)
                self.assertEqual(payload._data, text)
                self.assertEqual(payload.data, value)
                self.assertEqual(payload._get_data(), value)

    def test_json_encrypts_its_text(self):
        keys = ContainerKeys()
        payload = JSONPayload(ptxt_data={"a": "\u00e9"})
        payload.encrypt(keys)
        self.assertEqual(_decrypt(payload.data, keys), b'{"a": "\\u00e9"}')
        payload.decrypt(keys)
        self.assertEqual(payload._data, b'{"a": "\\u00e9"}')
        self.assertEqual(payload.data, {"a": "\u00e9"})
        payload.encrypt(keys)  # the decrypted bytes, unchanged
        self.assertEqual(_decrypt(payload.data, keys), b'{"a": "\\u00e9"}')
        self.assertEqual(len(JSONPayload(ptxt_data="h\u00e9llo")), 5)

    def test_json_errors(self):
        payload = JSONPayload(ptxt_data=[1])
        with self.assertRaises(UnicodeDecodeError):
            payload.data = b"\xff"
        self.assertEqual(payload.data, [1])
        payload.set_plaintext_data(b"not json")
        with self.assertRaises(ValueError):
            payload.data
        with self.assertRaises(TypeError):
            JSONPayload(ptxt_data=object())

    def test_header_values(self):
        keys = ContainerKeys()
        cases = [(HEADER, '{"version": 1, "customData": {"k": "v", "n": [1, 2]}}', HEADER),
                 (None, '{"version": 1, "customData": null}', None),
                 ('{"version": 1, "customData": 5}',
                  '{"version": 1, "customData": {"version": 1, "customData": 5}}',
                  {"version": 1, "customData": 5})]
        for given, text, value in cases:
            with self.subTest(given=given):
                header = Header(ptxt_data=given)
                self.assertEqual((header._data, header.data), (text, value))
                header.encrypt(keys)
                header.decrypt(keys)
                self.assertEqual(header.data, value)
        self.assertEqual(Header.version, 1)
        self.assertEqual(Header().data, None)

    def test_header_reads_foreign_plaintext(self):
        cases = [(b'{"other": 1}', {"other": 1}), (b'{"customData": null}', None),
                 (b"[1, 2]", [1, 2]), (b"7", 7)]
        for plaintext, value in cases:
            with self.subTest(plaintext=plaintext):
                header = Header()
                header.set_plaintext_data(plaintext)
                self.assertEqual(header.data, value)
        encrypted = Header(enc_data=b"section bytes")
        self.assertEqual(encrypted.data, b"section bytes")

    def test_equality_and_text_forms(self):
        cases = [(RawPayload(ptxt_data=b"x"), RawPayload(enc_data=b"x"), True),
                 (JSONPayload(ptxt_data='{"a": 1, "b": 2}'), JSONPayload(ptxt_data={"b": 2, "a": 1}),
                  True),
                 (JSONPayload(ptxt_data=5), Header(ptxt_data=5), False),
                 (RawPayload(ptxt_data=b"5"), JSONPayload(ptxt_data=b"5"), False),
                 (Header(ptxt_data=1), Header(ptxt_data=2), False),
                 (RawPayload(ptxt_data=b"x"), b"x", False)]
        for a, b, equal in cases:
            with self.subTest(a=a, b=b):
                self.assertEqual((a == b, b == a, a != b, b != a), (equal, equal, not equal,
                                                                     not equal))
        self.assertEqual(repr(RawPayload(ptxt_data=b"x")), "<RawPayload(ptxt_data=b'x')>")
        self.assertEqual(repr(RawPayload(enc_data=b"s")), "<RawPayload(enc_data=b's')>")
        self.assertEqual(repr(JSONPayload(enc_data=b"s")), "<JSONPayload(enc_data=b's')>")
        self.assertEqual(repr(Header(ptxt_data={"k": "v"})), "<JSONPayload(ptxt_data={'k': 'v'})>")
        # A payload that holds itself shows "..." rather than recursing.
        for cls, name in ((RawPayload, "RawPayload"), (JSONPayload, "JSONPayload"),
                          (Header, "JSONPayload")):
            with self.subTest(cls=cls.__name__):
                payload = cls()
                payload.set_encrypted_data(payload)
                self.assertEqual(repr(payload), "<%s(enc_data=<%s(enc_data=...)>)>" % (name, name))

    def test_failed_decrypt_leaves_the_payload(self):
        payload = JSONPayload(ptxt_data=[1])
        payload.encrypt(ContainerKeys())
        section = payload.data
        with container_logs():
            with self.assertRaises(DecryptionError):
                payload.decrypt(ContainerKeys())
        with self.assertRaises(_record.ParseError):
            RawPayload(enc_data=b"short").decrypt(ContainerKeys())
        self.assertEqual((payload.encrypted, payload.data), (True, section))


class SessionUser:
    """Logs a user in on the provider's session for the duration."""

    def __init__(self, user):
        self.user = user

    def __enter__(self):
        self.session = providers.get().__enter__().session
        self.saved = self.session.user
        self.session.user = self.user

    def __exit__(self, *exc):
        self.session.user = self.saved


def preamble(data):
    return struct.unpack_from("<Q16sQQQQ", data, 0)


class ContainerTest(unittest.TestCase):
    def make(self, content=b"content", **kwargs):
        return Container(header=HEADER, content=content, **kwargs)

    def test_new_container(self):
        before = datetime.datetime.now(datetime.timezone.utc)
        container = self.make(type="notes", unknown="ignored")
        self.assertFalse(container.encrypted)
        self.assertIsNone(container.container_keys)
        self.assertIsNone(container.created_by)
        self.assertEqual(container.type, "notes")
        self.assertIsNone(self.make().type)
        self.assertTrue(before <= container.created_at <= datetime.datetime.now(
            datetime.timezone.utc))
        self.assertEqual(container.id.version, 4)
        self.assertFalse(hasattr(container, "length"))
        self.assertIsNone(container._container)
        self.assertEqual(str(self.make(container_id=str(container.id)).id), str(container.id))
        with self.assertRaises(KeyError) as missing:
            Container()
        self.assertEqual(missing.exception.args, ("header",))
        with self.assertRaises(KeyError) as missing:
            Container(header=HEADER)
        self.assertEqual(missing.exception.args, ("content",))
        with self.assertRaises(ValueError):
            self.make(container_id="not a uuid")

    def test_creator_from_the_session(self):
        user_id = uuid.uuid4()
        cases = [(SimpleNamespace(id=user_id), user_id), (SimpleNamespace(id=str(user_id)), user_id),
                 (SimpleNamespace(), None), (None, None)]
        for user, expected in cases:
            with self.subTest(user=user), SessionUser(user):
                self.assertEqual(self.make().created_by, expected)
                self.assertEqual(Container(data=self.make_encrypted()).created_by, expected)

    def make_encrypted(self):
        container = self.make()
        container.encrypt()
        return container.data

    def test_scope_is_left_when_the_user_id_fails(self):
        calls = []

        class Scope:
            def __enter__(self):
                calls.append("enter")
                return SimpleNamespace(session=SimpleNamespace(user=SimpleNamespace(id="bad")))

            def __exit__(self, kind, value, trace):
                calls.append(kind)
                return False

        with mock.patch.object(providers, "get", Scope):
            with self.assertRaises(ValueError):
                self.make()
        self.assertEqual(calls, ["enter", ValueError])

    def test_written_bytes(self):
        header_text = json.dumps({"version": 1, "customData": HEADER}).encode()
        keys = ContainerKeys(5, 3, CIPHER_KEY, MAC_KEY)  # indexes stay out of the preamble
        for content in (b"", b"g" * 10, os.urandom(70000)):
            with self.subTest(size=len(content)):
                container = self.make(content=content)
                with mock.patch.object(aes, "create_iv", return_value=IV):
                    self.assertIs(container.encrypt(keys), keys)
                data = container.data
                h, g = len(header_text), len(content)
                self.assertEqual(data, u64(1) + container.id.bytes_le + u64(0) + u64(0)
                                 + u64(88 + h) + u64(88 + g) + expected_section(header_text)
                                 + expected_section(content))
                self.assertEqual(len(data), 232 + h + g)
                self.assertEqual((container.length, len(container)), (len(data), len(data)))
                self.assertIs(container.container_keys, keys)
                self.assertEqual(container._container, ContainerStruct.parse(data))
                self.assertEqual(container.content.data, expected_section(content))
                # Encrypted already: nothing changes, whatever keys are given.
                self.assertIsNone(container.encrypt(ContainerKeys()))
                self.assertIs(container.data, data)
                self.assertIs(container.container_keys, keys)

    def test_round_trips(self):
        cases = [(RawPayload, b"raw bytes"), (RawPayload, os.urandom(200000)),
                 (JSONPayload, {"list": [1, "\u00e9"], "n": None}), (JSONPayload, "text"),
                 (type("Custom", (RawPayload,), {}), b"custom class")]
        for content_cls, content in cases:
            with self.subTest(content_cls=content_cls.__name__, size=len(content)):
                written = self.make(content=content, content_cls=content_cls)
                keys = written.encrypt()
                read = Container(written.data, content_cls)
                self.assertEqual((read.id, read.encrypted, read.container_keys),
                                 (written.id, True, None))
                self.assertEqual(read.content.data, written.content.data)
                self.assertIsInstance(read.content.data, bytes)
                self.assertEqual(read.header.data, written.header.data)
                read.decrypt(keys)
                self.assertEqual((read.header.data, read.content.data), (HEADER, content))
                self.assertEqual(read.container_keys, keys)
                self.assertIsNot(read.container_keys, keys)

    def test_overrides_of_subclasses_are_called(self):
        calls = []

        class Content(RawPayload):
            def encrypt(self, container_keys):
                calls.append("encrypt")
                RawPayload.encrypt(self, container_keys)

            def decrypt(self, container_keys):
                calls.append("decrypt")
                RawPayload.decrypt(self, container_keys)

        class Keys(ContainerKeys):
            @property
            def mac_key(self):
                calls.append("mac_key")
                return ContainerKeys.mac_key.__get__(self)

        class Box(Container):
            pass

        written = Box(header=HEADER, content=b"abc", content_cls=Content)
        keys = written.encrypt(Keys())
        read = Box(written.data, Content)
        read.decrypt(keys)
        self.assertEqual(read.content.data, b"abc")
        # Both sections' MAC keys on the way in and out, the content's own
        # encrypt and decrypt, and last the copy of the keys that decrypt keeps.
        self.assertEqual(calls, ["mac_key", "encrypt", "mac_key", "mac_key", "decrypt",
                                 "mac_key", "mac_key"])

    def test_constructor_argument_shapes(self):
        data = self.make_encrypted()
        self.assertEqual(Container(data, JSONPayload)._content_cls, JSONPayload)
        self.assertEqual(Container(data=data, content_cls=JSONPayload)._content_cls, JSONPayload)
        for call in (lambda: Container(data, data=data), lambda: Container(data, RawPayload, 1)):
            with self.assertRaises(TypeError):
                call()

    def test_decrypt_keys(self):
        written = self.make()
        keys = written.encrypt()
        written.decrypt()
        self.assertEqual(written.container_keys, keys)
        self.assertIsNot(written.container_keys, keys)
        self.assertEqual(written.content.data, b"content")
        read = Container(data=self.make_encrypted())
        with self.assertRaises(RuntimeError) as raised:
            read.decrypt()
        self.assertEqual(str(raised.exception), NO_KEYS)
        self.assertTrue(read.encrypted)

    def test_keys_of_another_kind_are_refused_by_the_argument_name(self):
        data = self.make_encrypted()
        for given in (data, "keys", 7, SimpleNamespace(cipher_key=b"k" * 32)):
            for name in ("encrypt", "decrypt"):
                with self.subTest(name, given=type(given).__name__):
                    container = self.make() if name == "encrypt" else Container(data=data)
                    with self.assertRaises(TypeError) as raised:
                        getattr(container, name)(given)
                    self.assertEqual(str(raised.exception), "container_keys must be "
                                     "ContainerKeys, not %s" % type(given).__name__)
                    self.assertEqual(container.encrypted, name == "decrypt")
                    self.assertIsNone(container.container_keys)

    def test_tampering_and_wrong_keys(self):
        written = self.make()
        keys = written.encrypt()
        data = written.data
        content_at = len(data) - 88 - len(b"content")
        cases = [("wrong keys", data, ContainerKeys(), True),
                 ("header ciphertext", data[:90] + bytes([data[90] ^ 1]) + data[91:], keys, True),
                 ("content ciphertext", data[:content_at + 33] + bytes([data[content_at + 33] ^ 1])
                  + data[content_at + 34:], keys, False),
                 ("content tag", data[:-1] + bytes([data[-1] ^ 1]), keys, False)]
        for name, tampered, given, header_encrypted in cases:
            with self.subTest(name), container_logs() as records:
                read = Container(data=tampered)
                with self.assertRaises(DecryptionError) as raised:
                    read.decrypt(given)
                self.assertEqual(str(raised.exception), DIGEST_FAILURE)
                self.assertEqual(records, [("ERROR", DIGEST_FAILURE)])
                # The header stays decrypted when only the content failed.
                self.assertEqual((read.header.encrypted, read.content.encrypted),
                                 (header_encrypted, True))
                self.assertEqual(read.encrypted, header_encrypted)
                self.assertIsNone(read.container_keys)
                self.assertIs(read._enc_data, tampered)

    def test_lenient_reading(self):
        data = self.make_encrypted()
        head = list(preamble(data))
        cases = [("appended", data + b"extra"), ("bytearray", bytearray(data)),
                 ("version 2", struct.pack("<Q", 2) + data[8:]),
                 ("odd preamble", struct.pack("<Q16sQQQQ", 2, head[1], 5, 7, 1, 2 ** 64 - 1)
                  + data[56:])]
        plain = Container(data=data)
        for name, variant in cases:
            with self.subTest(name):
                read = Container(data=variant)
                self.assertIs(read.data, variant)
                self.assertEqual(read.length, len(variant))
                self.assertEqual((read.id, read.header.data, read.content.data),
                                 (plain.id, plain.header.data, plain.content.data))

    def test_short_or_garbage_bytes_are_parse_errors(self):
        data = self.make_encrypted()
        variants = [data[:cut] for cut in range(1, len(data))]
        variants += [os.urandom(300) for _ in range(20)]
        variants.append(data[:56] + u64(2 ** 64 - 1) + data[64:])
        for variant in variants:
            with self.subTest(variant=variant[:64]), self.assertRaises(_record.ParseError):
                Container(data=variant)
        container = Container(data=data)
        for bad, error in ((data[:100], _record.ParseError), ("not bytes", TypeError),
                           (bytearray(data[:-1]), _record.ParseError)):
            with self.subTest(bad=type(bad).__name__), self.assertRaises(error):
                container.data = bad
            # Nothing of the readable bytes is lost.
            self.assertIs(container.data, data)
            self.assertEqual(container._container, ContainerStruct.parse(data))
            self.assertEqual(container.length, len(data))

    def test_life_cycle(self):
        """plaintext -> written -> read -> empty -> read -> decrypted, and the refusals."""
        container = self.make()
        self.assertEqual(container.data, "{'k': 'v', 'n': [1, 2]}b'content'")
        self.assertEqual(len(container), 2 + 7)
        self.refuse_bytes(container)

        keys = container.encrypt()  # written
        written = container.data
        self.assertEqual((container.encrypted, container.length), (True, len(written)))

        container.data = written  # read, from bytes equal to its own
        self.assertTrue(container.encrypted)
        self.assertIs(container.container_keys, keys)

        container_id = container.id
        container.data = b""  # empty
        self.assertEqual((container.data, container.length, len(container)), (b"", 0, 0))
        self.assertTrue(container.encrypted)
        self.assertEqual(container.id, container_id)
        self.assertIs(container.container_keys, keys)
        self.assertIsNone(container._container)
        with self.assertRaises(_record.ParseError):
            container.decrypt()

        container.data = written  # read again
        container.decrypt()  # decrypted, with the stored keys
        self.assertFalse(container.encrypted)
        self.assertEqual((container.length, len(container)), (len(written), 9))
        self.refuse_bytes(container)
        container.decrypt(ContainerKeys())  # plaintext: only stores the keys
        self.assertNotEqual(container.container_keys, keys)

        again = container.encrypt()  # fresh keys, fresh bytes
        self.assertNotEqual(again, keys)
        self.assertNotEqual(container.data, written)

    def refuse_bytes(self, container):
        before = (container.data, container.container_keys, container.encrypted)
        with container_logs() as records, self.assertRaises(AttributeError) as raised:
            container.data = b"anything"
        self.assertEqual(str(raised.exception), DECRYPTED_SET)
        self.assertEqual(records, [("WARNING", DECRYPTED_SET)])
        self.assertEqual((container.data, container.container_keys, container.encrypted), before)

    def test_plaintext_data_and_length(self):
        cases = [(None, b"abc", b"abc", 3), (HEADER, b"abc", "{'k': 'v', 'n': [1, 2]}b'abc'", 5),
                 ({"k": 1}, b"", {"k": 1}, 1), (None, b"", b"", 0)]
        for header, content, data, length in cases:
            with self.subTest(header=header, content=content):
                container = Container(header=header, content=content)
                self.assertEqual((container.data, len(container)), (data, length))
        with self.assertRaises(TypeError):
            len(Container(header=5, content=b"x"))

    def test_failed_encrypt_leaves_the_header_in_plaintext(self):
        """A header left encrypted under fresh keys that were never stored would be lost: the
        next encrypt() would return keys that cannot open it."""
        decrypted = self.make()
        decrypted.decrypt(decrypted.encrypt())
        cases = [("new", Container(header=HEADER, content=None), None),
                 ("new, keys given", Container(header=HEADER, content=None), ContainerKeys()),
                 ("decrypted", decrypted, None)]
        for name, container, given in cases:
            with self.subTest(name):
                container.content.data = None
                before = (container.header._encrypted_data, container.container_keys,
                          getattr(container, "length", None))
                with self.assertRaisesRegex(ValueError, "^Can only encrypt str or bytes$"):
                    container.encrypt(given)
                self.assertEqual((container.encrypted, container.header.encrypted), (False, False))
                self.assertEqual(container.header.data, HEADER)
                self.assertEqual((container.header._encrypted_data, container.container_keys,
                                  getattr(container, "length", None)), before)
                container.content.data = b"now set"
                read = Container(data=self.encrypted_bytes(container))
                read.decrypt(container.container_keys)
                self.assertEqual((read.header.data, read.content.data), (HEADER, b"now set"))

    def encrypted_bytes(self, container):
        container.encrypt()
        return container.data

    def encrypted(self, source, content_cls=RawPayload):
        """An encrypted container, "written" here (its keys stored) or "read" from bytes (no
        keys stored), the keys of its bytes and its plaintext values by part."""
        written = self.make(content_cls=content_cls)
        values = {"header": written.header.data, "content": written.content.data}
        keys = written.encrypt()
        container = written if source == "written" else Container(written.data, content_cls)
        return container, keys, values

    @staticmethod
    def edit(container, part, values):
        """Gives `part` new plaintext; returns the header and content values now meant."""
        getattr(container, part).data = {"header": {"edited": "header"},
                                         "content": b"edited content"}[part]
        values = dict(values, **{part: getattr(container, part).data})
        return values["header"], values["content"]

    def test_encrypt_after_an_edit_opens_the_other_part(self):
        """The part still encrypted under earlier keys goes back to plaintext under keys that
        open it, so the keys returned open every section of the new bytes."""
        custom = type("Custom", (RawPayload,), {})
        other_keys = ContainerKeys()
        copy_of = lambda keys: ContainerKeys.from_bytes(bytes(keys))  # noqa: E731
        cases = [  # source, edited part, content class, keys given (from the first keys)
            ("written", "content", RawPayload, lambda first: None),
            ("written", "header", RawPayload, lambda first: None),
            ("written", "content", RawPayload, lambda first: other_keys),
            ("written", "header", RawPayload, lambda first: first),
            ("written", "content", JSONPayload, lambda first: None),
            ("written", "header", JSONPayload, lambda first: other_keys),
            ("written", "header", custom, lambda first: other_keys),
            ("read", "content", RawPayload, copy_of),
            ("read", "header", RawPayload, lambda first: first),
            ("read", "header", custom, copy_of)]
        for source, part, content_cls, given_of in cases:
            container, first_keys, values = self.encrypted(source, content_cls)
            expected = self.edit(container, part, values)
            given = given_of(first_keys)
            with self.subTest(source=source, part=part, content_cls=content_cls.__name__,
                              given=given is not None), container_logs() as records:
                keys = container.encrypt(given)
                self.assertEqual(records, [])
                if given is not None:
                    self.assertIs(keys, given)
                else:
                    self.assertNotEqual(keys, first_keys)
                self.assertIs(container.container_keys, keys)
                self.assertEqual((container.encrypted, container.length),
                                 (True, len(container.data)))
                read = Container(container.data, content_cls)
                read.decrypt(keys)
                self.assertEqual((read.header.data, read.content.data), expected)
                if keys != first_keys:
                    with container_logs(), self.assertRaises(DecryptionError):
                        Container(container.data, content_cls).decrypt(first_keys)
                self.assertIsNone(container.encrypt(ContainerKeys()))  # a no-op again

        # Stored keys that do not open it (the bytes were replaced) are passed over.
        container, _, values = self.encrypted("written")
        replacement, replacement_keys, _ = self.encrypted("written")
        container.data = replacement.data
        expected = self.edit(container, "content", values)
        keys = container.encrypt(replacement_keys)
        read = Container(container.data)
        read.decrypt(keys)
        self.assertEqual((read.header.data, read.content.data), expected)

    def test_encrypt_refuses_a_part_no_held_keys_open(self):
        """Refused, or failed later, the call changes nothing: the part still encrypted keeps
        its section and the container its keys."""
        def refusal(part):
            return ("Cannot encrypt: the %s is still encrypted under keys this container does "
                    "not hold; decrypt the container with those keys first." % part)

        def replaced(container):
            container.data = self.make_encrypted()

        def emptied(container):
            container.data = b""

        def tampered(container):
            data = container.data
            container.data = data[:-1] + bytes([data[-1] ^ 1])
            with container_logs(), self.assertRaises(DecryptionError):
                container.decrypt()  # the header opens, the content does not

        def content_none(container):
            container.content.data = None

        def header_none(container):
            container.header.set_plaintext_data(None)

        custom = type("Custom", (RawPayload,), {})
        cannot_encrypt = (ValueError, "Can only encrypt str or bytes")
        cases = [  # source, before the edit, edited part, content class, keys given, error
            ("read", None, "content", RawPayload, None, (RuntimeError, refusal("header"))),
            ("read", None, "header", RawPayload, ContainerKeys(),
             (RuntimeError, refusal("content"))),
            ("read", None, "header", custom, ContainerKeys(), (RuntimeError, refusal("content"))),
            ("written", replaced, "content", RawPayload, None, (RuntimeError, refusal("header"))),
            ("written", emptied, "content", RawPayload, None, (RuntimeError, refusal("header"))),
            ("written", emptied, "header", custom, None, (RuntimeError, refusal("content"))),
            ("written", tampered, None, RawPayload, None, (RuntimeError, refusal("content"))),
            ("written", content_none, None, RawPayload, None, cannot_encrypt),
            ("written", header_none, None, RawPayload, None, cannot_encrypt)]
        for source, prepare, part, content_cls, given, (error, message) in cases:
            container, _, values = self.encrypted(source, content_cls)
            if prepare is not None:
                prepare(container)
            if part is not None:
                self.edit(container, part, values)
            with self.subTest(source=source, prepare=prepare and prepare.__name__, part=part,
                              content_cls=content_cls.__name__, given=given is not None):
                before = self.parts(container)
                with container_logs() as records, self.assertRaises(error) as raised:
                    container.encrypt(given)
                self.assertEqual(str(raised.exception), message)
                if error is RuntimeError:
                    self.assertEqual(records[-1:], [("WARNING", message)])
                self.assertEqual(self.parts(container), before)

    @staticmethod
    def parts(container):
        return [(part.encrypted, part._encrypted_data if part.encrypted else part._data)
                for part in (container.header, container.content)] + [
            container.container_keys, container._enc_data, getattr(container, "length", None)]

    def test_equality(self):
        data = self.make_encrypted()
        first, second = Container(data=data), Container(data=data)
        self.assertNotEqual(first, second)  # each stamps its own created_at
        second.created_at = first.created_at
        self.assertEqual(first, second)
        self.assertFalse(first != second)
        first.access = ["someone"]
        self.assertNotEqual(first, second)
        written = self.make()
        keys = written.encrypt()
        decrypted = Container(data=written.data)
        decrypted.decrypt(keys)
        self.assertNotEqual(written, decrypted)
        for other in (None, data, "container"):
            with self.subTest(other=type(other).__name__):
                self.assertFalse(first == other)
                self.assertTrue(first != other)

    def test_equality_debug_lines(self):
        data = self.make_encrypted()
        first, second = Container(data=data), Container(data=data)
        vimzo_logger, root = logging.getLogger("vimzo"), logging.getLogger()
        saved = vimzo_logger.level, root.level
        names = ["id", "data", "access", "container_keys", "created_at", "created_by",
                 "modified_at", "modified_by", "type", "length"]
        expected = [("DEBUG", "Checking Container Equality.")] + [
            ("DEBUG", "%s:         %s" % (name, name != "created_at")) for name in names]
        cases = [(logging.DEBUG, logging.WARNING, expected),
                 (logging.INFO, logging.DEBUG, []), (logging.NOTSET, logging.DEBUG, []),
                 # A level set by hand to something other than the integer 10
                 # is no switch, and no error either.
                 (None, logging.DEBUG, []), (10.5, logging.DEBUG, []),
                 (10.0, logging.DEBUG, []), ("DEBUG", logging.DEBUG, []),
                 (1 << 70, logging.DEBUG, [])]
        try:
            for own, parent, lines in cases:
                with self.subTest(own=own, parent=parent), container_logs() as records:
                    vimzo_logger.level = own
                    root.setLevel(parent)
                    self.assertFalse(first == second)
                    self.assertEqual(records, lines)
        finally:
            vimzo_logger.setLevel(saved[0])
            root.setLevel(saved[1])

    def test_cycles_through_held_values_are_collected(self):
        def owner_on_content(container):
            container.content.owner = container

        def type_is_itself(container):
            container.type = container

        def content_holds_container(container):
            container.content.set_plaintext_data(container)

        def header_is_container(container):
            container.header = container

        for make_cycle in (owner_on_content, type_is_itself, content_holds_container,
                           header_is_container):
            with self.subTest(make_cycle.__name__):
                container = self.make()
                container.encrypt()
                make_cycle(container)
                ref = weakref.ref(container)
                del container
                gc.collect()
                self.assertIsNone(ref())

    def test_instances_made_without_init(self):
        """cls.__new__(cls) alone gives an object with state, never a crash."""
        self.assertIsNone(RawPayload.__new__(RawPayload).data)
        self.assertFalse(Header.__new__(Header).encrypted)
        self.assertEqual(bytes(ContainerKeys.__new__(ContainerKeys))[:8], u64(1))
        empty = Container.__new__(Container)
        self.assertIsNone(empty.id)
        for call in (empty.encrypt, lambda: empty.data, lambda: len(empty)):
            with self.assertRaises(AttributeError):
                call()

    def test_methods_called_on_foreign_objects_raise_type_error(self):
        calls = [lambda: Container.__init__(RawPayload(), header=1, content=b""),
                 lambda: JSONPayload._get_data(Container(header=1, content=b"")),
                 lambda: JSONPayload.__repr__(5), lambda: RawPayload.encrypt(5, ContainerKeys()),
                 lambda: ContainerKeys.__init__(RawPayload())]
        for index, call in enumerate(calls):
            with self.subTest(index), self.assertRaises(TypeError):
                call()

    def test_text_form(self):
        container = self.make()
        self.assertEqual(repr(container), "<Container(%s) Encrypted: False>" % container.id)
        container.encrypt()
        self.assertEqual(repr(container), "<Container(%s) Encrypted: True>" % container.id)

    def test_metadata(self):
        container = self.make()
        utc = datetime.timezone.utc
        cases = [("2024-05-01T12:30:00Z", datetime.datetime(2024, 5, 1, 12, 30, tzinfo=utc)),
                 ("2024-05-01T12:30:00.5+0200", datetime.datetime(
                     2024, 5, 1, 12, 30, 0, 500000,
                     tzinfo=datetime.timezone(datetime.timedelta(hours=2)))),
                 ("2024-05-01 12:30:00", datetime.datetime(2024, 5, 1, 12, 30, tzinfo=utc)),
                 (None, None)]
        for text, expected in cases:
            with self.subTest(text=text):
                container.created_at = text
                container.modified_at = text
                self.assertEqual((container.created_at, container.modified_at),
                                 (expected, expected))
                if expected is not None:
                    self.assertIsNotNone(container.created_at.tzinfo)
        moment = datetime.datetime.now(utc)
        container.modified_at = moment
        self.assertIs(container.modified_at, moment)
        user_id = uuid.uuid4()
        container.modified_by = str(user_id)
        container.created_by = user_id
        self.assertEqual((container.modified_by, container.created_by), (user_id, user_id))
        self.assertIsInstance(container.modified_by, uuid.UUID)
        container.modified_by = None
        self.assertIsNone(container.modified_by)
        with self.assertRaises(ValueError):
            container.modified_by = "not a uuid"
        self.assertIs(container._modified_at, moment)
        self.assertIs(container._created_by, container.created_by)
        # Refused text is quoted as given, also where it was rewritten first.
        for text in ("yesterday", "20240501T123000Z", "2024-05-01T12:30:00Zjunk", "\ud800"):
            with self.subTest(text=text), self.assertRaises(ValueError) as raised:
                container.created_at = text
            self.assertEqual(str(raised.exception), "Invalid isoformat string: %r" % text)
        self.assertIsNone(container.created_at)
        with self.assertRaises(TypeError):
            container.created_at = 1714566600


if __name__ == "__main__":
    unittest.main()
