# The type stub _vesk_core.pyi against the built module. stubtest compares names, parameter kinds and defaults;
# the constructors, which stubtest cannot see, are compared here. mypy checks calls against the stub: the
# examples and stub_calls.py pass, and each wrong call of stub_wrong_calls.py is flagged on its line. What no tool
# checks, the types of results, is checked here by running every call of stub_calls.py.
import ast
import functools
import inspect
import os
import re
import subprocess
import sys
from contextlib import ExitStack

import numpy as np
import pytest

import _vesk_core as vc
import stub_calls

# mypy and stubtest read the stub and exercise nothing native: the sanitizer builds skip them.
mypy_tool = pytest.mark.skipif(bool(os.environ.get("VESK_SANITIZED")), reason="no native code under test")

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MODULE_DIR = os.path.dirname(os.path.abspath(vc.__file__))
STUB = os.path.join(MODULE_DIR, "_vesk_core.pyi")


def stub_classes():
    with open(STUB) as f:
        return [node for node in ast.parse(f.read()).body if isinstance(node, ast.ClassDef)]


def run_mypy_tool(args, cwd):
    """Runs `python -m <args>` with the built module and its stub first on both search paths."""
    env = dict(os.environ, MYPYPATH=MODULE_DIR, PYTHONPATH=MODULE_DIR)
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=600)


def mypy(*args):
    """mypy's error lines on paths (or `-c`, code), with the project's configuration and no cache written."""
    out = run_mypy_tool(["mypy", "--config-file", os.path.join(ROOT, "pyproject.toml"), "--cache-dir", os.devnull,
                         "--no-error-summary", *args], cwd=ROOT)
    assert out.returncode in (0, 1), out.stdout + out.stderr
    return [line for line in out.stdout.splitlines() if ": error: " in line]


