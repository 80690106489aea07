"""UUIDs, nonce padding and the credential validators."""
import builtins
import uuid
from typing import Optional, Tuple, Union, overload

class UUID(uuid.UUID):
    """A uuid.UUID made from its text, from another UUID, or from 16 bytes in bytes_le order."""
    # Exactly one of the forms: its text (or a UUID), 16 bytes, 16 bytes in bytes_le
    # order, its fields, its integer.
    @overload
    def __init__(self, hex: Union[str, uuid.UUID], *, version: Optional[builtins.int] = None,
                 is_safe: uuid.SafeUUID = ...) -> None: ...
    @overload
    def __init__(self, *, bytes: builtins.bytes, version: Optional[builtins.int] = None,
                 is_safe: uuid.SafeUUID = ...) -> None: ...
    @overload
    def __init__(self, *, bytes_le: builtins.bytes, version: Optional[builtins.int] = None,
                 is_safe: uuid.SafeUUID = ...) -> None: ...
    @overload
    def __init__(self, *, fields: Tuple[builtins.int, builtins.int, builtins.int, builtins.int,
                                        builtins.int, builtins.int],
                 version: Optional[builtins.int] = None, is_safe: uuid.SafeUUID = ...) -> None: ...
    @overload
    def __init__(self, *, int: builtins.int, version: Optional[builtins.int] = None,
                 is_safe: uuid.SafeUUID = ...) -> None: ...

def pad(nonce: bytes, length: int = 16) -> bytes: ...
def is_password_valid(password: object) -> bool: ...
def is_passphrase_valid(passphrase: object) -> bool: ...
def is_reminder_valid(reminder: object) -> bool: ...
