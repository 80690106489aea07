"""The provider layer: `get()` opens a scope that yields the active provider.

The provider's `session.user` is the logged-in user, or None. The server
package is loaded on first use, so that code reading only the session's user
does not load the HTTP client at import.
"""
import importlib

from vimzo.providers._provider import get

__all__ = ["get", "server"]


def __getattr__(name):
    if name == "server":
        return importlib.import_module("vimzo.providers.server")
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
