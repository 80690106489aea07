"""The type stubs beside the modules.

Every extension module has a stub, and stub and module cannot drift apart:
every name a stub declares exists in its module, every name a module exports
is declared, every call a stub allows the module takes, and every argument
takes exactly the kinds of value its stub allows. A type checker accepts the
stubs, the demo and the guide's code, and refuses exactly the marked lines of
a file that misuses the package.
"""
import ast
import collections.abc
import concurrent.futures
import contextlib
import importlib
import inspect
import logging
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import uuid

import vimzo
import test_guide
from scripted_server import ScriptedServer
from shared_fixtures import restore_session
from vimzo.crypto import InvalidSignature
from vimzo.crypto.aes import DecryptionError
from test_signatures import MACHINERY, is_ours, is_public

PACKAGE = os.path.dirname(vimzo.__file__)
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
MISUSE = os.path.join(HERE, "data", "misuse.py")
MODULE_SUFFIX = ".cpython-38-x86_64-linux-gnu.so"

# Members whose presence says nothing a type checker uses.
# __class_getitem__ is what the checker knows of a Generic class at run time.
UNTYPED = MACHINERY | {"__repr__", "__str__", "__getnewargs__", "__class_getitem__"}


def extension_modules():
    """Dotted name -> stub path, for every extension module of the build."""
    found = {}
    for folder, _, files in os.walk(PACKAGE):
        for name in files:
            if name.endswith(MODULE_SUFFIX):
                relative = os.path.relpath(os.path.join(folder, name[:-len(MODULE_SUFFIX)]),
                                           os.path.dirname(PACKAGE))
                found[relative.replace(os.sep, ".")] = os.path.join(
                    folder, name[:-len(MODULE_SUFFIX)] + ".pyi")
    return found


class Stub:
    """The declarations of one stub scope (a module or a class body)."""

    def __init__(self, body, module):
        self.module = module
        self.functions = {}  # name -> [ast.FunctionDef], one per overload
        self.attributes = set()
        self.classes = {}
        self.bases = {}
        self.imports = {}  # name -> (module, name)
        for node in body:
            if isinstance(node, ast.FunctionDef):
                if any(isinstance(d, ast.Attribute) and d.attr in ("setter", "deleter")
                       for d in node.decorator_list):
                    continue
                self.functions.setdefault(node.name, []).append(node)
            elif isinstance(node, ast.AnnAssign):
                self.attributes.add(node.target.id)
            elif isinstance(node, ast.ClassDef):
                self.classes[node.name] = Stub(node.body, module)
                self.bases[node.name] = node.bases
            elif isinstance(node, ast.ImportFrom):
                for alias in node.names:
                    self.imports[alias.asname or alias.name] = (node.module, alias.name)
            # Plain assignments are the stub's own type aliases and type
            # variables, private by convention; they exist only for the checker.
            elif isinstance(node, ast.Assign):
                assert all(t.id.startswith("_") for t in node.targets), ast.dump(node)

    def names(self):
        return set(self.functions) | self.attributes | set(self.classes)


def parse_stub(path, module):
    with open(path, encoding="utf-8") as source:
        return Stub(ast.parse(source.read(), path).body, module)


class Stubs:
    """Every stub of the build, parsed once."""

    def __init__(self):
        self.modules = {name: parse_stub(path, name)
                        for name, path in extension_modules().items() if os.path.exists(path)}

    def inherited(self, scope, class_name):
        """Names a stub class declares itself or through stub base classes."""
        cls = scope.classes[class_name]
        names = cls.names()
        for base in scope.bases[class_name]:
            if isinstance(base, ast.Name) and base.id in scope.classes:
                names |= self.inherited(scope, base.id)
            elif isinstance(base, ast.Name) and base.id in scope.imports:
                module, name = scope.imports[base.id]
                if module in self.modules and name in self.modules[module].classes:
                    names |= self.inherited(self.modules[module], name)
        return names


def exported(module, name, value):
    """Whether a module's public member is its own, not an imported module,
    class or function."""
    if not is_public(name) or name.startswith("__"):
        return False
    if inspect.ismodule(value):
        return value.__name__.startswith(module.__name__ + ".")
    if isinstance(value, type) or callable(value) and hasattr(value, "__module__"):
        return is_ours(value, module.__name__)
    return True


def class_members(cls):
    """The members a class defines itself that a stub must declare."""
    names = set()
    for name, value in vars(cls).items():
        if name in UNTYPED or not is_public(name):
            continue
        if type(value).__name__ in ("wrapper_descriptor", "method-wrapper"):
            continue
        names.add(name)
    return names


@contextlib.contextmanager
def sample_instances():
    """Instances as the package's users hold them, by class name, to check the
    attributes that instances gain after their class is built."""
    from vimzo import _schema
    from vimzo.access import Access
    from vimzo.crypto.container import Container
    from vimzo.crypto.keys import AuthKey, DerivationKey, KeyRing, KeyType
    from vimzo.crypto.lockbox import Lockbox
    from vimzo.crypto.seal import SEAL
    from vimzo.event import Event
    from vimzo.http import RequestException, Response
    from vimzo.providers import _provider
    from vimzo.providers.ofs.burrow import VimzoBurrow
    from vimzo.providers.server.session import session
    from vimzo.user import User

    user_id = uuid.uuid4()
    box = Lockbox(signing_key=AuthKey(), derivation_key=DerivationKey(), user_id=user_id)
    ring = KeyRing(lockbox=box)
    container = Container(header={"title": "plans"}, content=b"content")
    keys = container.encrypt()
    container.access = []  # as the owner of its access list sets it
    access = Access(user_id)
    access.container = container
    store = VimzoBurrow()
    with tempfile.TemporaryDirectory() as root:
        store.ROOT_DIR = root
        store.initialize()
        yield {
            "Access": access,
            "Container": container,
            "Key": ring.get_first_valid(KeyType.AUTH),
            "KeyRing": ring,
            "SEAL": SEAL(container_id=container.id, container_keys=keys, sender_keys=ring,
                         recip_keys=ring),
            "User": User(user_id, box),
            "Event": Event("added", 1, None, None, None, None, None, None, None, None, "t"),
            "Response": Response(),
            "RequestException": RequestException("failed"),
            "ValidationError": _schema.ValidationError("failed", {}),
            "Schema": _schema.Schema(),
            "VimzoBurrow": store,
            "Provider": _provider.active,
            "VimzoSession": session,
        }


