"""What examples/dask_ppo.py and examples/dask_sweep.py share: the cluster's arguments, reaching a running
cluster or starting a local one, Ctrl-C, and closing everything within a bounded time.

Ctrl-C: the first SIGINT raises KeyboardInterrupt in the main thread (at once, or once a cluster being
started exists, so that there is something to close), and every later one is ignored, so that a second
Ctrl-C cannot break into the close. The local cluster's worker processes, which get the terminal's SIGINT
too, ignore it: the learner closes them.
"""
import contextlib
import math
import os
import signal
import sys

from distributed import Client, LocalCluster

CLOSE_SECONDS = 10.0  # the longest the client and the local cluster each take to close


def add_arguments(parser, default_workers=2):
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, default=default_workers,
                       help=f"worker processes of a local cluster on 127.0.0.1 (default {default_workers})")
    where.add_argument("--scheduler", help="the address of a running cluster's scheduler, instead")
    parser.add_argument("--threads-per-worker", type=int, default=None,
                        help="the module's threads in each worker process (default: its CPUs / its workers, "
                             "unless VESK_NUM_THREADS is set where the worker started)")
    parser.add_argument("--connect-timeout", type=float, default=10.0,
                        help="seconds to reach the scheduler (default 10)")


def check_arguments(parser, args):
    """Usage errors (exit status 2) for what argparse lets through."""
    if args.scheduler is not None and not args.scheduler.strip():
        parser.error("--scheduler needs an address, such as tcp://HOST:8786")
    if args.workers < 1:
        parser.error("--workers must be at least 1")
    if args.threads_per_worker is not None and args.threads_per_worker < 1:
        parser.error("--threads-per-worker must be at least 1")
    if not (math.isfinite(args.connect_timeout) and args.connect_timeout > 0):
        parser.error("--connect-timeout must be a positive number of seconds")


def threads_for(threads, workers_here):
    """The module's threads for a worker process: `threads` when given, else its CPUs divided by the workers
    on its machine, unless VESK_NUM_THREADS was set where it started (None: leave the module's own bound)."""
    if threads is None and "VESK_NUM_THREADS" not in os.environ:
        threads = max(1, len(os.sched_getaffinity(0)) // max(1, workers_here))
    return threads


class Interrupts:
    """The SIGINT handler of the process running an example."""

    def __init__(self):
        self.fired = False
        self.holding = False
        self.pending = False
        signal.signal(signal.SIGINT, self._handle)

    def _handle(self, signum, frame):
        if self.fired:
            return
        self.fired = True
        if self.holding:
            self.pending = True
        else:
            raise KeyboardInterrupt

    @contextlib.contextmanager
    def held(self):
        """Holds a Ctrl-C back until the block has ended, then raises it."""
        self.holding = True
        try:
            yield
        finally:
            self.holding = False
        if self.pending:
            raise KeyboardInterrupt


def ignore_interrupts_in_local_workers(module_name):
    """Called at the top of an example: multiprocessing's spawn runs the file under "__mp_main__" in each
    local worker process (again in one that a nanny restarts), whose SIGINT is the learner's to handle."""
    if module_name == "__mp_main__":
        signal.signal(signal.SIGINT, signal.SIG_IGN)


def connect(args, held, prog, interrupts):
    """Puts the client, and with --workers the local cluster, into `held` as soon as each exists, so that
    whatever happens next closes them. Exits with status 2 when the scheduler cannot be reached."""
    if args.scheduler is not None:
        try:
            held["client"] = Client(args.scheduler, timeout=args.connect_timeout, direct_to_workers=True)
        except (OSError, ValueError, TypeError) as e:  # Dask's time-outs are OSErrors
            print(f"{prog}: no Dask scheduler reachable at {args.scheduler}: {e}", file=sys.stderr, flush=True)
            sys.exit(2)
        return
    with interrupts.held():
        held["cluster"] = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                       worker_dashboard_address="127.0.0.1:0")
        held["client"] = Client(held["cluster"], direct_to_workers=True)


def close(held):
    """Closes what `held` holds: a fleet of collectors (its close() bounds itself), then the client and the local
    cluster, each within CLOSE_SECONDS; Ctrl-C is ignored from here on."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if "fleet" in held:
        with contextlib.suppress(Exception):
            held["fleet"].close()
    for name in ("client", "cluster"):
        if name in held:
            with contextlib.suppress(Exception):  # a scheduler lost or hung: the run ends all the same
                held.pop(name).close(timeout=CLOSE_SECONDS)
