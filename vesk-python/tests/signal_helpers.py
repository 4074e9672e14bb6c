# Signals for the tests: callables that ask for SIGINT from C code, calls made with SIGINT pending, and SIGINT
# handlers of the caller's own.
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


def sigint_then(fn, *args):
    """A callable, C code throughout, that asks for SIGINT and then returns fn(*args), with no Python code
    between: during fn, only a look at pending signals made by the module (or an interpreter function it
    calls) can run the handler; else it runs once fn has returned, after whatever fn did. Good for one call."""
    calls = map(operator.call, [_thread.interrupt_main, functools.partial(fn, *args)])
    return functools.partial(next, map(operator.itemgetter(1), zip(calls, calls)))


def sequence_asking_for_sigint(items):
    """A sequence of `items` whose iterator is C code that asks for SIGINT with the first item: no Python code
    runs after that, so only the module's own look at pending signals can run the handler in the call. Returns
    the sequence and the iterator of the items not read yet (its __length_hint__ tells whether the call stopped
    while they converted)."""
    unread = iter(items)

    class Items:
        def __len__(self):
            return len(items)

        def __getitem__(self, i):
            return items[i]

        def __iter__(self):
            interrupts = map(operator.call, [_thread.interrupt_main] + [int] * (len(items) - 1))
            return map(operator.itemgetter(0), zip(unread, interrupts))

    return Items(), unread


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
