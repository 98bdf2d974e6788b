"""Signatures from the package's stubs for autodoc.

The extension modules record their annotations as plain texts, which say
less than the stubs (``str`` where a Literal of the modes is meant, ``dict``
where a TypedDict is): the reference shows the stubs' signatures, with the
documentation strings of the modules themselves.  A documented name of a
velkor extension module that its stub lacks is an error, so the reference
cannot show a signature the type checker does not know.
"""

import ast
import copy
import importlib
import pathlib

from sphinx.errors import ExtensionError

# What the stubs import from the typeshed helpers, written out for a reader.
TYPESHED = {
    "StrPath": "str | os.PathLike[str]",
    "StrOrBytesPath": "str | bytes | os.PathLike[str] | os.PathLike[bytes]",
    "ConvertibleToInt": "SupportsInt | SupportsIndex | str",
}

_trees: dict[str, tuple[ast.Module, dict[str, ast.expr]]] = {}


def stub(module_name):
    """The parsed stub of a velkor extension module and what its names stand
    for in a signature: velkor.typing names qualified, private aliases and
    type variables expanded."""
    if module_name not in _trees:
        module = importlib.import_module(module_name)
        path = pathlib.Path(module.__file__).with_name(module_name.rpartition(".")[2] + ".pyi")
        if not path.exists():
            _trees[module_name] = None
            return None
        tree = ast.parse(path.read_text(encoding="utf-8"))
        names: dict[str, ast.expr] = {}
        for node in tree.body:
            if isinstance(node, ast.ImportFrom) and node.module == "typing" and node.level == 1:
                for alias in node.names:
                    names[alias.asname or alias.name] = ast.parse(
                        f"velkor.typing.{alias.name}", mode="eval").body
            elif isinstance(node, ast.ImportFrom) and node.module == "_typeshed":
                for alias in node.names:
                    names[alias.asname or alias.name] = ast.parse(
                        TYPESHED[alias.name], mode="eval").body
            elif (isinstance(node, ast.Assign) and len(node.targets) == 1
                  and isinstance(node.targets[0], ast.Name)
                  and node.targets[0].id.startswith("_")):
                value = node.value
                if (isinstance(value, ast.Call) and getattr(value.func, "id", "") == "TypeVar"):
                    bound = [k.value for k in value.keywords if k.arg == "bound"]
                    value = bound[0] if bound else ast.Name("object")
                names[node.targets[0].id] = value
        _trees[module_name] = (tree, names)
    return _trees[module_name]


class _Expand(ast.NodeTransformer):
    def __init__(self, names):
        self.names = names

    def visit_Name(self, node):
        if node.id in self.names:
            return self.visit(copy.deepcopy(self.names[node.id]))
        return node


def find(tree, path):
    """The definition at a dotted path inside a stub."""
    body, found = tree.body, None
    for part in path:
        found = next((n for n in body if getattr(n, "name", None) == part), None)
        if found is None:
            return None
        body = getattr(found, "body", [])
    return found


def dataclass_arguments(cls):
    """A stub dataclass's __init__ parameters, from its annotated fields."""
    args = ast.arguments(posonlyargs=[], args=[], kwonlyargs=[], kw_defaults=[], defaults=[])
    for node in cls.body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            args.args.append(ast.arg(node.target.id, node.annotation))
            if node.value is not None:
                args.defaults.append(node.value)
    return args


def signature(app, what, name, obj, options, sig, return_annotation):
    if not name.startswith("velkor.") or what in ("module", "data", "attribute", "property"):
        return None
    parts = name.split(".")
    module_name = ".".join(parts[:2])
    if module_name == "velkor.typing":
        return None  # pure Python: autodoc reads it directly
    loaded = stub(module_name)
    if loaded is None:
        return None
    tree, names = loaded
    node = find(tree, parts[2:])
    if node is None:
        raise ExtensionError(f"{name} is documented but not in the stub of {module_name}")
    expand = _Expand(names)
    if isinstance(node, ast.ClassDef):
        init = find(node, ["__init__"])
        if init is not None:
            args, drop = init.args, 1
        elif any(getattr(d, "id", getattr(getattr(d, "func", None), "id", None)) == "dataclass"
                 for d in node.decorator_list):
            args, drop = dataclass_arguments(node), 0
        else:
            return None
        ret = None
    else:
        decorators = {getattr(d, "id", None) for d in node.decorator_list}
        args = node.args
        drop = 1 if what in ("method", "classmethod", "property") or \
            decorators & {"classmethod", "property"} else 0
        ret = node.returns
    args = copy.deepcopy(args)
    positional = args.posonlyargs + args.args
    if drop:
        if args.posonlyargs:
            args.posonlyargs = args.posonlyargs[1:]
        else:
            args.args = args.args[1:]
    del positional
    for a in args.posonlyargs + args.args + args.kwonlyargs:
        if a.annotation is not None:
            a.annotation = expand.visit(a.annotation)
    text = f"({ast.unparse(args)})"
    ret_text = ast.unparse(expand.visit(copy.deepcopy(ret))) if ret is not None else None
    return text, ret_text


def setup(app):
    app.connect("autodoc-process-signature", signature)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
