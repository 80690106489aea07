"""Event records and their loader from the server's JSON."""
import copy
import datetime
import pickle
import unittest

from vimzo._schema import LoadResult
from vimzo.event import Event, EventSchema
from vimzo.utils import UUID

MEMBERS = ("action", "id", "changes", "client_app_name", "container_expired_at", "container_id",
           "container_modified_at", "container_type", "date", "related_user_id", "type")
UTC = datetime.timezone.utc
CONTAINER = "6f1c3e1e-54a2-4c51-9b7a-0d6e0f7cb0d4"
OTHER_USER = "0b7d4a2e-1f3c-4e5d-8a9b-0c1d2e3f4a5b"


def record(**changes):
    """A server record with every key present."""
    base = {"action": "updated", "changes": {"type": "note"}, "clientAppName": "app",
            "containerExpiredAt": None, "containerId": CONTAINER,
            "containerModifiedAt": "2021-03-04T05:06:07.250000+02:00", "containerType": "note",
            "date": "2021-03-04T05:06:08Z", "eventId": 7, "relatedUserId": OTHER_USER,
            "type": "container"}
    base.update(changes)
    return base


def event(**changes):
    values = dict(zip(MEMBERS, ("added", 1, None, None, None, None, None, None,
                                datetime.datetime(2021, 1, 1, tzinfo=UTC), None, "container")))
    values.update(changes)
    return Event(**values)


class EventTest(unittest.TestCase):
    def test_constructor_takes_every_member_by_position_or_name(self):
        values = list(range(11))
        by_position = Event(*values)
        by_name = Event(**dict(zip(MEMBERS, values)))
        mixed = Event(*values[:4], **dict(zip(MEMBERS[4:], values[4:])))
        for made in (by_position, by_name, mixed):
            self.assertEqual([getattr(made, name) for name in MEMBERS], values)
        by_position.id = "anything"  # no checks or conversions, members writable
        self.assertEqual(by_position.id, "anything")

    def test_constructor_refuses_missing_extra_and_repeated_arguments(self):
        values = list(range(11))
        cases = [
            ((values[:10], {}), "missing required argument: 'type'"),
            ((values[:1], {"id": 1}), "missing required argument: 'changes'"),
            ((values + [11], {}), "takes 12 positional arguments but 13 were given"),
            ((values, {"extra": 1}), "unexpected keyword argument 'extra'"),
            ((values, {"\ud800": 1}), "unexpected keyword argument '\ud800'"),
            ((values[:2], dict(zip(MEMBERS[1:], values[1:]))), "multiple values for argument 'id'"),
        ]
        for (args, kwargs), message in cases:
            with self.subTest(message=message):
                with self.assertRaisesRegex(TypeError, message):
                    Event(*args, **kwargs)

    def test_equality_compares_every_member_of_one_class(self):
        base = event()
        self.assertEqual(base, event())
        self.assertFalse(base != event())
        for name in MEMBERS:
            with self.subTest(member=name):
                other = event(**{name: "different"})
                self.assertNotEqual(base, other)
                self.assertFalse(base == other)

        class Derived(Event):
            pass

        same_members = Derived(*[getattr(base, name) for name in MEMBERS])
        for other in (same_members, tuple(getattr(base, name) for name in MEMBERS), None):
            with self.subTest(other=type(other).__name__):
                self.assertNotEqual(base, other)
        with self.assertRaises(TypeError):
            hash(base)  # mutable with value equality

    def test_ordering_follows_the_members_in_order(self):
        day = datetime.datetime(2021, 1, 1, tzinfo=UTC)
        events = [event(action="updated", id=1), event(action="added", id=9),
                  event(action="added", id=2, date=day + datetime.timedelta(1)),
                  event(action="added", id=2)]
        self.assertEqual(sorted(events), [events[3], events[2], events[1], events[0]])
        self.assertTrue(events[3] <= event(action="added", id=2))
        self.assertTrue(events[0] > events[1] >= events[1])
        for other in (None, 5, object()):
            with self.subTest(other=other):
                with self.assertRaises(TypeError):
                    events[0] < other

    def test_text_form(self):
        made = Event("added", 3, {"a": [1]}, None, None, UUID(CONTAINER), None, "note",
                     datetime.datetime(2021, 1, 2, 3, 4, 5, tzinfo=UTC), None, "container")
        self.assertEqual(
            repr(made),
            "Event(action='added', id=3, changes={'a': [1]}, client_app_name=None, "
            "container_expired_at=None, container_id=UUID('%s'), container_modified_at=None, "
            "container_type='note', date=datetime.datetime(2021, 1, 2, 3, 4, 5, "
            "tzinfo=datetime.timezone.utc), related_user_id=None, type='container')" % CONTAINER)
        made.changes = {"self": made}
        self.assertIn("changes={'self': ...}", repr(made))

        class Odd:
            def __repr__(self):
                return "\ud800"

        made.changes = Odd()
        self.assertIn("changes=\ud800,", repr(made))
        sub = type("Sub", (Event,), {})
        sub.__qualname__ = "Sub\udfff"
        self.assertTrue(repr(sub(*([None] * 11))).startswith("Sub\udfff(action=None,"))

    def test_copies_and_pickles_as_a_record(self):
        made = event(changes={"a": 1})
        for clone in (copy.copy(made), copy.deepcopy(made), pickle.loads(pickle.dumps(made))):
            self.assertEqual(clone, made)
            self.assertIsNot(clone, made)

    def test_members_unset_by_a_bare_new_are_attribute_errors(self):
        bare = Event.__new__(Event)
        for use in (repr, lambda e: e == event(), lambda e: e.id):
            with self.assertRaises(AttributeError):
                use(bare)


