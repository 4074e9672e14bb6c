# The binding frame: argument parsing, borrowing, panics, conversions and module registration.
import gc
import os
import subprocess
import sys
import textwrap
import threading
import weakref

import numpy as np
import pytest

import _vesk_core as vc
import _vesk_frame_test as ft
from signal_helpers import asks_for_sigint, sequence_asking_for_sigint, sigint_handler_raising, sigint_then

NativePanic = ft.NativePanic


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: ft.parse(), "parse() missing 2 required positional arguments: 'a' and 'b'"),
        (lambda: ft.parse(1), "parse() missing 1 required positional argument: 'b'"),
        (lambda: ft.parse(1, 2, 3, 4), "parse() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: ft.parse(1, a=2), "parse() got multiple values for argument 'a'"),
        (lambda: ft.parse(1, 2, d=3), "parse() got an unexpected keyword argument 'd'"),
        (lambda: ft.parse(1, 2.0), "argument 'b': 'float' object cannot be interpreted as an integer"),
        (lambda: ft.Probe().set(1, 2), "Probe.set() takes 1 positional arguments but 2 were given"),
        (lambda: ft.Probe(1), "Probe.__new__() takes 0 positional arguments but 1 was given"),
        (lambda: vc.compute_gae(),
         "compute_gae() missing 6 required positional arguments: "
         "'rewards', 'values', 'dones', 'last_value', 'gamma', and 'lam'"),
    ],
)
def test_parse_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_parse_accepts_keywords_and_defaults():
    assert ft.parse(1, 2) == 103
    assert ft.parse(c=3, b=2, a=1) == 6


def test_defaults_are_the_values_of_their_signature_texts():
    assert ft.defaults.__text_signature__ == '(i=7, f=0.8, s="future", n=None, b=False, e=2.5e-4, m=-3)'
    assert ft.defaults() == (7, float(np.float32(0.8)), "future", None, False, 2.5e-4, -3.0)
    assert ft.defaults(n=4, b=True, i=1) == (1, float(np.float32(0.8)), "future", 4, True, 2.5e-4, -3.0)
    # A default is converted like a given value, so an explicit None is refused where None is no default.
    with pytest.raises(TypeError, match="^argument 'i': "):
        ft.defaults(None)


def test_docstrings_and_names_come_from_the_declarations():
    assert ft.Probe.get.__text_signature__ == "($self)" and ft.Probe.get.__doc__ == "The value."
    assert ft.Probe.set.__text_signature__ == "($self, value)"
    assert ft.Probe.make.__text_signature__ == "(value=5)" and ft.Probe.make().get() == 5
    with pytest.raises(TypeError, match=r"^Probe\.make\(\) takes from 0 to 1 positional arguments but 2 were given$"):
        ft.Probe.make(1, 2)
    with pytest.raises(TypeError, match=r"^Probe\.get\(\) takes no arguments \(1 given\)$"):
        ft.Probe().get(1)


def test_overflow_passes_without_argument_prefix():
    with pytest.raises(OverflowError) as e:
        ft.parse(-1, 2)
    assert not str(e.value).startswith("argument")


def test_panics_raise_native_panic_with_report(capfd):
    with pytest.raises(BaseException) as e:
        ft.panic("invariant broken")
    assert type(e.value).__name__ == "NativePanic"
    assert not isinstance(e.value, Exception)
    assert e.value.args == ("invariant broken",)
    err = capfd.readouterr().err
    assert "thread '<unnamed>' (" in err and "panicked at " in err
    assert err.index("panicked at ") < err.index("invariant broken")
    assert "NativePanic" not in dir(vc)


