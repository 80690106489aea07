"""Sealed messages: a short secret sealed for one recipient's derivation key and
signed by the sender's signing key."""
import logging
import uuid
from typing import Optional, Union

from vimzo._record import Struct
from vimzo.crypto.keys import KeyRing

VERSION: int
IESStruct: Struct

log: logging.Logger

def encrypt(data: bytes, sender_keys: KeyRing, recip_keys: KeyRing,
            obj_id: Union[str, uuid.UUID, None] = None) -> bytes: ...
def decrypt(data: bytes, recip_keys: KeyRing, sender_keys: Optional[KeyRing] = None) -> bytes: ...
