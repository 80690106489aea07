import collections.abc
import struct
import unittest

from vimzo import _record
from vimzo._record import (LB, ContainerKeysStruct, ContainerSectionStruct,
                           ContainerStruct, LBSection, ParseError)


def u64(value):
    return struct.pack("<Q", value)


def section(n, iv=b"\x01" * 16, digest=b"\x02" * 48):
    return {"iv": iv, "encrypted": bytes(i % 256 for i in range(n)), "digest": digest}


def lb_section(n):
    return {"salt": b"s" * 8, "iv": b"i" * 16, "encrypted": b"e" * n}


# One sample record of each layout, every length field omitted.
SAMPLES = {
    "ContainerSectionStruct": section(3),
    "ContainerStruct": {
        "preamble": {"version": 1, "oid": bytes(range(16)), "cipher_index": 0, "mac_index": 0},
        "header": section(10),
        "content": section(1000),
    },
    "ContainerKeysStruct": {"version": 1, "cipher_index": 0, "cipher_key": b"c" * 32,
                            "mac_index": 0, "mac_key": b"m" * 128},
    "LBSection": lb_section(112),
    "LB": {"version": 1, "key_ring": lb_section(300), "rescue": lb_section(112)},
}
SIZES = {"ContainerSectionStruct": 91, "ContainerStruct": 232 + 10 + 1000,
         "ContainerKeysStruct": 200, "LBSection": 160, "LB": 24 + 348 + 160}


def with_lengths(record):
    """The record as parse gives it back: every length field filled in."""
    out = {}
    for key, value in record.items():
        if isinstance(value, dict):
            value = with_lengths(value)
        out[key] = value
    for key, value in record.items():
        if isinstance(value, bytes) and key != "oid":
            out[key + "_length"] = len(value)
    return out



class SurrogateRepr:
    def __repr__(self):
        return "\ud800"

class RoundTripTest(unittest.TestCase):
    def test_every_layout_builds_parses_and_builds_again(self):
        for name, sample in SAMPLES.items():
            layout = getattr(_record, name)
            with self.subTest(name):
                data = layout.build(sample)
                self.assertIsInstance(data, bytes)
                self.assertEqual(len(data), SIZES[name])
                parsed = layout.parse(data + b"trailing")
                self.assertEqual(layout.build(parsed), data)
                self.assertEqual(layout.build(dict(parsed)), data)

    def test_parse_fills_in_the_section_lengths_of_containers_and_key_files(self):
        container = ContainerStruct.parse(ContainerStruct.build(SAMPLES["ContainerStruct"]))
        self.assertEqual(container.preamble.header_length, 98)
        self.assertEqual(container.preamble.content_length, 1088)
        key_file = LB.parse(LB.build(SAMPLES["LB"]))
        self.assertEqual((key_file.key_ring_length, key_file.rescue_length), (348, 160))

    def test_layouts_name_their_fields_in_order(self):
        self.assertEqual(ContainerSectionStruct.fields,
                         ("iv_length", "iv", "encrypted_length", "encrypted", "digest_length",
                          "digest"))
        self.assertEqual(ContainerStruct.fields, ("preamble", "header", "content"))
        self.assertEqual(ContainerKeysStruct.fields,
                         ("version", "cipher_index", "cipher_key_length", "cipher_key",
                          "mac_index", "mac_key_length", "mac_key"))
        self.assertEqual(LBSection.fields, ("salt_length", "salt", "iv_length", "iv",
                                            "encrypted_length", "encrypted"))
        self.assertEqual(LB.fields,
                         ("version", "key_ring_length", "rescue_length", "key_ring", "rescue"))
        self.assertEqual(LB.name, "LB")
        self.assertIsInstance(LB, _record.Struct)

    def test_bytes_like_inputs_are_read_in_place(self):
        data = ContainerSectionStruct.build(SAMPLES["ContainerSectionStruct"])
        for kind in (bytes, bytearray, memoryview):
            with self.subTest(kind.__name__):
                self.assertEqual(ContainerSectionStruct.parse(kind(data)).encrypted, b"\x00\x01\x02")
                record = dict(SAMPLES["ContainerSectionStruct"], iv=kind(b"\x01" * 16))
                self.assertEqual(ContainerSectionStruct.build(record), data)

    def test_any_mapping_builds(self):
        class Fields(collections.abc.Mapping):
            def __init__(self, values):
                self.values = values

            def __getitem__(self, key):
                return self.values[key]

            def __iter__(self):
                return iter(self.values)

            def __len__(self):
                return len(self.values)

        sample = SAMPLES["LB"]
        mapping = Fields({"version": 1, "key_ring": Fields(sample["key_ring"]),
                          "rescue": sample["rescue"]})
        self.assertEqual(LB.build(mapping), LB.build(sample))

    def test_large_payloads(self):
        content = bytes(range(256)) * (4 << 12)  # 4 MiB
        record = dict(SAMPLES["ContainerStruct"], content=dict(section(0), encrypted=content))
        data = ContainerStruct.build(record)
        self.assertEqual(len(data), 232 + 10 + len(content))
        self.assertEqual(data[-48 - 8 - len(content):-48 - 8], content)
        parsed = ContainerStruct.parse(data)
        self.assertEqual(parsed.content.encrypted, content)
        self.assertEqual(ContainerStruct.build(parsed), data)


