"""The provider layer: the active provider, its services and the scope that yields it."""
from typing import Any, Callable, Optional, Type, Union
from types import TracebackType
import os
import uuid

from vimzo.crypto.keys import AuthKey, DerivationKey, KeyRing
from vimzo.crypto.lockbox import Lockbox
from vimzo.providers.server.session import VimzoSession
from vimzo.user import User

DEFAULT_SERVER_URL: str

class UserService:
    """Accounts on the server application."""
    def create(self, *, signing_key: AuthKey, derivation_key: DerivationKey) -> User: ...
    def delete(self, user: User) -> None: ...
    def get_backup_reminder(self, *, user_id: Union[str, uuid.UUID, None] = None) -> str: ...
    def change_credentials(self, *, password: str, passphrase: str,
                           reminder: Optional[str] = None,
                           password_validator: Callable[[str], object],
                           reminder_validator: Callable[[str], object],
                           passphrase_validator: Callable[[str], object]) -> None: ...

class LockboxService:
    """Users' key files."""
    # True when the key file is the user's first.
    def update_or_create(self, lockbox: Lockbox, *, reminder: Optional[str] = None,
                         passphrase: Optional[str] = None) -> bool: ...

class KeyService:
    """Users' public keys."""
    def get(self, user_id: Union[str, uuid.UUID]) -> KeyRing: ...

class Provider:
    """The server provider with its local store."""
    user: UserService
    lockbox: LockboxService
    keys: KeyService
    def __init__(self) -> None: ...
    @property
    def session(self) -> VimzoSession: ...
    def initialize(self, api_key: str, *, app_name: Optional[str] = None,
                   server_url: str = 'http://127.0.0.1:8750/',
                   root_dir: Union[str, bytes, os.PathLike] = '.') -> None: ...
    def login(self, user_id: Union[str, uuid.UUID, None] = None, *,
              password: Optional[str] = None, passphrase: Optional[str] = None,
              user: Optional[User] = None) -> User: ...
    def logout(self) -> None: ...

class Scope:
    """One use of the provider: entering it yields the provider."""
    def __enter__(self) -> Provider: ...
    def __exit__(self, __kind: Optional[Type[BaseException]], __error: Optional[BaseException],
                 __trace: Optional[TracebackType]) -> bool: ...

# Replaceable: the provider that get() yields.
active: Provider

def get() -> Scope: ...