# ---- signatures ------------------------------------------------------------------

def stub_parameters(function, drop_first):
    """(name, kind, has default, literal default or Ellipsis) of a stub def."""
    arguments = function.args
    positional = arguments.posonlyargs + arguments.args
    defaults = [None] * (len(positional) - len(arguments.defaults)) + arguments.defaults
    out = []
    for argument, default in zip(positional, defaults):
        only = argument.arg.startswith("__") and not argument.arg.endswith("__")
        kind = inspect.Parameter.POSITIONAL_ONLY if only else \
            inspect.Parameter.POSITIONAL_OR_KEYWORD
        out.append((argument.arg, kind, default))
    if arguments.vararg:
        out.append((arguments.vararg.arg, inspect.Parameter.VAR_POSITIONAL, None))
    for argument, default in zip(arguments.kwonlyargs, arguments.kw_defaults):
        out.append((argument.arg, inspect.Parameter.KEYWORD_ONLY, default))
    if arguments.kwarg:
        out.append((arguments.kwarg.arg, inspect.Parameter.VAR_KEYWORD, None))
    return out[1:] if drop_first else out


def call_problems(stub, runtime):
    """What the stub allows that the runtime signature refuses."""
    problems = []
    kinds = {p.kind for p in runtime.parameters.values()}
    positional = [p for p in runtime.parameters.values()
                  if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    by_name = {p.name: p for p in runtime.parameters.values()
               if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)}
    covered = set()
    index = 0
    for number, (name, kind, default) in enumerate(stub):
        if number == 0 and name in ("self", "cls"):
            kind = inspect.Parameter.POSITIONAL_ONLY
        if kind in (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD):
            if index < len(positional):
                target = positional[index]
                if kind == inspect.Parameter.POSITIONAL_OR_KEYWORD and (
                        target.name != name or target.kind != target.POSITIONAL_OR_KEYWORD):
                    problems.append("%s: the module takes %s there" % (name, target))
            elif inspect.Parameter.VAR_POSITIONAL not in kinds:
                problems.append("%s: the module takes no argument at that place" % name)
                continue
            else:
                target = None
            index += 1
        elif kind == inspect.Parameter.KEYWORD_ONLY:
            target = by_name.get(name)
            if target is None and inspect.Parameter.VAR_KEYWORD not in kinds:
                problems.append("%s: the module takes no argument of that name" % name)
        else:
            if kind not in kinds:
                problems.append("%s: the module takes no %s" % (name, kind))
            continue
        if target is None:
            continue
        covered.add(target.name)
        if default is None and target.default is not target.empty:
            continue
        if default is not None and target.default is target.empty:
            problems.append("%s: optional in the stub, required by the module" % name)
        elif isinstance(default, ast.Constant) and default.value is not Ellipsis and \
                target.default is not Ellipsis and default.value != target.default:
            problems.append("%s: default %r, the module's %r" % (name, default.value,
                                                                  target.default))
    for parameter in runtime.parameters.values():
        if parameter.default is parameter.empty and parameter.name not in covered and \
                parameter.kind not in (parameter.VAR_POSITIONAL, parameter.VAR_KEYWORD):
            problems.append("%s: required by the module, missing from the stub" % parameter.name)
    return problems


def runtime_signature(value):
    try:
        return inspect.signature(value)
    except ValueError:
        return None