class RecordTest(unittest.TestCase):
    def setUp(self):
        self.data = ContainerStruct.build(SAMPLES["ContainerStruct"])
        self.record = ContainerStruct.parse(self.data)
        self.header = self.record.header

    def test_fields_read_by_attribute_and_by_item(self):
        self.assertEqual(self.header.iv, b"\x01" * 16)
        self.assertEqual(self.header["iv"], b"\x01" * 16)
        self.assertEqual(self.header.digest_length, 48)
        self.assertIs(type(self.header.encrypted), bytes)
        self.assertIs(type(self.header.iv_length), int)
        self.assertIsInstance(self.record.preamble, _record.Record)
        self.assertEqual(self.record.preamble.oid, bytes(range(16)))
        self.assertEqual(self.header.get("iv_length"), 16)
        self.assertEqual(self.header.get("nope", 5), 5)

    def test_is_a_mapping_in_field_order(self):
        self.assertIsInstance(self.header, collections.abc.Mapping)
        self.assertEqual(list(self.header), list(ContainerSectionStruct.fields))
        self.assertEqual(list(self.header.keys()), list(ContainerSectionStruct.fields))
        self.assertEqual(len(self.header), 6)
        self.assertIn("digest", self.header)
        self.assertNotIn("nope", self.header)
        self.assertNotIn(3, self.header)
        self.assertEqual(dict(self.header.items()), with_lengths(section(10)))
        self.assertEqual(list(self.header.values())[0], 16)

    def test_equality_with_records_and_dicts(self):
        again = ContainerStruct.parse(self.data + b"x")
        self.assertEqual(self.record, again)
        self.assertFalse(self.record != again)
        expected = with_lengths(SAMPLES["ContainerStruct"])
        expected["preamble"].update(header_length=98, content_length=1088)
        self.assertEqual(self.record, expected)
        self.assertEqual(expected, self.record)
        self.assertEqual(self.header, with_lengths(section(10)))
        unequal = [
            self.record.content,
            dict(with_lengths(section(10)), iv=b"\x00" * 16),
            {k: v for k, v in with_lengths(section(10)).items() if k != "iv"},
            dict(with_lengths(section(10)), extra=1),
            5, None, b"", [],
        ]
        for other in unequal:
            with self.subTest(other=other):
                self.assertNotEqual(self.header, other)
                self.assertTrue(self.header != other)

    def test_is_read_only_and_unhashable(self):
        with self.assertRaises(AttributeError):
            self.header.iv = b""
        with self.assertRaises(AttributeError):
            del self.header.iv
        with self.assertRaises(TypeError):
            self.header["iv"] = b""
        with self.assertRaises(TypeError):
            hash(self.header)
        self.assertEqual(self.header.iv, b"\x01" * 16)

    def test_unknown_names(self):
        with self.assertRaisesRegex(AttributeError, "has no attribute 'nope'"):
            self.header.nope
        with self.assertRaises(KeyError):
            self.header["nope"]
        with self.assertRaises(KeyError):
            self.header[0]
        self.assertFalse(hasattr(self.header, "nope"))
        # Names that are not UTF-8 are simply absent, too.
        self.assertFalse(hasattr(self.header, "\ud800"))
        with self.assertRaises(KeyError):
            self.header["\ud800"]
        self.assertIn("encrypted", dir(self.header))

    def test_repr_names_the_layout_and_shortens_long_bytes(self):
        text = repr(self.record)
        self.assertTrue(text.startswith("ContainerStruct(preamble=ContainerPreamble(version=1, "))
        self.assertIn("header=ContainerSectionStruct(iv_length=16, ", text)
        self.assertIn("encrypted=<1000 bytes>", text)
        self.assertIn("encrypted=b'\\x00\\x01", text)

    def test_records_are_made_only_by_parse(self):
        with self.assertRaises(TypeError):
            _record.Record()


