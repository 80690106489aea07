"""The library entry: initialize, login and logout."""
import logging
import os
import uuid
from typing import Any, Optional, Union

from vimzo.user import User

log: logging.Logger

# The named arguments go to the provider unchanged; server_url defaults to the
# sandbox server and root_dir to ".", a path as the host's file functions take it.
def initialize(api_key: str, fips: bool = True, *, app_name: Optional[str] = ...,
               server_url: str = ..., root_dir: Union[str, bytes, os.PathLike] = ...) -> None: ...
def login(user_id: Union[str, uuid.UUID], password: Optional[str] = None,
          passphrase: Optional[str] = None) -> User: ...
# Every argument goes to the provider's logout unchanged.
def logout(*args: Any, **kwargs: Any) -> None: ...