@pytest.mark.parametrize(
    "kind, exc, text",
    [
        ("int", NativePanic, "native code panicked"),
        ("std", NativePanic, "a C++ exception escaped"),
        ("bad_alloc", MemoryError, None),
        ("core", RuntimeError, "Buffer error: batch_size 1 > buffer len 0"),
        ("core_value", ValueError, "Buffer error: batch_size 1 > buffer len 0"),
        ("argument", ValueError, "alpha must be in (0, 1)"),
        ("api", NativePanic, "Python API call failed"),
    ],
)
def test_exception_kinds_at_the_boundary(kind, exc, text):
    with pytest.raises(exc) as e:
        ft.throw_kind(kind)
    if text is not None:
        assert str(e.value) == text
    if kind == "int":
        assert len(text) == 20


def test_reference_released_without_lock_is_applied_later():
    class Obj:
        pass

    o = Obj()
    w = weakref.ref(o)
    ft.release_without_gil(o)
    del o
    ft.parse(1, 2)
    gc.collect()
    assert w() is None


def test_lock_is_retaken_after_release():
    assert ft.call_after_release(lambda: 7) == 7


def test_conversion_reentering_the_same_object_meets_the_borrow():
    p = ft.Probe()
    p.set(3)

    class ReadsProbe:
        def __index__(self):
            return p.get()

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        p.set(ReadsProbe())
    assert p.get() == 3
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        p.with_shared(lambda: p.set(1))
    assert p.with_shared(lambda: p.get()) == 3 and len(p) == 3


def test_class_objects():
    p = ft.Probe()
    assert type(p).__module__ == "builtins"
    assert ft.Probe.__text_signature__ == "()"
    with pytest.raises(TypeError):
        type("Sub", (ft.Probe,), {})
    with pytest.raises(AttributeError):
        p.undefined = 1
    with pytest.raises(TypeError):
        weakref.ref(p)


def test_instances_do_not_leak_type_references():
    probe = ft.Probe
    probe()
    before = sys.getrefcount(probe)
    for _ in range(1000):
        probe()
    assert sys.getrefcount(probe) - before < 5


def test_module_registration():
    assert vc.__doc__ == ""
    assert isinstance(vc.__all__, list) and vc.__all__ == [n for n in vc.__all__ if hasattr(vc, n)]
    for name in vc.__all__:
        obj = getattr(vc, name)
        if not isinstance(obj, type):
            assert obj.__module__ == "_vesk_core"
            assert obj.__self__ is vc
    assert vc.compute_gae.__text_signature__ == "(rewards, values, dones, last_value, gamma, lam)"


def test_reimport_returns_the_cached_module():
    first = sys.modules.pop("_vesk_core")
    import _vesk_core as again

    assert again is first