class ParseErrorTest(unittest.TestCase):
    def test_is_one_value_error_type_of_the_module(self):
        self.assertTrue(issubclass(ParseError, ValueError))
        self.assertEqual(ParseError.__module__, "vimzo._record")
        self.assertEqual(ParseError.__name__, "ParseError")

    def test_every_truncation_of_every_layout_is_a_parse_error(self):
        for name, sample in SAMPLES.items():
            layout = getattr(_record, name)
            data = layout.build(sample)
            with self.subTest(name):
                for size in range(len(data)):
                    with self.assertRaises(ParseError):
                        layout.parse(data[:size])

    def test_message_names_layout_field_and_shortfall(self):
        cut = u64(16) + b"\x01" * 16 + u64(100) + b"e" * 20
        cases = [
            (ContainerSectionStruct, cut, "ContainerSectionStruct.encrypted: needs 100 bytes, "
                                          "20 remain"),
            (LB, b"", "LB.version: needs 8 bytes, 0 remain"),
            (ContainerStruct, ContainerStruct.build(SAMPLES["ContainerStruct"])[:60],
             "ContainerStruct.header.iv_length: needs 8 bytes, 4 remain"),
            (LBSection, u64(2**64 - 1) + b"salt", "LBSection.salt: needs 18446744073709551615 "
                                                  "bytes, 4 remain"),
        ]
        for layout, data, message in cases:
            with self.subTest(message):
                with self.assertRaises(ParseError) as caught:
                    layout.parse(data)
                self.assertEqual(str(caught.exception), message)

    def test_parse_refuses_text_and_non_buffers(self):
        for data in ("text", None, 5, [1, 2]):
            with self.subTest(data=data):
                with self.assertRaises(TypeError):
                    LBSection.parse(data)


