"""Fixtures that many test modules share: log records kept in a list, a
stand-in for the provider scope, and the package's one session and active
provider put back after a test that points them at a sandbox."""
import contextlib
import logging
import tempfile


class Recorder(logging.Handler):
    """Keeps every record it is given, at every level."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@contextlib.contextmanager
def recording(name, recorder=None):
    """`recorder` (a new Recorder by default) on logger `name` at DEBUG for the
    with block, which it is given."""
    logger = logging.getLogger(name)
    recorder = Recorder() if recorder is None else recorder
    level = logger.level
    logger.addHandler(recorder)
    logger.setLevel(logging.DEBUG)
    try:
        yield recorder
    finally:
        logger.removeHandler(recorder)
        logger.setLevel(level)


def record_logger(test, recorder, name):
    """Puts `recorder` on logger `name` at DEBUG for the life of `test`."""
    logger = logging.getLogger(name)
    logger.addHandler(recorder)
    test.addCleanup(logger.removeHandler, recorder)
    test.addCleanup(setattr, logger, "level", logger.level)
    logger.setLevel(logging.DEBUG)
    return recorder


class Scopes:
    """Stands in for providers.get and records how its scopes open and close:
    "enter", then ("exit", the kind of error passing or None). `swallow` is
    what each scope's __exit__ answers."""

    def __init__(self, provider, events=None, swallow=False):
        self.provider = provider
        self.events = [] if events is None else events
        self.swallow = swallow

    def __call__(self):
        scopes = self

        class Scope:
            def __enter__(self):
                scopes.events.append("enter")
                return scopes.provider

            def __exit__(self, kind, value, trace):
                scopes.events.append(("exit", kind))
                return scopes.swallow

        return Scope()


def restore_session(test):
    """Puts the one session back as the test found it."""
    # Imported here: the log helpers serve tests that load no provider layer.
    from vimzo.providers.server import client
    from vimzo.providers.server.session import session
    saved = dict(vars(session))
    test.addCleanup(lambda: vars(session).update(saved))
    test.addCleanup(client.configure, client.server_url())


def sandbox_front(test, sandbox, **options):
    """Initializes the front end against `sandbox` with a fresh active provider
    and a temporary root, all put back after `test`; returns the root."""
    from vimzo import _front
    from vimzo.providers import _provider
    restore_session(test)
    test.addCleanup(setattr, _provider, "active", _provider.active)
    _provider.active = _provider.Provider()
    root = tempfile.TemporaryDirectory()
    test.addCleanup(root.cleanup)
    _front.initialize(sandbox.api_key, fips=False, server_url=sandbox.url, root_dir=root.name,
                      **options)
    return root


def bare_instance(cls):
    """An instance made by pybind11's own __new__: its constructor never ran."""
    return cls.__mro__[-2].__new__(cls)


def assert_uses_refused(test, bare, uses):
    """Each (name, use) of `bare` raises TypeError rather than reading unbuilt state."""
    for name, use in uses:
        with test.subTest(cls=type(bare).__name__, use=name):
            with test.assertRaises(TypeError):
                use(bare)
