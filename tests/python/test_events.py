"""The event-log query, against a stand-in server client and session."""
import inspect
import logging
import unittest

from shared_fixtures import Recorder, record_logger
import vimzo.providers.server as server
from vimzo.event import Event
from vimzo.providers.server import events
from vimzo.providers.server.events import MalformedPage, PagingError

LOG = logging.getLogger("vimzo.providers.server.event")
SWITCH = logging.getLogger("vimzo")
CONTAINER = "6f1c3e1e-54a2-4c51-9b7a-0d6e0f7cb0d4"
TYPES = "type can only be one of ['container', 'lockbox']"
ACTIONS = "action can only be one of ['accessed', 'added', 'deleted', 'updated']"


def record(event_id, **changes):
    base = {"action": "added", "changes": None, "clientAppName": None,
            "containerExpiredAt": None, "containerId": CONTAINER, "containerModifiedAt": None,
            "containerType": "note", "date": "2021-03-04T05:06:07Z", "eventId": event_id,
            "relatedUserId": None, "type": "container"}
    base.update(changes)
    return base


def page(ids, more):
    return {"events": [record(i) for i in ids], "hasMore": more}


class Response:
    def __init__(self, body):
        self.body = body

    def json(self):
        if isinstance(self.body, BaseException):
            raise self.body
        return self.body


class Client:
    """Answers "events" with scripted bodies, or with what `answer(params)` returns."""

    def __init__(self, bodies=(), answer=None):
        self.bodies = list(bodies)
        self.answer = answer
        self.requests = []

    def get(self, path, **kwargs):
        self.requests.append((path, kwargs))
        params = kwargs["params"]
        return Response(self.answer(params) if self.answer else self.bodies.pop(0))

    @property
    def starts(self):
        return [kwargs["params"]["start"] for _, kwargs in self.requests]


class Session:
    def __init__(self, user):
        self.user = user


class QueryFixture(unittest.TestCase):
    """Swaps the server package's client and session; records the module's log."""

    def setUp(self):
        for name in ("client", "session"):
            if hasattr(server, name):
                self.addCleanup(setattr, server, name, getattr(server, name))
            else:
                self.addCleanup(delattr, server, name)
        server.session = Session(user="someone")
        self.use(Client())
        self.recorder = record_logger(self, Recorder(), LOG.name)

    def use(self, client):
        server.client = self.client = client
        return client

    def lines(self, level=logging.DEBUG):
        return [r.getMessage() for r in self.recorder.records if r.levelno == level]


class PagingTest(QueryFixture):
    def test_pages_are_joined_as_received(self):
        cases = [
            # (pages, arguments, starts sent, ids returned)
            ([page([], False)], {}, [0], []),
            ([page([1, 2], False)], {}, [0], [1, 2]),
            ([page([5, 6], False)], {"starting_event_id": 5}, [5], [5, 6]),
            ([page([1, 2], True), page([3, 4], True), page([5], False)], {}, [0, 2, 4],
             [1, 2, 3, 4, 5]),
            # The server repeats the boundary event: it is kept twice.
            ([page([1, 2], True), page([2, 3], False)], {}, [0, 2], [1, 2, 2, 3]),
            ([page([7, 9], True), page([9], False)], {"starting_event_id": 7}, [7, 9], [7, 9, 9]),
        ]
        for pages, arguments, starts, ids in cases:
            with self.subTest(pages=pages, arguments=arguments):
                client = self.use(Client(pages))
                result = events.get(type="container", **arguments)
                self.assertEqual(client.starts, starts)
                self.assertEqual([event.id for event in result], ids)
                self.assertTrue(all(type(event) is Event for event in result))
                self.assertEqual({path for path, _ in client.requests}, {"events"})
                self.assertEqual(client.bodies, [])

    def test_query_parameters(self):
        cases = [
            # (arguments, parameters of the first request, in order)
            ({"type": "container"}, [("type", "container"), ("start", 0)]),
            ({"type": "lockbox"}, [("type", "keysFile"), ("start", 0)]),
            ({"type": "container", "container_id": None},
             [("type", "container"), ("start", 0), ("containerId", None)]),
            ({"type": "container", "action": None, "starting_event_id": 3,
              "container_type": "note", "container_id": CONTAINER, "unused": 1},
             [("type", "container"), ("start", 3), ("containerId", CONTAINER),
              ("containerType", "note")]),
            ({"action": "deleted", "type": "container"},
             [("type", "container"), ("start", 0), ("action", "deleted")]),
        ]
        for arguments, params in cases:
            with self.subTest(arguments=arguments):
                client = self.use(Client([page([], False)]))
                events.get(**arguments)
                self.assertEqual(list(client.requests[0][1]["params"].items()), params)
                self.assertEqual(list(client.requests[0][1]), ["params"])

    def test_each_request_gets_its_own_parameters(self):
        client = self.use(Client([page([1], True), page([2], False)]))
        events.get(type="container")
        first, second = (kwargs["params"] for _, kwargs in client.requests)
        self.assertIsNot(first, second)
        self.assertEqual((first["start"], second["start"]), (0, 1))

    def test_debug_lines(self):
        self.use(Client([page([1], False)]))
        result = events.get(type="container", action="added")
        self.assertEqual(self.lines(), [
            "Retrieving events: {'type': 'container', 'action': 'added'}",
            "Events: %s" % (result,)])


