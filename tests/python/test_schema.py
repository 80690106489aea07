"""The record-schema facility: fields, null rules, load steps, errors."""
import datetime
import unittest
import uuid

from shared_fixtures import assert_uses_refused, bare_instance
from vimzo import _schema as schema
from vimzo.utils import UUID

UTC = datetime.timezone.utc


def load_one(field, value):
    cls = type("Probe", (schema.Schema,), {"value": field})
    return cls().load({"value": value})



class OddFloat(float):
    def is_integer(self):
        return "yes"

class FieldKindTest(unittest.TestCase):
    def test_conversions(self):
        when = datetime.datetime(2021, 3, 4, 5, 6, 7, tzinfo=UTC)
        an_id = uuid.uuid4()
        mapping = {"a": 1}
        cases = [
            # (field, input, expected)
            (schema.Integer(), 5, 5),
            (schema.Integer(), "12", 12),
            (schema.Integer(), 3.0, 3),
            (schema.Integer(), 2 ** 70, 2 ** 70),
            (schema.String(), "text", "text"),
            (schema.Boolean(), False, False),
            (schema.Boolean(), 1, True),
            (schema.Boolean(), 0, False),
            (schema.Raw(), b"\x00pem", b"\x00pem"),
            (schema.Raw(), [1, 2], [1, 2]),
            (schema.Mapping(), mapping, mapping),
            (schema.DateTime(), when, when),
            (schema.DateTime(), "2021-03-04T05:06:07Z", when),
            (schema.DateTime(), "2021-03-04T05:06:07.5+02:00",
             datetime.datetime(2021, 3, 4, 5, 6, 7, 500000,
                               tzinfo=datetime.timezone(datetime.timedelta(hours=2)))),
            (schema.DateTime(), "2021-03-04T05:06:07.1234567-0130",
             datetime.datetime(2021, 3, 4, 5, 6, 7, 123456,
                               tzinfo=datetime.timezone(-datetime.timedelta(hours=1.5)))),
            (schema.DateTime(), "2021-03-04 05:06:07", datetime.datetime(2021, 3, 4, 5, 6, 7)),
            (schema.UUID(), str(an_id), UUID(str(an_id))),
            (schema.UUID(), an_id, an_id),
        ]
        for field, value, expected in cases:
            with self.subTest(kind=field.kind, value=value):
                result = load_one(field, value)
                self.assertEqual(result.errors, {})
                self.assertEqual(result.data["value"], expected)
                self.assertIs(type(result.data["value"]), type(expected))
        self.assertIs(load_one(schema.Mapping(), mapping).data["value"], mapping)

    def test_values_that_do_not_fit(self):
        cases = [
            (schema.Integer(), True, "Not a valid integer."),
            (schema.Integer(), 1.5, "Not a valid integer."),
            (schema.Integer(), "1.5", "Not a valid integer."),
            (schema.Integer(), float("inf"), "Not a valid integer."),
            (schema.Integer(), [1], "Not a valid integer."),
            # A float subclass whose is_integer answers with something not a bool.
            (schema.Integer(), OddFloat(2.0), "Not a valid integer."),
            (schema.String(), b"bytes", "Not a valid string."),
            (schema.String(), 5, "Not a valid string."),
            (schema.Boolean(), 2, "Not a valid boolean."),
            (schema.Boolean(), "true", "Not a valid boolean."),
            (schema.Mapping(), [("a", 1)], "Not a valid mapping type."),
            (schema.DateTime(), "yesterday", "Not a valid datetime."),
            (schema.DateTime(), "2021-13-01T00:00:00", "Not a valid datetime."),
            (schema.DateTime(), 1614834367, "Not a valid datetime."),
            (schema.DateTime(), "2021-03-04T05:06:07\ud800", "Not a valid datetime."),
            (schema.UUID(), "not-a-uuid", "Not a valid UUID."),
            (schema.UUID(), 5, "Not a valid UUID."),
        ]
        for field, value, message in cases:
            with self.subTest(kind=field.kind, value=value):
                result = load_one(field, value)
                self.assertEqual(result.errors, {"value": [message]})
                self.assertEqual(result.data, {})

    def test_null_rule(self):
        for kind in (schema.Integer, schema.String, schema.Raw, schema.Boolean,
                     schema.Mapping, schema.DateTime, schema.UUID):
            with self.subTest(kind=kind.__name__):
                self.assertEqual(load_one(kind(), None),
                                 ({}, {"value": ["Field may not be null."]}))
                self.assertEqual(load_one(kind(allow_none=True), None), ({"value": None}, {}))


