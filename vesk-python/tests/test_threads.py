# The thread bound: set_num_threads, get_num_threads and VESK_NUM_THREADS, the bound kept by the threads that
# do the work, and what a forked child reports.
import os
import subprocess
import sys
import textwrap

import pytest

import _vesk_core as vc


def run_python(script, env_value=None):
    """Runs `script` in a fresh interpreter that finds the built modules, with VESK_NUM_THREADS as given
    (None: unset); returns the completed process."""
    # One BLAS thread: NumPy's library starts none of its own that could spin while CPU time is counted.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), OPENBLAS_NUM_THREADS="1",
               OMP_NUM_THREADS="1")
    env.pop("VESK_NUM_THREADS", None)
    if env_value is not None:
        env["VESK_NUM_THREADS"] = env_value
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=env, capture_output=True,
                          text=True, timeout=120)


# Steps a wide VecEnv and prints the bound, then how many threads ran the stepping (the calling thread and
# the pool's workers: the threads started since the first call that used some CPU time) and process CPU time
# over wall time. Without a bound, every CPU's worker takes part.
BUSY_THREADS = """
    import os, sys, time
    import numpy as np
    import _vesk_core as vc

    if {call} is not None:
        vc.set_num_threads({call})

    def cpu_ticks():
        ticks = {{}}
        for tid in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{{tid}}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except FileNotFoundError:
                continue
            ticks[tid] = int(fields[11]) + int(fields[12])  # utime + stime
        return ticks

    before = cpu_ticks()
    env = vc.VecEnv(65536, seed=0)
    actions = np.zeros(65536, np.int64)
    wall, cpu = time.monotonic(), time.process_time()
    for _ in range(150):
        env.step_all(actions)
    wall, cpu = time.monotonic() - wall, time.process_time() - cpu
    after = cpu_ticks()
    busy = 1 + sum(after[t] > 0 for t in after.keys() - before.keys())
    print(vc.get_num_threads(), busy, cpu / wall)
"""


@pytest.mark.parametrize(
    "env_value, call, bound",
    [
        ("2", None, 2),  # the variable alone
        (None, 2, 2),  # the call alone
        (" 3 ", 1, 1),  # the call overrides the variable; blanks around the number are allowed
    ],
)
def test_the_bound_holds_for_the_threads_that_do_the_work(env_value, call, bound):
    if len(os.sched_getaffinity(0)) <= bound + 1:
        pytest.skip("needs more CPUs than the bound to show it")
    done = run_python(BUSY_THREADS.format(call=call), env_value)
    assert done.returncode == 0, done.stderr
    got, busy, load = done.stdout.split()
    assert int(got) == bound
    assert 1 <= int(busy) <= bound
    assert float(load) < bound + 0.5


def test_the_default_is_the_cpus_this_process_may_run_on():
    done = run_python("import os, _vesk_core as vc; print(vc.get_num_threads())", env_value="")
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) == len(os.sched_getaffinity(0))


@pytest.mark.parametrize(
    "env_value, bound",
    [("0000000004", 4), ("+3", 3), ("1_0", 10), (" \t0_0_2\n", 2), (str(2**63 - 1), 2**63 - 1)],
)
def test_the_variable_is_read_as_int_reads_a_decimal(env_value, bound):
    assert int(env_value) == bound
    done = run_python("import _vesk_core as vc; print(vc.get_num_threads())", env_value)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) == bound


def test_a_bad_variable_fails_the_import_naming_it():
    # One interpreter tries every value: a failed import leaves nothing behind, so the next try imports
    # afresh, and the last, good value imports.
    whole = "VESK_NUM_THREADS must be a whole number >= 1, got '{}'"
    too_large = "VESK_NUM_THREADS must be at most 9223372036854775807, got '{}'"
    refused = [(value, whole) for value in ["0", "-2", "-0", "two", "2.5", "1e3", "0x10", "_4", "4_", "1__0",
                                            "+-4", "4 4", "3\xe9"]]
    refused += [(value, too_large) for value in [str(2**63), "99999999999999999999"]]
    done = run_python(f"""
        import os
        for value in {[value for value, _ in refused]!r}:
            os.environ["VESK_NUM_THREADS"] = value
            try:
                import _vesk_core
            except ValueError as e:
                print(e)
            else:
                print("imported with", repr(value))
        os.environ["VESK_NUM_THREADS"] = "2"
        import _vesk_core
        print(_vesk_core.get_num_threads())
    """)
    assert done.returncode == 0, done.stderr
    *refusals, last = done.stdout.splitlines()
    # The message shows the variable's bytes, those outside printable ASCII escaped: é is two in UTF-8.
    assert refusals == [message.format(value.encode().decode("ascii", "backslashreplace"))
                        for value, message in refused]
    assert last == "2"


@pytest.mark.parametrize(
    "n, error",
    [(0, ValueError), (-1, ValueError), (-(2**70), ValueError), (2**70, OverflowError), (2.0, TypeError),
     ("2", TypeError), (None, TypeError)],
)
def test_a_refused_bound_changes_nothing(n, error):
    before = vc.get_num_threads()
    with pytest.raises(error):
        vc.set_num_threads(n)
    assert vc.get_num_threads() == before


def test_the_functions_are_declared_like_the_others():
    assert vc.set_num_threads.__text_signature__ == "(n)"
    assert vc.get_num_threads.__text_signature__ == "()"
    assert {"set_num_threads", "get_num_threads"} <= set(vc.__all__)


def test_a_forked_child_runs_on_its_calling_thread_whatever_the_bound():
    pid = os.fork()
    if pid == 0:
        ok = False
        try:
            vc.set_num_threads(3)
            env = vc.VecEnv(4096, seed=0)
            env.step_all([0] * 4096)
            ok = vc.get_num_threads() == 1
        finally:
            os._exit(0 if ok else 1)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
