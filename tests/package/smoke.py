"""The installed package, run from outside the source tree: every module
imports with its type stub beside it, a type checker pointed at the
installation finds every public name, and a container, a key file and a seal
work end to end.

    python smoke.py [--source ROOT] [--sandbox]

--source names the source tree whose modules must all be installed;
--sandbox requires the vimzo-sandbox program beside the interpreter.
"""
import argparse
import importlib
import importlib.metadata
import os
import pkgutil
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import unittest
import uuid

ARGS = None


def source_modules(root):
    """The dotted names the source tree builds: modules and package glue."""
    names = set()
    base = os.path.join(root, "python")
    for folder, dirs, files in os.walk(os.path.join(base, "vimzo")):
        dirs[:] = [d for d in dirs if not d.endswith("_impl") and d != "__pycache__"]
        package = os.path.relpath(folder, base).replace(os.sep, ".")
        for name in files:
            stem, suffix = os.path.splitext(name)
            if name == "__init__.py":
                names.add(package)
            elif suffix in (".cpp", ".py"):
                names.add(package + "." + stem)
    return names


class Installed(unittest.TestCase):
    def test_every_module_imports_from_the_installation(self):
        import vimzo

        platlib = sysconfig.get_paths()["platlib"]
        self.assertEqual(os.path.commonpath([vimzo.__file__, platlib]), platlib)
        found = {"vimzo"}
        for info in pkgutil.walk_packages(vimzo.__path__, "vimzo."):
            found.add(info.name)
        for name in sorted(found):
            with self.subTest(module=name):
                module = importlib.import_module(name)
                self.assertEqual(os.path.commonpath([module.__file__, platlib]), platlib)
        if ARGS.source:
            self.assertEqual(source_modules(ARGS.source) - found, set())

    def test_version_and_type_stubs_are_installed(self):
        import vimzo

        self.assertEqual(vimzo.__version__, importlib.metadata.version("vimzo"))
        package = os.path.dirname(vimzo.__file__)
        self.assertTrue(os.path.isfile(os.path.join(package, "py.typed")))
        for info in pkgutil.walk_packages(vimzo.__path__, "vimzo."):
            module = importlib.import_module(info.name)
            if module.__file__.endswith(".so"):
                with self.subTest(module=info.name):
                    folder, name = os.path.split(module.__file__)
                    stub = os.path.join(folder, name.split(".", 1)[0] + ".pyi")
                    self.assertTrue(os.path.isfile(stub), stub)

    def test_a_type_checker_finds_every_public_name(self):
        mypy = shutil.which("mypy")
        if mypy is None or not ARGS.source:
            self.skipTest("needs mypy and --source")
        sys.path.insert(0, os.path.join(ARGS.source, "tests", "python"))
        try:
            from test_stubs import exported
        finally:
            del sys.path[0]
        import vimzo

        names = []
        for info in pkgutil.walk_packages(vimzo.__path__, "vimzo."):
            module = importlib.import_module(info.name)
            names += [(info.name, name) for name, value in sorted(vars(module).items())
                      if exported(module, name, value)]
        lines = ["from {} import {} as _{}".format(module, name, number)
                 for number, (module, name) in enumerate(names)]
        with tempfile.TemporaryDirectory() as folder:
            program = os.path.join(folder, "every_name.py")
            with open(program, "w", encoding="utf-8") as out:
                out.write("\n".join(lines) + "\n")
            done = subprocess.run(
                [mypy, "--python-version", "3.8", "--python-executable", sys.executable,
                 "--cache-dir", os.path.join(folder, "cache"), program],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        self.assertEqual(done.returncode, 0, done.stdout.decode("utf-8", "replace"))

    def test_sandbox_program(self):
        if not ARGS.sandbox:
            self.skipTest("no sandbox in this source tree")
        program = shutil.which("vimzo-sandbox")
        self.assertIsNotNone(program)
        self.assertEqual(os.path.dirname(program), os.path.dirname(sys.executable))
        done = subprocess.run([program, "--help"], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=30)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertIn(b"vimzo-sandbox", done.stdout)


class EndToEnd(unittest.TestCase):
    """Alice keeps her keys in a key file and seals a container for Bob."""

    @staticmethod
    def key_file(password, passphrase):
        from vimzo.crypto.keys import AuthKey, DerivationKey
        from vimzo.crypto.lockbox import Lockbox

        box = Lockbox(signing_key=AuthKey(), derivation_key=DerivationKey(),
                      user_id=str(uuid.uuid4()))
        box.encrypt(password=password, passphrase=passphrase)
        return box.data

    def ring(self, stored, password):
        from vimzo.crypto.keys import KeyRing
        from vimzo.crypto.lockbox import Lockbox

        return KeyRing(lockbox=Lockbox(stored).decrypt(password))

    def test_key_file_opens_with_password_or_passphrase_only(self):
        from vimzo.crypto.aes import DecryptionError
        from vimzo.crypto.hash import get_hash
        from vimzo.crypto.keys import KeyType
        from vimzo.crypto.lockbox import Lockbox

        stored = self.key_file("a password", "a long passphrase")
        ring = self.ring(stored, "a password")
        self.assertIsNotNone(ring.get_first_valid(KeyType.AUTH).private)
        hashed = Lockbox(stored).rescue.get_password("a long passphrase")
        self.assertEqual(hashed, get_hash("a password"))
        self.assertEqual(self.ring(stored, hashed).user_id, ring.user_id)
        with self.assertRaises(DecryptionError):
            Lockbox(stored).decrypt("not the password")

    def test_container_sealed_for_another_user(self):
        from vimzo.crypto.aes import DecryptionError
        from vimzo.crypto.container import Container, JSONPayload
        from vimzo.crypto.seal import SEAL

        alice = self.ring(self.key_file("alice's password", "alice's passphrase"),
                          "alice's password")
        bob = self.ring(self.key_file("bob's password", "bob's passphrase"), "bob's password")
        sent = Container(header={"title": "plans"}, content={"at": "dawn"},
                         content_cls=JSONPayload)
        keys = sent.encrypt()
        seal = SEAL(container_id=sent.id, container_keys=keys, sender_keys=alice,
                    recip_keys=bob)

        received = Container(data=sent.data, content_cls=JSONPayload)
        received.decrypt(SEAL(seal.b64).get_container_keys(bob, alice))
        self.assertEqual(received.id, sent.id)
        self.assertEqual(received.header.data, {"title": "plans"})
        self.assertEqual(received.content.data, {"at": "dawn"})

        tampered = bytearray(sent.data)
        tampered[-60] ^= 1
        with self.assertRaises(DecryptionError), self.assertLogs("vimzo.crypto.container", "ERROR"):
            Container(data=bytes(tampered)).decrypt(keys)

    def test_local_store_round_trip(self):
        from vimzo.providers.ofs.burrow import VimzoBurrow

        store = VimzoBurrow()
        with tempfile.TemporaryDirectory() as root:
            store.ROOT_DIR = root
            store.initialize()
            path = store.write_bytes(b"blob", seed=b"seed")
            self.assertTrue(str(path).startswith(root))
            self.assertEqual(store.get(b"seed"), b"blob")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source")
    parser.add_argument("--sandbox", action="store_true")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
