"""Signatures of the package's compiled functions, for inspect and help().

A function takes its parameters (names, kinds, defaults) from the function
itself and their types from the stub (.pyi) beside its module, which is what a
type checker reads too. Defaults that are functions or classes show by name
(`utils.is_password_valid`), types as the stub writes them.
"""
import ast
import inspect
import os
import sys

_LITERALS = (type(None), bool, int, float, str, bytes)

# stub path -> {dotted name in the stub: [its defs, one per overload]}
_stubs = {}


class _Text:
    """A type as the stub writes it, or a default that the function states by
    a name that is no value here: shown as written."""

    __slots__ = ("text",)

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text

    def __eq__(self, other):
        return isinstance(other, _Text) and other.text == self.text

    def __hash__(self):
        return hash(self.text)


# id of a default without a name of its own -> (it, the name its module gives it)
_given_names = {}


def _default_text(value):
    if isinstance(value, _LITERALS):
        return repr(value)
    if id(value) in _given_names:
        return _given_names[id(value)][1]
    name = getattr(value, "__qualname__", None)
    module = getattr(value, "__module__", None)
    if isinstance(name, str) and isinstance(module, str):
        return module.rpartition(".")[2] + "." + name
    return repr(value)


def _name_in(module, value):
    """Remembers the name under which `module` holds `value`, a default such
    as a sentinel whose text form is only an address."""
    if isinstance(value, _LITERALS) or hasattr(value, "__qualname__") or module is None:
        return
    for name, held in sorted(vars(module).items()):
        if held is value:
            _given_names[id(value)] = value, module.__name__.rpartition(".")[2] + "." + name
            return
    # Nothing names it: say what it is.
    _given_names[id(value)] = value, "<%s>" % type(value).__name__


class Parameter(inspect.Parameter):
    """A parameter that shows a default function or class by its name."""

    __slots__ = ()

    def __str__(self):
        if self.default is self.empty or isinstance(self.default, _LITERALS):
            return super().__str__()
        text = str(self.replace(default=self.empty))
        return text + (" = " if self.annotation is not self.empty else "=") + \
            _default_text(self.default)


class Signature(inspect.Signature):
    __slots__ = ()
    _parameter_cls = Parameter


def _stub_path(module_name):
    """The stub of the module that makes `module_name` (a module of its own,
    or a namespace made inside one), and the names between them."""
    parts = module_name.split(".")
    for cut in range(len(parts), 0, -1):
        module = sys.modules.get(".".join(parts[:cut]))
        path = getattr(module, "__file__", None)
        if isinstance(path, str):
            folder, name = os.path.split(path)
            return os.path.join(folder, name.split(".")[0] + ".pyi"), parts[cut:]
    return None, []


def _index(path):
    """The defs of a stub by dotted name; empty where there is no stub."""
    if path in _stubs:
        return _stubs[path]
    found = {}
    try:
        with open(path, encoding="utf-8") as stub:
            source = stub.read()
        tree = ast.parse(source, path)
    except (OSError, SyntaxError, ValueError):
        tree, source = None, ""

    def walk(body, prefix):
        for node in body:
            if isinstance(node, ast.ClassDef):
                walk(node.body, prefix + node.name + ".")
            elif isinstance(node, ast.FunctionDef):
                found.setdefault(prefix + node.name, []).append((node, source))

    if tree is not None:
        walk(tree.body, "")
    _stubs[path] = found
    return found


def _text(node, source):
    return " ".join(ast.get_source_segment(source, node).split())


def _union(texts):
    """One type for the types that overloads give one parameter."""
    plain = [t for t in texts if t != "None"]
    if not plain:
        return "None"
    one = plain[0] if len(plain) == 1 else "Union[%s]" % ", ".join(plain)
    return "Optional[%s]" % one if len(plain) < len(texts) else one


