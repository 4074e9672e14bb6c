# Signals for the tests: callables that ask for SIGINT from C code, and SIGINT handlers of the caller's own.
import _thread
import contextlib
import functools
import operator
import signal


def asks_for_sigint(value):
    """A callable that asks for SIGINT and returns `value` without running Python code (a C-level __index__ or
    __float__): the interpreter's own look at pending signals cannot run the handler before the module's call
    returns, only a look made by the module or by an interpreter function it calls. Good for one call."""
    return staticmethod(functools.partial(
        next, map(operator.itemgetter(1), zip(map(operator.call, [_thread.interrupt_main]), [value]))))


@contextlib.contextmanager
def sigint_handler_raising(exc):
    """Makes SIGINT's handler raise `exc` (an exception instance, so a test can check it is the one that
    arrives), as a time limit set with signal.alarm would; the previous handler comes back afterwards."""

    def handler(signum, frame):
        raise exc

    previous = signal.signal(signal.SIGINT, handler)
    try:
        yield exc
    finally:
        signal.signal(signal.SIGINT, previous)
