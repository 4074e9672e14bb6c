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
        import _vesk_core, _xxsubinterpreters as interp
        sid = interp.create()
        try:
            interp.run_string(sid, "import _vesk_core")
        except Exception as e:
            print(type(e).__name__, e)
        print(_vesk_core.compute_gae is not None)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=":".join(sys.path)))
    assert "ImportError" in out.stdout and "subinterpreters" in out.stdout
    assert out.stdout.strip().endswith("True")


def test_importing_the_module_does_not_import_numpy():
    code = "import sys, _vesk_core; print('numpy' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=":".join(sys.path)))
    assert out.stdout.strip() == "False"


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
    t = threading.Thread(target=holder.clear)
    t.start()
    t.join()
    assert len(reports) == 1 and reports[0].exc_type is RuntimeError
    assert str(reports[0].exc_value) == "BoundProbe is unsendable, but is being dropped on another thread"


def test_native_panic_raised_in_called_python_code_resumes(capfd):
    with pytest.raises(NativePanic, match="^nested$"):
        ft.call_after_release(lambda: ft.panic("nested"))
    err = capfd.readouterr().err
    assert "Python stack trace below:" in err and err.count("nested") >= 2