class RefusalTest(QueryFixture):
    def test_bad_arguments_are_refused_before_any_request(self):
        cases = [
            ({"type": "keysFile"}, ValueError, TYPES),
            ({"type": None}, ValueError, TYPES),
            ({"type": ["container"]}, ValueError, TYPES),
            ({"type": "container", "action": "created"}, ValueError, ACTIONS),
            ({"type": "lockbox", "action": ""}, ValueError, ACTIONS),
            ({"action": "added"}, KeyError, "'type'"),
        ]
        for arguments, error, message in cases:
            with self.subTest(arguments=arguments):
                with self.assertRaises(error) as caught:
                    events.get(**arguments)
                self.assertEqual(str(caught.exception), message)
                self.assertEqual(self.client.requests, [])
        with self.assertRaises(TypeError):
            events.get("container")
        self.assertEqual(self.client.requests, [])

    def test_after_logout_nothing_is_sent_or_logged(self):
        server.session = Session(user=None)
        with self.assertRaises(RuntimeError) as caught:
            events.get(type="container")
        self.assertEqual(str(caught.exception), "Must login!")
        self.assertEqual((self.client.requests, self.recorder.records), ([], []))

    def test_errors_of_the_request_pass_through(self):
        for where in ("client", "json"):
            with self.subTest(where=where):
                error = ConnectionError("down")

                def refuse(params):
                    if where == "client":
                        raise error
                    return error

                self.use(Client(answer=refuse))
                with self.assertRaises(ConnectionError) as caught:
                    events.get(type="container")
                self.assertIs(caught.exception, error)


