"""HMAC-SHA384 tags and their constant-time verification."""
from typing import Callable, Dict

from vimzo.crypto._openssl import HMACContext

FIPS_INDEX: int
# MAC algorithm index -> a factory of contexts under a key.
HMAC: Dict[int, Callable[[bytes], HMACContext]]
HMAC_KEY_LENGTH: int

def digest(private_key: bytes, data: bytes) -> bytes: ...
def verify(private_key: bytes, data: bytes, digest: bytes) -> None: ...
def generate_key() -> bytes: ...
