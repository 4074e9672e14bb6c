# The type stub _vesk_core.pyi against the built module (stubtest; the constructors, which stubtest cannot see;
# the keys and value types of the dicts it returns), and with mypy: the examples pass, and each wrong call of
# stub_wrong_calls.py is flagged on its line.
import ast
import inspect
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import _vesk_core as vc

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


@mypy_tool
def test_examples_pass_mypy():
    assert mypy(os.path.join(ROOT, "examples")) == []


@mypy_tool
def test_each_wrong_call_is_flagged_on_its_line():
    path = os.path.join(os.path.dirname(__file__), "stub_wrong_calls.py")
    with open(path) as f:
        marks = [(number, re.search(r"# E: ([\w-]+)$", line)) for number, line in enumerate(f, start=1)]
    expected = {number: m.group(1) for number, m in marks if m}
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


def stub_typed_dicts():
    """TypedDict name -> {key: annotation text}, inherited keys included, as the stub declares them."""
    fields = {}
    for cls in stub_classes():
        bases = [ast.unparse(b) for b in cls.bases]
        if bases == ["TypedDict"] or (bases and bases[0] in fields):
            own = {n.target.id: ast.unparse(n.annotation) for n in cls.body if isinstance(n, ast.AnnAssign)}
            fields[cls.name] = {**fields.get(bases[0], {}), **own}
    return fields


DTYPES = {"_F32": np.float32, "_F64": np.float64, "_U8": np.uint8, "_U32": np.uint32, "_U64": np.uint64}


def matches(value, annotation):
    """Whether a runtime value is of the stub's annotation (the forms the stub's dicts use)."""
    if "|" in annotation and not annotation.startswith("list["):
        return any(matches(value, part.strip()) for part in annotation.split("|"))
    if annotation in DTYPES:
        return isinstance(value, np.ndarray) and value.dtype == DTYPES[annotation]
    if annotation.startswith("list["):
        return isinstance(value, list) and all(matches(v, annotation[5:-1]) for v in value)
    if annotation.startswith("Literal["):
        return value in ast.literal_eval(annotation[8:-1] + ",")
    if annotation == "None":
        return value is None
    return annotation == "Any" or type(value).__name__ == annotation


class PythonEnv:
    def step(self, action):
        return np.zeros(3), 1, False, np.bool_(True), {}

    def reset(self, seed=None):
        return np.zeros(3), {}


def dicts_of_the_module(tmp_path):
    """TypedDict name -> a dict that the module returned where the stub declares that type."""
    f32 = np.zeros(8, np.float32)
    n = 12
    flags = np.zeros(n, np.uint8)
    flags[5] = flags[11] = 1
    mmap = vc.MmapReplayBuffer(2, 16, 2, 1, str(tmp_path / "cold"))
    prioritized = vc.PrioritizedReplayBuffer(16, 2, 1)
    sequences = vc.SequenceReplayBuffer(32, 2, 1)
    her = vc.HERBuffer(32, 4, 1, 2, 0, 2)
    for i in range(n):
        mmap.push(f32[:2], f32[:1], 1.0, False, False)
        prioritized.push(f32[:2], f32[:1], 1.0, False, False)
        sequences.push(f32[:2], f32[:2], f32[:1], 1.0, bool(flags[i]), False)
        her.push(f32[:4], f32[:4], f32[:1], 1.0, bool(flags[i]), False)
    offline = vc.OfflineDatasetBuffer(np.zeros(2 * n, np.float32), np.zeros(2 * n, np.float32), np.zeros(n, np.float32),
                                      np.zeros(n, np.float32), flags, np.zeros(n, np.uint8))
    envs = vc.VecEnv(2, seed=1)
    for _ in range(500):  # a cart pushed one way falls within a few dozen steps: terminal_obs then holds one
        stepped = envs.step_all([0, 0])
        if any(obs is not None for obs in stepped["terminal_obs"]):
            break
    collector = vc.PolicyCollector("CartPole-v1", 2, 4, 2, 4)
    try:
        collected = collector.recv()
    finally:
        collector.stop()
    policy = vc.ActorCritic("tensor", 4, 2)
    return {
        "_CartPoleStep": vc.CartPole(seed=1).step(0),
        "_GymEnvStep": vc.GymEnv(PythonEnv()).step(0),
        "_VecEnvStep": stepped,
        "_DiscreteSpace": envs.action_space,
        "_BoxSpace": vc.VecEnv(1, env_id="HalfCheetah-v4").action_space,
        "_Sample": mmap.sample(4, 1),
        "_PrioritizedSample": prioritized.sample(4),
        "_OfflineSample": offline.sample(4, 1),
        "_Trajectories": offline.sample_trajectories(2, 3, 1),
        "_DatasetStats": offline.stats(),
        "_Sequences": sequences.sample_sequences(2, 3, 1),
        "_PPOStats": policy.ppo_step(f32, f32[:2], f32[:2], f32[:2], f32[:2], f32[:2]),
        "_CollectorBatch": collected,
        "_PackedBin": vc.pack_sequences([np.arange(3, dtype=np.uint32)], 8)[0],
    }, [sequences.sample(4, 1), her.sample(4), vc.ReplayBuffer(4, 2, 1).sample(0, 1)]


def test_the_dicts_have_the_keys_and_value_types_the_stub_declares(tmp_path):
    declared = stub_typed_dicts()
    returned, other_samples = dicts_of_the_module(tmp_path)
    # No environment has a multi-discrete action space yet.
    assert sorted(returned) == sorted(set(declared) - {"_MultiDiscreteSpace"})
    for name, value in [*returned.items(), *(("_Sample", sample) for sample in other_samples)]:
        assert sorted(value) == sorted(declared[name]), name
        for key, annotation in declared[name].items():
            assert matches(value[key], annotation), f"{name}[{key!r}]: {value[key]!r} is no {annotation}"
