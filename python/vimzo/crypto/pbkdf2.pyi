"""PBKDF2-HMAC-SHA384 key derivation for the key file, by key-file version."""
from typing import Dict, Optional

from vimzo.crypto._openssl import PBKDF2Context

class Engine:
    """One key-file version's derivation: call it with a salt for a context."""
    @property
    def iterations(self) -> int: ...
    @property
    def length(self) -> int: ...
    def __call__(self, *, salt: bytes) -> PBKDF2Context: ...

V1_PBKDF2: Engine
engines: Dict[int, Engine]

def create_key(secret: bytes, salt: Optional[bytes] = None, length: int = 32) -> bytes: ...
