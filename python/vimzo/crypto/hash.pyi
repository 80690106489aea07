"""Password hashing: the hex SHA-384 digest of a password, unless it already is one."""
from typing import Type, Union, overload

from vimzo.crypto._openssl import hashes

# Text gives digest text; bytes that already are a digest come back as they are.
@overload
def get_hash(data: str, algorithm: Type[hashes.SHA384] = ...) -> str: ...
@overload
def get_hash(data: bytes, algorithm: Type[hashes.SHA384] = ...) -> Union[str, bytes]: ...
