"""UUIDs, nonce padding and the credential validators."""
import builtins
import uuid
from typing import Optional, Tuple, Union

class UUID(uuid.UUID):
    """A uuid.UUID made from its text, from another UUID, or from 16 bytes in bytes_le order."""
    def __init__(self, hex: Union[str, uuid.UUID, None] = None,
                 bytes: Optional[builtins.bytes] = None, bytes_le: Optional[builtins.bytes] = None,
                 fields: Optional[Tuple[int, int, int, int, int, int]] = None,
                 int: Optional[builtins.int] = None, version: Optional[builtins.int] = None, *,
                 is_safe: uuid.SafeUUID = ...) -> None: ...

def pad(nonce: bytes, length: int = 16) -> bytes: ...
def is_password_valid(password: object) -> bool: ...
def is_passphrase_valid(passphrase: object) -> bool: ...
def is_reminder_valid(reminder: object) -> bool: ...
