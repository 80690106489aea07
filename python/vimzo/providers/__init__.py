"""The provider layer: `get()` opens a scope that yields the active provider.

The provider's `session.user` is the logged-in user, or None.
"""
from vimzo.providers._provider import get

__all__ = ["get"]
