"""Entries of the server's event log and the schema that loads them."""
import datetime
import uuid
from typing import Any, ClassVar, Mapping, Optional

from vimzo._schema import Field, Hook, Schema

class Event:
    """One entry of the server's event log; events compare and order member by member."""
    action: str
    id: int
    changes: Optional[Mapping[str, Any]]
    client_app_name: Optional[str]
    container_expired_at: Optional[datetime.datetime]
    container_id: Optional[uuid.UUID]
    container_modified_at: Optional[datetime.datetime]
    container_type: Optional[str]
    date: datetime.datetime
    related_user_id: Optional[uuid.UUID]
    type: str
    def __init__(self, action: str, id: int, changes: Optional[Mapping[str, Any]],
                 client_app_name: Optional[str],
                 container_expired_at: Optional[datetime.datetime],
                 container_id: Optional[uuid.UUID],
                 container_modified_at: Optional[datetime.datetime],
                 container_type: Optional[str], date: datetime.datetime,
                 related_user_id: Optional[uuid.UUID], type: str) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __lt__(self, other: Event) -> bool: ...
    def __le__(self, other: Event) -> bool: ...
    def __gt__(self, other: Event) -> bool: ...
    def __ge__(self, other: Event) -> bool: ...

class EventSchema(Schema):
    """Loads the server's JSON event records into Event records."""
    action: ClassVar[Field]
    id: ClassVar[Field]
    changes: ClassVar[Field]
    client_app_name: ClassVar[Field]
    container_expired_at: ClassVar[Field]
    container_id: ClassVar[Field]
    container_modified_at: ClassVar[Field]
    container_type: ClassVar[Field]
    date: ClassVar[Field]
    related_user_id: ClassVar[Field]
    type: ClassVar[Field]
    make_event: ClassVar[Hook]
