"""The call wrappers that public functions put around themselves."""
import logging
from typing import Any, Callable, Optional, TypeVar

_F = TypeVar("_F", bound=Callable[..., Any])

# A wrapper that refuses calls with RuntimeError("Must login!") while the
# provider's session has no user; with no provider, the active one's.
def login_required(provider: Optional[Any] = None) -> Callable[[_F], _F]: ...

# A wrapper that traces calls and results to `log` at DEBUG.
def logged(log: logging.Logger) -> Callable[[_F], _F]: ...
