"""The library's JSON writer and reader, checked against the host's json module.

The library writes what json.dumps(value, allow_nan=False) writes and reads
what json.loads reads, errors included; the deliberate differences (bytes,
NaN refusal, strict UTF-8, the nesting limit) have tests of their own.
"""
import collections
import enum
import json
import math
import random
import struct
import unittest

from vimzo import _json

DEPTH_LIMIT = 512
TOO_DEEP = "JSON nested deeper than 512 levels"


def host_dumps(value):
    return json.dumps(value, allow_nan=False)


def shape(value):
    """A comparable picture of a loaded value: types, float bits, key order."""
    if isinstance(value, dict):
        return ("dict", [(key, shape(item)) for key, item in value.items()])
    if isinstance(value, list):
        return ("list", [shape(item) for item in value])
    if isinstance(value, float):
        return ("float", struct.pack("<d", value) if not math.isnan(value) else "nan")
    return (type(value).__name__, value)


def outcome(function, argument):
    """The result of a call, or the full description of its error."""
    try:
        result = function(argument)
    except json.JSONDecodeError as error:
        return ("JSONDecodeError", error.msg, error.doc, error.pos, error.lineno, error.colno)
    except UnicodeDecodeError as error:
        return ("UnicodeDecodeError", error.encoding, error.object, error.start, error.end,
                error.reason)
    except (TypeError, ValueError, RecursionError) as error:
        return (type(error).__name__, str(error))
    return ("ok", shape(result) if function in (json.loads, _json.loads) else result)


def utf8_bytes_forms(text):
    """The bytes forms of a text that both readers take as UTF-8."""
    try:
        data = text.encode("utf-8")
    except UnicodeEncodeError:
        return []
    if json.detect_encoding(data) not in ("utf-8", "utf-8-sig"):
        return []
    return [data, bytearray(data)]


class Reversed(dict):
    def items(self):
        return list(reversed(list(super().items())))


class NotPairs(dict):
    def items(self):
        return [("a", 1, 2)]


class Unreadable(dict):
    def items(self):
        raise ValueError("items failed")


class Shouting(str):
    def __str__(self):
        return "LOUD"


class Quiet(int):
    def __repr__(self):
        return "quiet"


class Rounded(float):
    def __repr__(self):
        return "rounded"


class Backwards(list):
    def __iter__(self):
        return iter(list(reversed(list.__iter__(self))))


class Colour(enum.IntEnum):
    RED = 1


Point = collections.namedtuple("Point", "x y")


def circular_list():
    value = [1]
    value.append([value])
    return value


def circular_dict():
    value = {"a": {}}
    value["a"]["b"] = value
    return value


DUMPS_CASES = [
    None, True, False, 0, -1, 2**63 - 1, 2**63, -(2**63) - 1, 2**64, 10**100, -(10**300),
    0.0, -0.0, 1.0, 0.1, 100.0, 1e15, 1e16, 1e-4, 1e-5, 1.5e300, 5e-324,
    2.2250738585072014e-308, 1.7976931348623157e308, 123456789012345.6, 1 / 3,
    "", 'a"b\\c/d', "".join(map(chr, range(32))) + "\x7f", "\u00e9\u2028\ufeff\uffff\xff",
    "\U0001F600\U0010FFFF", "\ud800", "\udc00\ud800", "\ud83d\ude00", "x\ud83d\U0001F600",
    [], {}, [[]], {"": {}}, (1, 2), [1, (2, [3, {}])], {"b": 1, "a": [1, 2]},
    {1: "int", 1.5: "float", None: "n", 2**70: "big", -0.0: "z", 1e16: "e", "s": "str"},
    {True: "t", False: "f", -(2**64): "negative"},
    {"\u00e9\U0001F600": "\ud800"}, {"a": 1, "\ud800": 2},
    Reversed(b=1, a=2), NotPairs(x=1), collections.OrderedDict([("z", 1), ("y", 2)]),
    Unreadable(a=1), [Unreadable()], {"k": [1, Unreadable(b=2)]},
    Shouting("text"), Quiet(7), Rounded(2.5), Colour.RED, Backwards([1, 2, 3]),
    Point(1, 2), {Colour.RED: Quiet(3), Shouting("k"): Rounded(0.5)},
    object(), {(1,): 2}, {b"k": 1}, {frozenset(): 1}, set(), 1j, memoryview(b"x"),
    [1, [2, object()]], circular_list(), circular_dict(),
    float("nan"), float("inf"), -float("inf"), [1.0, float("nan")], {float("inf"): 1},
]

