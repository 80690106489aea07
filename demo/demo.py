"""A walk through the library, run by scripts/demo.sh.

It runs in FIPS mode, the library's default, and says so (or why not). Part
one works offline: the primitives, a key file, a container sealed for another
user and the local store. Part two is the main job from a user's seat,
against a sandbox server started on a free port: accounts, a container shared
through an access record and the object store, a recipient in a process of
its own, a user who cannot open it, and the key-file event log.

  demo.py [--offline | --online] [--sandbox PATH]
"""
import argparse
import contextlib
import datetime
import json
import logging
import os
import signal
import subprocess
import sys
import tempfile
import time
import uuid

from vimzo import crypto
from vimzo.crypto import aes, ecdhe, ecdsa, hash, hmac, p384, pbkdf2
from vimzo.crypto.container import Container
from vimzo.crypto.keys import AuthKey, DerivationKey, KeyRing
from vimzo.crypto.lockbox import Lockbox
from vimzo.crypto.seal import SEAL
from vimzo.providers.ofs.burrow import VimzoBurrow

API_KEY = "demo-api-key"


def show(label, value):
    print("{:<38} {}".format(label, value), flush=True)


@contextlib.contextmanager
def step(title):
    """Prints a step's title, then its time once it is done."""
    print("\n== " + title, flush=True)
    started = time.perf_counter()
    yield
    print("   ({:.1f} ms)".format((time.perf_counter() - started) * 1000), flush=True)


# ---- part one: offline -------------------------------------------------------


def key_file_of(user_id, password, passphrase):
    """A user's fresh keys in a key file, and the ring read back from it."""
    box = Lockbox(signing_key=AuthKey(), derivation_key=DerivationKey(), user_id=user_id)
    box.encrypt(password=password, passphrase=passphrase)
    stored = box.data
    assert isinstance(stored, bytes)  # encrypted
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


def containers():
    alice_file, alice = key_file_of(str(uuid.uuid4()), "alice's password", "alice's passphrase")
    show("Alice's key file", "{} bytes, encrypted".format(len(alice_file)))
    rescued = Lockbox(alice_file).rescue.get_password("alice's passphrase")
    show("passphrase recovers the password", rescued == hash.get_hash("alice's password"))
    _, bob = key_file_of(str(uuid.uuid4()), "bob's password!", "bob's passphrase")

    container = Container(header={"title": "plans"}, content=b"attack at dawn")
    keys = container.encrypt()
    assert keys is not None  # None only for a container that was encrypted already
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


def fips_mode():
    """Switches OpenSSL into FIPS mode, as `initialize` does by default; the
    offline part comes before any `initialize`, so it switches here. Without
    OpenSSL's FIPS provider the demo says so and runs without it."""
    try:
        crypto.enable_fips()
    except AssertionError:
        show("FIPS mode", "off: OpenSSL's FIPS provider is not installed (docs/fips.md)")
        return False
    show("FIPS mode", "on: every primitive runs in OpenSSL's FIPS provider")
    return True


def offline():
    print("== Offline: the primitives, a key file, a container, the local store", flush=True)
    with step("Primitives"):
        primitives()
    with step("A key file, a sealed container, the local store"):
        containers()


# ---- part two: the main job against the sandbox ------------------------------


class Sandbox:
    """The sandbox server on a free loopback port, stopped on the way out."""

    def __init__(self, program, root):
        self.process = subprocess.Popen(
            [program, "--port", "0", "--api-key", API_KEY, "--database", os.path.join(root, "db")],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            start_new_session=True)
        assert self.process.stdout is not None
        self.url = self.process.stdout.readline().strip()
        if not self.url.startswith("http"):
            self.stop()
            raise RuntimeError("the sandbox did not start")
        if not self.url.endswith("/"):
            self.url += "/"

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def start_library(url, root, fips):
    from vimzo import _front
    options = {"server_url": url, "root_dir": root, "app_name": "vimzo-demo"}
    if fips:
        _front.initialize(API_KEY, **options)  # the default: FIPS mode on
    else:
        _front.initialize(API_KEY, fips=False, **options)


def new_user(name):
    from vimzo import _front, user
    secret = {"password": name + " picked a long password 1!",
              "passphrase": "the passphrase of " + name + " is even longer 2?",
              "reminder": "the usual one, " + name}
    created = user.create(secret["password"], secret["reminder"], secret["passphrase"])
    _front.logout()
    return created.id, secret


