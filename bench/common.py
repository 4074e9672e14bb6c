"""The side-by-side benchmark harness that every benchmark in bench/ uses.

Time vesk against the peer a user would otherwise use (NumPy, PyTorch, plain Python) with `compare`:

    from common import compare, section
    import _vesk_core as vc

    section("compute_vtrace, 1,000,000 steps")
    compare("vs NumPy + Python backward loop",
            lambda: vc.compute_vtrace(log_rhos, rewards, values, dones, 0.5, 0.99),
            lambda: numpy_vtrace(log_rhos, rewards, values, dones, 0.5, 0.99))

prints

    compute_vtrace, 1,000,000 steps
      vs NumPy + Python backward loop          vesk  4.10 ms   numpy 101.20 ms   ratio   24.68x  [24.1-25.2]

The machine is shared: other builds come and go and the clock speed moves. Timing one side, then the
other, compares two different machines. So the sides run in alternating rounds (vesk then peer, then peer
then vesk, ...) and each side's time is the median over its rounds of the time per call. A round is
`number` back-to-back calls of one side, `number` chosen per side so that a round takes about `round_time`
seconds (a slow side runs once per round). The ratio is peer / vesk: above 1 means vesk is faster. It is the
median of the per-round ratios, and the bracket their spread (quartiles): a wide one says the machine was busy.

- Stateful sides (a push into a buffer) are fine: each side mutates its own object, both alike.
- A side that takes seconds: pass `rounds=3`; one that takes minutes: `rounds=1, number={"python": 1}`.
- More than two sides (a plain memory copy as a floor, say): `interleaved({"vesk": f, "copy": g, ...})`
  returns each side's median, for printing with `row`.
- A call's arguments are built outside the lambda, so only the call is timed. The garbage collector is
  paused inside a round, as `timeit` does.

Run a benchmark after a build with `/usr/bin/python3 bench/bench_NAME.py`; `VESK_BUILD_DIR` points at
another build directory than build/.
"""
import gc
import os
import statistics
import sys
import time

_BUILD = os.environ.get("VESK_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "build")
sys.path.insert(0, os.path.abspath(os.path.join(_BUILD, "python")))

ROUNDS = 11
ROUND_TIME = 0.05


def _calls_per_round(fn, round_time):
    """Calls of fn that take about round_time seconds, from a few warm-up calls (at least one)."""
    calls, elapsed = 0, 0.0
    while elapsed < round_time / 10 and calls < 1000:
        t0 = time.perf_counter()
        fn()
        elapsed += time.perf_counter() - t0
        calls += 1
    per_call = elapsed / calls
    return max(1, min(1_000_000, int(round_time / per_call))) if per_call > 0 else 1_000_000


def _timed_round(fn, number):
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        return (time.perf_counter() - t0) / number
    finally:
        if gc_was_enabled:
            gc.enable()


def interleaved(sides, rounds=ROUNDS, round_time=ROUND_TIME, number=None):
    """Times each callable of `sides` (a dict name -> fn) in alternating rounds.

    Returns name -> list of per-call times, one per round. By default each side gets its own calls per
    round, calibrated to about round_time seconds (the calibration calls the side at least once). `number`
    fixes them: an int for every side, or a dict name -> int for some (a side that takes minutes: 1)."""
    names = list(sides)
    fixed = number if isinstance(number, dict) else {n: number for n in names if number}
    numbers = {n: fixed.get(n) or _calls_per_round(sides[n], round_time) for n in names}
    times = {n: [] for n in names}
    for r in range(rounds):
        # Alternate the order so neither side always runs right after the other's cache and clock effects.
        for n in (names if r % 2 == 0 else reversed(names)):
            times[n].append(_timed_round(sides[n], numbers[n]))
    return times


def compare(label, ours, peer, peer_name="numpy", rounds=ROUNDS, round_time=ROUND_TIME, number=None):
    """Times vesk's callable against the peer's in alternating rounds, prints one row and returns the
    median seconds per call of (ours, peer)."""
    times = interleaved({"vesk": ours, peer_name: peer}, rounds, round_time, number)
    t_ours, t_peer = times["vesk"], times[peer_name]
    m_ours, m_peer = statistics.median(t_ours), statistics.median(t_peer)
    row(label, m_ours, m_peer, peer_name, ratios=[p / o for o, p in zip(t_ours, t_peer)])
    return m_ours, m_peer


def section(title):
    """A heading line above a group of rows."""
    print(title, flush=True)


def fmt(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:8.1f} us"
    if seconds < 1:
        return f"{seconds * 1e3:8.2f} ms"
    return f"{seconds:8.2f} s "


def row(label, ours, peer, peer_name="numpy", ratios=None, spread=None, as_cost=False):
    """One result line: vesk's time, the peer's, and peer / vesk, a speed-up. With `as_cost`, vesk / peer as a
    cost instead: "1.40x the cost" is a time 1.4 times the peer's.

    `ratios` are the per-round ratios of interleaved rounds, in the sense printed: the line then gives their
    median, bracketed by their quartiles, so the ratio always falls inside its bracket. Without them, the
    ratio is that of the two times, and `spread`, when given, is its bracket (sides timed apart)."""
    if ratios is not None:
        ratio, spread = statistics.median(ratios), quartiles(ratios)
    else:
        ratio = ours / peer if as_cost else peer / ours
    text = f"{ratio:5.2f}x the cost" if as_cost else f"ratio {ratio:7.2f}x"
    line = f"  {label:<44} vesk {fmt(ours)}   {peer_name} {fmt(peer)}   {text}"
    if spread is not None:
        line += f"  [{spread[0]:.3g}-{spread[1]:.3g}]"
    print(line, flush=True)


def quartiles(values):
    """The first and third quartiles of values (their least and greatest when fewer than 4), the spread `row`
    prints."""
    if len(values) < 4:
        return min(values), max(values)
    q = statistics.quantiles(values, n=4)
    return q[0], q[2]
