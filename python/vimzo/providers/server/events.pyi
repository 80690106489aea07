"""The event query: the logged-in user's event log, paged through in full."""
import logging
import uuid
from typing import Any, List, Optional, Union

from vimzo.event import Event

log: logging.Logger

class MalformedPage(LookupError):
    """An events page that lacks "events" or "hasMore", or cannot be paged on."""

class PagingError(RuntimeError):
    """A page of events that does not advance past where it started or an earlier page ended."""

# Event records; plain maps instead when some record of the log fails to load. Other
# named arguments are taken and ignored, so they are left out here: a misspelt one is
# flagged.
def get(*, type: str, container_id: Union[str, uuid.UUID, None] = None,
        container_type: Optional[str] = None, action: Optional[str] = None,
        starting_event_id: int = 0) -> List[Union[Event, Any]]: ...
