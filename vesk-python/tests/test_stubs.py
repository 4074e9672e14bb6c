# The type stub _vesk_core.pyi against the built module (stubtest, and the constructors, which stubtest cannot
# see), and with mypy: the examples pass, and each wrong call of stub_wrong_calls.py is flagged on its line.
import ast
import inspect
import os
import re
import subprocess
import sys

import pytest

import _vesk_core as vc

# mypy reads the stub and loads nothing native, so the sanitizer builds have nothing to add here.
pytestmark = pytest.mark.skipif(bool(os.environ.get("VESK_SANITIZED")), reason="no native code under test")

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MODULE_DIR = os.path.dirname(os.path.abspath(vc.__file__))
STUB = os.path.join(MODULE_DIR, "_vesk_core.pyi")


def run_mypy_tool(args, cwd):
    """Runs `python -m <args>` with the built module and its stub first on both search paths."""
    env = dict(os.environ, MYPYPATH=MODULE_DIR, PYTHONPATH=MODULE_DIR)
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=600)


def mypy(*paths):
    """mypy's error lines on paths, with the project's configuration and no cache written."""
    out = run_mypy_tool(["mypy", "--config-file", os.path.join(ROOT, "pyproject.toml"), "--cache-dir", os.devnull,
                         "--no-error-summary", *paths], cwd=ROOT)
    assert out.returncode in (0, 1), out.stdout + out.stderr
    return [line for line in out.stdout.splitlines() if ": error: " in line]


def test_stubtest_finds_the_stub_and_the_module_agree(tmp_path):
    out = run_mypy_tool(["mypy.stubtest", "_vesk_core"], cwd=tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr


def stub_constructors():
    """Class name -> the parameters of its __new__ in the stub, as (kind, name, default or empty)."""
    tree = ast.parse(open(STUB).read())
    constructors = {}
    for cls in (node for node in tree.body if isinstance(node, ast.ClassDef)):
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


def test_examples_pass_mypy():
    assert mypy(os.path.join(ROOT, "examples")) == []


def test_each_wrong_call_is_flagged_on_its_line():
    path = os.path.join(os.path.dirname(__file__), "stub_wrong_calls.py")
    expected = {}
    for number, line in enumerate(open(path), start=1):
        if m := re.search(r"# E: ([\w-]+)$", line):
            expected[number] = m.group(1)
    assert len(expected) >= 10
    flagged = {}
    for line in mypy(path):
        m = re.match(r".*stub_wrong_calls\.py:(\d+): error: .*\[([\w-]+)\]$", line)
        assert m, line
        flagged.setdefault(int(m.group(1)), set()).add(m.group(2))
    for number, code in expected.items():
        assert code in flagged.get(number, set()), f"line {number}: expected [{code}], got {flagged.get(number)}"
    # The calls that are right pass: the stub refuses nothing the module accepts there.
    assert set(flagged) == set(expected)