def test_subinterpreter_import_fails():
    code = textwrap.dedent(
        """
        import _vesk_core
        try:
            import _interpreters as interp  # CPython 3.13 on: the error comes back as a snapshot
        except ImportError:
            import _xxsubinterpreters as interp
            sid = interp.create()
            try:
                interp.run_string(sid, "import _vesk_core")
            except Exception as e:
                print(type(e).__name__, e)
        else:
            sid = interp.create("legacy")  # shares the main interpreter's lock, so the module's own check runs
            error = interp.run_string(sid, "import _vesk_core")
            print(error.type.__name__, error.msg)
        print(_vesk_core.compute_gae is not None)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=":".join(sys.path)))
    assert "ImportError" in out.stdout and "vesk-python modules do not yet support subinterpreters" in out.stdout
    assert out.stdout.strip().endswith("True")


BLOCK_NUMPY = "sys.modules['numpy'] = None"
INTERRUPT_NUMPY = """
class Interrupt:
    def find_spec(self, name, path=None, target=None):
        if name == 'numpy':
            raise KeyboardInterrupt
sys.meta_path.insert(0, Interrupt())
"""


@pytest.mark.parametrize(
    "before, outcome",
    [
        ("", "imported with numpy"),
        (BLOCK_NUMPY, "ImportError: Failed to access NumPy array API capsule: import of numpy halted; "
                      "None in sys.modules (caused by ModuleNotFoundError)"),
        (INTERRUPT_NUMPY, "KeyboardInterrupt:  (caused by NoneType)"),
    ],
    ids=["numpy", "no-numpy", "interrupted"],
)
def test_importing_the_module_loads_numpy(before, outcome):
    # Loaded at import, so no later call runs NumPy's import (where a pending Ctrl-C would raise).
    code = "import sys\n" + textwrap.dedent(before) + textwrap.dedent("""
        try:
            import _vesk_core
            print("imported with", *[m for m in ("numpy",) if m in sys.modules])
        except BaseException as e:
            print(f"{type(e).__name__}: {e} (caused by {type(e.__cause__).__name__})")
        """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, PYTHONPATH=":".join(sys.path)))
    assert out.stdout.strip() == outcome, out.stderr


CTRL_C = """
import os, signal, threading, time
import _vesk_core as vc
{setup}
threading.Timer({delay}, os.kill, (os.getpid(), signal.SIGINT)).start()
result = None
try:
    result = {call}
    time.sleep(1)  # a signal that comes after the call is raised here
except KeyboardInterrupt:
    print("interrupted")
{check}
"""


@pytest.mark.parametrize(
    "setup, delay, call, check, printed",
    [
        ("v = vc.VecEnv(2 * 10**6)", 0.05, "v.reset_all()", "", ["interrupted"]),
        # The signal lands while recv waits for the first batch, which arrives within the same wait: the batch
        # received next is still the first, as a same-seed twin (same start states) shows.
        ("args = ('CartPole-v1', 256, 4, 2, 64)\nsubject = vc.PolicyCollector(*args, seed=5, capacity=1)", 0.005,
         "subject.recv()",
         "result = result or subject.recv()\n"
         "twin = vc.PolicyCollector(*args, seed=5, capacity=1).recv()\n"
         "print(result['observations'][:1024].tobytes() == twin['observations'][:1024].tobytes())",
         ["interrupted", "True"]),
    ],
    ids=["reset_all", "recv"],
)
def test_ctrl_c_in_the_first_array_returning_call_raises_keyboard_interrupt(setup, delay, call, check, printed):
    code = CTRL_C.format(setup=setup, delay=delay, call=call, check=check)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, PYTHONPATH=":".join(sys.path)))
    assert out.returncode == 0 and out.stdout.splitlines() == printed, out.stderr


def test_property_setter_converts_then_borrows():
    p = ft.Probe()
    p.value = 5
    assert p.get() == 5 and ft.Probe.value.__doc__ == "The value."
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del p.value
    with pytest.raises(TypeError, match="^argument 'value': 'str' object cannot be interpreted as an integer$"):
        p.value = "x"
    with pytest.raises(OverflowError) as e:
        p.value = -1
    assert not str(e.value).startswith("argument")
    assert ft.BoundProbe.one.__doc__ == ""


def test_thread_bound_class_is_refused_and_abandoned_on_other_threads(monkeypatch):
    p = ft.BoundProbe()
    assert p.get() == 1 and p.one == 1
    caught = []

    def use():
        try:
            p.get()
        except BaseException as e:
            caught.append(e)

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert type(caught[0]) is NativePanic and "BoundProbe is unsendable, but sent to another thread" in str(caught[0])
    assert p.get() == 1

    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    holder = [ft.BoundProbe()]
    drops = ft.bound_drops()
    t = threading.Thread(target=holder.clear)
    t.start()
    t.join()
    assert len(reports) == 1 and reports[0].exc_type is RuntimeError
    assert str(reports[0].exc_value) == "BoundProbe is unsendable, but is being dropped on another thread"
    assert ft.bound_drops() == drops + 1  # reported, then dropped rather than leaked
    del p
    assert ft.bound_drops() == drops + 2


def test_a_record_owning_a_thread_is_built_in_place_and_dropped_without_the_lock():
    # The worker's thread takes the interpreter lock before it ends: releasing the instance while holding
    # the lock would never return. Run apart, so that such a hang fails this test alone.
    code = textwrap.dedent(
        """
        import threading, _vesk_frame_test as ft
        workers = [ft.Worker() for _ in range(4)]
        del workers
        t = threading.Thread(target=lambda: ft.Worker())
        t.start()
        t.join()
        print(ft.worker_exits())
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                         env=dict(os.environ, PYTHONPATH=":".join(sys.path)))
    assert out.stdout.strip() == "5", out.stderr