LOADS_CASES = [
    "", " ", "[", "[1,]", "{", '{"a"', '{"a":', '{"a":1', '{"a":1,', '{"a" 1}', "{1:2}",
    "[1 2]", "1.", "1e", "1.e5", "-", "-x", "--1", "01", '"abc', '"a\\', '"a\\x"',
    '"\\u12"', '"\\u12', '"\\u1234', '"\\u123x"', '"\\ud800\\u12"', '"\\ud800\\u12zz"',
    '"\\ud800\\uzzzz"', '"\\ud800"', '"\\ud800\\ude00"', '"\\ud800\\u0041"',
    '"\\ud800\\ude00', '"\\ud800\\ude0"', '"\\udc00\\ud800"', '"a\x01"', '"\x7f"',
    '"\\u0000"', '"\\/\\b\\f\\n\\r\\t\\"\\\\"', '"\\uD83D\\uDE00"', '"\\ud83d\\\\"',
    "nul", "null", "nulll", "tru", "true false", "NaN", "Infinity", "-Infinity", "-Inf", "Na",
    "[NaN, -Infinity]", "1e400", "-1e400", "1e-400", "-0", "-0.0", "0e0", "1E+2", "1e-2",
    "[1e5]", "[-0]", "[-]", "[1.5e]", "1.5E+", "12345678901234567890123456789",
    "-0.000000000000000000000000000001e-300", " 1 2", "\ufeff1", '{"a":1}x', "[]]",
    '{"a":1,}', "[1,\n 2,]", "\t\n\r 1", "\x0c1", "1\x0c", "[\u00e9]", '"\u00e9\U0001F600"',
    '{"a":1,"a":2,"b":3,"a":[4]}', '{"\u00e9": {"": []}, "\\u00e9": null}',
    '"\ud800"', '"\\ud83d\ude00"', '"\ud83d\\ude00"', '["\ud800", x]', "[\ud800]",
    '{"a": [1, {"b": "\n"}]}', '{"a": [1, {"b": 2}}', "[[[[[[[]]]]]]]", "[[[[[[[]]]]]]",
]


def random_text(rng, size):
    pools = [
        lambda: chr(rng.randint(0x20, 0x7E)),
        lambda: rng.choice('"\\/\b\f\n\r\t\x00\x1f\x7f'),
        lambda: chr(rng.randint(0x80, 0xFF)),
        lambda: chr(rng.randint(0x100, 0xD7FF)),
        lambda: chr(rng.randint(0xE000, 0xFFFF)),
        lambda: chr(rng.randint(0xD800, 0xDFFF)),
        lambda: chr(rng.randint(0x10000, 0x10FFFF)),
    ]
    weights = [10, 3, 2, 2, 1, 1, 2]
    return "".join(rng.choices(pools, weights)[0]() for _ in range(size))


def random_float(rng):
    kind = rng.randrange(5)
    if kind == 0:
        while True:
            value = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
            if math.isfinite(value):
                return value
    if kind == 1:
        return rng.uniform(-1, 1) * 10.0 ** rng.randint(-320, 300)
    if kind == 2:  # subnormal
        return float.fromhex("0x0.%013xp-1022" % rng.getrandbits(52)) * rng.choice([1, -1])
    if kind == 3:
        return float(rng.randint(-(2**60), 2**60))
    return rng.choice([0.0, -0.0, 0.1, 1e16, 1e-5, 9999999999999998.0, 1e15, 0.0001])


def random_scalar(rng):
    kind = rng.randrange(7)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return rng.randint(-(2**70), 2**70) if rng.random() < 0.5 else rng.randint(-99, 99)
    if kind == 2:
        return random_float(rng)
    return random_text(rng, rng.randint(0, 12))


def random_value(rng, depth=0):
    if depth >= 5 or rng.random() < 0.4:
        return random_scalar(rng)
    kind = rng.randrange(3)
    size = rng.randint(0, 5)
    if kind == 0:
        return [random_value(rng, depth + 1) for _ in range(size)]
    if kind == 1:
        return tuple(random_value(rng, depth + 1) for _ in range(size))
    result = {}
    for _ in range(size):
        key = random_scalar(rng) if rng.random() < 0.2 else random_text(rng, rng.randint(0, 6))
        result[key] = random_value(rng, depth + 1)
    return result


def mutate(rng, text):
    position = rng.randint(0, len(text))
    action = rng.randrange(3)
    if action == 0 and text:
        position = min(position, len(text) - 1)
        return text[:position] + text[position + 1:]
    insert = rng.choice(list('[]{}",:\\ 0-.eEuxnN\x01\ud800') + ["\\u", "\\ud800", "1e"])
    if action == 1:
        return text[:position] + insert + text[position:]
    return text[:position] + insert + text[position + 1:]


