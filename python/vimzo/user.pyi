"""User records and the account functions."""
import logging
import uuid
from typing import Any, Callable, Optional, Union

from vimzo.crypto.keys import KeyRing
from vimzo.crypto.lockbox import Lockbox

log: logging.Logger

class User:
    """A user: the id the provider layer gives and the keys of a decrypted key file."""
    id: Any
    keys: KeyRing
    def __init__(self, id: Union[str, uuid.UUID], lockbox: Lockbox) -> None: ...
    # A decrypted key file; assigning one builds `keys` from it.
    @property
    def lockbox(self) -> Lockbox: ...
    @lockbox.setter
    def lockbox(self, value: Lockbox) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

# A validator accepts a value when its result passes the truth test.
def create(password: str, reminder: str, passphrase: str,
           password_validator: Callable[[str], object] = ...,
           reminder_validator: Callable[[str], object] = ...,
           passphrase_validator: Callable[[str], object] = ...) -> User: ...
def delete() -> None: ...
def get_backup_reminder(user_id: Union[str, uuid.UUID, None] = None) -> str: ...
def change_credentials(password: str, passphrase: str, reminder: Optional[str] = None,
                       password_validator: Callable[[str], object] = ...,
                       reminder_validator: Callable[[str], object] = ...,
                       passphrase_validator: Callable[[str], object] = ...) -> Any: ...
