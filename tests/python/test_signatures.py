"""Signatures of the package's callables for inspect and help().

Every public function, method, property accessor and class of every module
has a signature that inspect reads, with the names, defaults and markers the
call takes; pybind11's typed line stays in the documentation beneath it and
agrees with it. The walk over the package is shared with the stub tests.
"""
import ast
import importlib
import inspect
import pkgutil
import pydoc
import types
import unittest

import vimzo

PYBIND11_FUNCTION = "builtin_function_or_method"


def module_names():
    """Every module of the package, found by walking it."""
    names = ["vimzo"]
    names += [info.name for info in pkgutil.walk_packages(vimzo.__path__, "vimzo.")]
    return sorted(names)


def is_ours(value, home):
    """True for a class or function that the package defines under `home`
    (a module's dotted name): not an import from elsewhere."""
    module = getattr(value, "__module__", None)
    if not isinstance(module, str):
        return False
    return module == home or module.startswith(home + ".") or home.startswith(module + ".")


def is_namespace(value, home):
    """A module object that a module makes inside itself (crypto's `ec` and
    `hashes`): not importable on its own, read as a member."""
    return isinstance(value, types.ModuleType) and value.__name__.startswith(home + ".") and \
        value.__name__ not in module_names()


def is_public(name):
    return not name.startswith("_") or (name.startswith("__") and name.endswith("__"))


# Members that every class has from the interpreter, not from the package.
MACHINERY = {"__module__", "__doc__", "__dict__", "__weakref__", "__slots__", "__qualname__",
             "__hash__", "__abstractmethods__", "__new__", "__init_subclass__"}


def members(cls):
    """(name, callable) for what `cls` itself defines: methods, static and
    class methods, and the accessors of its properties."""
    for name, value in sorted(vars(cls).items()):
        if name in MACHINERY or not is_public(name):
            continue
        if isinstance(value, property):
            for part in ("fget", "fset", "fdel"):
                accessor = getattr(value, part)
                if accessor is not None:
                    yield "%s.%s" % (name, part), accessor
        elif isinstance(value, (staticmethod, classmethod)):
            yield name, value.__func__
        elif callable(value) and type(value).__name__ not in ("wrapper_descriptor",
                                                             "method-wrapper", "type"):
            yield name, value


def public_callables():
    """(dotted name, callable) for every public callable of the package, each
    under the first name it is found by."""
    found, seen = [], set()

    def walk(namespace, prefix, home):
        for name, value in sorted(vars(namespace).items()):
            if not is_public(name) or name.startswith("__"):
                continue
            if is_namespace(value, home):
                walk(value, prefix + name + ".", home)
                continue
            if not callable(value) or id(value) in seen:
                continue
            if not is_ours(value, home) and not is_ours(type(value), home):
                continue
            seen.add(id(value))
            found.append((prefix + name, value))
            if isinstance(value, type):
                for member, function in members(value):
                    found.append((prefix + name + "." + member, function))

    for module_name in module_names():
        module = importlib.import_module(module_name)
        walk(module, module_name + ".", module_name)
    return found


def not_constructible(cls):
    """A class whose instances only the package makes: calling it is refused."""
    try:
        cls()
    except TypeError as error:
        return "No constructor defined" in str(error)
    return False


def split_parameters(text):
    """The parameters of "(...)" split at their top-level commas."""
    parts, depth, quote, current = [], 0, None, ""
    for char in text[1:-1]:
        if quote:
            quote = None if char == quote else quote
        elif char in "'\"":
            quote = char
        elif char in "([{<":
            depth += 1
        elif char in ")]}>" and not (char == ">" and current.endswith("-")):
            depth -= 1
        elif char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
            continue
        current += char
    if current.strip():
        parts.append(current.strip())
    return parts


def typed_line(function):
    """pybind11's own line at the head of the documentation, as a list of
    (name, default text or None), or None where there is none."""
    doc = function.__doc__ or ""
    name = getattr(function, "__name__", "")
    if not doc.startswith(name + "("):
        return None
    depth = 0
    for end, char in enumerate(doc):
        depth += {"(": 1, ")": -1}.get(char, 0)
        if char == ")" and depth == 0:
            break
    parameters = []
    for part in split_parameters(doc[len(name):end + 1]):
        if part in ("*", "/"):
            continue
        head, _, default = part.partition(" = ")
        parameters.append((head.split(":")[0], default or None))
    return parameters


