"""Signatures of the package's callables for inspect and help().

Every public function, method, property accessor and class of every module
has a signature that inspect reads, with the names, defaults and markers the
call takes; pybind11's typed line stays in the documentation beneath it and
agrees with it. The walk over the package is shared with the stub tests.
"""
import ast
import importlib
import inspect
import os
import pkgutil
import pydoc
import re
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


class StubDefs(list):
    """The defs of one name in a stub, with the stub's text."""
    source = ""


def stub_defs(dotted, cache):
    """The stub defs of a public callable's dotted name: a module function,
    a method, or a class (its __init__)."""
    parts = dotted.split(".")
    modules = cache.setdefault("modules", set(module_names()))
    for cut in range(len(parts) - 1, 0, -1):
        module = ".".join(parts[:cut])
        if module not in modules:
            continue
        path = importlib.import_module(module).__file__
        stub = os.path.join(os.path.dirname(path), os.path.basename(path).split(".")[0] + ".pyi")
        if stub not in cache:
            source = open(stub, encoding="utf-8").read() if os.path.exists(stub) else ""
            cache[stub] = (ast.parse(source), source)
        tree, source = cache[stub]
        body, last = tree.body, parts[-1]
        for part in parts[cut:]:
            classes = [n for n in body if isinstance(n, ast.ClassDef) and n.name == part]
            if classes:
                body, last = classes[0].body, "__init__"
            elif part != parts[-1]:
                return StubDefs()
            else:
                last = part
        found = StubDefs(n for n in body if isinstance(n, ast.FunctionDef) and n.name == last
                         and not n.decorator_list)
        found.source = source
        return found
    return StubDefs()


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

    def test_signatures_take_their_types_from_the_stubs(self):
        stubs = {}
        for name, value in public_callables():
            if name.endswith((".fget", ".fset", ".fdel")) or inspect.isfunction(value):
                continue  # accessors show no types; Python functions carry their own
            defs = stub_defs(name, stubs)
            if len(defs) != 1:
                continue  # overloads join into one type per parameter
            if isinstance(value, type) and "__init__" not in vars(value):
                continue  # an inherited constructor shows its own class's types
            with self.subTest(name):
                try:
                    signature = inspect.signature(value)
                except ValueError:
                    continue
                shown = {p.name: p.annotation for p in signature.parameters.values()}
                arguments = defs[0].args
                for argument in arguments.posonlyargs + arguments.args + arguments.kwonlyargs:
                    if argument.annotation is None or argument.arg in ("self", "cls"):
                        continue
                    name_shown = argument.arg.lstrip("_") if argument.arg.startswith("__") \
                        else argument.arg
                    if name_shown in shown:
                        self.assertEqual(repr(shown[name_shown]),
                                         ast.get_source_segment(defs.source, argument.annotation))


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
            # module functions: names by position or name, types from the stub
            (aes.encrypt, "(data: bytes, cipher_key: bytes, iv: bytes) -> bytes"),
            (pbkdf2.create_key, "(secret: bytes, salt: Optional[bytes] = None, length: int = 32)"
                                " -> bytes"),
            (get, "() -> Scope"),
            # keyword-only, and named arguments read from **kwargs
            (Provider.initialize, "(self, api_key: str, *, app_name: Optional[str] = None, "
                                  "server_url: str = 'http://127.0.0.1:8750/', "
                                  "root_dir: Union[str, bytes, os.PathLike] = '.') -> None"),
            (events.get, "(*, type: str, container_id: Union[str, uuid.UUID, None] = None, "
                         "container_type: Optional[str] = None, action: Optional[str] = None, "
                         "starting_event_id: int = 0, **kwargs) -> List[Union[Event, Any]]"),
            (_front.logout, "(*args: Any, **kwargs: Any) -> None"),
            # defaults that are objects, by name
            (hash.get_hash, "(data: Union[str, bytes], algorithm: Type[hashes.SHA384] = "
                            "hashes.SHA384) -> Union[str, Union[str, bytes]]"),
            # functions behind the call wrappers and the quiet signature errors
            (_front.login, "(user_id: Union[str, uuid.UUID], password: Optional[str] = None, "
                           "passphrase: Optional[str] = None) -> User"),
            (user.delete, "() -> None"),
            (user.create, "(password: str, reminder: str, passphrase: str, "
                          "password_validator: Callable[[str], object] = "
                          "utils.is_password_valid, "
                          "reminder_validator: Callable[[str], object] = "
                          "utils.is_reminder_valid, "
                          "passphrase_validator: Callable[[str], object] = "
                          "utils.is_passphrase_valid) -> User"),
            (Session.request, "(self, method: str, url: str, headers: Optional[Mapping[str, "
                              "Any]] = None, params: _Params = None, data: _Data = None, "
                              "json: Any = None, auth: _Auth = None, timeout: _Timeout = None, "
                              "verify: _Verify = None, allow_redirects: bool = True) "
                              "-> Response"),
            # methods through the class and bound, static methods
            (ContainerKeys.from_bytes, "(data: bytes) -> ContainerKeys"),
            (RawPayload.encrypt, "(self, container_keys: ContainerKeys) -> None"),
            (Container(header={}, content=b"").decrypt,
             "(container_keys: Optional[ContainerKeys] = None) -> None"),
            (Struct.parse, "(self, data: bytes) -> Record"),
            # what pybind11 takes by position only: the stub's name; property
            # accessors, which help() shows by their documentation
            (Container.__eq__, "(self, other: object, /) -> bool"),
            (Container.data.fset, "(self, arg0, /)"),
            (Container.encrypted.fget, "(self, /)"),
            # constructors: the class without `self`, overloads joined
            (Container, "(data: Optional[bytes] = None, content_cls: Union[Type[_P], "
                        "Type[JSONPayload], Type[RawPayload]] = container.RawPayload, "
                        "**kwargs)"),
            (Key, "(key_type: str, private: Union[str, bytes, None] = None, "
                  "public: Union[str, bytes, None] = None)"),
            (Permissions, "(value: int = 255)"),
            (SEAL, "(seal_data: Optional[Union[str, bytes]] = None, **kwargs)"),
            (ec.SECP384R1, "()"),
            # a subclass takes its base's constructor; exceptions take *args
            (HTTPError, "(*args: object, **kwargs)"),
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
                parameters = inspect.signature(function).parameters.values()
                names = [p.name for p in parameters
                         if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]
                # Container names the arguments it reads from **kwargs in its text.
                if any(p.kind == p.VAR_KEYWORD for p in parameters):
                    self.assertEqual(sorted(set(names) & set(arguments)), sorted(names))
                    for name in set(arguments) - set(names):
                        self.assertIn("`%s`" % name, function.__init__.__doc__)
                else:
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


