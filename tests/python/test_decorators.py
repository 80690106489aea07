"""The call wrappers: the login guard and the DEBUG trace."""
import inspect
import logging
import operator
import sys
import types
import unittest

from shared_fixtures import Recorder, record_logger
from vimzo import decorators
from vimzo.decorators import logged, login_required

SWITCH = logging.getLogger("vimzo")


class TraceRecorder(Recorder):
    @property
    def lines(self):
        return [record.getMessage() for record in self.records]


class Session:
    def __init__(self, user=None):
        self.user = user


class Provider:
    def __init__(self, user=None):
        self.session = Session(user)


class TraceFixture(unittest.TestCase):
    """A trace logger outside "vimzo" with a recorder, and the switch restored."""

    def setUp(self):
        self.log = logging.getLogger("test.decorators.trace")
        self.recorder = record_logger(self, TraceRecorder(), self.log.name)
        self.addCleanup(setattr, SWITCH, "level", SWITCH.level)
        SWITCH.setLevel(logging.DEBUG)


def get(*args, **kwargs):
    """Gets things."""
    return ["result", len(args), sorted(kwargs)]


class TraceTest(TraceFixture):
    def test_trace_lines_for_positional_and_named_arguments(self):
        traced = logged(self.log)(get)
        cases = [
            # (args, kwargs, first line)
            ((), {}, "get(, {})"),
            ((), {"type": "container"}, "get(, {'type': 'container'})"),
            ((1, "a", None), {}, "get(1,a,None, {})"),
            ((b"x", [1, 2]), {"b": None, "a": "t"}, "get(b'x',[1, 2], {'b': None, 'a': 't'})"),
            (("pass word",), {"password": "secret", "n": 3},
             "get(pass word, {'password': 'secret', 'n': 3})"),
        ]
        for args, kwargs, first in cases:
            with self.subTest(first=first):
                self.recorder.records.clear()
                result = traced(*args, **kwargs)
                self.assertEqual(result, get(*args, **kwargs))
                self.assertEqual(self.recorder.lines, [first, "get(...) --> %s" % (result,)])
                call, done = self.recorder.records
                self.assertEqual((call.levelno, done.levelno), (logging.DEBUG, logging.DEBUG))
                # Deferred: the format and its arguments reach the logger apart.
                self.assertEqual((call.msg, done.msg), ("%s(%s, %s)", "%s(...) --> %s"))
                self.assertEqual(call.args[2], kwargs)
                self.assertIs(done.args[1], result)

    def test_positional_texts_are_built_only_when_a_record_is_formatted(self):
        made = []

        class Loud:
            def __str__(self):
                made.append(1)
                return "loud"

        self.log.removeHandler(self.recorder)
        logged(self.log)(get)(Loud())
        self.assertEqual(made, [])  # no handler wanted the records

    def test_switch_is_the_vimzo_loggers_own_level_exactly_debug(self):
        root = logging.getLogger()
        self.addCleanup(setattr, root, "level", root.level)
        root.setLevel(logging.DEBUG)
        traced = logged(self.log)(get)
        cases = [
            # (own level of "vimzo", traced)
            (logging.NOTSET, False),  # inherits DEBUG from the root: still off
            (logging.INFO, False),
            (logging.DEBUG, True),
            (10.0, False),
            ("DEBUG", False),
            (True, False),
        ]
        for level, on in cases:
            with self.subTest(level=level):
                self.recorder.records.clear()
                SWITCH.level = level  # set directly: setLevel would convert
                self.assertEqual(traced(1), get(1))
                self.assertEqual(len(self.recorder.records), 2 if on else 0)

    def test_switch_is_decided_once_per_call(self):
        for start, inside in [(logging.DEBUG, logging.INFO), (logging.INFO, logging.DEBUG)]:
            with self.subTest(start=start):
                self.recorder.records.clear()
                SWITCH.setLevel(start)
                logged(self.log)(lambda: SWITCH.setLevel(inside))()
                self.assertEqual(len(self.recorder.records), 2 if start == logging.DEBUG else 0)

    def test_an_error_passes_through_after_the_first_line_only(self):
        error = KeyError("boom")

        def fails(*args, **kwargs):
            raise error

        with self.assertRaises(KeyError) as caught:
            logged(self.log)(fails)(1, y=2)
        self.assertIs(caught.exception, error)
        self.assertEqual(self.recorder.lines, ["fails(1, {'y': 2})"])

    def test_the_record_keeps_the_named_arguments_as_they_were_passed(self):
        named = {"a": 1}
        logged(self.log)(get)(**named)
        named["a"] = 2
        self.assertEqual(self.recorder.lines[0], "get(, {'a': 1})")

    def test_an_argument_without_text_form_never_breaks_the_call(self):
        class Unprintable:
            def __str__(self):
                raise ValueError("no text")

        self.assertEqual(logged(self.log)(get)(Unprintable()), get(1))
        with self.assertRaises(ValueError):  # only a handler that formats it fails
            self.recorder.records[0].getMessage()