class EventSchemaTest(unittest.TestCase):
    def load(self, records):
        return EventSchema(many=True).load(records)

    def test_field_rules(self):
        when = datetime.datetime(2021, 3, 4, 5, 6, 7, tzinfo=datetime.timezone(
            datetime.timedelta(hours=-1, minutes=-30)))
        cases = [
            # (member, key, good value, loaded, null allowed, bad value, message)
            ("action", "action", "added", "added", False, 5, "Not a valid string."),
            ("changes", "changes", {"a": 1}, {"a": 1}, True, [1], "Not a valid mapping type."),
            ("client_app_name", "clientAppName", "app", "app", True, b"app",
             "Not a valid string."),
            ("container_expired_at", "containerExpiredAt", "2021-03-04T05:06:07-01:30", when,
             True, "soon", "Not a valid datetime."),
            ("container_id", "containerId", CONTAINER, UUID(CONTAINER), True, "nope",
             "Not a valid UUID."),
            ("container_modified_at", "containerModifiedAt", "2021-03-04T05:06:07-0130", when,
             True, 1614834367, "Not a valid datetime."),
            ("container_type", "containerType", "note", "note", True, ["note"],
             "Not a valid string."),
            ("date", "date", "2021-03-04T05:06:07-01:30", when, False, "", "Not a valid datetime."),
            ("id", "eventId", "12", 12, False, "twelve", "Not a valid integer."),
            ("related_user_id", "relatedUserId", OTHER_USER, UUID(OTHER_USER), True, 7,
             "Not a valid UUID."),
            ("type", "type", "keysFile", "keysFile", False, 5, "Not a valid string."),
        ]
        null_error = {0: {"date": ["Field may not be null."]}}
        for member, key, good, loaded, nullable, bad, message in cases:
            with self.subTest(member=member):
                result = self.load([record(**{key: good})])
                self.assertEqual(result.errors, {})
                self.assertEqual(getattr(result.data[0], member), loaded)

                result = self.load([record(**{key: None})])
                if nullable:
                    self.assertEqual(result.errors, {})
                    self.assertIsNone(getattr(result.data[0], member))
                else:
                    self.assertEqual(result.errors, {0: {key: ["Field may not be null."]}})
                    self.assertNotIn(member, result.data[0])

                result = self.load([record(**{key: bad})])
                self.assertEqual(result.errors, {0: {key: [message]}})
                self.assertNotIn(member, result.data[0])

                if key != member:  # read under its JSON key only
                    renamed = record(date=None)
                    del renamed[key]
                    renamed[member] = good
                    self.assertEqual(self.load([renamed]).errors, null_error)
                    self.assertNotIn(member, self.load([renamed]).data[0])

    def test_complete_records_become_events_in_input_order(self):
        records = [record(), record(eventId=8, changes=None, clientAppName=None,
                                    containerId=None, containerModifiedAt=None,
                                    containerType=None, relatedUserId=None, extra="ignored")]
        result = self.load(records)
        self.assertEqual(result.errors, {})
        first, second = result.data
        self.assertEqual(first, Event(
            "updated", 7, {"type": "note"}, "app", None, UUID(CONTAINER),
            datetime.datetime(2021, 3, 4, 5, 6, 7, 250000,
                              tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
            "note", datetime.datetime(2021, 3, 4, 5, 6, 8, tzinfo=UTC), UUID(OTHER_USER),
            "container"))
        self.assertEqual((second.id, second.changes, second.container_id, second.related_user_id),
                         (8, None, None, None))
        self.assertEqual(self.load([]), LoadResult([], {}))

    def test_any_error_leaves_every_record_a_plain_map(self):
        records = [record(), record(eventId=8, date=None), record(eventId="x", action=3)]
        result = self.load(records)
        self.assertEqual(result.errors, {1: {"date": ["Field may not be null."]},
                                         2: {"eventId": ["Not a valid integer."],
                                             "action": ["Not a valid string."]}})
        self.assertEqual([type(data) for data in result.data], [dict] * 3)
        self.assertEqual(result.data[0]["id"], 7)
        self.assertEqual(list(result.data[1]), [  # in field order, without the failed one
            "action", "changes", "client_app_name", "container_expired_at", "container_id",
            "container_modified_at", "container_type", "id", "related_user_id", "type"])
        self.assertNotIn("id", result.data[2])

    def test_a_record_missing_a_key_fails_to_become_an_event(self):
        incomplete = record()
        del incomplete["containerType"]
        with self.assertRaisesRegex(TypeError, "container_type"):
            self.load([record(), incomplete])


if __name__ == "__main__":
    unittest.main()