class Drift(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stubs = Stubs()

    def runtime_scopes(self):
        """(label, stub scope, runtime object) of every module and class that
        has a stub, the stub's namespace classes included."""
        def walk(label, scope, runtime):
            yield label, scope, runtime
            for name, cls in scope.classes.items():
                if hasattr(runtime, name):
                    yield from walk(label + "." + name, cls, getattr(runtime, name))

        for name, scope in sorted(self.stubs.modules.items()):
            yield from walk(name, scope, importlib.import_module(name))

    def test_every_module_has_a_stub_and_the_package_is_typed(self):
        self.assertTrue(os.path.isfile(os.path.join(PACKAGE, "py.typed")))
        for name, path in sorted(extension_modules().items()):
            with self.subTest(name):
                self.assertTrue(os.path.isfile(path), "no stub " + path)
        modules = {os.path.splitext(p)[0] for p in extension_modules().values()}
        for folder, _, files in os.walk(PACKAGE):
            for stub in (f for f in files if f.endswith(".pyi")):
                path = os.path.splitext(os.path.join(folder, stub))[0]
                with self.subTest(stub):
                    self.assertTrue(path in modules or os.path.exists(path + ".py"),
                                    "a stub without a module: " + path)

    def test_stub_names_and_module_names_agree(self):
        with sample_instances() as samples:
            for label, scope, runtime in self.runtime_scopes():
                with self.subTest(label):
                    declared = scope.names()
                    if inspect.ismodule(runtime):
                        exports = {n for n, v in vars(runtime).items()
                                   if exported(runtime, n, v)}
                    else:
                        exports = class_members(runtime)
                        declared = declared | self.inherited_names(label, scope)
                    self.assertEqual(exports - declared, set(), "not in the stub")
                    instance = samples.get(getattr(runtime, "__name__", None))
                    if isinstance(runtime, type) and instance is not None:
                        self.assertEqual({n for n in getattr(instance, "__dict__", {})
                                          if is_public(n)} -
                                         declared, set(), "instance attributes not in the stub")
                    for name in sorted(scope.names()):
                        if hasattr(runtime, name):
                            continue
                        self.assertTrue(name in scope.attributes and instance is not None and
                                        hasattr(instance, name),
                                        "%s is in the stub, not in the module" % name)

    def inherited_names(self, label, scope):
        """Names the stub bases of the class at `label` declare."""
        parts = label.split(".")
        for cut in range(len(parts) - 1, 0, -1):
            module = ".".join(parts[:cut])
            if module in self.stubs.modules:
                outer = self.stubs.modules[module]
                for inner in parts[cut:-1]:
                    outer = outer.classes[inner]
                return self.stubs.inherited(outer, parts[-1])
        return set()

    def test_every_call_a_stub_allows_the_module_takes(self):
        for label, scope, runtime in self.runtime_scopes():
            for name, overloads in sorted(scope.functions.items()):
                if name == "__init__" and isinstance(runtime, type):
                    target, drop = runtime, True
                else:
                    target = getattr(runtime, name, None)
                    static = any(isinstance(d, ast.Name) and d.id == "staticmethod"
                                 for d in overloads[0].decorator_list)
                    drop = False
                    if isinstance(runtime, type) and not static and \
                            isinstance(inspect.getattr_static(runtime, name), classmethod):
                        drop = True
                if any(isinstance(d, ast.Name) and d.id == "property"
                       for d in overloads[0].decorator_list):
                    continue
                signature = runtime_signature(target) if target is not None else None
                if signature is None:
                    continue
                for number, function in enumerate(overloads):
                    with self.subTest("%s.%s" % (label, name), overload=number):
                        self.assertEqual(call_problems(stub_parameters(function, drop),
                                                       signature), [])


# ---- the type checker -------------------------------------------------------------

MYPY = shutil.which("mypy")
ERROR = re.compile(r"^(?P<path>[^:]+):(?P<line>\d+): error: (?P<text>.*)$")


@unittest.skipIf(MYPY is None, "mypy is not installed (scripts/setup.sh installs it)")
class MypyTest(unittest.TestCase):
    def mypy(self, *arguments):
        """mypy's errors as (path, line, text), against the stubs of the build."""
        with tempfile.TemporaryDirectory() as cache:
            environment = dict(os.environ, MYPYPATH=os.path.dirname(PACKAGE))
            done = subprocess.run(
                [MYPY, "--python-version", "3.8", "--no-site-packages", "--cache-dir", cache,
                 "--show-error-codes", "--no-color-output", "--no-error-summary"] +
                list(arguments),
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=environment,
                cwd=ROOT, timeout=600)
        output = done.stdout.decode("utf-8", "replace")
        errors = [ERROR.match(line) for line in output.splitlines()]
        errors = [(os.path.join(ROOT, m["path"]), int(m["line"]), m["text"]) for m in errors if m]
        self.assertEqual(done.returncode != 0, bool(errors), output)
        return errors


class TypeCheck(MypyTest):
    def test_stubs_and_demo_check_and_misuse_is_refused_line_by_line(self):
        demo = os.path.join(ROOT, "demo", "demo.py")
        errors = self.mypy("--check-untyped-defs", "--warn-unused-ignores", PACKAGE, demo, MISUSE)
        self.assertEqual([e for e in errors if e[0] != MISUSE], [])
        with open(MISUSE, encoding="utf-8") as source:
            marked = {number for number, line in enumerate(source, 1)
                      if re.search(r"#\s*error\s*$", line)}
        self.assertTrue(marked)
        reported = {line for _, line, _ in errors}
        self.assertEqual(sorted(marked - reported), [], "refused by nothing")
        self.assertEqual([e for e in errors if e[1] not in marked], [], "refused, not marked")

    def test_the_guide_checks(self):
        # The blocks the guide's own test runs, as one program.
        program = "\n\n".join(test_guide.blocks("python")) + "\n"
        with tempfile.NamedTemporaryFile("w", suffix=".py", prefix="guide_") as code:
            code.write(program)
            code.flush()
            # The blocks are fragments of one text: they use names the prose
            # introduces, assign one name in several blocks, and skip the
            # None checks of plain Python objects for brevity.
            errors = self.mypy("--check-untyped-defs", "--allow-redefinition",
                               "--disable-error-code", "name-defined",
                               "--disable-error-code", "union-attr", code.name)
        self.assertEqual(errors, [], "\n" + program)


# ---- argument types -----------------------------------------------------------

# What the calls below start from: the head of the program mypy checks, and run
# once before the calls.
PRELUDE = '''\
import base64
import datetime
import logging
import tempfile
import uuid

from vimzo import _front, _json, _schema, decorators, utils
from vimzo.access import Access
from vimzo.crypto import _openssl, aes, ecdhe, ecdsa, hash, hmac, ies, p384, pbkdf2
from vimzo.crypto._openssl import backend, ec, hashes
from vimzo.crypto.container import Container, ContainerKeys, JSONPayload, RawPayload
from vimzo.crypto.container import _decrypt, _encrypt
from vimzo.crypto.keys import AuthKey, DerivationKey, Key, KeyRing, KeyType
from vimzo.crypto.lockbox import LB, Lockbox, LockboxRescue
from vimzo.crypto.seal import SEAL
from vimzo.event import Event
from vimzo.permissions import Permissions
from vimzo.providers import _provider
from vimzo.providers.ofs.burrow import VimzoBurrow
from vimzo.providers.server import client, ferry
from vimzo.providers.server.session import session
from vimzo.user import User

url = "http://127.0.0.1:1/object"  # a scripted server's, at run time
root = tempfile.mkdtemp()
user_id = uuid.UUID("0b5e3d7c-29d4-4d0e-9f1e-6a6c5f4e2d10")
when = datetime.datetime(2027, 6, 30, tzinfo=datetime.timezone.utc)
auth, derivation = AuthKey(), DerivationKey()
private = ec.generate_private_key(ec.SECP384R1())
public = private.public_key()
numbers = public.public_numbers()
private_pem = _openssl.to_pem_private(private)
public_der = _openssl.to_der_public(public)
public_base64 = base64.b64encode(public_der)
public_pem = b"-----BEGIN PUBLIC KEY-----\\n" + b"\\n".join(
    public_base64[at:at + 64] for at in range(0, len(public_base64), 64)) + \\
    b"\\n-----END PUBLIC KEY-----\\n"
public_record = {"keyType": "auth", "pubKey": public_pem.decode(), "index": 0, "active": True}
signature = ecdsa.sign(private, b"plain")
plain_key_file = Lockbox(signing_key=auth, derivation_key=derivation, user_id=user_id)
ring_entry = {"active": True, "index": 0, "isPublic": False, "key": private_pem.decode()}
ring = KeyRing(lockbox=plain_key_file)
key_file = Lockbox(signing_key=auth, derivation_key=derivation, user_id=user_id)
key_file.encrypt(password="a password", passphrase="a passphrase")
stored = key_file.data
key_file_bytes = stored if isinstance(stored, bytes) else b""
stored = key_file.rescue.data
rescue_bytes = stored if isinstance(stored, bytes) else b""
container_keys = ContainerKeys()
section = _encrypt(b"plain", container_keys)
json_section = _encrypt(b'{"at": "dawn"}', container_keys)
# The checker wants the content class named; the module takes it too.
notes: Container[JSONPayload] = Container(content_cls=JSONPayload, header={"title": "plans"},
                                          content={"at": "dawn"})
note = Container(header={"title": "plans"}, content=b"plain")
note.encrypt(container_keys)
blob = note.data
sealed = SEAL(container_id=note.id, container_keys=container_keys, sender_keys=ring,
              recip_keys=ring)
sealed_message = ies.encrypt(b"plain", ring, ring, user_id)
store = VimzoBurrow()
store.ROOT_DIR = root
store.initialize()
'''

# Calls that work, at least one per stubbed function, method and property setter
# and one per form of an overloaded one: (label, source, lines after). The last
# line of the source is tried: the arguments of its first call vary (or the value
# a property is set to), each named unless positional-only. Lines before it set
# up; the lines after use its result, so a value kept unchecked fails where used.
CALLS = [
    # the crypto entry
    ("vimzo.crypto._openssl.random", "_openssl.random(n=16)"),
    ("vimzo.crypto._openssl.SHA384", "_openssl.SHA384(data=b'plain')"),
    ("vimzo.crypto._openssl._hash", "_openssl._hash(data=b'plain', algorithm=hashes.SHA384())"),
    ("vimzo.crypto._openssl.KDF2", "_openssl.KDF2(secret=b'plain')"),
    ("vimzo.crypto._openssl.to_der_public", "_openssl.to_der_public(public_key=public)"),
    ("vimzo.crypto._openssl.to_pem_private", "_openssl.to_pem_private(private_key=private)"),
    ("vimzo.crypto._openssl.ec.ECDSA.__init__", "algorithm = ec.ECDSA(algorithm=hashes.SHA384())",
     "public.verify(signature, b'plain', algorithm)"),
    ("vimzo.crypto._openssl.ec.EllipticCurvePublicNumbers.__init__",
     "ec.EllipticCurvePublicNumbers(x=numbers.x, y=numbers.y, curve=ec.SECP384R1())"),
    ("vimzo.crypto._openssl.ec.EllipticCurvePrivateNumbers.__init__",
     "ec.EllipticCurvePrivateNumbers(private_value=7, public_numbers=numbers)"),
    ("vimzo.crypto._openssl.ec.EllipticCurvePublicKey.verify",
     "public.verify(signature=signature, data=b'plain', "
     "signature_algorithm=ec.ECDSA(hashes.SHA384()))"),
    ("vimzo.crypto._openssl.ec.EllipticCurvePrivateKey.sign",
     "private.sign(data=b'plain', signature_algorithm=ec.ECDSA(hashes.SHA384()))"),
    ("vimzo.crypto._openssl.ec.EllipticCurvePrivateKey.exchange",
     "private.exchange(algorithm=ec.ECDH(), peer_public_key=public)"),
    ("vimzo.crypto._openssl.ec.generate_private_key",
     "ec.generate_private_key(curve=ec.SECP384R1(), backend=backend)"),
    ("vimzo.crypto._openssl.CipherContext.update",
     "cipher = backend.aes_ctr_encryptor(b'k' * 32, b'i' * 16)\ncipher.update(data=b'plain')"),
    ("vimzo.crypto._openssl.HMACContext.update",
     "context = backend.hmac(b'k' * 32, hashes.SHA384())\ncontext.update(data=b'plain')"),
    ("vimzo.crypto._openssl.HMACContext.verify",
     "context = backend.hmac(b'k' * 32, hashes.SHA384())\n"
     "context.verify(signature=hmac.digest(b'k' * 32, b''))"),
    ("vimzo.crypto._openssl.PBKDF2Context.derive",
     "context = backend.pbkdf2_hmac(hashes.SHA384(), 32, b'salt', 1)\n"
     "context.derive(key_material=b'secret')"),
    ("vimzo.crypto._openssl.Backend.load_pem_public_key",
     "backend.load_pem_public_key(data=public_pem)"),
    ("vimzo.crypto._openssl.Backend.load_pem_private_key",
     "backend.load_pem_private_key(data=private_pem, password=None)"),
    ("vimzo.crypto._openssl.Backend.load_der_public_key",
     "backend.load_der_public_key(data=public_der)"),
    ("vimzo.crypto._openssl.Backend.generate_ec_private_key",
     "backend.generate_ec_private_key(curve=ec.SECP384R1())"),
    ("vimzo.crypto._openssl.Backend.aes_ctr_encryptor",
     "backend.aes_ctr_encryptor(key=b'k' * 32, iv=b'i' * 16)"),
    ("vimzo.crypto._openssl.Backend.aes_ctr_decryptor",
     "backend.aes_ctr_decryptor(key=b'k' * 32, iv=b'i' * 16)"),
    ("vimzo.crypto._openssl.Backend.hmac", "backend.hmac(key=b'k' * 32, algorithm=hashes.SHA384())"),
    ("vimzo.crypto._openssl.Backend.pbkdf2_hmac",
     "backend.pbkdf2_hmac(algorithm=hashes.SHA384(), length=32, salt=b'salt', iterations=1)"),
    # the primitives
    ("vimzo.crypto.aes.encrypt", "aes.encrypt(data=b'plain', cipher_key=b'k' * 32, iv=b'i' * 16)"),
    ("vimzo.crypto.aes.decrypt", "aes.decrypt(data=b'plain', cipher_key=b'k' * 32, iv=b'i' * 16)"),
    ("vimzo.crypto.hmac.digest", "hmac.digest(private_key=b'k' * 128, data=b'plain')"),
    ("vimzo.crypto.hmac.verify", "hmac.verify(private_key=b'k' * 128, data=b'plain', "
     "digest=hmac.digest(b'k' * 128, b'plain'))"),
    ("vimzo.crypto.hash.get_hash", "hash.get_hash(data='a password', algorithm=hashes.SHA384)"),
    ("vimzo.crypto.pbkdf2.create_key", "pbkdf2.create_key(secret=b'secret', salt=b'salt', length=32)"),
    ("vimzo.crypto.pbkdf2.Engine.__call__",
     "pbkdf2.V1_PBKDF2(salt=b'salt').derive(b'secret')"),
    ("vimzo.crypto.ecdsa.sign", "ecdsa.sign(private_key=private, data=b'plain')"),
    ("vimzo.crypto.ecdsa.verify",
     "ecdsa.verify(public_key=public, data=b'plain', signature=signature)"),
    ("vimzo.crypto.ecdhe.exchange", "ecdhe.exchange(private_key=private, public_key=public)"),
    ("vimzo.crypto.p384.load_pem_public_key", "p384.load_pem_public_key(key=public_pem)"),
    ("vimzo.crypto.p384.load_pem_private_key", "p384.load_pem_private_key(key=private_pem)"),
    ("vimzo.crypto.p384.load_der_public_key", "p384.load_der_public_key(key=public_der)"),
    # containers
    ("vimzo.crypto.container.ContainerKeys.__init__",
     "ContainerKeys(cipher_index=0, mac_index=0, cipher_key=b'k' * 32, mac_key=b'm' * 128)"),
    ("vimzo.crypto.container.ContainerKeys.from_bytes",
     "ContainerKeys.from_bytes(data=bytes(container_keys))"),
    ("vimzo.crypto.container.RawPayload.__init__",
     "RawPayload(enc_data=section).decrypt(container_keys)"),
    ("vimzo.crypto.container.RawPayload.__init__",
     "RawPayload(ptxt_data=b'plain')"),
    ("vimzo.crypto.container.RawPayload.data", "payload = RawPayload()\npayload.data = b'plain'"),
    ("vimzo.crypto.container.RawPayload.set_encrypted_data",
     "payload = RawPayload()\npayload.set_encrypted_data(ciphertext=section)",
     "payload.decrypt(container_keys)"),
    ("vimzo.crypto.container.RawPayload.set_plaintext_data",
     "payload = RawPayload()\npayload.set_plaintext_data(plaintext=b'plain')",
     "payload.encrypt(container_keys)"),
    ("vimzo.crypto.container.RawPayload.encrypt",
     "payload = RawPayload(ptxt_data=b'plain')\npayload.encrypt(container_keys=container_keys)"),
    ("vimzo.crypto.container.RawPayload.decrypt",
     "payload = RawPayload(enc_data=section)\npayload.decrypt(container_keys=container_keys)"),
    ("vimzo.crypto.container.JSONPayload.__init__",
     "JSONPayload(enc_data=json_section).decrypt(container_keys)"),
    ("vimzo.crypto.container.JSONPayload.__init__",
     "JSONPayload(ptxt_data={'at': 'dawn'})"),
    ("vimzo.crypto.container.JSONPayload.data",
     "payload = JSONPayload()\npayload.data = {'at': 'dawn'}"),
    ("vimzo.crypto.container.JSONPayload._set_data",
     "payload = JSONPayload()\npayload._set_data(data={'at': 'dawn'})"),
    ("vimzo.crypto.container.JSONPayload.encrypt",
     "payload = JSONPayload(ptxt_data=1)\npayload.encrypt(container_keys=container_keys)"),
    ("vimzo.crypto.container.Container.__init__",
     "Container(data=blob, content_cls=RawPayload).decrypt(container_keys)"),
    ("vimzo.crypto.container.Container.__init__",
     "Container(header={'title': 'plans'}, content=b'plain', container_id=str(user_id), "
     "type='note')"),
    ("vimzo.crypto.container.Container.__init__",
     "Container(content_cls=JSONPayload, header={'title': 'plans'}, content={'at': 'dawn'})"),
    ("vimzo.crypto.container.Container.created_at", "note.created_at = when"),
    ("vimzo.crypto.container.Container.modified_at", "note.modified_at = when"),
    ("vimzo.crypto.container.Container.encrypt",
     "plain = Container(header=None, content=b'plain')\n"
     "plain.encrypt(container_keys=container_keys)"),
    ("vimzo.crypto.container.Container.decrypt",
     "read = Container(data=blob)\nread.decrypt(container_keys=container_keys)"),
    ("vimzo.crypto.container._encrypt", "_encrypt(ptxt=b'plain', container_keys=container_keys)"),
    ("vimzo.crypto.container._decrypt",
     "_decrypt(ciphertxt=section, container_keys=container_keys)"),
    # keys and key files
    ("vimzo.crypto.keys.Key.__init__", "Key(key_type=KeyType.AUTH, private=private_pem)"),
    ("vimzo.crypto.keys.Key.__init__", "Key(key_type=KeyType.AUTH, public=public_pem)"),
    ("vimzo.crypto.keys.Key.type", "key = AuthKey()\nkey.type = KeyType.DERIVATION"),
    ("vimzo.crypto.keys.Key.private", "key = AuthKey()\nkey.private = private"),
    ("vimzo.crypto.keys.Key.public", "key = AuthKey()\nkey.public = public"),
    ("vimzo.crypto.keys.KeyRing.__init__", "KeyRing(lockbox=plain_key_file)"),
    ("vimzo.crypto.keys.KeyRing.__init__", "KeyRing(pub_keys=[], user_id=user_id)"),
    ("vimzo.crypto.keys.KeyRing.get_first_valid", "ring.get_first_valid(key_type=KeyType.AUTH)"),
    ("vimzo.crypto.keys.KeyRing.set_private_key",
     "owned = KeyRing(pub_keys=[], user_id=user_id)\n"
     "owned.set_private_key(key_type=KeyType.AUTH, key=ring_entry, lockbox=plain_key_file)"),
    ("vimzo.crypto.keys.KeyRing.set_public_key",
     "owned = KeyRing(pub_keys=[], user_id=user_id)\n"
     "owned.set_public_key(key=public_record, user_id=user_id)"),
    ("vimzo.crypto.lockbox.LockboxRescue.__init__",
     "rescue = LockboxRescue(password='hashed', version=1)", "rescue.encrypt('a passphrase')",
     "rescue.get_password('a passphrase')"),
    ("vimzo.crypto.lockbox.LockboxRescue.__init__",
     "LockboxRescue(enc_data=rescue_bytes, version=1).get_password('a passphrase')"),
    ("vimzo.crypto.lockbox.LockboxRescue.version",
     "rescue = LockboxRescue(rescue_bytes)\nrescue.version = 1", "rescue.decrypt('a passphrase')"),
    ("vimzo.crypto.lockbox.LockboxRescue.encrypt",
     "rescue = LockboxRescue(password='hashed')\nrescue.encrypt(passphrase='a passphrase')"),
    ("vimzo.crypto.lockbox.LockboxRescue.decrypt",
     "rescue = LockboxRescue(rescue_bytes)\nrescue.decrypt(passphrase='a passphrase')"),
    ("vimzo.crypto.lockbox.LockboxRescue.get_password",
     "rescue = LockboxRescue(rescue_bytes)\nrescue.get_password(passphrase='a passphrase')"),
    ("vimzo.crypto.lockbox.Lockbox.__init__",
     "Lockbox(enc_data=key_file_bytes).decrypt('a password')"),
    ("vimzo.crypto.lockbox.Lockbox.__init__",
     "Lockbox(signing_key=auth, derivation_key=derivation, user_id=user_id)"
     ".encrypt('a password', 'a passphrase')"),
    ("vimzo.crypto.lockbox.Lockbox.user_id", "box = Lockbox(key_file_bytes)\nbox.user_id = user_id"),
    ("vimzo.crypto.lockbox.Lockbox.encrypt",
     "box = Lockbox(signing_key=auth, derivation_key=derivation, user_id=user_id)\n"
     "box.encrypt(password='a password', passphrase='a passphrase')"),
    ("vimzo.crypto.lockbox.Lockbox.decrypt",
     "box = Lockbox(key_file_bytes)\nbox.decrypt(password='a password')"),
    # sealed keys and access records
    ("vimzo.crypto.ies.encrypt",
     "ies.encrypt(data=b'plain', sender_keys=ring, recip_keys=ring, obj_id=user_id)"),
    ("vimzo.crypto.ies.decrypt",
     "ies.decrypt(data=sealed_message, recip_keys=ring, sender_keys=ring)"),
    ("vimzo.crypto.seal.SEAL.__init__",
     "SEAL(seal_data=sealed.b64).get_container_keys(ring, ring)"),
    ("vimzo.crypto.seal.SEAL.__init__",
     "SEAL(container_id=note.id, container_keys=container_keys, sender_keys=ring, "
     "recip_keys=ring).get_container_keys(ring, ring)"),
    ("vimzo.crypto.seal.SEAL._create_seal",
     "read = SEAL(sealed.b64)\nread._create_seal(container_id=note.id, "
     "container_keys=container_keys, sender_keys=ring, recip_keys=ring)",
     "read.get_container_keys(ring, ring)"),
    ("vimzo.crypto.seal.SEAL.get_container_keys",
     "sealed.get_container_keys(recip_keys=ring, sender_keys=ring)"),
    ("vimzo.access.Access.__init__",
     "Access(user_id=user_id, permissions=139, expiration=when, key=sealed.b64)"),
    ("vimzo.access.Access.created_at", "share = Access(user_id)\nshare.created_at = when"),
    ("vimzo.access.Access.modified_at", "share = Access(user_id)\nshare.modified_at = when"),
    ("vimzo.permissions.Permissions.__init__", "Permissions(value=139)"),
    ("vimzo.permissions.Permissions._test_bit", "Permissions._test_bit(value=139, offset=3)"),
    # the rest of the package
    ("vimzo._front.initialize", "_front.initialize(api_key='key', fips=False, app_name='notes', "
     "server_url=url, root_dir=root)"),
    ("vimzo._json.dumps", "_json.dumps(value={'at': 'dawn'})"),
    ("vimzo._json.loads", "_json.loads(text_or_bytes='{\"at\": \"dawn\"}')"),
    ("vimzo._record.Struct.build", "LB.build(record=LB.parse(key_file_bytes))"),
    ("vimzo._record.Struct.parse", "LB.parse(data=key_file_bytes)"),
    ("vimzo._record.Record.get",
     "record = LB.parse(key_file_bytes)\nrecord.get(key='version', default=None)"),
    ("vimzo._schema.ValidationError.__init__",
     "_schema.ValidationError(message='failed', errors={'at': ['bad']}, data=None)"),
    ("vimzo._schema.Boolean", "_schema.Boolean(allow_none=False, data_key='key')"),
    ("vimzo._schema.DateTime", "_schema.DateTime(allow_none=False, data_key='key')"),
    ("vimzo._schema.Integer", "_schema.Integer(allow_none=False, data_key='key')"),
    ("vimzo._schema.Mapping", "_schema.Mapping(allow_none=False, data_key='key')"),
    ("vimzo._schema.Raw", "_schema.Raw(allow_none=False, data_key='key')"),
    ("vimzo._schema.String", "_schema.String(allow_none=False, data_key='key')"),
    ("vimzo._schema.UUID", "_schema.UUID(allow_none=False, data_key='key')"),
    ("vimzo._schema.pre_load", "_schema.pre_load(fn=print, pass_many=False)"),
    ("vimzo._schema.post_load", "_schema.post_load(fn=print, pass_many=False)"),
    ("vimzo.decorators.login_required", "decorators.login_required(provider=_provider.active)"),
    ("vimzo.decorators.logged", "decorators.logged(log=logging.getLogger('vimzo'))(str)('x')"),
    ("vimzo.event.Event.__init__",
     "Event(action='added', id=1, changes=None, client_app_name=None, "
     "container_expired_at=None, container_id=None, container_modified_at=None, "
     "container_type=None, date=when, related_user_id=None, type='keysFile')"),
    ("vimzo.utils.UUID.__init__", "utils.UUID(hex=str(user_id))"),
    ("vimzo.utils.UUID.__init__", "utils.UUID(bytes=user_id.bytes)"),
    ("vimzo.utils.UUID.__init__", "utils.UUID(bytes_le=user_id.bytes_le)"),
    ("vimzo.utils.UUID.__init__", "utils.UUID(fields=user_id.fields)"),
    ("vimzo.utils.UUID.__init__", "utils.UUID(int=user_id.int, version=4, is_safe=user_id.is_safe)"),
    ("vimzo.utils.pad", "utils.pad(nonce=b'nonce', length=16)"),
    ("vimzo.utils.is_password_valid", "utils.is_password_valid(password='a password')"),
    ("vimzo.utils.is_passphrase_valid", "utils.is_passphrase_valid(passphrase='a passphrase')"),
    ("vimzo.utils.is_reminder_valid", "utils.is_reminder_valid(reminder='a reminder')"),
    ("vimzo.user.User.__init__", "User(id=user_id, lockbox=plain_key_file)"),
    ("vimzo.user.User.lockbox", "person = User(user_id, plain_key_file)\n"
     "person.lockbox = plain_key_file"),
    ("vimzo.providers.ofs.burrow.VimzoBurrow.initialize",
     "fresh = VimzoBurrow()\nfresh.ROOT_DIR = root\nfresh.initialize(sub_dir_seed=b'alice')"),
    ("vimzo.providers.ofs.burrow.VimzoBurrow.get_file_path", "store.get_file_path(seed=b'seed')"),
    ("vimzo.providers.ofs.burrow.VimzoBurrow.write_bytes",
     "store.write_bytes(data=b'plain', seed=b'seed')"),
    ("vimzo.providers.ofs.burrow.VimzoBurrow.write_bytes",
     "store.write_bytes(data=b'plain', path='blob')"),
    ("vimzo.providers.ofs.burrow.VimzoBurrow.get",
     "store.write_bytes(b'plain', seed=b'seed')\nstore.get(seed=b'seed')"),
    ("vimzo.providers.ofs.burrow.VimzoBurrow.delete",
     "store.write_bytes(b'plain', seed=b'seed')\nstore.delete(seed=b'seed')"),
    ("vimzo.providers.ofs.burrow.VimzoBurrow.delete",
     "store.write_bytes(b'plain', path='blob')\nstore.delete(path='blob')"),
    ("vimzo.providers.ofs.burrow.VimzoBurrow._hash_location",
     "store._hash_location(seed=b'seed', filename_length=8, depth=12)"),
    ("vimzo.providers._provider.Provider.initialize",
     "provider = _provider.Provider()\n"
     "provider.initialize(api_key='key', app_name='notes', server_url=url, root_dir=root)"),
    ("vimzo.providers.server.session.VimzoSession.initialize",
     "session.initialize(api_key='key', server_url=url, app_name='notes')"),
    ("vimzo.providers.server.client._retry_on_exception",
     "client._retry_on_exception(error=ValueError())"),
    ("vimzo.providers.server.client.configure", "client.configure(server_url=url)"),
    ("vimzo.providers.server.ferry._retry_on_exception",
     "ferry._retry_on_exception(error=ValueError())"),
    ("vimzo.providers.server.ferry.put", "ferry.put(path=url, data=b'plain')"),
]

# Stubbed callables whose arguments the table does not try, and why.
_SERVER = "needs an account at the server application"
_SESSION = "sends through the one session to the server application"
_ID = "read as a UUID, written as a UUID or its text"
UNCALLED = {
    "vimzo._front.login": _SERVER,
    "vimzo.user.create": _SERVER,
    "vimzo.user.get_backup_reminder": _SERVER,
    "vimzo.user.change_credentials": _SERVER,
    "vimzo.providers._provider.UserService.create": _SERVER,
    "vimzo.providers._provider.UserService.delete": _SERVER,
    "vimzo.providers._provider.UserService.get_backup_reminder": _SERVER,
    "vimzo.providers._provider.UserService.change_credentials": _SERVER,
    "vimzo.providers._provider.LockboxService.update_or_create": _SERVER,
    "vimzo.providers._provider.KeyService.get": _SERVER,
    "vimzo.providers._provider.Provider.login": _SERVER,
    "vimzo.providers.server.session.VimzoSession.authenticate": _SERVER,
    "vimzo.providers.server.session.VimzoSession._get_auth": _SERVER,
    "vimzo.providers.server.events.get": _SERVER,
    "vimzo.providers.server.session.VimzoSession.request": _SESSION,
    "vimzo.providers.server.client.get": _SESSION,
    "vimzo.providers.server.client.post": _SESSION,
    "vimzo.providers.server.client.put": _SESSION,
    "vimzo.providers.server.client.delete": _SESSION,
    # mypy takes a property's setter type from its getter.
    "vimzo.access.Access.key_blob": "read as a SEAL, written as its base64 text",
    "vimzo.access.Access.created_by": _ID,
    "vimzo.access.Access.modified_by": _ID,
    "vimzo.crypto.container.Container.created_by": _ID,
    "vimzo.crypto.container.Container.modified_by": _ID,
    "vimzo.crypto.container.Container.data": "read as the container bytes, written as them "
                                             "or None",
    "vimzo._schema.Schema.load": "takes the records of its subclass, which only the subclass "
                                 "knows",
    "vimzo.providers.server.ferry._make_request": "the routine behind get and put, whose "
                                                  "calls give it its arguments",
    "vimzo.providers.server.ferry.get": "start and end go together, which its annotations "
                                        "cannot say without overloads",
}

KINDS = ("bytes", "str", "None", "int", "dict")
# How the package refuses a value: its typed errors, and the bare assertion of
# the few checks that are assertions. What else fails (the network, a state such
# as a container without keys) took the value.
REFUSALS = (TypeError, ValueError, AttributeError, LookupError, AssertionError, DecryptionError,
            InvalidSignature)


def stubbed_callables(stubs):
    """label -> names of the parameters a stub declares, for each function, method
    and property setter that takes arguments (special methods but __init__ and
    __call__ aside; flags, whose truth the module takes, aside too). A setter's
    value counts as positional."""
    found = {}

    def walk(prefix, body):
        for node in body:
            if isinstance(node, ast.ClassDef):
                walk(prefix + node.name + ".", node.body)
            elif isinstance(node, ast.FunctionDef):
                if node.name.startswith("__") and node.name not in ("__init__", "__call__"):
                    continue
                arguments = node.args
                names = [a.arg for a in arguments.posonlyargs + arguments.args +
                         arguments.kwonlyargs if a.arg not in ("self", "cls") and
                         not (isinstance(a.annotation, ast.Name) and a.annotation.id == "bool")]
                if any(isinstance(d, ast.Attribute) and d.attr == "setter"
                       for d in node.decorator_list):
                    names = ["__value"] if names else []
                if names:
                    found.setdefault(prefix + node.name, set()).update(names)

    for module in stubs.modules:
        if module == "vimzo.http":
            continue
        with open(extension_modules()[module], encoding="utf-8") as source:
            walk(module + ".", ast.parse(source.read()).body)
    return found


def first_call(statement):
    """The call that runs first in an expression statement's chain of calls."""
    call = statement.value
    while True:
        inner = call.func
        while isinstance(inner, ast.Attribute):
            inner = inner.value
        if not isinstance(inner, ast.Call):
            return call
        call = inner


def arguments(line):
    """(name, start, end) of each argument that varies in a line: its first call's
    (None for a positional one), or the value a property is set to ("__value")."""
    statement = ast.parse(line).body[0]
    if isinstance(statement, ast.Assign) and not isinstance(statement.value, ast.Call):
        values = [("__value", statement.value)]
    else:
        call = first_call(statement)
        values = [(None, v) for v in call.args] + [(k.arg, k.value) for k in call.keywords]
    return [(name, value.col_offset, value.end_col_offset) for name, value in values]


def representatives(source, value):
    """Source text of a value of each kind in place of `source`, whose value is
    `value`: the value itself where it has that kind, its form of that kind where
    it has one (text and its UTF-8 bytes, a UUID's text, a mapping's dict), else a
    plain non-empty value of the kind."""
    kind = type(value)
    text = {
        "bytes": repr(value if kind is bytes else value.encode("utf-8") if kind is str else
                      b"bytes"),
        "str": repr(value if kind is str else value.decode("latin-1") if kind is bytes else
                    str(value) if isinstance(value, uuid.UUID) else "text"),
        "None": "None",
        "int": repr(value if kind is int else 1),
        "dict": source if kind is dict and value else
        "dict(%s)" % source if isinstance(value, collections.abc.Mapping) and
        not isinstance(value, dict) and value else
        repr({"key": "value"}),
    }
    return text


class Variant:
    """One call of the table with one argument replaced by a value of one kind, or
    none replaced (the call as written)."""

    def __init__(self, label, setup, line, then, kind=None, argument=None):
        self.label, self.setup, self.line, self.then = label, setup, line, then
        self.kind, self.argument = kind, argument
        self.stub_error = None
        self.module_error = None

    def lines(self):
        return self.setup + [self.line] + self.then

    def run(self, namespace):
        scope = dict(namespace)
        try:
            for line in self.lines():
                exec(line, scope)
        except REFUSALS as error:
            self.module_error = error
        except Exception:
            pass  # the value was taken; what failed later is not its kind


def call_parts(call):
    """(label, setup lines, the line tried, lines that use its result) of a CALLS
    entry."""
    label, source, *then = call
    *setup, line = source.split("\n")
    return label, setup, line, then


@unittest.skipIf(MYPY is None, "mypy is not installed (scripts/setup.sh installs it)")
class ArgumentTypes(MypyTest):
    """Each stubbed parameter takes exactly the kinds of value its stub allows: for
    bytes, text, None, an integer and a dict in place of each argument of a call
    that works, mypy's verdict on the stubs and the module's answer agree."""

    def test_every_stubbed_callable_is_called_or_says_why_not(self):
        stubbed = stubbed_callables(Stubs())
        called = {}
        for call in CALLS:
            label, _, line, _ = call_parts(call)
            called.setdefault(label, set()).update(name for name, _, _ in arguments(line))
        self.assertEqual(sorted(set(called) - set(stubbed)), [], "called, not stubbed")
        self.assertEqual(sorted(set(UNCALLED) - set(stubbed)), [], "not stubbed")
        self.assertEqual(sorted(set(called) & set(UNCALLED)), [], "called and excused")
        self.assertEqual(sorted(set(stubbed) - set(called) - set(UNCALLED)), [],
                         "neither called nor excused")
        for label, names in sorted(called.items()):
            with self.subTest(label):
                missing = {n for n in stubbed[label] if not n.startswith("__")} - names
                self.assertEqual(sorted(missing), [], "parameters no call names")

    def variants(self, namespace):
        out = []
        for call in CALLS:
            label, setup, line, then = call_parts(call)
            out.append(Variant(label, setup, line, then))
            scope = dict(namespace)
            for statement in setup:
                exec(statement, scope)
            for name, start, end in arguments(line):
                value = eval(line[start:end], scope)
                if isinstance(value, bool):
                    continue  # a flag: the module takes its truth, whatever it is
                for kind, text in representatives(line[start:end], value).items():
                    out.append(Variant(label, setup, line[:start] + text + line[end:], then,
                                       kind, (line, name, start)))
        return out

    def judge_by_mypy(self, variants):
        """Sets each variant's stub_error: mypy's refusal of its line."""
        lines = PRELUDE.splitlines()
        where = {}
        for number, variant in enumerate(variants):
            lines.append("def _call_%d() -> None:" % number)
            lines += ["    " + line for line in variant.setup + [variant.line]]
            where[len(lines)] = variant
            lines += ["    " + line for line in variant.then]
        with tempfile.NamedTemporaryFile("w", suffix=".py", prefix="calls_") as program:
            program.write("\n".join(lines) + "\n")
            program.flush()
            errors = self.mypy(program.name)
        for _, line, text in errors:
            self.assertIn(line, where, "mypy refuses the table itself: %s\n%s" %
                          (text, lines[line - 1]))
            where[line].stub_error = text

    def test_each_argument_takes_exactly_the_kinds_its_stub_allows(self):
        from vimzo.providers.server import ferry
        restore_session(self)
        # The refusals log; they are not this test's output.
        quiet = logging.NullHandler()
        logging.getLogger("vimzo").addHandler(quiet)
        self.addCleanup(logging.getLogger("vimzo").removeHandler, quiet)
        self.addCleanup(setattr, ferry, "_sleep", ferry._sleep)
        ferry._sleep = lambda seconds: None
        server = ScriptedServer(lambda request: (200, b"{}"))
        server.__enter__()
        self.addCleanup(server.__exit__)
        namespace = {}
        exec(PRELUDE, namespace)
        self.addCleanup(shutil.rmtree, namespace["root"])
        namespace["url"] = server.url + "object"
        variants = self.variants(namespace)
        # mypy runs meanwhile: both take seconds.
        with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
            judged = pool.submit(self.judge_by_mypy, variants)
            for variant in variants:
                variant.run(namespace)
            judged.result()
        by_argument = {}
        problems = []
        for variant in variants:
            if variant.kind is not None:
                by_argument.setdefault(variant.argument, {})[variant.kind] = variant
            elif variant.stub_error or variant.module_error:
                problems.append("%s: `%s` fails as written: %s" % (
                    variant.label, variant.line,
                    variant.stub_error or repr(variant.module_error)))
        for tried in by_argument.values():
            taken = {kind for kind in KINDS if tried[kind].module_error is None}
            kinds = KINDS
            # An argument the module takes in every kind it keeps unchecked: the
            # stub states what it is for. One it takes in every kind but None it
            # checks for presence only: the stub must refuse None.
            if taken == set(KINDS):
                kinds = ()
            elif taken == set(KINDS) - {"None"}:
                kinds = ("None",)
            for variant in (tried[kind] for kind in kinds):
                if variant.stub_error is None and variant.module_error is not None:
                    problems.append("%s: the stub allows `%s`, the module refuses it: %r" % (
                        variant.label, variant.line, variant.module_error))
                elif variant.stub_error is not None and variant.module_error is None:
                    problems.append("%s: the module takes `%s`, the stub refuses it: %s" % (
                        variant.label, variant.line, variant.stub_error))
        self.assertEqual(problems, [], "\n" + "\n".join(problems))

if __name__ == "__main__":
    sys.exit(unittest.main())
