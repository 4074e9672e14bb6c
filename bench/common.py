"""Shared timing helpers for the side-by-side benchmarks."""
import os
import sys
import time

_BUILD = os.environ.get("VESK_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "build")
sys.path.insert(0, os.path.abspath(os.path.join(_BUILD, "python")))


def best_time(fn, repeat=5, number=1):
    """Best wall time of `number` calls of fn, over `repeat` runs, per call."""
    fn()
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


def fmt(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:8.1f} us"
    if seconds < 1:
        return f"{seconds * 1e3:8.2f} ms"
    return f"{seconds:8.2f} s "


def row(label, ours, peer, peer_name="numpy"):
    print(f"{label:<44} vesk {fmt(ours)}   {peer_name} {fmt(peer)}   ratio {peer / ours:7.2f}x")
