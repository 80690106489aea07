"""The type stubs beside the modules.

Every extension module has a stub, and stub and module cannot drift apart:
every name a stub declares exists in its module, every name a module exports
is declared, and every call a stub allows the module takes. A type checker
accepts the stubs, the demo and the guide's code, and refuses exactly the
marked lines of a file that misuses the package.
"""
import ast
import contextlib
import importlib
import inspect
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
from test_signatures import MACHINERY, is_ours, is_public

PACKAGE = os.path.dirname(vimzo.__file__)
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
MISUSE = os.path.join(HERE, "data", "misuse.py")
MODULE_SUFFIX = ".cpython-38-x86_64-linux-gnu.so"

# Members whose presence says nothing a type checker uses.
UNTYPED = MACHINERY | {"__repr__", "__str__", "__getnewargs__"}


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
class TypeCheck(unittest.TestCase):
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


if __name__ == "__main__":
    sys.exit(unittest.main())