class EventLike(schema.Schema):
    id = schema.Integer(data_key="eventId")
    action = schema.String()
    date = schema.DateTime()
    container_id = schema.UUID(allow_none=True, data_key="containerId")

    @schema.post_load
    def make(self, data):
        return ("made", data)


class LoadTest(unittest.TestCase):
    def test_missing_keys_are_left_out_and_unknown_keys_ignored(self):
        result = EventLike().load({"action": "added", "extra": 1, "containerId": None})
        self.assertEqual(result, (("made", {"action": "added", "container_id": None}), {}))

    def test_loaded_records_follow_field_order_under_member_names(self):
        result = EventLike().load({"date": "2021-03-04T05:06:07Z", "eventId": "7",
                                   "action": "added"})
        self.assertEqual(list(result.data[1].items()),
                         [("id", 7), ("action", "added"),
                          ("date", datetime.datetime(2021, 3, 4, 5, 6, 7, tzinfo=UTC))])

    def test_errors_per_record_skip_the_post_load_step(self):
        records = [{"eventId": 1, "action": "added"},
                   {"eventId": 2, "action": "added", "date": None},
                   {"eventId": "x", "action": 5},
                   "not a record"]
        result = EventLike(many=True).load(records)
        self.assertEqual(result.errors, {
            1: {"date": ["Field may not be null."]},
            2: {"eventId": ["Not a valid integer."], "action": ["Not a valid string."]},
            3: {"_schema": ["Invalid input type."]},
        })
        self.assertEqual(result.data, [{"id": 1, "action": "added"},
                                       {"id": 2, "action": "added"}, {}, {}])

    def test_many_runs_per_record_steps_on_each(self):
        result = EventLike().load([{"action": "a"}, {"action": "b"}], many=True)
        self.assertEqual(result, ([("made", {"action": "a"}), ("made", {"action": "b"})], {}))
        self.assertEqual(EventLike(many=True).load([]), ([], {}))

    def test_input_that_is_not_a_list_of_records(self):
        for data in ({"action": "a"}, "text", 5, None):
            with self.subTest(data=data):
                self.assertEqual(EventLike(many=True).load(data),
                                 ([], {"_schema": ["Invalid input type."]}))
        self.assertEqual(EventLike().load([1]), ({}, {"_schema": ["Invalid input type."]}))


class StepsTest(unittest.TestCase):
    def test_whole_list_steps_receive_many_and_run_in_order(self):
        calls = []

        class Listed(schema.Schema):
            n = schema.Integer()

            @schema.pre_load(pass_many=True)
            def wrap(self, data, many):
                calls.append(("wrap", many))
                return [{"n": d} for d in data]

            @schema.post_load(pass_many=True)
            def total(self, data, many):
                calls.append(("total", many))
                return sum(r["n"] for r in data)

            @schema.post_load(pass_many=True)
            def double(self, data, many):
                calls.append(("double", many))
                return data * 2

        self.assertEqual(Listed(many=True).load(["1", 2, 3.0]), (12, {}))
        self.assertEqual(calls, [("wrap", True), ("total", True), ("double", True)])
        self.assertEqual(Listed().wrap([5], False), [{"n": 5}])

    def test_subclasses_inherit_and_override(self):
        class Base(schema.Schema):
            a = schema.Integer()
            b = schema.Integer()

            @schema.post_load
            def tag(self, data):
                return ("base", data)

        class Child(Base):
            b = schema.String()
            c = schema.Raw()

            def tag(self, data):  # a plain method: no longer a step
                return data

        self.assertEqual(list(Child._declared_fields), ["a", "b", "c"])
        self.assertEqual(Child().load({"a": 1, "b": "x", "c": None}),
                         ({"a": 1, "b": "x"}, {"c": ["Field may not be null."]}))
        self.assertEqual(Child().load({"a": 1, "b": "x"}), ({"a": 1, "b": "x"}, {}))
        self.assertEqual(Base().load({"a": 1}), (("base", {"a": 1}), {}))

    def test_errors_raised_by_steps_propagate(self):
        class Failing(schema.Schema):
            @schema.pre_load
            def boom(self, data):
                raise LookupError("boom")

        with self.assertRaises(LookupError):
            Failing().load({})


