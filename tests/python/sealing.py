"""Key rings, sealed messages and log capture for the tests of sealing."""
import base64
import uuid

from shared_fixtures import Recorder, recording
from vimzo import crypto
from vimzo.crypto import ies
from vimzo.crypto.keys import AuthKey, DerivationKey, KeyRing, KeyType

AUTH = KeyType.AUTH
DERIVATION = KeyType.DERIVATION


class PlainLockbox:
    """What a key ring reads of a decrypted key file."""

    def __init__(self, data):
        self.data = data
        self.encrypted = False


def make_ring(signing=((0, True),), derivation=((0, True),), user_id=None):
    """A ring of fresh private keys, one per (index, active), in the order given."""
    data = {"userId": str(user_id or uuid.uuid4()), "signingKeys": {}, "derivationKeys": {}}
    for kind, entries, make in ((AUTH, signing, AuthKey), (DERIVATION, derivation, DerivationKey)):
        for index, active in entries:
            pem = crypto.to_pem_private(make().private).decode("ascii")
            data[kind][str(index)] = {"active": active, "index": index, "isPublic": False,
                                      "key": pem}
    return KeyRing(lockbox=PlainLockbox(data))


def pem_public(key):
    der = base64.encodebytes(crypto.to_der_public(key)).decode("ascii")
    return "-----BEGIN PUBLIC KEY-----\n%s-----END PUBLIC KEY-----\n" % der


def public_ring(ring):
    """The same keys as the server's public-key records give them."""
    records = [{"index": key.index, "active": key.active, "pubKey": pem_public(key.public),
                "keyType": "auth" if kind == AUTH else "derivation"}
               for kind in (AUTH, DERIVATION) for key in ring[kind].values()]
    return KeyRing(pub_keys=records, user_id=ring.user_id)


def rebuild(message, **changes):
    """The sealed message with some fields replaced; length fields follow their data."""
    fields = dict(ies.IESStruct.parse(message))
    for name, value in changes.items():
        fields[name] = value
        fields.pop(name + "_length", None)
    return ies.IESStruct.build(fields)


class Captured(Recorder):
    def lines(self, name=None):
        return [(r.name, r.levelname, r.getMessage()) for r in self.records
                if name is None or r.name == name]


def captured_logs():
    """Every record of the package's loggers."""
    return recording("vimzo", Captured())