class EveryCallable(unittest.TestCase):
    def test_every_public_callable_has_a_signature(self):
        found = public_callables()
        names = {name for name, _ in found}
        for deep in ["vimzo.crypto.ec.generate_private_key",
                     "vimzo.crypto.container.Container.data.fset",
                     "vimzo.providers.server.events.get", "vimzo.crypto.pbkdf2.V1_PBKDF2"]:
            self.assertIn(deep, names)
        for name, value in found:
            with self.subTest(name):
                try:
                    inspect.signature(value)
                except ValueError:
                    # Only a class that has no constructor may lack one.
                    self.assertTrue(isinstance(value, type) and not_constructible(value))

    def test_signatures_agree_with_the_typed_lines(self):
        for name, function in public_callables():
            if type(function).__name__ != PYBIND11_FUNCTION:
                continue
            typed = typed_line(function)
            if typed is None:
                continue
            with self.subTest(name):
                # pybind11 names a C++ type where a lambda returns an accessor.
                self.assertNotIn("detail::", function.__doc__)
                parameters = list(inspect.signature(function).parameters.values())
                stated = [p for p in parameters if p.kind == p.KEYWORD_ONLY]
                if ("**kwargs", None) in typed:
                    # Named arguments read from **kwargs are named in the signature.
                    parameters = [p for p in parameters if p not in stated]
                # Parameters taken by position only may be named either way.
                shown = [("*" * (p.kind == p.VAR_POSITIONAL) + "**" * (p.kind == p.VAR_KEYWORD)
                          + p.name) if p.kind != p.POSITIONAL_ONLY else "" for p in parameters]
                names = [n if p.kind != p.POSITIONAL_ONLY else ""
                         for p, (n, _) in zip(parameters, typed)]
                self.assertEqual(shown, names)
                self.assertEqual(len(parameters), len(typed))
                for parameter, (_, default) in zip(parameters, typed):
                    if parameter.default is parameter.empty:
                        self.assertIsNone(default, parameter)
                    elif parameter.default is Ellipsis:
                        # A default that inspect cannot read back: an object.
                        with self.assertRaises((ValueError, SyntaxError)):
                            ast.literal_eval(default)
                    else:
                        self.assertEqual(repr(parameter.default), default, parameter)