class LoadShapeTest(unittest.TestCase):
    def make(self, shape):
        class Counted(schema.Schema):
            load_shape = shape
            n = schema.Integer()

            @schema.post_load(pass_many=True)
            def total(self, data, many):
                return sum(r["n"] for r in data)

        return Counted(many=True)

    def test_each_schema_declares_its_shape(self):
        self.assertEqual(schema.Schema.load_shape, schema.RESULT)
        cases = [
            # (shape, records, expected)
            (schema.RESULT, [{"n": 1}, {"n": "2"}], schema.LoadResult(3, {})),
            (schema.RESULT, [{"n": 1}, {"n": "x"}],
             schema.LoadResult([{"n": 1}, {}], {1: {"n": ["Not a valid integer."]}})),
            (schema.DATA, [{"n": 1}, {"n": "2"}], 3),
            (schema.DATA, [], 0),
        ]
        for shape, records, expected in cases:
            with self.subTest(shape=shape, records=records):
                result = self.make(shape).load(records)
                self.assertEqual(result, expected)
                self.assertIs(type(result), type(expected))

    def test_data_shape_raises_the_errors_with_the_partial_records(self):
        for records, errors, data in [
            ([{"n": 1}, {"n": None}, {"n": "x"}],
             {1: {"n": ["Field may not be null."]}, 2: {"n": ["Not a valid integer."]}},
             [{"n": 1}, {}, {}]),
            ("not a list", {"_schema": ["Invalid input type."]}, []),
        ]:
            with self.subTest(records=records):
                with self.assertRaises(schema.ValidationError) as caught:
                    self.make(schema.DATA).load(records)
                self.assertIsInstance(caught.exception, ValueError)
                self.assertEqual(caught.exception.errors, errors)
                self.assertEqual(caught.exception.data, data)
                self.assertEqual(str(caught.exception), "Failed to load: %r" % (errors,))

    def test_subclasses_inherit_the_shape_and_bad_shapes_are_refused(self):
        data_schema = type(self.make(schema.DATA))
        self.assertEqual(type("Child", (data_schema,), {})(many=True).load([{"n": 4}]), 4)
        for shape in ("Result", None, 1):
            with self.subTest(shape=shape):
                with self.assertRaisesRegex(TypeError, "load_shape"):
                    self.make(shape)
        data_schema.load_shape = "other"  # changed after the class was made
        with self.assertRaisesRegex(TypeError, "load_shape"):
            data_schema(many=True).load([])


class UnbuiltTest(unittest.TestCase):
    def test_fields_and_steps_whose_state_was_never_built_raise(self):
        for cls, read in [(schema.Field, "kind"), (schema.Hook, "fn")]:
            bare = bare_instance(cls)
            probe = type("Probe", (schema.Schema,), {"member": bare})
            assert_uses_refused(self, bare, [
                ("read", lambda obj, read=read: getattr(obj, read)), ("repr", repr),
                ("load", lambda obj, probe=probe: probe().load({"member": 1}))])


if __name__ == "__main__":
    unittest.main()