class BuildErrorTest(unittest.TestCase):
    def build_section(self, **changes):
        record = dict(section(3), **changes)
        return ContainerSectionStruct.build({k: v for k, v in record.items() if v is not ...})

    def test_integers_must_be_int_in_u64_range(self):
        self.assertEqual(self.build_section(iv=b"", iv_length=0)[:8], u64(0))
        cases = [
            ({"iv_length": "16"}, TypeError, "ContainerSectionStruct.iv_length: must be int, not str"),
            ({"iv_length": 16.0}, TypeError, "ContainerSectionStruct.iv_length: must be int, not float"),
            ({"iv_length": None}, TypeError, "ContainerSectionStruct.iv_length: must be int, not NoneType"),
            ({"iv_length": -1}, ValueError, "ContainerSectionStruct.iv_length: must be in 0..2**64-1"),
            ({"iv_length": 2**64}, ValueError, "ContainerSectionStruct.iv_length: must be in 0..2**64-1"),
            ({"iv_length": 2**64 - 1}, ValueError,
             "ContainerSectionStruct.iv_length: is 18446744073709551615, but iv holds 16 bytes"),
        ]
        for changes, error, message in cases:
            with self.subTest(changes=changes):
                with self.assertRaises(error) as caught:
                    self.build_section(**changes)
                self.assertEqual(str(caught.exception), message)

    def test_byte_fields_refuse_text(self):
        for value in ("x" * 16, 16, None):
            with self.subTest(value=value):
                with self.assertRaisesRegex(TypeError, "ContainerSectionStruct.iv: must be bytes-like"):
                    self.build_section(iv=value)

    def test_given_lengths_must_match_the_data(self):
        cases = [
            (ContainerSectionStruct, dict(section(3), encrypted_length=4),
             "ContainerSectionStruct.encrypted_length: is 4, but encrypted holds 3 bytes"),
            (ContainerStruct, dict(SAMPLES["ContainerStruct"], preamble=dict(
                SAMPLES["ContainerStruct"]["preamble"], header_length=88)),
             "ContainerStruct.preamble.header_length: is 88, but header holds 98 bytes"),
            (LB, dict(SAMPLES["LB"], rescue_length=0),
             "LB.rescue_length: is 0, but rescue holds 160 bytes"),
            (ContainerKeysStruct, dict(SAMPLES["ContainerKeysStruct"], mac_key_length=32),
             "ContainerKeysStruct.mac_key_length: is 32, but mac_key holds 128 bytes"),
        ]
        for layout, record, message in cases:
            with self.subTest(message):
                with self.assertRaises(ValueError) as caught:
                    layout.build(record)
                self.assertEqual(str(caught.exception), message)

    def test_oid_must_be_sixteen_bytes(self):
        for size in (0, 15, 17):
            record = dict(SAMPLES["ContainerStruct"], preamble=dict(
                SAMPLES["ContainerStruct"]["preamble"], oid=b"o" * size))
            with self.subTest(size=size):
                with self.assertRaises(ValueError) as caught:
                    ContainerStruct.build(record)
                self.assertEqual(str(caught.exception),
                                 "ContainerStruct.preamble.oid: must be 16 bytes, got %d" % size)

    def test_missing_unknown_and_misplaced_fields(self):
        cases = [
            (dict(section(3), iv=...), ValueError, "ContainerSectionStruct.iv: missing"),
            (dict(section(3), ivv=b""), ValueError, "ContainerSectionStruct: unknown field 'ivv'"),
            # A key whose text form has no UTF-8 encoding.
            ({**section(3), SurrogateRepr(): b""}, ValueError,
             "ContainerSectionStruct: unknown field \ud800"),
        ]
        for record, error, message in cases:
            with self.subTest(message):
                with self.assertRaises(error) as caught:
                    ContainerSectionStruct.build({k: v for k, v in record.items() if v is not ...})
                self.assertEqual(str(caught.exception), message)
        with self.assertRaisesRegex(TypeError, "LB.key_ring: must be a mapping, not bytes"):
            LB.build(dict(SAMPLES["LB"], key_ring=LBSection.build(lb_section(1))))
        with self.assertRaisesRegex(ValueError, "LB.version: missing"):
            LB.build({"key_ring": lb_section(1), "rescue": lb_section(1)})
        for record in (None, b"", [("version", 1)]):
            with self.subTest(record=record):
                with self.assertRaises(TypeError):
                    LB.build(record)

    def test_errors_of_the_mapping_itself_pass_through(self):
        class Failing(dict):
            def __init__(self, fail, **fields):
                super().__init__(**fields)
                self.fail = fail

            def __getitem__(self, key):
                if self.fail == "getitem":
                    raise LookupError("getitem")
                return super().__getitem__(key)

            def __len__(self):
                if self.fail == "len":
                    raise OverflowError("len")
                return super().__len__()

            def __iter__(self):
                raise ArithmeticError("iter")

        cases = [("getitem", LookupError), ("len", OverflowError), ("extra", ArithmeticError)]
        for fail, error in cases:
            fields = dict(section(3), extra=1) if fail == "extra" else section(3)
            with self.subTest(fail):
                with self.assertRaises(error):
                    ContainerSectionStruct.build(Failing(fail, **fields))


if __name__ == "__main__":
    unittest.main()