DAEMONS_AT_EXIT = """
import threading, time
import numpy as np
import _vesk_core as vc

x, n = np.linspace(-1.0, 1.0, 64), 4096

def spin():
    \"\"\"Python code long enough that the interpreter hands its lock to another thread meanwhile.\"\"\"
    for _ in range(3000):
        pass

class Busy:
    def __index__(self):
        spin()
        return 16

class Finalised:
    def __del__(self):
        spin()

class Env:
    def step(self, action):
        spin()
        return np.zeros(4), 1.0, False, False, {"kept": Finalised()}

def call():
    CALL

def loop():
    while True:
        call()

for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
print("main done")
"""


@pytest.mark.parametrize(
    "call",
    [
        # The lock released for the whole core, for part of it, and between the slices of a wait.
        "vc.compute_gae_batched(np.ones(n), np.zeros(n), np.zeros(n), np.zeros(16), 256, 0.99, 0.95)",
        "vc.compute_batch_token_kl(x, x, 16)",
        "vc.compute_batch_token_kl_schulman(x, x, 16)",
        "vc.compute_batch_token_kl_f32(x.astype(np.float32), x.astype(np.float32), 16)",
        "vc.compute_batch_token_kl_schulman_f32(x.astype(np.float32), x.astype(np.float32), 16)",
        "vc.compute_batch_group_advantages(x, 16)",
        "vc.Pipeline(1).recv()",
        "vc.PolicyCollector('CartPole-v1', 2, 4, 2, 4, capacity=1).recv()",
        # A release that joins a thread without the lock.
        "vc.PolicyCollector('CartPole-v1', 2, 4, 2, 4, capacity=1)",
        # Python code run inside a call: a conversion, an environment's step and a finalizer of its result.
        "vc.compute_gae_batched(np.ones(n), np.zeros(n), np.zeros(n), np.zeros(16), Busy(), 0.99, 0.95)",
        "vc.GymEnv(Env()).step(0)",
    ],
)
def test_daemon_threads_inside_a_call_let_the_interpreter_exit(call):
    # While the interpreter finalises, it ends a thread that waits for its lock: the process must exit as
    # it would without these threads.
    code = DAEMONS_AT_EXIT.replace("CALL", call)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, PYTHONPATH=":".join(sys.path)))
    assert (out.returncode, out.stdout, out.stderr) == (0, "main done\n", "")


@pytest.mark.parametrize(
    "registered, order, result",
    [
        (["b", "a"], ["a", "x", "b"], ["a", "b"]),
        ([], ["a"], []),
        (["a", "c"], ["a", "b"], "'c' is registered but missing from the registration order"),
        (["a", "b", "a"], ["a", "b"], "'a' is registered twice"),
    ],
)
def test_registration_order(registered, order, result):
    if isinstance(result, list):
        assert ft.registration_order(registered, order) == result
    else:
        with pytest.raises(NativePanic, match=f"^{result}$"):
            ft.registration_order(registered, order)


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class BadItems:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise KeyError(i)


