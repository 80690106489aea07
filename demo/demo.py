"""A short walk through the library's primitives, run by scripts/demo.sh."""
import logging

from vimzo import crypto
from vimzo.crypto import aes, ecdhe, ecdsa, hash, hmac, p384, pbkdf2

logging.basicConfig(level=logging.INFO, format="%(name)s %(levelname)s %(message)s")


def show(label, value):
    print("{:<34} {}".format(label, value))


def main():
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


if __name__ == "__main__":
    main()
