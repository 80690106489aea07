"""Calls that a type checker must refuse, each line marked `# error`, among
correct ones that it must accept. Read by the stub tests; never run."""
import datetime
import uuid

from vimzo import _front, user
from vimzo.access import Access
from vimzo.crypto import aes, ec, hash
from vimzo.crypto.container import Container, ContainerKeys, JSONPayload, RawPayload
from vimzo.crypto.keys import AuthKey, DerivationKey, KeyRing, KeyType
from vimzo.crypto.lockbox import Lockbox
from vimzo.crypto.seal import SEAL
from vimzo.permissions import Permissions
from vimzo.providers import get
from vimzo.providers.ofs.burrow import VimzoBurrow
from vimzo.providers.server import events, ferry

key, iv = aes.create_key(), aes.create_iv()
ciphertext = aes.encrypt(data=b"plain", cipher_key=key, iv=iv)
aes.encrypt(data="text", cipher_key=key, iv=iv)  # error
aes.decrypt(ciphertext, key)  # error
ciphertext.startswith("x")  # error

_front.initialize("api key", fips=False, server_url="http://127.0.0.1:1/", root_dir="/tmp")
_front.initialize("api key", server_ur="http://127.0.0.1:1/")  # error
me = _front.login(uuid.uuid4(), password="a password")
_front.login(str(uuid.uuid4()), password=b"a password")  # error
user.create("a password", "a reminder")  # error
me.keys.get_first_valid(KeyType.AUTH).private  # error

box = Lockbox(signing_key=AuthKey(), derivation_key=DerivationKey(), user_id=uuid.uuid4())
box.encrypt(password="a password", passphrase="a passphrase")
box.decrypt(None)  # error
Lockbox(box.data)  # error
stored = box.data  # bytes once encrypted, the key ring's JSON object while plain
if isinstance(stored, bytes):
    Lockbox(stored).decrypt(b"a password")
ring = KeyRing(lockbox=box)
KeyRing(lockbox=b"key file")  # error

note = Container(header={"title": "plans"}, content={"at": "dawn"}, content_cls=JSONPayload)
Container(header={"title": "plans"})  # error
Container(b"bytes", content_cls=dict)  # error
Container(header={"title": "plans"}, content="text")  # error
Container(header={"title": "plans"}, content=b"plans", typ="note")  # error
Container(header={"title": "plans"}, content={"at": "dawn"}, content_class=JSONPayload)  # error
RawPayload(ptxt_data="text")  # error
note.content.data = {"at": "noon"}
Container(header=None, content=b"plans").content.data = {"at": "noon"}  # error
keys = note.encrypt()
keys.cipher_key  # error
copy = Container(data=note.data)
copy.decrypt(keys)
note.id.hex.decode()  # error
ContainerKeys.from_bytes("blob")  # error
ContainerKeys().cipher_key = b"key"  # error

if keys is not None:
    seal = SEAL(container_id=note.id, container_keys=keys, sender_keys=ring, recip_keys=ring)
    SEAL(container_id=note.id, container_keys=keys)  # error
    seal.get_container_keys(ring).mac_key.encode()  # error
    SEAL(seal.b64).get_container_keys(ring, ring)

share = Access(uuid.uuid4(), permissions=139,
               expiration=datetime.datetime(2027, 6, 30, tzinfo=datetime.timezone.utc))
Access(uuid.uuid4(), expiration="2027-06-30")  # error
Access(uuid.uuid4(), permissions="all")  # error
share.container = note
share.key_blob.b64.decode("ascii")
Permissions(value=0).container.view = True  # error
Permissions(value=0).container.type.view = True

hash.get_hash("a password").decode()  # error
ec.generate_private_key()  # error
ec.generate_private_key(ec.SECP384R1()).public_key().verify(b"sig", b"data", ec.ECDH())  # error

for event in events.get(type="lockbox", action="updated"):
    print(event.id, event.date)
events.get("lockbox")  # error
events.get(type="container", containerId=note.id)  # error
ferry.get("http://127.0.0.1:1/object", start="0")  # error
ferry.put("http://127.0.0.1:1/object", data=note.data)
ferry.put("http://127.0.0.1:1/object", data="text")

store = VimzoBurrow()
store.initialize(sub_dir_seed=b"alice")
store.write_bytes(b"blob", seed=note.id.bytes).relative_to(store.root)
store.get("seed")  # error

with get() as provider:
    provider.keys.get(me.id)
    provider.session.user.keys  # error
    provider.login(user_id=me.id, password="a password", reminder="x")  # error