class MalformedTest(QueryFixture):
    def test_malformed_pages_are_lookup_errors_and_return_nothing(self):
        cases = [
            ({"hasMore": False}, '"events"'),
            ({"events": []}, '"hasMore"'),
            ([], "not a JSON object"),
            (None, "not a JSON object"),
            ({"events": {"0": record(1)}, "hasMore": False}, "not a list"),
            ({"events": [], "hasMore": True}, "empty"),
            ({"events": [record(1), {"action": "added"}], "hasMore": True}, '"eventId"'),
            ({"events": [record(1), "x"], "hasMore": True}, '"eventId"'),
        ]
        for body, message in cases:
            with self.subTest(body=body):
                # A good page first: what it brought is dropped as well.
                client = self.use(Client([page([1], True), body]))
                with self.assertRaises(MalformedPage) as caught:
                    events.get(type="container")
                self.assertIsInstance(caught.exception, LookupError)
                self.assertIn(message, str(caught.exception))
                self.assertEqual(len(client.requests), 2)

    def test_a_server_that_makes_no_progress(self):
        loop = {"a": "b", "b": "c", "c": "a"}
        cases = [
            # (name, answer to params, starting id, requests made)
            ("repeats only the boundary event",
             lambda params: page([params["start"]] if params["start"] else [1, 2], True), 0, 2),
            ("goes back",
             lambda params: page([params["start"] - 1 if params["start"] else 5], True), 0, 2),
            ("answers one fixed page", lambda params: page([1, 2], True), 0, 2),
            ("ids that cannot be ordered stay put",
             lambda params: page(["c"] if params["start"] != "a" else ["b"], True), "a", 3),
            ("ids that cannot be ordered go round",
             lambda params: page([params["start"], loop[params["start"]]], True), "a", 4),
            ("ids of other types go round",
             lambda params: page([{0: "5", "5": 5.0, 5.0: "5"}[params["start"]]], True), 0, 3),
        ]
        for name, answer, start, requests in cases:
            with self.subTest(server=name):
                client = self.use(Client(answer=answer))
                with self.assertRaises(PagingError) as caught:
                    events.get(type="container", starting_event_id=start)
                self.assertIsInstance(caught.exception, RuntimeError)
                self.assertEqual(len(client.requests), requests)

    def test_a_long_log_is_read_whatever_its_number_of_pages(self):
        # Pages of two that each repeat their boundary event: 12000 pages.
        last = 12000

        def answer(params):
            start = max(params["start"], 1)
            return page([start, start + 1], start + 1 < last)
        client = self.use(Client(answer=answer))
        found = events.get(type="container")
        self.assertEqual(len(client.requests), last - 1)
        self.assertEqual(sorted(set(event.id for event in found)), list(range(1, last + 1)))

    def test_the_paging_error_names_ids_of_any_text_form(self):
        class Id(str):
            def __repr__(self):
                return "\ud800"

        self.use(Client([page([Id("a")], True)]))
        with self.assertRaises(PagingError) as caught:
            events.get(type="container", starting_event_id=Id("a"))
        self.assertEqual(str(caught.exception), "The server's event pages do not advance: "
                         "the page from \ud800 ends at \ud800.")


class LoadTest(QueryFixture):
    def test_records_that_fail_to_load_give_the_warning_and_plain_maps(self):
        body = page([1, 2, 3], False)
        body["events"][1]["date"] = None
        self.use(Client([body]))
        result = events.get(type="container")
        self.assertEqual(self.lines(logging.WARNING),
                         ["Schema load errors: {1: {'date': ['Field may not be null.']}}"])
        self.assertEqual([type(r) for r in result], [dict] * 3)
        self.assertNotIn("date", result[1])
        self.assertEqual([r["id"] for r in result], [1, 2, 3])

    def test_records_with_nulls_where_allowed_become_events(self):
        self.use(Client([page([4], False)]))
        (event,) = events.get(type="container")
        self.assertEqual((event.changes, event.client_app_name, event.related_user_id),
                         (None, None, None))
        self.assertEqual(self.lines(logging.WARNING), [])

    def test_a_record_without_a_key_fails_the_call(self):
        body = page([1], False)
        del body["events"][0]["relatedUserId"]
        self.use(Client([body]))
        with self.assertRaises(TypeError):
            events.get(type="container")


class WrappingTest(QueryFixture):
    def setUp(self):
        super().setUp()
        self.addCleanup(setattr, SWITCH, "level", SWITCH.level)
        SWITCH.setLevel(logging.DEBUG)

    def test_trace_around_the_guard_around_the_query(self):
        self.use(Client([page([1], False)]))
        result = events.get(type="container")
        self.assertEqual(self.lines(), [
            "get(, {'type': 'container'})",
            "Retrieving events: {'type': 'container'}",
            "Events: %s" % (result,),
            "get(...) --> %s" % (result,),
        ])
        self.recorder.records.clear()
        server.session = Session(user=None)
        with self.assertRaisesRegex(RuntimeError, "^Must login!$"):
            events.get(type="container")
        self.assertEqual(self.lines(), ["get(, {'type': 'container'})"])

    def test_identity_and_bindings(self):
        self.assertEqual(events.get.__name__, "get")
        self.assertEqual(events.get.__module__, "vimzo.providers.server.events")
        self.assertEqual(str(inspect.signature(events.get)),
                         "(*, type: str, container_id: Union[str, uuid.UUID, None] = None, "
                         "container_type: Optional[str] = None, action: Optional[str] = None, "
                         "starting_event_id: int = 0, **kwargs) -> List[Union[Event, Any]]")
        self.assertIs(events.server, server)
        self.assertIs(events.log, LOG)


if __name__ == "__main__":
    unittest.main()
