"""Keys of two kinds, the key ring and the schema of the server's public-key records."""
import uuid
from typing import Any, ClassVar, Dict, List, Mapping, Optional, Union, overload

from vimzo._schema import Field, Hook, Schema
from vimzo.crypto._openssl import ec
from vimzo.crypto.lockbox import Lockbox

class KeyType:
    """The two kinds of key; the same texts key the key file's JSON."""
    AUTH: ClassVar[str]
    DERIVATION: ClassVar[str]

class Key:
    """One P-384 key pair, or a public key alone, of one kind."""
    # Set by the key ring that holds the key.
    index: int
    user_id: uuid.UUID
    def __init__(self, key_type: str, private: Union[str, bytes, None] = None,
                 public: Union[str, bytes, None] = None) -> None: ...
    @property
    def type(self) -> str: ...
    @type.setter
    def type(self, __value: str) -> None: ...
    @property
    def active(self) -> bool: ...
    @active.setter
    def active(self, __value: bool) -> None: ...
    @property
    def private(self) -> Optional[ec.EllipticCurvePrivateKey]: ...
    @private.setter
    def private(self, __value: Optional[ec.EllipticCurvePrivateKey]) -> None: ...
    @property
    def public(self) -> Optional[ec.EllipticCurvePublicKey]: ...
    @public.setter
    def public(self, __value: Optional[ec.EllipticCurvePublicKey]) -> None: ...
    def __eq__(self, __other: object) -> bool: ...
    def __ne__(self, __other: object) -> bool: ...

class AuthKey(Key):
    """A fresh P-384 signing key pair."""
    def __init__(self) -> None: ...

class DerivationKey(Key):
    """A fresh P-384 key-agreement key pair."""
    def __init__(self) -> None: ...

class KeyRing(Dict[str, Dict[int, Key]]):
    """A user's keys: KeyType value -> {index: Key}, plus the owner's `user_id`."""
    user_id: Optional[uuid.UUID]
    # From a decrypted key file, from the server's public-key records of a user, or empty.
    @overload
    def __init__(self, lockbox: Lockbox) -> None: ...
    @overload
    def __init__(self, *, pub_keys: List[Mapping[str, Any]],
                 user_id: Union[str, uuid.UUID]) -> None: ...
    @overload
    def __init__(self) -> None: ...
    def get_first_valid(self, key_type: str) -> Optional[Key]: ...
    def set_private_key(self, key_type: str, key: Mapping[str, Any], lockbox: Lockbox) -> None: ...
    def set_public_key(self, key: Mapping[str, Any], user_id: Union[str, uuid.UUID]) -> None: ...
    def __eq__(self, __other: object) -> bool: ...
    def __ne__(self, __other: object) -> bool: ...

class KeyRingSchema(Schema):
    """Loads a list of public-key records (index, active, pubKey, keyType, userId) into a KeyRing."""
    index: ClassVar[Field]
    active: ClassVar[Field]
    pubKey: ClassVar[Field]
    keyType: ClassVar[Field]
    userId: ClassVar[Field]
    make_dict: ClassVar[Hook]
    make_key_ring: ClassVar[Hook]