class DumpsTest(unittest.TestCase):
    def test_writes_what_the_host_writes(self):
        for value in DUMPS_CASES:
            with self.subTest(value=repr(value)[:80]):
                self.assertEqual(outcome(_json.dumps, value), outcome(host_dumps, value))

    def test_random_values_are_written_as_the_host_writes_them(self):
        rng = random.Random(20240601)
        for _ in range(400):
            value = random_value(rng)
            with self.subTest(value=repr(value)[:80]):
                self.assertEqual(outcome(_json.dumps, value), outcome(host_dumps, value))

    def test_random_floats_are_written_as_repr(self):
        rng = random.Random(7)
        values = [random_float(rng) for _ in range(3000)]
        self.assertEqual(_json.dumps(values), json.dumps(values))
        for value in values[:200]:
            self.assertEqual(_json.dumps(value), repr(value))

    def test_text_is_ascii_with_a_blank_after_commas_and_colons(self):
        text = _json.dumps({"b": 1, "a": [1, 2], "\u00e9": "\U0001F600"})
        self.assertIs(type(text), str)
        self.assertEqual(text, '{"b": 1, "a": [1, 2], "\\u00e9": "\\ud83d\\ude00"}')

    def test_big_ints_follow_the_hosts_digit_limit(self):
        for label, value in (("4300 digits", 10**4299), ("4301 digits", 10**4300),
                             ("5001 digits", -(10**5000))):
            with self.subTest(label):
                self.assertEqual(outcome(_json.dumps, value), outcome(host_dumps, value))


class DumpsDifferencesTest(unittest.TestCase):
    def test_bytes_are_written_as_their_utf8_text(self):
        cases = [
            (b"", '""'),
            (b"plain", '"plain"'),
            (b"caf\xc3\xa9 \xf0\x9f\x98\x80\n", '"caf\\u00e9 \\ud83d\\ude00\\n"'),
            (bytearray(b"\x00\x7f"), '"\\u0000\\u007f"'),
            ({"k": [b"v"]}, '{"k": ["v"]}'),
        ]
        for value, expected in cases:
            with self.subTest(value=value):
                self.assertEqual(_json.dumps(value), expected)

    def test_bytes_that_are_not_utf8_raise_the_hosts_decode_error(self):
        for data in (b"\xff", b"ok\xc3", b"\xed\xa0\x80", b"a\xf4\x90\x80\x80", b"\xc0\xaf"):
            with self.subTest(data=data):
                with self.assertRaises(UnicodeDecodeError) as caught:
                    _json.dumps([1, data])
                with self.assertRaises(UnicodeDecodeError) as host:
                    data.decode("utf-8")
                error, expected = caught.exception, host.exception
                self.assertEqual((error.encoding, error.object, error.start, error.end,
                                  error.reason),
                                 (expected.encoding, expected.object, expected.start,
                                  expected.end, expected.reason))

    def test_nan_and_infinities_are_refused(self):
        for value in (float("nan"), float("inf"), [{"x": -float("inf")}], {float("nan"): 1}):
            with self.subTest(value=value):
                with self.assertRaises(ValueError) as caught:
                    _json.dumps(value)
                self.assertEqual(str(caught.exception),
                                 "Out of range float values are not JSON compliant")

    def test_nesting_is_limited_without_a_crash(self):
        def nested(depth, make):
            value = make()
            for _ in range(depth - 1):
                value = make(value)
            return value

        for make in (lambda *inner: list(inner), lambda *inner: {"k": inner[0]} if inner else {}):
            deepest = nested(DEPTH_LIMIT, make)
            self.assertEqual(_json.dumps(deepest), json.dumps(deepest))
            for depth in (DEPTH_LIMIT + 1, 100000):
                with self.subTest(depth=depth):
                    with self.assertRaises(ValueError) as caught:
                        _json.dumps(nested(depth, make))
                    self.assertEqual(str(caught.exception), TOO_DEEP)