@pytest.mark.parametrize(
    "obj, values",
    [
        ([1, 2, 3], [1, 2, 3]),
        ((0, 4294967295), [0, 4294967295]),
        ([True, False], [1, 0]),
        ([Index(5), np.int64(6)], [5, 6]),
        (np.array([3, 4], np.uint32), [3, 4]),
        (np.arange(6, dtype=np.uint32)[::2], [0, 2, 4]),
        (np.array([7, 8], np.int64), [7, 8]),
        (np.array([0, 2**32 - 1], np.uint64), [0, 2**32 - 1]),
        (np.array([5, 6], ">i4"), [5, 6]),
        (np.array([9, 1, 2], np.int8)[::-2], [2, 9]),
        (np.array([1, 2**32], np.uint64), None),
        (np.array([3, -1], np.int16), None),
        ([], []),
        ([1, -1], None),
        ([1, 2 ** 32], None),
        ([1.0], None),
        (np.array([1.0], np.float32), None),
        (np.zeros((2, 2), np.float32), None),
        ("12", None),
        (5, None),
        (iter([1, 2]), None),
        (BadItems(), None),
    ],
)
def test_u32_sequence_attempt(obj, values):
    assert ft.u32_sequence(obj) == values
    assert ft.parse(1, 2) == 103  # a failed attempt leaves no error pending


def test_u32_sequence_reads_a_list_changed_by_its_own_conversion():
    items = [1, 2, 3]

    class Shrinks:
        def __index__(self):
            items.clear()
            return 9

    items.insert(0, Shrinks())
    assert ft.u32_sequence(items) == [9]


def misaligned_2d(a):
    raw = np.zeros(a.nbytes + 1, np.uint8)
    m = np.frombuffer(raw, a.dtype, count=a.size, offset=1).reshape(a.shape)
    m[...] = a
    return m


@pytest.mark.parametrize(
    "make",
    [
        lambda a: a,
        lambda a: a.T.copy().T,
        lambda a: a[::-1, ::-1].copy()[::-1, ::-1],
        lambda a: np.asfortranarray(a),
        misaligned_2d,
        lambda a: np.repeat(a, 2, axis=1)[:, ::2],
    ],
    ids=["c-order", "transposed", "negative-strides", "fortran", "misaligned", "strided"],
)
def test_rows_of_a_2d_float32_array_of_any_strides(make):
    a = np.arange(12, dtype=np.float32).reshape(3, 4)
    rows = ft.rows_2d(make(a))
    assert len(rows) == 3 and all(r.dtype == np.float32 for r in rows)
    np.testing.assert_array_equal(np.stack(rows), a)
    assert [r.tolist() for r in ft.rows_2d(np.broadcast_to(np.float32(2), (2, 3)))] == [[2, 2, 2]] * 2
    assert [r.tolist() for r in ft.rows_2d(np.zeros((2, 0), np.float32))] == [[], []]


@pytest.mark.parametrize("obj", [np.zeros(3, np.float32), np.zeros((2, 2)), np.zeros((1, 1, 1), np.float32), [[1.0]]])
def test_rows_2d_refuses_other_objects(obj):
    assert ft.rows_2d(obj) is None


def test_rows_2d_of_an_array_changed_before_the_copy_are_refused():
    a = np.zeros((2, 2), np.float32)
    with pytest.raises(RuntimeError, match="^array argument 'obj' was changed"):
        ft.rows_2d(a, lambda: setattr(a, "shape", (4, 1)))


def test_list_of_optional_arrays():
    items = ft.optional_arrays([2, -1, 0])
    assert items[1] is None and items[0].dtype == np.float32 and items[0].tolist() == [0.0, 1.0]
    assert items[2].dtype == np.float32 and items[2].size == 0
    assert ft.optional_arrays([]) == []


def test_call_method_with_positional_arguments_and_keywords():
    class Env:
        def step(self, *args, **kwargs):
            return args, kwargs

        def fail(self):
            raise KeyError("inner")

    env = Env()
    assert ft.call(env, "step", [1]) == ((1,), {})
    assert ft.call(env, "step", [], {"seed": 7}) == ((), {"seed": 7})
    assert ft.call(env, "step", [1, 2], {"a": 3}) == ((1, 2), {"a": 3})
    with pytest.raises(KeyError, match="inner"):
        ft.call(env, "fail", [])
    with pytest.raises(AttributeError, match="reset"):
        ft.call(42, "reset", [])