def own_page(thing):
    """What help() shows of `thing`, but for what a class inherits from outside
    the package (collections.abc, the host's exceptions)."""
    page = pydoc.plain(pydoc.render_doc(thing))
    cut = re.search(r"^ \|  \w+ inherited from (?!vimzo\.).*:$", page, re.M)
    return page[:cut.start()] if cut else page


class Help(unittest.TestCase):
    def test_every_public_callable_shows_one_typed_signature_and_no_binding_insides(self):
        for name, value in public_callables():
            if name.endswith((".fget", ".fset", ".fdel")):
                continue  # help() shows a property by its documentation
            with self.subTest(name):
                page = own_page(value)
                for inside in ("0x", "PyCapsule instance", "Ellipsis", ": object =",
                               "self: object", "-> object"):
                    self.assertNotIn(inside, page)
                # The signature line, once; no second one in the documentation.
                if inspect.isroutine(value):
                    lines = [line for line in page.splitlines()
                             if line.strip().startswith(value.__name__ + "(")]
                    self.assertEqual(len(lines), 1, page)
                try:
                    signature = inspect.signature(value)
                except ValueError:
                    continue
                self.assertNotIn(Ellipsis, [p.default for p in signature.parameters.values()])

    def test_pages(self):
        import vimzo
        from vimzo import _front, user
        from vimzo.crypto import aes
        from vimzo.crypto.container import Container

        cases = [
            (user.create, "create(password: str, reminder: str, passphrase: str, "
                          "password_validator: Callable[[str], object] = "
                          "utils.is_password_valid, "),
            (user.create, "    Creates an account with fresh keys, logs it in and stores its key "
                          "file."),
            (_front.initialize, "    This method must be called first to initialize the "
                                "module."),
            (aes.encrypt, "encrypt(data: bytes, cipher_key: bytes, iv: bytes) -> bytes\n"),
            (Container, " |  Container(data: Optional[bytes] = None, content_cls: "),
            (Container, " |  One container: a Header and a content payload"),
            (Container, " |  decrypt(self, container_keys: Optional[ContainerKeys] = None) "
                        "-> None"),
            (Container, " |  __eq__(self, other: object, /) -> bool"),
            (user.User, " |  User(id: Union[str, uuid.UUID], lockbox: Lockbox)\n"),
            (user.User, " |  An Vimzo User.\n |  \n |  Attributes:\n |      id: "),
            (vimzo, "`vimzo._front`"),
            (vimzo, "`vimzo.user`"),
            (vimzo, "docs/guide.md"),
        ]
        for thing, text in cases:
            with self.subTest(thing=thing, text=text):
                self.assertIn(text, own_page(thing))

    def test_classes_name_their_public_attributes(self):
        # What instances hold in their __dict__ help() cannot list itself.
        from vimzo.user import User
        page = own_page(User)
        for attribute in ("id", "keys", "lockbox"):
            self.assertRegex(page, r"\|\s+%s\b" % attribute)

    def test_functions_stay_what_they_were_to_their_callers(self):
        import pickle

        from vimzo import utils
        from vimzo.crypto import aes
        from vimzo.crypto.container import Container

        self.assertEqual(aes.encrypt.__name__, "encrypt")
        self.assertEqual(aes.encrypt.__module__, "vimzo.crypto.aes")
        self.assertEqual(Container.decrypt.__qualname__, "Container.decrypt")
        self.assertIs(pickle.loads(pickle.dumps(aes.encrypt)), aes.encrypt)
        self.assertIs(pickle.loads(pickle.dumps(Container.decrypt)), Container.decrypt)
        self.assertEqual(repr(utils.pad), "<function vimzo.utils.pad>")
        # The default is the function itself, shown by name.
        from vimzo import user
        default = inspect.signature(user.create).parameters["password_validator"].default
        self.assertIs(default, utils.is_password_valid)


if __name__ == "__main__":
    unittest.main()