class Forms(unittest.TestCase):
    """What the signatures say, one form of function each."""

    def test_signatures(self):
        from vimzo import _front, user
        from vimzo._record import ParseError, Struct
        from vimzo.crypto import aes, ec, hash, pbkdf2
        from vimzo.crypto.container import Container, ContainerKeys, RawPayload
        from vimzo.crypto.keys import Key
        from vimzo.crypto.seal import SEAL
        from vimzo.http import HTTPError, Session
        from vimzo.permissions import Permissions
        from vimzo.providers import get
        from vimzo.providers._provider import Provider
        from vimzo.providers.server import events

        cases = [
            # module functions: names by position or name, literal defaults
            (aes.encrypt, "(data, cipher_key, iv)"),
            (pbkdf2.create_key, "(secret, salt=None, length=32)"),
            (get, "()"),
            # keyword-only, and named arguments read from **kwargs
            (Provider.initialize, "(self, api_key, *, app_name=None, "
                                  "server_url='http://127.0.0.1:8750/', root_dir='.')"),
            (events.get, "(*, type, container_id=None, container_type=None, action=None, "
                         "starting_event_id=0, **kwargs)"),
            (_front.logout, "(*args, **kwargs)"),
            # a default that is an object, not a literal
            (hash.get_hash, "(data, algorithm=Ellipsis)"),
            # functions behind the call wrappers and the quiet signature errors
            (_front.login, "(user_id, password=None, passphrase=None)"),
            (user.delete, "()"),
            (user.create, "(password, reminder, passphrase, password_validator=Ellipsis, "
                          "reminder_validator=Ellipsis, passphrase_validator=Ellipsis)"),
            (Session.request, "(self, method, url, headers=None, params=None, data=None, "
                              "json=None, auth=None, timeout=None, verify=None, "
                              "allow_redirects=True)"),
            # methods through the class and bound, static methods
            (ContainerKeys.from_bytes, "(data)"),
            (RawPayload.encrypt, "(self, container_keys)"),
            (Container(header={}, content=b"").decrypt, "(container_keys=None)"),
            (Struct.parse, "(self, data)"),
            # what pybind11 takes by position only, and property accessors
            (Container.__eq__, "(self, arg0, /)"),
            (Container.data.fset, "(self, arg0, /)"),
            (Container.encrypted.fget, "(self, /)"),
            # constructors: the class without `self`
            (Container, "(data=None, content_cls=Ellipsis, *, container_id=Ellipsis, "
                        "header=Ellipsis, content=Ellipsis, type=None, **kwargs)"),
            (Key, "(key_type, private=None, public=None)"),
            (Permissions, "(value=255)"),
            (SEAL, "(seal_data=None, **kwargs)"),
            (ec.SECP384R1, "()"),
            # a subclass takes its base's constructor; exceptions take *args
            (HTTPError, "(*args, **kwargs)"),
            (ParseError, "(*args)"),
            (aes.DecryptionError, "(*args)"),
        ]
        for function, expected in cases:
            with self.subTest(function):
                self.assertEqual(str(inspect.signature(function)), expected)

    def test_calls_by_every_name_the_signature_gives(self):
        import datetime
        import uuid

        from vimzo import utils
        from vimzo.access import Access
        from vimzo.crypto import aes, hmac, pbkdf2
        from vimzo.crypto.container import Container, ContainerKeys, JSONPayload
        from vimzo.permissions import Permissions

        key, iv = aes.create_key(), aes.create_iv()
        cases = [
            (aes.encrypt, dict(data=b"plain", cipher_key=key, iv=iv)),
            (hmac.digest, dict(private_key=hmac.generate_key(), data=b"data")),
            (pbkdf2.create_key, dict(secret=b"secret", salt=b"salt", length=32)),
            (utils.pad, dict(nonce=b"nonce", length=16)),
            (ContainerKeys, dict(cipher_index=0, mac_index=0, cipher_key=key,
                                 mac_key=hmac.generate_key())),
            (Permissions, dict(value=139)),
            (Access, dict(user_id=uuid.uuid4(), permissions=139, key=None,
                          expiration=datetime.datetime.now(datetime.timezone.utc))),
            (Container, dict(data=None, content_cls=JSONPayload, container_id=uuid.uuid4(),
                             header={"title": "plans"}, content={"at": "dawn"}, type="note")),
        ]
        for function, arguments in cases:
            with self.subTest(function):
                names = [p.name for p in inspect.signature(function).parameters.values()
                         if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]
                self.assertEqual(sorted(names), sorted(arguments))
                function(**arguments)

    def test_python_subclasses_keep_their_own_signatures(self):
        from vimzo.crypto.container import Container
        from vimzo.http import HTTPError

        class Plain(Container):
            pass

        class Documented(Container):
            """A container of notes."""

        class Own(Container):
            def __init__(self, note, *, tag=None):
                super().__init__(header={}, content=note)

        class Failure(HTTPError):
            def __init__(self, status):
                super().__init__(str(status))

        base = str(inspect.signature(Container))
        for cls, expected in [(Plain, base), (Documented, base), (Own, "(note, *, tag=None)"),
                              (Failure, "(status)")]:
            with self.subTest(cls.__name__):
                self.assertEqual(str(inspect.signature(cls)), expected)
        self.assertEqual(Documented.__doc__, "A container of notes.")


class Help(unittest.TestCase):
    def render(self, thing):
        return pydoc.render_doc(thing, renderer=pydoc.plaintext)

    def test_help_shows_both_lines_and_the_text(self):
        from vimzo.crypto import aes
        from vimzo.crypto.container import Container

        page = self.render(Container)
        for line in [
            "Container(data=None, content_cls=Ellipsis, *, container_id=Ellipsis, "
            "header=Ellipsis, content=Ellipsis, type=None, **kwargs)",
            "One container: a Header and a content payload",
            "_init(self: object, data: object = None, content_cls: object = "
            "<class 'vimzo.crypto.container.RawPayload'>, **kwargs) -> None",
            "decrypt(self, container_keys=None)",
            "encrypt(self, container_keys=None)",
        ]:
            with self.subTest(line):
                self.assertIn(line, page)
        page = self.render(aes.encrypt)
        self.assertIn("encrypt(data, cipher_key, iv)", page)
        self.assertIn("encrypt(data: object, cipher_key: object, iv: object) -> bytes", page)

    def test_documentation_texts_are_unchanged(self):
        from vimzo.crypto import aes, ec
        from vimzo.crypto.container import Container

        # The signature line is read by inspect, never shown as documentation.
        self.assertEqual(aes.encrypt.__doc__.splitlines()[0],
                         "encrypt(data: object, cipher_key: object, iv: object) -> bytes")
        self.assertEqual(aes.encrypt.__text_signature__, "(data, cipher_key, iv)")
        self.assertTrue(Container.__doc__.startswith("One container: "))
        self.assertIsNone(ec.SECP384R1.__doc__)
        self.assertEqual(Container.__text_signature__, str(inspect.signature(Container)).replace(
            "Ellipsis", "..."))


if __name__ == "__main__":
    unittest.main()