class LoadsTest(unittest.TestCase):
    def assertReadsAsHost(self, text):
        for form in [text] + utf8_bytes_forms(text):
            with self.subTest(form=form if len(form) < 80 else form[:80]):
                self.assertEqual(outcome(_json.loads, form), outcome(json.loads, form))

    def test_reads_what_the_host_reads_errors_included(self):
        for text in LOADS_CASES:
            self.assertReadsAsHost(text)

    def test_random_documents_read_as_the_host_reads_them(self):
        rng = random.Random(1234)
        for _ in range(300):
            value = random_value(rng)
            layout = rng.choice([{}, {"ensure_ascii": False}, {"indent": "\t"},
                                 {"separators": (",", ":")}])
            self.assertReadsAsHost(json.dumps(value, **layout))

    def test_random_damage_gives_the_hosts_errors(self):
        rng = random.Random(99)
        for _ in range(400):
            text = json.dumps(random_value(rng), ensure_ascii=rng.random() < 0.5)
            for _ in range(rng.randint(1, 3)):
                text = mutate(rng, text)
            self.assertReadsAsHost(text)

    def test_random_floats_read_back_bit_for_bit(self):
        rng = random.Random(11)
        values = [random_float(rng) for _ in range(3000)]
        self.assertEqual(shape(_json.loads(_json.dumps(values))), shape(values))
        texts = ["%.*e" % (rng.randint(0, 25), value) for value in values[:500]]
        for text in texts + ["1e400", "-1e-400", "2.4703282292062328e-324", "0.0e99999999"]:
            self.assertEqual(shape(_json.loads(text)), shape(json.loads(text)))

    def test_object_members_keep_document_order_with_last_value_of_a_repeat(self):
        value = _json.loads('{"z": 1, "a": 2, "z": 3, "m": {"z": 4}}')
        self.assertEqual(list(value), ["z", "a", "m"])
        self.assertEqual(value["z"], 3)

    def test_big_ints_and_the_hosts_digit_limit(self):
        for digits in (19, 400, 4300, 4301):
            with self.subTest(digits=digits):
                self.assertReadsAsHost("-" + "9" * digits)

    def test_refuses_what_is_neither_text_nor_bytes(self):
        for value in (5, None, memoryview(b"1"), ["1"]):
            with self.subTest(value=value):
                self.assertEqual(outcome(_json.loads, value), outcome(json.loads, value))

    def test_decode_error_is_a_value_error_with_the_hosts_fields(self):
        with self.assertRaises(ValueError) as caught:
            _json.loads(b'{"k":\n [1, 2,]}')
        error = caught.exception
        self.assertIsInstance(error, json.JSONDecodeError)
        self.assertEqual((error.msg, error.doc, error.pos, error.lineno, error.colno),
                         ("Expecting value", '{"k":\n [1, 2,]}', 13, 2, 8))


class LoadsDifferencesTest(unittest.TestCase):
    def test_bytes_are_strict_utf8(self):
        # json.loads decodes bytes with "surrogatepass" and guesses UTF-16 and
        # UTF-32; the library's bytes are UTF-8 and nothing else.
        for data in (b'"\xed\xa0\x80"', b"\xff\xfe1\x00", b"[1, \xe9]",
                     b"\xef\xbb\xbf[\xff]", bytearray(b'"\xc3"')):
            with self.subTest(data=data):
                with self.assertRaises(UnicodeDecodeError) as caught:
                    _json.loads(data)
                payload = bytes(data[3:] if data.startswith(b"\xef\xbb\xbf") else data)
                with self.assertRaises(UnicodeDecodeError) as host:
                    payload.decode("utf-8")
                error, expected = caught.exception, host.exception
                self.assertEqual((error.encoding, error.object, error.start, error.end,
                                  error.reason),
                                 (expected.encoding, expected.object, expected.start,
                                  expected.end, expected.reason))

    def test_bytes_are_not_guessed_to_be_utf32(self):
        self.assertEqual(json.loads(b"\x00\x00\x001"), 1)
        with self.assertRaises(json.JSONDecodeError) as caught:
            _json.loads(b"\x00\x00\x001")
        self.assertEqual((caught.exception.msg, caught.exception.pos), ("Expecting value", 0))

    def test_a_utf8_fault_wins_over_a_syntax_error_before_it(self):
        with self.assertRaises(UnicodeDecodeError):
            _json.loads(b"[1,] \xff")

    def test_nesting_is_limited_without_a_crash(self):
        for open_, core, close in (("[", "", "]"), ('{"k": ', "1", "}")):
            deepest = open_ * DEPTH_LIMIT + core + close * DEPTH_LIMIT
            self.assertEqual(_json.loads(deepest), json.loads(deepest))
            for depth in (DEPTH_LIMIT + 1, 10**6):
                with self.subTest(open=open_, depth=depth):
                    text = open_ * depth
                    with self.assertRaises(json.JSONDecodeError) as caught:
                        _json.loads(text)
                    self.assertEqual(caught.exception.msg, TOO_DEEP)
                    self.assertEqual(caught.exception.pos, len(open_) * DEPTH_LIMIT)

    def test_what_is_written_reads_back(self):
        rng = random.Random(5)
        for _ in range(200):
            value = random_value(rng)
            text = _json.dumps(value)
            self.assertEqual(shape(_json.loads(text)), shape(json.loads(text)))
            self.assertEqual(shape(_json.loads(text.encode("ascii"))), shape(json.loads(text)))


if __name__ == "__main__":
    unittest.main()