class GuardTest(unittest.TestCase):
    def test_explicit_provider_refuses_only_a_null_user(self):
        calls = []

        def delete(*args, **kwargs):
            calls.append((args, kwargs))
            return "deleted"

        provider = Provider()
        guarded = login_required(provider)(delete)
        with self.assertRaises(RuntimeError) as caught:
            guarded("u")
        self.assertEqual(str(caught.exception), "Must login!")
        self.assertEqual(calls, [])
        for user in (object(), 0, "", False, []):
            with self.subTest(user=user):
                provider.session.user = user
                self.assertEqual(guarded(1, k=2), "deleted")
        self.assertEqual(calls[-1], ((1,), {"k": 2}))

    def test_explicit_provider_is_read_at_every_call(self):
        provider = Provider(user="someone")
        guarded = login_required(provider=provider)(lambda: "ran")
        self.assertEqual(guarded(), "ran")
        provider.session = Session()
        with self.assertRaisesRegex(RuntimeError, "^Must login!$"):
            guarded()
        provider.session = Session("again")
        self.assertEqual(guarded(), "ran")

    def test_errors_pass_through(self):
        error = ValueError("bad")

        def fails():
            raise error

        with self.assertRaises(ValueError) as caught:
            login_required(Provider("u"))(fails)()
        self.assertIs(caught.exception, error)

        class NoSession:
            pass

        with self.assertRaises(AttributeError):
            login_required(NoSession())(fails)()


class FakeLayer(types.ModuleType):
    """A provider layer in sys.modules whose scope records what happens."""

    def __init__(self, user):
        super().__init__("vimzo.providers")
        self.events = []
        layer = self

        class Session:
            @property
            def user(self):
                layer.events.append("user")
                return layer.user

        class Provider:
            @property
            def session(self):
                layer.events.append("session")
                if layer.session_error is not None:
                    raise layer.session_error
                return Session()

        class Scope:
            def __enter__(self):
                layer.events.append("enter")
                return Provider()

            def __exit__(self, *exc):
                layer.events.append(("exit", exc[0]))
                return False

        self.user = user
        self.session_error = None
        self.get = Scope


class ActiveProviderGuardTest(unittest.TestCase):
    def install(self, module):
        if "vimzo.providers" in sys.modules:
            self.addCleanup(sys.modules.__setitem__, "vimzo.providers",
                            sys.modules["vimzo.providers"])
        else:
            self.addCleanup(sys.modules.pop, "vimzo.providers", None)
        sys.modules["vimzo.providers"] = module

    def test_scope_is_opened_at_every_call_and_closed_before_the_user_is_read(self):
        layer = FakeLayer(user=None)
        self.install(layer)
        guarded = login_required()(lambda x: x * 2)
        self.assertEqual(layer.events, [])
        with self.assertRaisesRegex(RuntimeError, "^Must login!$"):
            guarded(2)
        self.assertEqual(layer.events, ["enter", "session", ("exit", None), "user"])
        layer.user = "someone"
        layer.events.clear()
        self.assertEqual(guarded(2), 4)
        self.assertEqual(layer.events, ["enter", "session", ("exit", None), "user"])

    def test_an_error_inside_the_scope_reaches_its_exit_and_the_caller(self):
        layer = FakeLayer(user="someone")
        layer.session_error = LookupError("no session")
        self.install(layer)
        with self.assertRaises(LookupError) as caught:
            login_required()(self.fail)()
        self.assertIs(caught.exception, layer.session_error)
        self.assertEqual(layer.events, ["enter", "session", ("exit", LookupError)])

    def test_an_error_raised_below_any_python_frame_reaches_the_caller(self):
        layer = FakeLayer(user="someone")
        # A getter of C code: the error it raises carries no traceback.
        provider = type("Provider", (), {"session": property(operator.itemgetter(0))})()

        class Scope:
            def __enter__(self):
                return provider

            def __exit__(self, *exc):
                layer.events.append(("exit", exc[0]))
                return False

        layer.get = Scope
        self.install(layer)
        with self.assertRaisesRegex(TypeError, "not subscriptable"):
            login_required()(self.fail)()
        self.assertEqual(layer.events, [("exit", TypeError)])

    def test_decorating_works_while_the_provider_layer_cannot_be_imported(self):
        called = []
        for layer in (None, types.ModuleType("vimzo.providers")):  # unimportable; without get
            with self.subTest(layer=layer):
                self.install(layer)
                guarded = login_required()(lambda: called.append(1))
                with self.assertRaises(ImportError):
                    guarded()
                self.assertEqual(called, [])
                self.install(FakeLayer(user="someone"))
                guarded()
                self.assertEqual(called, [1])
                called.clear()

    def test_the_real_active_provider(self):
        from vimzo.providers import _provider
        session = _provider.active.session
        self.addCleanup(setattr, session, "user", session.user)
        guarded = login_required()(lambda: "ran")
        session.user = None
        with self.assertRaisesRegex(RuntimeError, "^Must login!$"):
            guarded()
        session.user = "someone"
        self.assertEqual(guarded(), "ran")


