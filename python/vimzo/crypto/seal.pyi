"""One container's keys sealed for one recipient."""
import uuid
from typing import Union, overload, Optional

from vimzo._record import Record
from vimzo.crypto.container import ContainerKeys
from vimzo.crypto.keys import KeyRing

VERSION: int

class SEAL:
    """Read from base64 text, or built from a container's keys for a recipient."""
    raw: bytes
    struct: Record
    # Only on a seal that was built, not read.
    sender_user_id: uuid.UUID
    recipient_user_id: uuid.UUID
    @overload
    def __init__(self, seal_data: Union[str, bytes]) -> None: ...
    # Without a container id, a random one.
    @overload
    def __init__(self, seal_data: None = None, *, container_id: Union[str, uuid.UUID, None],
                 container_keys: ContainerKeys, sender_keys: KeyRing,
                 recip_keys: KeyRing) -> None: ...
    def _create_seal(self, container_id: Union[str, uuid.UUID, None],
                     container_keys: ContainerKeys,
                     sender_keys: KeyRing, recip_keys: KeyRing) -> None: ...
    @property
    def b64(self) -> bytes: ...
    def to_bytes(self) -> bytes: ...
    def get_container_keys(self, recip_keys: KeyRing,
                           sender_keys: Optional[KeyRing] = None) -> ContainerKeys: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