def recipient(args):
    """Runs in a process of its own: the second user opens what was shared."""
    from vimzo import _front, providers
    from vimzo.access import Access
    from vimzo.providers.server import events, ferry
    job = json.load(sys.stdin)
    with step("Second user logs in by passphrase, in a process and a local store of its own"):
        # A store of its own, as on another machine: the key file comes from the
        # server and opens through its rescue section.
        start_library(job["url"], job["root"], job["fips"])
        show("FIPS mode", "on" if job["fips"] else "off")
        me = _front.login(job["user_id"], passphrase=job["passphrase"])
        show("logged in", me)
    with step("Fetch the container bytes from the object store"):
        data = ferry.get(job["object_url"]).content
        show("fetched", "{} bytes".format(len(data)))
    with step("Unseal the keys from the access record and decrypt"):
        access = Access(job["user_id"], key=job["seal"])
        with providers.get() as provider:
            sender = provider.keys.get(job["sender_id"])
        keys = access.key_blob.get_container_keys(me.keys, sender)
        container = Container(data=data)
        container.decrypt(keys)
        show("header", container.header.data)
        show("content", container.content.data)
    with step("Read the key-file event log"):
        for event in events.get(type="lockbox"):
            show("event {}".format(event.id), "{} at {}".format(event.action, event.date))
    _front.logout()


def carol_opens(carol, data, seal_text):
    """What a user the keys were not sealed for gets: an error, never the content."""
    from vimzo.access import Access
    from vimzo.crypto.aes import DecryptionError
    from vimzo._record import ParseError
    try:
        keys = Access(carol.id, key=seal_text).key_blob.get_container_keys(carol.keys, None)
        Container(data=data).decrypt(keys)
    except (DecryptionError, ParseError, ValueError, AssertionError,
            crypto.InvalidSignature) as error:
        return "{} (the keys were not sealed for her): {}".format(
            type(error).__name__, error or "they do not open")
    raise RuntimeError("a container sealed for someone else was opened")


def online(program, fips):
    from vimzo import _front, user
    from vimzo.access import Access
    from vimzo.permissions import DEFAULT_RECIP_PERMISSIONS
    from vimzo.providers.server import ferry

    with tempfile.TemporaryDirectory() as root:
        sandbox = Sandbox(program, root)
        try:
            print("\n\n== The main job, against a sandbox server on a free port", flush=True)
            show("sandbox serving", sandbox.url)
            store_root = os.path.join(root, "store")
            with step("Initialize the library"):
                start_library(sandbox.url, store_root, fips)
            with step("Create three users"):
                people = {name: new_user(name) for name in ("alice", "bob", "carol")}
                for name, (user_id, _) in people.items():
                    show(name, user_id)
            alice_id, alice = people["alice"]
            with step("Alice logs in by password"):
                me = _front.login(alice_id, password=alice["password"])
                show("logged in", me)
            with step("Alice makes a container"):
                container = Container(header={"title": "launch plan", "rev": 3},
                                      content=b"Launch at dawn. Bring coffee.",
                                      type="note")
                container.encrypt()
                show("container", "{} bytes, id {}".format(len(container.data), container.id))
            with step("Alice gives Bob access (sealed on first read)"):
                expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=7)
                access = Access(people["bob"][0], DEFAULT_RECIP_PERMISSIONS, expires)
                access.container = container
                seal_text = access.key_blob.b64.decode("ascii")
                show("access", access)
            with step("Store the bytes: object store and local store"):
                object_url = sandbox.url + "objects/containers/{}".format(container.id)
                ferry.put(object_url, data=container.data)
                store = VimzoBurrow()
                store.ROOT_DIR = store_root
                store.initialize()
                store.write_bytes(container.data, seed=container.id.bytes)
                show("object URL", object_url)
            _front.logout()

            job = {"url": sandbox.url, "root": os.path.join(root, "bob's store"),
                   "fips": fips, "user_id": str(people["bob"][0]),
                   "passphrase": people["bob"][1]["passphrase"], "object_url": object_url,
                   "seal": seal_text, "sender_id": str(alice_id)}
            child = subprocess.run([sys.executable, __file__, "--recipient"],
                                   input=json.dumps(job), text=True)
            if child.returncode:
                raise RuntimeError("the recipient's process failed")

            carol_id, carol = people["carol"]
            with step("Carol cannot open it"):
                carol_user = _front.login(carol_id, password=carol["password"])
                show("refused", carol_opens(carol_user, container.data, seal_text))
                _front.logout()
            with step("Delete every account"):
                for name, (user_id, secret) in people.items():
                    _front.login(user_id, password=secret["password"])
                    user.delete()
                    show("deleted", name)
        finally:
            sandbox.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--offline", action="store_true", help="only the offline part")
    parser.add_argument("--online", action="store_true", help="only the part with the sandbox")
    parser.add_argument("--sandbox", help="path of the vimzo-sandbox program")
    parser.add_argument("--recipient", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    logging.basicConfig(level=logging.WARNING, format="   %(name)s %(levelname)s %(message)s")
    if args.recipient:
        return recipient(args)
    # Ctrl-C and SIGTERM unwind through the finally blocks, which stop the sandbox.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    fips = fips_mode()
    if not args.online:
        offline()
    if not args.offline:
        program = args.sandbox or os.path.join(
            os.environ.get("VIMZO_BUILD_DIR", "build"), "sandbox", "vimzo-sandbox")
        online(program, fips)
    print("\nDone.")


if __name__ == "__main__":
    main()
