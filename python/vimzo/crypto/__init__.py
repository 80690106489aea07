"""The crypto entry: the OpenSSL backend and the primitive modules.

`backend`, `hashes` and `_hash` are bound before any primitive module loads,
since those modules bind them at their own load.
"""
from vimzo.crypto._openssl import (
    InvalidSignature,
    KDF2,
    SHA384,
    _hash,
    backend,
    ec,
    enable_fips,
    hashes,
    random,
    to_der_public,
    to_pem_private,
)

from vimzo.crypto import aes, ecdhe, ecdsa, p384

__all__ = [
    "InvalidSignature",
    "KDF2",
    "SHA384",
    "_hash",
    "aes",
    "backend",
    "ec",
    "ecdhe",
    "ecdsa",
    "enable_fips",
    "hashes",
    "p384",
    "random",
    "to_der_public",
    "to_pem_private",
]
