"""One user's access to one container: permissions, expiry and the sealed keys."""
import datetime
import logging
import uuid
from typing import Optional, Union

from vimzo.crypto.container import Container
from vimzo.crypto.seal import SEAL
from vimzo.permissions import Permissions

log: logging.Logger

class Access:
    """One user's access to one container; the seal of its keys is built on first read."""
    user_id: Union[str, uuid.UUID]
    permissions: Permissions
    expiration: Optional[datetime.datetime]
    # Set by the owner of the access list before the seal is first read.
    container: Container
    def __init__(self, user_id: Union[str, uuid.UUID],
                 permissions: Union[int, Permissions, None] = None,
                 expiration: Optional[datetime.datetime] = None,
                 key: Union[str, bytes, None] = None) -> None: ...
    # Read: the seal; write: its base64 text.
    @property
    def key_blob(self) -> SEAL: ...
    @key_blob.setter
    def key_blob(self, __value: Union[str, bytes]) -> None: ...
    @property
    def created_at(self) -> Optional[datetime.datetime]: ...
    @created_at.setter
    def created_at(self, __value: Optional[datetime.datetime]) -> None: ...
    @property
    def created_by(self) -> Optional[uuid.UUID]: ...
    @created_by.setter
    def created_by(self, __value: Optional[uuid.UUID]) -> None: ...
    @property
    def modified_at(self) -> Optional[datetime.datetime]: ...
    @modified_at.setter
    def modified_at(self, __value: Optional[datetime.datetime]) -> None: ...
    @property
    def modified_by(self) -> Optional[uuid.UUID]: ...
    @modified_by.setter
    def modified_by(self, __value: Optional[uuid.UUID]) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