class IdentityTest(TraceFixture):
    def make(self):
        def delete(user, *, force: bool = False) -> str:
            """Deletes a user."""
            return "deleted %s%s" % (user, "!" if force else "")

        delete.tag = "kept"
        return delete

    def test_wrappers_take_over_the_wrapped_functions_identity(self):
        provider = Provider("u")
        for name, wrap in [("guard", login_required(provider)), ("trace", logged(self.log)),
                           ("stacked", lambda f: logged(self.log)(login_required(provider)(f)))]:
            with self.subTest(wrapper=name):
                f = self.make()
                wrapped = wrap(f)
                for attr in ("__name__", "__qualname__", "__module__", "__doc__",
                             "__annotations__"):
                    self.assertEqual(getattr(wrapped, attr), getattr(f, attr))
                self.assertEqual(wrapped.tag, "kept")
                self.assertIs(inspect.unwrap(wrapped), f)
                self.assertEqual(inspect.signature(wrapped), inspect.signature(f))
                self.assertEqual(wrapped("x", force=True), "deleted x!")
                self.assertIn("delete", repr(wrapped))

    def test_stacked_trace_reports_the_inner_functions_name(self):
        wrapped = logged(self.log)(login_required(Provider())(self.make()))
        with self.assertRaisesRegex(RuntimeError, "^Must login!$"):
            wrapped("u")
        self.assertEqual(self.recorder.lines, ["delete(u, {})"])

    def test_wrapped_methods_bind_as_the_functions_would(self):
        class Store:
            @logged(logging.getLogger("test.decorators.trace"))
            @login_required(Provider("u"))
            def put(self, data, **kwargs):
                return self, data, kwargs

        store = Store()
        self.assertEqual(store.put(1, f=3), (store, 1, {"f": 3}))
        self.assertEqual(str(inspect.signature(store.put)), "(data, **kwargs)")
        self.assertEqual(self.recorder.lines[0], "put(%s,1, {'f': 3})" % store)

    def test_any_argument_name_passes_through(self):
        def f(*args, **kwargs):
            return args, kwargs

        for wrap in (login_required(Provider("u")), logged(self.log)):
            with self.subTest(wrap=wrap):
                self.assertEqual(wrap(f)(1, self=2, f=3, provider=4, log=5),
                                 ((1,), {"self": 2, "f": 3, "provider": 4, "log": 5}))

    def test_wrappers_hold_their_state_apart_from_the_wrapped_attributes(self):
        def f():
            return "f"

        f._f = "shadow"
        f._provider = Provider()  # nobody logged in: must not replace the guard's own
        self.assertEqual(login_required(Provider("u"))(f)(), "f")

    def test_argument_rules(self):
        with self.assertRaises(TypeError):
            login_required(None, None)
        with self.assertRaises(TypeError):
            logged()
        decorator = logged(log=self.log)
        self.assertEqual(decorator(f=get)(), get())
        with self.assertRaises(TypeError):
            decorator(get, get)
        self.assertIsNot(logged(self.log)(get), logged(self.log)(get))
        self.assertEqual(decorators.login_required.__name__, "login_required")


if __name__ == "__main__":
    unittest.main()
