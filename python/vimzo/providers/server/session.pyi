"""The one server session: the logged-in state and the HTTP session through which
every request to the server application passes."""
import datetime
import logging
from typing import Any, Optional, Tuple, Union

from vimzo.crypto.keys import Key
from vimzo.http import Response, Session
from vimzo.user import User

log: logging.Logger

class VimzoSession(Session):
    """The logged-in state toward the server application."""
    user: Optional[User]
    api_key: Optional[str]
    app_name: Optional[str]
    token: Optional[str]
    expires_at: Optional[datetime.datetime]
    key: Optional[Key]
    time_offset: Optional[datetime.timedelta]
    # The server client module, kept from the last login.
    client: Any
    # Answers of the server application are held to this many bytes.
    body_limit: Optional[int]
    def __init__(self) -> None: ...
    # The server URL is only tested here (the server client keeps it).
    def initialize(self, api_key: str, server_url: Union[str, bytes, None],
                   app_name: Optional[str] = None) -> None: ...
    def authenticate(self, client: Any, user: Optional[User] = None) -> None: ...
    def authenticated(self) -> bool: ...
    def _get_auth(self, req_id: str) -> Tuple[bytes, bytes]: ...
    # The named arguments go to Session.request; `auth` false sends no credentials.
    def request(self, method: str, url: str,  # type: ignore[override]
                **kwargs: Any) -> Response: ...
    def logout(self) -> None: ...

session: VimzoSession