@mypy_tool
def test_stubtest_finds_the_stub_and_the_module_agree(tmp_path):
    # stubtest passes over a private module whose stub it cannot find, so mypy must find this one first.
    assert mypy("-c", "import _vesk_core") == []
    out = run_mypy_tool(["mypy.stubtest", "_vesk_core"], cwd=tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr


def stub_constructors():
    """Class name -> the parameters of its __new__ in the stub, as (kind, name, default or empty)."""
    constructors = {}
    for cls in stub_classes():
        for fn in (node for node in cls.body if isinstance(node, ast.FunctionDef) and node.name == "__new__"):
            a = fn.args
            positional = a.posonlyargs + a.args
            defaults = [inspect.Parameter.empty] * (len(positional) - len(a.defaults)) + [
                ast.literal_eval(d) for d in a.defaults]
            kinds = ([inspect.Parameter.POSITIONAL_ONLY] * len(a.posonlyargs) +
                     [inspect.Parameter.POSITIONAL_OR_KEYWORD] * len(a.args))
            params = list(zip(kinds, [p.arg for p in positional], defaults))[1:]  # without cls
            params += [(inspect.Parameter.KEYWORD_ONLY, p.arg,
                        inspect.Parameter.empty if d is None else ast.literal_eval(d))
                       for p, d in zip(a.kwonlyargs, a.kw_defaults)]
            constructors[cls.name] = params
    return constructors


def test_every_class_constructor_has_the_parameters_of_its_text_signature():
    # stubtest checks methods and functions, but takes a class's __new__ for (*args, **kwargs).
    constructors = stub_constructors()
    classes = [name for name in vc.__all__ if inspect.isclass(getattr(vc, name))]
    assert sorted(constructors) == sorted(classes)
    for name in classes:
        runtime = [(p.kind, p.name, p.default) for p in inspect.signature(getattr(vc, name)).parameters.values()]
        assert constructors[name] == runtime, name


@functools.cache
def mypy_errors():
    """mypy's error lines on the examples, stub_calls.py and stub_wrong_calls.py, in one run."""
    tests = os.path.dirname(os.path.abspath(__file__))
    return mypy(os.path.join(ROOT, "examples"), os.path.join(tests, "stub_calls.py"),
                os.path.join(tests, "stub_wrong_calls.py"))


@mypy_tool
def test_the_examples_and_the_table_of_calls_pass_mypy():
    assert [line for line in mypy_errors() if "stub_wrong_calls.py:" not in line] == []


@mypy_tool
def test_each_wrong_call_is_flagged_on_its_line():
    path = os.path.join(os.path.dirname(__file__), "stub_wrong_calls.py")
    with open(path) as f:
        marks = [(number, re.search(r"# E: ([\w-]+)$", line)) for number, line in enumerate(f, start=1)]
    expected = {number: m.group(1) for number, m in marks if m}
    assert len(expected) >= 10
    flagged = {}
    for line in mypy_errors():
        m = re.match(r".*stub_wrong_calls\.py:(\d+): error: .*\[([\w-]+)\]$", line)
        if m:
            flagged.setdefault(int(m.group(1)), set()).add(m.group(2))
        else:
            assert "stub_wrong_calls.py:" not in line, line
    for number, code in expected.items():
        assert code in flagged.get(number, set()), f"line {number}: expected [{code}], got {flagged.get(number)}"
    # The calls that are right pass: the stub refuses nothing the module accepts there.
    assert set(flagged) == set(expected)


class Stub:
    """The stub's declarations: what each callable returns, and whether a runtime value is of an annotation."""

    BUILTINS = {"int": int, "float": float, "bool": bool, "str": str}

    def __init__(self):
        with open(STUB) as f:
            body = ast.parse(f.read()).body
        self.aliases = {n.targets[0].id: n.value for n in body if isinstance(n, ast.Assign)}
        self.classes = {n.name: n for n in body if isinstance(n, ast.ClassDef)}
        self.typed_dicts = {}  # name -> {key: annotation}, inherited keys included
        for cls in self.classes.values():
            bases = [ast.unparse(b) for b in cls.bases]
            if bases == ["TypedDict"] or (bases and bases[0] in self.typed_dicts):
                own = {n.target.id: n.annotation for n in cls.body if isinstance(n, ast.AnnAssign)}
                self.typed_dicts[cls.name] = {**self.typed_dicts.get(bases[0], {}), **own}
        # "function", "Class" (its constructor) and "Class.member" -> the annotation of the result, members of
        # the class's bases in the stub included, Self as the class. A property's is its getter's, a
        # descriptor's its __get__'s; a setter returns nothing to check.
        self.results = {n.name: n.returns for n in body if isinstance(n, ast.FunctionDef)}
        for cls in self.classes.values():
            if cls.name in self.typed_dicts:
                continue
            for n in self.members(cls):
                if isinstance(n, ast.FunctionDef) and n.name == "__new__":
                    self.results[cls.name] = n.returns
                elif isinstance(n, ast.FunctionDef) and not any(ast.unparse(d).endswith(".setter")
                                                                for d in n.decorator_list):
                    self.results[f"{cls.name}.{n.name}"] = n.returns
                elif isinstance(n, ast.AnnAssign):
                    descriptor = self.classes.get(ast.unparse(n.annotation))
                    get = [g.returns for g in descriptor.body if g.name == "__get__"] if descriptor else []
                    self.results[f"{cls.name}.{n.target.id}"] = get[0] if get else n.annotation
            for key, annotation in self.results.items():
                if key.startswith(cls.name + ".") and ast.unparse(annotation) == "Self":
                    self.results[key] = ast.Name(cls.name)
        self.typed_dicts_met = set()

    def members(self, cls):
        """The statements of a class's body after those of its bases in the stub."""
        inherited = [n for base in cls.bases if ast.unparse(base) in self.classes
                     for n in self.members(self.classes[ast.unparse(base)])]
        return inherited + cls.body

    def matches(self, value, annotation):
        """Whether `value` is of the annotation (an AST): builtins by their exact type, arrays by their dtype,
        TypedDicts by their keys and each key's annotation."""
        match annotation:
            case ast.Constant(value=None):
                return value is None
            case ast.BinOp(op=ast.BitOr(), left=left, right=right):
                return self.matches(value, left) or self.matches(value, right)
            case ast.Name(id="Any"):
                return True
            case ast.Name(id=name) if name in self.aliases:
                return self.matches(value, self.aliases[name])
            case ast.Name(id=name) if name in self.BUILTINS:
                return type(value) is self.BUILTINS[name]
            case ast.Name(id=name) if name in self.typed_dicts:
                keys = self.typed_dicts[name]
                met = (type(value) is dict and sorted(value) == sorted(keys)
                       and all(self.matches(value[key], a) for key, a in keys.items()))
                if met:
                    self.typed_dicts_met.add(name)
                return met
            case ast.Name(id=name) if name in self.classes:
                return type(value) is getattr(vc, name)
            case ast.Subscript(value=ast.Name(id="NDArray"), slice=ast.Name(id="Any")):
                return isinstance(value, np.ndarray)
            case ast.Subscript(value=ast.Name(id="NDArray"), slice=ast.Attribute(value=ast.Name(id="np"), attr=dtype)):
                return isinstance(value, np.ndarray) and value.dtype == np.dtype(getattr(np, dtype))
            case ast.Subscript(value=ast.Name(id="tuple"), slice=ast.Tuple(elts=[item, ast.Constant(value=rest)])) if (
                    rest is Ellipsis):
                return type(value) is tuple and all(self.matches(v, item) for v in value)
            case ast.Subscript(value=ast.Name(id="tuple"), slice=ast.Tuple(elts=items)):
                return (type(value) is tuple and len(value) == len(items)
                        and all(self.matches(v, a) for v, a in zip(value, items)))
            case ast.Subscript(value=ast.Name(id="list"), slice=item):
                return type(value) is list and all(self.matches(v, item) for v in value)
            case ast.Subscript(value=ast.Name(id="dict"), slice=ast.Tuple(elts=[key, item])):
                return type(value) is dict and all(self.matches(k, key) and self.matches(v, item)
                                                   for k, v in value.items())
            case ast.Subscript(value=ast.Name(id="Literal"), slice=choices):
                return value in [c.value for c in (choices.elts if isinstance(choices, ast.Tuple) else [choices])]
        raise AssertionError(f"the check knows no annotation like {ast.unparse(annotation)}: teach it Stub.matches")


def public_callables():
    """The module's functions and constructors by name, and every method, property and static method of its
    classes, special methods included, as "Class.member"."""
    names = set()
    for name in vc.__all__:
        names.add(name)
        if inspect.isclass(getattr(vc, name)):
            members = {m for m, v in vars(getattr(vc, name)).items() if v is not None} - {
                "__doc__", "__module__", "__new__", "__dict__", "__weakref__"}
            names |= {f"{name}.{member}" for member in members}
    return names


def test_every_result_is_of_the_type_the_stub_declares(tmp_path):
    # mypy checks the arguments against the stub, stubtest the names and parameters; the types of results
    # no tool checks. Every public callable is called at least once.
    stub = Stub()
    wrong = []
    with ExitStack() as stack:
        table = stub_calls.calls(str(tmp_path), stack)
        named = {name for name, _ in table}
        assert sorted(public_callables() - named) == [], "missing from stub_calls.py"
        assert sorted(named - public_callables()) == [], "no such callable"
        for name, call in table:
            if name not in stub.results:
                wrong.append(f"{name}: not in the stub")
                continue
            annotation = stub.results[name]
            if ast.unparse(annotation) in ("NoReturn", "Never"):  # a call that always raises
                with pytest.raises(Exception):
                    call()
                continue
            value = call()
            if not stub.matches(value, annotation):
                wrong.append(f"{name}: {value!r:.300} is no {ast.unparse(annotation)}")
            # A ReplayBuffer's samples are plain dicts with the keys of _Sample when no column is registered.
            if name in ("ReplayBuffer.sample", "ReplayBuffer.sample_recent", "py_sample_mixed"):
                if not stub.matches(value, ast.Name("_Sample")):
                    wrong.append(f"{name}: {value!r:.300} is no _Sample")
    assert not wrong, "\n".join(wrong)
    # No environment has a multi-discrete action space yet.
    assert sorted(set(stub.typed_dicts) - stub.typed_dicts_met) == ["_MultiDiscreteSpace"]
