"""Object transfer: whole or ranged GETs and PUTs of object-storage URLs, retried."""
from typing import Callable, Dict, Mapping, Optional, Type, Union

from vimzo.http import Response, Session
from vimzo.providers.server.client import TransientServerError

_session: Session
# The longest body a GET takes, in bytes (1 GiB by default); None for no bound.
body_limit: Optional[int]
# The wait between attempts; replaceable by tests.
_sleep: Callable[[float], None]
_retry_exceptions: Dict[int, Type[TransientServerError]]

def _retry_on_exception(error: BaseException) -> bool: ...
def _make_request(method: str, url: str, data: Optional[bytes] = None,
                  headers: Optional[Mapping[str, str]] = None) -> Response: ...
def get(path: str, start: Optional[int] = None, end: Optional[int] = None) -> Response: ...
# `data`: bytes-like, or text sent as UTF-8.
def put(path: str, data: Union[bytes, str, None] = None) -> Response: ...
