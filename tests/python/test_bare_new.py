"""Instances whose constructor never ran never crash the interpreter.

Every extension class of the package is swept in a child process. Its bare
instances, made by its own __new__, by the base __new__ of every extension
class, and by the __new__ of a Python subclass with an __init__ of its own,
are either refused or usable enough that each public member, the text forms,
equality and hashing raise ordinary errors at worst.
"""
import subprocess
import sys
import tempfile
import textwrap
import unittest

MODULES = [
    "vimzo._front",
    "vimzo._json",
    "vimzo._record",
    "vimzo._schema",
    "vimzo.access",
    "vimzo.crypto",
    "vimzo.crypto._openssl",
    "vimzo.crypto.aes",
    "vimzo.crypto.container",
    "vimzo.crypto.ecdhe",
    "vimzo.crypto.ecdsa",
    "vimzo.crypto.hash",
    "vimzo.crypto.hmac",
    "vimzo.crypto.ies",
    "vimzo.crypto.keys",
    "vimzo.crypto.lockbox",
    "vimzo.crypto.p384",
    "vimzo.crypto.pbkdf2",
    "vimzo.crypto.seal",
    "vimzo.decorators",
    "vimzo.event",
    "vimzo.http",
    "vimzo.permissions",
    "vimzo.providers",
    "vimzo.providers._provider",
    "vimzo.providers.ofs.burrow",
    "vimzo.providers.server.client",
    "vimzo.providers.server.events",
    "vimzo.providers.server.ferry",
    "vimzo.providers.server.session",
    "vimzo.user",
    "vimzo.utils",
]

SWEEP = textwrap.dedent(
    """
    import importlib, sys, types

    def classes(namespace, seen):
        for value in list(vars(namespace).values()):
            if isinstance(value, types.ModuleType) or (
                    type(value).__name__ == "module" and value not in seen):
                if value.__name__.startswith("vimzo") and value not in seen:
                    seen.add(value)
                    yield from classes(value, seen)
            elif (isinstance(value, type) and value.__module__.startswith("vimzo")
                  and not issubclass(value, BaseException) and value not in seen):
                seen.add(value)
                yield value

    def poke(obj):
        for text in (repr, str, hash, bool, len, iter, bytes):
            try:
                text(obj)
            except Exception:
                pass
        try:
            obj == obj
        except Exception:
            pass
        try:
            names = dir(obj)
        except Exception:
            names = dir(type(obj))
        for name in names:
            if name.startswith("__"):
                continue
            try:
                member = getattr(obj, name)
            except Exception:
                continue
            if callable(member):
                for args in ((), (b"x",), (obj,)):
                    try:
                        member(*args)
                    except Exception:
                        pass

    def bare_instances(cls):
        makers = [lambda: cls.__new__(cls), lambda: cls.__mro__[-2].__new__(cls)]
        try:
            sub = type("Sub", (cls,), {"__init__": lambda self, *args: None})
            makers.append(lambda: sub.__new__(sub))
        except TypeError:
            pass
        for make in makers:
            try:
                yield make()
            except Exception:
                pass

    seen = set()
    for name in sys.argv[1:]:
        for cls in classes(importlib.import_module(name), seen):
            print(cls.__module__, cls.__qualname__, flush=True)
            for obj in bare_instances(cls):
                poke(obj)
    print("swept", flush=True)
    """
)


class BareNewTest(unittest.TestCase):
    def test_every_class_survives_a_bare_new(self):
        # The sweep calls the store's methods too: let it write elsewhere.
        with tempfile.TemporaryDirectory() as scratch:
            result = subprocess.run(
                [sys.executable, "-c", SWEEP] + MODULES,
                cwd=scratch,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                universal_newlines=True,
                timeout=600,
            )
        lines = result.stdout.splitlines()
        self.assertEqual(
            result.returncode, 0,
            "crashed at %s\n%s" % (lines[-1:] or "import", result.stderr[-2000:]))
        self.assertEqual(lines[-1], "swept")
        for swept in ("vimzo.crypto.lockbox Lockbox", "vimzo._record Record",
                      "vimzo.crypto._openssl.ec EllipticCurvePublicKey",
                      "vimzo.crypto._openssl CipherContext"):
            self.assertIn(swept, lines)

    def test_python_subclasses_still_construct_through_the_base(self):
        from vimzo.crypto.keys import AuthKey

        class Tagged(AuthKey):
            def __init__(self, tag):
                super().__init__()
                self.tag = tag

        class Plain(AuthKey):
            pass

        key = Tagged("t")
        self.assertEqual(key.tag, "t")
        self.assertIsNotNone(key.public)
        self.assertIsNotNone(Plain().public)

    def test_a_bare_instance_is_a_type_error(self):
        from vimzo.crypto.keys import AuthKey, Key
        for bare in (AuthKey.__new__(AuthKey), Key.__new__(AuthKey),
                     AuthKey.__mro__[-2].__new__(AuthKey)):
            with self.subTest(bare=type(bare)), self.assertRaises(TypeError):
                bare.public


if __name__ == "__main__":
    unittest.main()
