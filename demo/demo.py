"""A short walk through the library, run by scripts/demo.sh: the primitives,
then a key file, a container, its keys sealed for another user, and the
local store."""
import logging
import tempfile
import uuid

from vimzo import crypto
from vimzo.crypto import aes, ecdhe, ecdsa, hash, hmac, p384, pbkdf2
from vimzo.crypto.container import Container
from vimzo.crypto.keys import AuthKey, DerivationKey, KeyRing
from vimzo.crypto.lockbox import Lockbox
from vimzo.crypto.seal import SEAL
from vimzo.providers.ofs.burrow import VimzoBurrow

logging.basicConfig(level=logging.INFO, format="%(name)s %(levelname)s %(message)s")


def show(label, value):
    print("{:<34} {}".format(label, value))


def key_file_of(user_id, password, passphrase):
    """A user's fresh keys in a key file, and the ring read back from it."""
    box = Lockbox(signing_key=AuthKey(), derivation_key=DerivationKey(), user_id=user_id)
    box.encrypt(password=password, passphrase=passphrase)
    stored = box.data
    reopened = Lockbox(stored)
    reopened.decrypt(password)
    return stored, KeyRing(lockbox=reopened)


def primitives():
    key = aes.create_key()
    iv = aes.create_iv()
    secret = b"attack at dawn"
    ciphertext = aes.encrypt(data=secret, cipher_key=key, iv=iv)
    show("AES-256-CTR ciphertext", ciphertext.hex())
    show("decrypted", aes.decrypt(data=ciphertext, cipher_key=key, iv=iv))

    mac_key = hmac.generate_key()
    tag = hmac.digest(mac_key, ciphertext)
    hmac.verify(mac_key, ciphertext, tag)
    show("HMAC-SHA384 tag verified", tag.hex()[:32] + "...")
    try:
        hmac.verify(mac_key, ciphertext + b"!", tag)
    except crypto.InvalidSignature:
        show("tampered ciphertext", "refused (InvalidSignature)")

    hashed = hash.get_hash("correct horse battery staple")
    show("hashed password", hashed[:32] + "...")
    show("hash of the hash is unchanged", hash.get_hash(hashed) == hashed)
    derived = pbkdf2.engines[1](salt=crypto.random(8)).derive(hashed.encode())
    show("PBKDF2-HMAC-SHA384 key", derived.hex())

    alice, bob = p384.generate_private_key(), p384.generate_private_key()
    signature = ecdsa.sign(alice, b"hello bob")
    ecdsa.verify(alice.public_key(), b"hello bob", signature)
    show("ECDSA-SHA384 signature verified", "{} bytes, DER".format(len(signature)))
    shared = ecdhe.exchange(alice, bob.public_key())
    show("ECDH secrets agree", shared == ecdhe.exchange(bob, alice.public_key()))
    show("sealing key (X9.63 KDF)", crypto.KDF2(shared).hex())

    der = crypto.to_der_public(bob.public_key())
    show("Bob's public key round-trips", p384.load_der_public_key(der).public_numbers()
         == bob.public_key().public_numbers())
    try:
        p384.load_der_public_key(b"not a key")
    except ValueError as error:
        show("garbage key refused", error)

    try:
        crypto.enable_fips()
        show("FIPS mode", "on")
    except AssertionError:
        show("FIPS mode", "unavailable on this machine")


def containers():
    alice_file, alice = key_file_of(str(uuid.uuid4()), "alice's password", "alice's passphrase")
    show("Alice's key file", "{} bytes, encrypted".format(len(alice_file)))
    rescued = Lockbox(alice_file).rescue.get_password("alice's passphrase")
    show("passphrase recovers the password", rescued == hash.get_hash("alice's password"))
    _, bob = key_file_of(str(uuid.uuid4()), "bob's password!", "bob's passphrase")

    container = Container(header={"title": "plans"}, content=b"attack at dawn")
    keys = container.encrypt()
    show("container", "{} bytes, id {}".format(len(container.data), container.id))
    seal = SEAL(container_id=container.id, container_keys=keys, sender_keys=alice,
                recip_keys=bob)
    show("keys sealed for Bob (base64)", seal.b64[:32].decode("ascii") + "...")

    received = Container(data=container.data)
    received.decrypt(SEAL(seal.b64).get_container_keys(bob, alice))
    show("Bob reads", received.content.data)

    store = VimzoBurrow()
    with tempfile.TemporaryDirectory() as root:
        store.ROOT_DIR = root
        store.initialize()
        path = store.write_bytes(container.data, seed=container.id.bytes)
        show("stored at", path.relative_to(root).parts[0] + "/...")
        show("read back unchanged", store.get(container.id.bytes) == container.data)


if __name__ == "__main__":
    primitives()
    containers()