def test_result_dict_insertions():
    d = ft.result_dict()
    assert list(d) == ["low", "shape", "empty", "f32", "reward", "n", "terminated"]
    f32_tenth = float(np.float32(0.1))
    assert d == {"low": [-2.0, f32_tenth], "shape": [3, 4], "empty": [], "f32": f32_tenth, "reward": 0.1, "n": 7,
                 "terminated": True}


def test_native_panic_raised_in_called_python_code_resumes(capfd):
    with pytest.raises(NativePanic, match="^nested$"):
        ft.call_after_release(lambda: ft.panic("nested"))
    err = capfd.readouterr().err
    assert "Python stack trace below:" in err and err.count("nested") >= 2


def test_a_pending_signal_does_not_take_the_place_of_a_resumed_panic(capfd):
    # The nested panic is raised with SIGINT pending, and no Python code runs before the outer call reads it.
    def handlers_run_here():
        pass

    with sigint_handler_raising(TimeoutError("alarm")):
        try:
            ft.call_after_release(sigint_then(ft.panic, "nested"))
        except BaseException as e:
            arrived = e
        try:
            handlers_run_here()
        except TimeoutError:
            pass  # the handler ran after the call (an interpreter that displays tracebacks in Python runs it there)
    assert type(arrived) is NativePanic and str(arrived) == "nested"


def sigint_index():
    return type("SigintIndex", (), {"__index__": asks_for_sigint(4)})()


def sigint_float():
    return type("SigintFloat", (), {"__float__": asks_for_sigint(0.0)})()


# Each call converts an argument that asks for SIGINT, then one that fails, whose TypeError gets the parameter's
# name: str() of that error runs the handler first.
FAILING_AFTER_SIGINT = {
    "VecEnv": lambda: vc.VecEnv(sigint_index(), seed=object()),
    "ReplayBuffer": lambda: vc.ReplayBuffer(sigint_index(), 4, object()),
    "compute_gae": lambda: vc.compute_gae(*(np.zeros(2),) * 3, sigint_float(), object(), 0.9),
    "compute_gae_batched": lambda: vc.compute_gae_batched(*(np.zeros(2),) * 3, np.zeros(1), sigint_index(), 0.9,
                                                          object()),
}


@pytest.mark.parametrize("call", FAILING_AFTER_SIGINT.values(), ids=FAILING_AFTER_SIGINT.keys())
@pytest.mark.parametrize("raised", [KeyboardInterrupt(), TimeoutError("from the handler")],
                         ids=["KeyboardInterrupt", "TimeoutError"])
def test_a_signal_handlers_exception_while_an_argument_error_is_built_arrives_as_raised(call, raised):
    with sigint_handler_raising(raised), pytest.raises(type(raised)) as e:
        call()
    assert e.value is raised


class Unprintable:
    """An object whose str() raises `exc`."""

    def __init__(self, exc):
        self.exc = exc

    def __str__(self):
        raise self.exc


class RaisingIndex:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


INTEGER_ARGUMENTS = {
    "ReplayBuffer": lambda arg: vc.ReplayBuffer(arg, 3, 2),
    "VecEnv": lambda arg: vc.VecEnv(2, seed=arg),
}


@pytest.mark.parametrize("call", INTEGER_ARGUMENTS.values(), ids=INTEGER_ARGUMENTS.keys())
@pytest.mark.parametrize("raised, arrives", [
    (TypeError(Unprintable(ValueError("no text"))), "the TypeError"),
    (TypeError("bad \udc80 index"), "the TypeError"),
    (TypeError(Unprintable(KeyboardInterrupt())), "what str() raised"),
], ids=["str-fails", "surrogate", "str-interrupted"])
def test_a_type_error_whose_text_cannot_be_read_arrives_unchanged(call, raised, arrives):
    want = raised if arrives == "the TypeError" else raised.args[0].exc
    with pytest.raises(type(want)) as e:
        call(RaisingIndex(raised))
    assert e.value is want


