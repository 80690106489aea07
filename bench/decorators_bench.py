"""Times calls through the call wrappers against a bare call and plain Python wrappers.

Run with the build's package on the path:
    python3.8 bench/decorators_bench.py [--build-dir build] [--seconds 1]

Each wrapper is timed as the library applies it, around a function that does
nothing, with the trace switch (the "vimzo" logger's own level) off and on
(on, with no handler that emits DEBUG), beside the same wrapper written in
plain Python with functools.wraps. Figures are nanoseconds per call, the
median of three rounds.
"""
import functools
import logging

from benchutil import build_args, median_rate

args = build_args(__doc__)

from vimzo.decorators import logged, login_required  # noqa: E402  (path set above)


class Session:
    user = "someone"


class Provider:
    session = Session()


def python_logged(log):
    def decorator(f):
        @functools.wraps(f)
        def wrapped(*a, **k):
            on = logging.getLogger("vimzo").level == logging.DEBUG
            if on:
                log.debug("%s(%s, %s)", f.__name__, ",".join(str(x) for x in a), k)
            result = f(*a, **k)
            if on:
                log.debug("%s(...) --> %s", f.__name__, result)
            return result
        return wrapped
    return decorator


def python_login_required(provider):
    def decorator(f):
        @functools.wraps(f)
        def wrapped(*a, **k):
            if provider.session.user is None:
                raise RuntimeError("Must login!")
            return f(*a, **k)
        return wrapped
    return decorator


def nothing(*a, **k):
    return None


log = logging.getLogger("bench.decorators")
provider = Provider()
cases = [
    ("bare call", nothing, nothing),
    ("login_required", login_required(provider)(nothing),
     python_login_required(provider)(nothing)),
    ("logged", logged(log)(nothing), python_logged(log)(nothing)),
    ("logged(login_required)", logged(log)(login_required(provider)(nothing)),
     python_logged(log)(python_login_required(provider)(nothing))),
]

switch = logging.getLogger("vimzo")
print("%-24s %-6s %12s %12s" % ("wrapper", "trace", "module ns", "python ns"))
for level, label in ((logging.NOTSET, "off"), (logging.DEBUG, "on")):
    switch.setLevel(level)
    for name, ours, theirs in cases:
        if label == "on" and "logged" not in name:
            continue
        figures = [1e9 / median_rate(lambda f=f: f(1, "a", k=2), args.seconds)
                   for f in (ours, theirs)]
        print("%-24s %-6s %12.0f %12.0f" % (name, label, *figures))
switch.setLevel(logging.NOTSET)