def _stub_types(defs):
    """name -> type text, the positional parameters' names in order, and the
    return type text, over the overloads of one stub def."""
    types, returns, positional = {}, [], []
    for node, source in defs:
        arguments = node.args
        names = [a.arg.lstrip("_") if a.arg.startswith("__") and not a.arg.endswith("__")
                 else a.arg for a in arguments.posonlyargs + arguments.args]
        if len(names) > len(positional):
            positional = names
        every = arguments.posonlyargs + arguments.args + arguments.kwonlyargs + \
            [a for a in (arguments.vararg, arguments.kwarg) if a is not None]
        for argument, name in zip(every, names + [a.arg for a in every[len(names):]]):
            if argument.annotation is not None:
                text = _text(argument.annotation, source)
                if text not in types.setdefault(name, []):
                    types[name].append(text)
        if node.returns is not None:
            text = _text(node.returns, source)
            if text not in returns:
                returns.append(text)
    return ({n: _Text(_union(t)) for n, t in types.items()}, positional,
            _Text(_union(returns)) if returns else inspect.Signature.empty)


def _resolve(text, module):
    """The value a default's text names: a literal, or a function or class by
    its dotted name in the function's module or a module of the package."""
    node = ast.parse(text, mode="eval").body
    try:
        return ast.literal_eval(node)
    except ValueError:
        pass
    parts = text.split(".")
    if not all(part.isidentifier() for part in parts):
        return _Text(text)
    namespace = vars(module) if module is not None else {}
    if parts[0] in namespace:
        value = namespace[parts[0]]
    else:
        found = [m for name, m in sorted(sys.modules.items())
                 if name.split(".")[-1] == parts[0] and name.startswith("vimzo.")]
        if not found:
            return _Text(text)
        value = found[0]
    for part in parts[1:]:
        if not hasattr(value, part):
            return _Text(text)
        value = getattr(value, part)
    return value


def build(function, parameters, defaults):
    """The signature of one of the package's functions: `parameters` is the
    "(...)" form of what it takes and `defaults` its default values by name."""
    module = sys.modules.get(function.__module__)
    path, inner = _stub_path(function.__module__)
    defs = _index(path).get(".".join(inner + [function.__qualname__]), []) if path else []
    types, positional, returns = _stub_types(defs)
    tree = ast.parse("def f%s: pass" % parameters).body[0].args
    kinds = [(a, inspect.Parameter.POSITIONAL_ONLY) for a in tree.posonlyargs] + \
        [(a, inspect.Parameter.POSITIONAL_OR_KEYWORD) for a in tree.args]
    values = [None] * (len(kinds) - len(tree.defaults)) + tree.defaults
    if tree.vararg is not None:
        kinds.append((tree.vararg, inspect.Parameter.VAR_POSITIONAL))
        values.append(None)
    kinds += [(a, inspect.Parameter.KEYWORD_ONLY) for a in tree.kwonlyargs]
    values += tree.kw_defaults
    if tree.kwarg is not None:
        kinds.append((tree.kwarg, inspect.Parameter.VAR_KEYWORD))
        values.append(None)
    made, used = [], {a.arg for a, _ in kinds}
    for index, ((argument, kind), value) in enumerate(zip(kinds, values)):
        name = argument.arg
        # What pybind11 takes by position only it names argN: the stub's name.
        if kind == inspect.Parameter.POSITIONAL_ONLY and index < len(positional) and \
                positional[index] not in used:
            name = positional[index]
            used.add(name)
        default = inspect.Parameter.empty
        if argument.arg in defaults:
            default = defaults[argument.arg]
            _name_in(module, default)
        elif value is not None:
            default = _resolve(ast.get_source_segment("def f%s: pass" % parameters, value),
                               module)
        # The stub types `self` for the checker's sake only.
        annotation = types.get(name, inspect.Parameter.empty) if name not in ("self", "cls") \
            else inspect.Parameter.empty
        made.append(Parameter(name, kind, default=default, annotation=annotation))
    # A class's signature is its __init__'s, which returns nothing to show.
    if function.__name__ == "__init__":
        returns = inspect.Signature.empty
    return Signature(made, return_annotation=returns)