def test_a_type_name_that_utf8_cannot_encode_appears_escaped():
    odd = type("Q", (), {})
    odd.__qualname__ = "Q\udc80"
    with pytest.raises(TypeError) as e:
        vc.compute_gae(odd(), np.zeros(3), np.zeros(3), 0.0, 0.9, 0.9)
    assert str(e.value) == "argument 'rewards': 'Q\\udc80' object cannot be converted to 'ndarray<float64, 1>'"


def plain(result):
    """A result of lists, dicts and arrays as nested Python values, for comparing two of them."""
    if isinstance(result, np.ndarray):
        return result.dtype.str, result.tolist()
    if isinstance(result, dict):
        return {key: plain(value) for key, value in result.items()}
    return [plain(item) for item in result]


# The calls that take a sequence of 1-D arrays, with that dtype.
ARRAY_SEQUENCE_CALLS = {
    "average_weight_vectors": (vc.average_weight_vectors, np.float32),
    "pack_sequences": (lambda sequences: vc.pack_sequences(sequences, 8), np.uint32),
}


class Claims:
    """A sequence of `items` whose __len__ returns `length`, or raises it when it is an exception."""

    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("name", ARRAY_SEQUENCE_CALLS)
def test_an_array_sequence_is_read_by_its_items_whatever_length_it_claims(name):
    call, dtype = ARRAY_SEQUENCE_CALLS[name]
    items = [np.arange(3, dtype=dtype), np.arange(3, dtype=dtype) + 2]
    want = plain(call(items))
    for length in [0, 1, 2**40, 2**62, TypeError("no length")]:
        assert plain(call(Claims(items, length))) == want
    # An array of zero strides claims its length too; its items are scalars, refused at the first.
    with pytest.raises(TypeError, match=r"^argument '\w+': '\w+' object cannot be converted to 'ndarray<"):
        call(np.broadcast_to(dtype(1), (2**40,)))


# A length that len() refuses: any error of __len__ but a TypeError (which says "no length"), and a length
# that is negative or too large.
LEN_REFUSED = {"RuntimeError": RuntimeError("from __len__"), "KeyboardInterrupt": KeyboardInterrupt(),
               "SystemExit": SystemExit(3), "negative": -1, "oversized": 2**63}


@pytest.mark.parametrize("name", ARRAY_SEQUENCE_CALLS)
@pytest.mark.parametrize("length", LEN_REFUSED.values(), ids=LEN_REFUSED.keys())
def test_a_length_that_len_refuses_raises_what_len_raises(name, length):
    call, dtype = ARRAY_SEQUENCE_CALLS[name]
    claims = Claims([np.zeros(2, dtype)], length)
    with pytest.raises(BaseException) as want:
        list(claims)
    with pytest.raises(type(want.value)) as e:
        call(claims)
    assert str(e.value) == str(want.value)
    if isinstance(length, BaseException):
        assert e.value is length


@pytest.mark.parametrize("name", ARRAY_SEQUENCE_CALLS)
@pytest.mark.parametrize("raised", [TypeError("from the handler"), TimeoutError("from the handler")],
                         ids=["TypeError", "TimeoutError"])
def test_a_signal_handlers_exception_while_arrays_convert_arrives_as_raised(name, raised):
    call, dtype = ARRAY_SEQUENCE_CALLS[name]
    items, unread = sequence_asking_for_sigint([np.zeros(2, dtype)] * 4096)  # several looks at pending signals
    with sigint_handler_raising(raised), pytest.raises(type(raised)) as e:
        call(items)
    assert e.value is raised  # not rewritten as a TypeError of the argument
    assert unread.__length_hint__() > 0  # raised while the arrays converted, not once the call returned
