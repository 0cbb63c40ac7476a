"""The type stubs against the built module: every public class, method, property and parameter
of `knotwright._knotwright_rs` must be declared in `_knotwright_rs.pyi` with the parameter names,
kinds and defaults of its text signature, and the stub may declare nothing the module lacks.

Run as a script (scripts/stub-check) to list every difference at once."""

import ast
import inspect
import sys
from pathlib import Path

PACKAGE_DIR = Path(__file__).resolve().parents[2] / "python" / "knotwright"
STUB = PACKAGE_DIR / "_knotwright_rs.pyi"

_KINDS = {
    "posonly": inspect.Parameter.POSITIONAL_ONLY,
    "arg": inspect.Parameter.POSITIONAL_OR_KEYWORD,
    "vararg": inspect.Parameter.VAR_POSITIONAL,
    "kwonly": inspect.Parameter.KEYWORD_ONLY,
    "kwarg": inspect.Parameter.VAR_KEYWORD,
}
_NO_DEFAULT = object()
_UNKNOWN_DEFAULT = object()  # `...` in the stub: any default will do


def _stub_parameters(fn: ast.FunctionDef, method: bool) -> list[tuple]:
    a = fn.args
    positional = [(p, "posonly") for p in a.posonlyargs] + [(p, "arg") for p in a.args]
    defaults = [_NO_DEFAULT] * (len(positional) - len(a.defaults)) + list(a.defaults)
    params = [(p.arg, _KINDS[k], d) for (p, k), d in zip(positional, defaults)]
    if a.vararg:
        params.append((a.vararg.arg, _KINDS["vararg"], _NO_DEFAULT))
    params += [(p.arg, _KINDS["kwonly"], d if d is not None else _NO_DEFAULT)
               for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        params.append((a.kwarg.arg, _KINDS["kwarg"], _NO_DEFAULT))
    if method:
        params = params[1:]
    out = []
    for name, kind, default in params:
        if isinstance(default, ast.AST):
            default = (_UNKNOWN_DEFAULT if isinstance(default, ast.Constant)
                       and default.value is Ellipsis else ast.literal_eval(default))
        out.append((name, kind, default))
    return out


def _runtime_parameters(obj, method: bool) -> list[tuple]:
    params = list(inspect.signature(obj).parameters.values())
    if method:
        params = params[1:]
    return [(p.name, p.kind, _NO_DEFAULT if p.default is inspect.Parameter.empty else p.default)
            for p in params]


def _render(params: list[tuple]) -> str:
    def one(name, kind, default):
        prefix = {inspect.Parameter.VAR_POSITIONAL: "*", inspect.Parameter.VAR_KEYWORD: "**"}
        text = prefix.get(kind, "") + name
        if default is _UNKNOWN_DEFAULT:
            return text + "=..."
        return text if default is _NO_DEFAULT else f"{text}={default!r}"

    parts, star = [], False
    for name, kind, default in params:
        if kind is inspect.Parameter.KEYWORD_ONLY and not star:
            parts.append("*")
        star = star or kind in (inspect.Parameter.KEYWORD_ONLY, inspect.Parameter.VAR_POSITIONAL)
        parts.append(one(name, kind, default))
    return "(" + ", ".join(parts) + ")"


def _same_parameters(stub: list[tuple], runtime: list[tuple]) -> bool:
    if len(stub) != len(runtime):
        return False
    for (s_name, s_kind, s_default), (r_name, r_kind, r_default) in zip(stub, runtime):
        if s_name != r_name or s_kind != r_kind:
            return False
        if (s_default is _NO_DEFAULT) != (r_default is _NO_DEFAULT):
            return False
        if s_default not in (_NO_DEFAULT, _UNKNOWN_DEFAULT) and s_default != r_default:
            return False
    return True


def _is_property(fn: ast.FunctionDef) -> bool:
    return any(isinstance(d, ast.Name) and d.id == "property" for d in fn.decorator_list)


def _compare_signature(where: str, stub_fn: ast.FunctionDef, obj, method: bool,
                       constructor: bool = False) -> list[str]:
    if getattr(obj, "__text_signature__", None) is None:
        return [f"{where}: the module gives it no text signature"]
    # A class's text signature leaves out the instance that the stub's __init__ names.
    stub = _stub_parameters(stub_fn, method or constructor)
    runtime = _runtime_parameters(obj, method)
    if _same_parameters(stub, runtime):
        return []
    return [f"{where}: stub has {_render(stub)}, module has {_render(runtime)}"]


def _compare_class(name: str, cls: type, node: ast.ClassDef) -> list[str]:
    problems = []
    stub_bases = [b.id for b in node.bases if isinstance(b, ast.Name)]
    runtime_base = cls.__bases__[0].__name__
    if runtime_base != "object" and stub_bases != [runtime_base]:
        problems.append(f"{name}: stub derives from {stub_bases}, module from {runtime_base}")
    members = {n.name: n for n in node.body if isinstance(n, ast.FunctionDef)}
    attributes = {n.target.id for n in node.body
                  if isinstance(n, ast.AnnAssign) and isinstance(n.target, ast.Name)}

    if issubclass(cls, BaseException):
        pass  # constructed like any exception; its attributes are set on each instance
    elif cls.__text_signature__ is not None:
        if "__init__" not in members:
            problems.append(f"{name}: constructor missing from the stub")
        else:
            problems += _compare_signature(f"{name}()", members["__init__"], cls, method=False,
                                           constructor=True)
    elif "__init__" in members:
        problems.append(f"{name}: the stub gives a constructor, the module none")

    runtime_members = {k: v for k, v in vars(cls).items() if not k.startswith("_")}
    for member, value in sorted(runtime_members.items()):
        where = f"{name}.{member}"
        is_data = inspect.isgetsetdescriptor(value) or inspect.ismemberdescriptor(value)
        stub_fn = members.get(member)
        if stub_fn is None and member not in attributes:
            problems.append(f"{where}: missing from the stub")
        elif is_data and not (member in attributes or _is_property(stub_fn)):
            problems.append(f"{where}: a property in the module, a method in the stub")
        elif not is_data and (stub_fn is None or _is_property(stub_fn)):
            problems.append(f"{where}: a method in the module, not in the stub")
        elif not is_data:
            problems += _compare_signature(where, stub_fn, value, method=True)
    for member in sorted(members):
        if not member.startswith("_") and member not in runtime_members:
            problems.append(f"{name}.{member}: in the stub, not in the module")
    return problems


def stub_mismatches(module, stub_text: str) -> list[str]:
    tree = ast.parse(stub_text)
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    variables = {n.target.id for n in tree.body
                 if isinstance(n, ast.AnnAssign) and isinstance(n.target, ast.Name)}
    public = [n for n in module.__all__ if not n.startswith("_test")]
    problems = []
    for name in public:
        obj = getattr(module, name)
        if isinstance(obj, type):
            if name not in classes:
                problems.append(f"{name}: class missing from the stub")
            else:
                problems += _compare_class(name, obj, classes[name])
        elif callable(obj):
            if name not in functions:
                problems.append(f"{name}(): function missing from the stub")
            else:
                problems += _compare_signature(f"{name}()", functions[name], obj, method=False)
        elif name not in variables:
            problems.append(f"{name}: missing from the stub")
    # Names of the stub's own helper types start with an underscore.
    for name in sorted({*classes, *functions, *variables}):
        if not name.startswith("_") and name not in public:
            problems.append(f"{name}: in the stub, not in the module")
    return problems


def _native():
    sys.path.insert(0, str(PACKAGE_DIR.parent))
    import knotwright._knotwright_rs as native

    return native


def test_stub_declares_the_module_surface():
    problems = stub_mismatches(_native(), STUB.read_text())
    assert not problems, "\n".join(["the stub differs from the module (scripts/stub-check):"]
                                   + problems)


def test_stub_check_reports_each_kind_of_drift():
    native = _native()
    stub = STUB.read_text()
    cases = [
        # (edit applied to the stub, the report it must give)
        (("    def explain(self, query: str) -> str: ...\n", ""),
         "KnotWright.explain: missing from the stub"),
        (("def execute(self, query: str, params", "def execute(self, text: str, params"),
         "KnotWright.execute: stub has (text, params=None), module has (query, params=None)"),
        (("        k: int = 10,\n", "        k: int = 5,\n"),
         "KnotWright.similar: stub has (label, *, by, k=5, vector_property=None, via=None), "
         "module has (label, *, by, k=10, vector_property=None, via=None)"),
        (("    def cancel(self) -> None: ...\n", "    def cancel(self) -> None: ...\n"
          "    def reset(self) -> None: ...\n"),
         "CancellationToken.reset: in the stub, not in the module"),
        (("    @property\n    def is_cancelled", "    def is_cancelled"),
         "CancellationToken.is_cancelled: a property in the module, a method in the stub"),
        (("class PlanError(KnotWrightError):", "class PlanError(Exception):"),
         "PlanError: stub derives from ['Exception'], module from KnotWrightError"),
        (("def version() -> str: ...\n", ""), "version(): function missing from the stub"),
    ]
    for (old, new), report in cases:
        assert old in stub, old
        assert report in stub_mismatches(native, stub.replace(old, new, 1)), report


if __name__ == "__main__":
    found = stub_mismatches(_native(), STUB.read_text())
    print("\n".join(found) if found else "the stub matches the module")
    sys.exit(1 if found else 0)
