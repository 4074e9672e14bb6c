# Pipeline: a bounded FIFO of RolloutBatch objects between Python threads, with waits that Ctrl-C ends, and
# sends and receives that a signal handler's exception leaves without effect.
import os
import signal
import statistics
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _vesk_core as vc
from signal_helpers import sigint_handler_raising, sigint_then

f32 = np.float32
VECTORS = ("observations", "actions", "rewards", "dones", "log_probs", "values", "advantages", "returns")
SIZES = ("obs_dim", "act_dim", "n_steps", "n_envs")
HANG_GUARD = 30.0  # seconds; only a broken pipeline ever waits this long


def batch(tag=0.0, n_steps=2, n_envs=2, obs_dim=3, act_dim=1, **optional):
    """A complete batch whose every value starts at `tag`, so batches can be told apart."""
    n = n_steps * n_envs
    return vc.RolloutBatch(tag + np.arange(n * obs_dim, dtype=f32), tag + np.arange(n * act_dim, dtype=f32),
                           tag + np.arange(n, dtype=float), np.zeros(n), tag - np.arange(n, dtype=float),
                           tag + np.ones(n), obs_dim, act_dim, n_steps, n_envs, **optional)


def contents(b):
    return {name: getattr(b, name) for name in VECTORS + SIZES}


def assert_same_contents(got, want):
    assert type(got) is vc.RolloutBatch
    for name, value in contents(want).items():
        np.testing.assert_array_equal(getattr(got, name), value, err_msg=name)


def test_class_facts():
    cls = vc.Pipeline
    assert cls.__text_signature__ == "(capacity=4)"
    assert cls.__doc__.startswith("Bounded experience pipeline for decoupled collection and training.\n\n")
    assert cls.__module__ == "builtins"
    docs = {"send": ("($self, batch)", "Send a batch into the pipeline (blocks if full)."),
            "recv": ("($self)", "Receive a batch, blocking until one is available."),
            "try_recv": ("($self)", "Try to receive a batch without blocking. Returns None if empty."),
            "is_empty": ("($self)", "Whether the channel is currently empty.")}
    for name, (sig, doc) in docs.items():
        assert (getattr(cls, name).__text_signature__, getattr(cls, name).__doc__) == (sig, doc)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        cls().extra = 1


@pytest.mark.parametrize("args, exc, text", [
    ((0,), ValueError, "^capacity must be >= 1$"),
    ((None,), TypeError, "^argument 'capacity': "),
    ((-1,), OverflowError, ""),
    ((2**64,), OverflowError, ""),
    ((1.0,), TypeError, "^argument 'capacity': "),
])
def test_refused_capacities(args, exc, text):
    with pytest.raises(exc, match=text):
        vc.Pipeline(*args)


@pytest.mark.parametrize("capacity", [None, 1, np.uint64(3), 2**64 - 1])
def test_new_pipeline_is_empty(capacity):
    # The largest capacity reserves nothing: the queue grows as batches arrive.
    p = vc.Pipeline() if capacity is None else vc.Pipeline(capacity=capacity)
    assert p.is_empty() and len(p) == 0 and not p and p.try_recv() is None


def test_fifo_delivers_equal_copies_and_leaves_the_sent_objects_unchanged():
    a, b = batch(1.0), batch(2.0, log_probs=np.ones(7), values=np.arange(1.0))
    want_a, want_b = contents(a), contents(b)
    p = vc.Pipeline()
    p.send(a)
    p.send(batch=b)
    p.send(a)  # the same object again
    assert len(p) == 3 and not p.is_empty() and p
    first, second, third = p.recv(), p.try_recv(), p.recv()
    assert_same_contents(first, a)
    assert_same_contents(second, b)
    assert_same_contents(third, a)
    assert len({id(x) for x in (a, b, first, second, third)}) == 5
    assert len(second.log_probs) == 7 and len(second.values) == 1
    for obj, want in ((a, want_a), (b, want_b)):
        for name, value in want.items():
            np.testing.assert_array_equal(getattr(obj, name), value)
    assert p.try_recv() is None and len(p) == 0


@pytest.mark.parametrize("arg, exc, text", [
    (object(), TypeError, "^argument 'batch': 'object' object cannot be converted to 'RolloutBatch'$"),
    (vc.Pipeline(), TypeError, "^argument 'batch': 'Pipeline' object cannot be converted to 'RolloutBatch'$"),
])
def test_send_refuses_other_objects(arg, exc, text):
    p = vc.Pipeline()
    with pytest.raises(exc, match=text):
        p.send(arg)
    with pytest.raises(TypeError):
        p.send()
    assert len(p) == 0


def test_received_batches_are_ordinary_instances():
    p = vc.Pipeline(1)
    p.send(batch(5.0))
    got = p.recv()
    del p  # the batch no longer depends on its pipeline
    np.testing.assert_array_equal(got.rewards, 5.0 + np.arange(4.0))
    got.rewards[:] = 0
    np.testing.assert_array_equal(got.rewards, 5.0 + np.arange(4.0))


def run(target):
    t = threading.Thread(target=target, daemon=True)
    t.start()
    return t


def test_a_full_pipeline_blocks_the_fifth_send_until_a_receive():
    p = vc.Pipeline()
    for i in range(4):
        p.send(batch(float(i)))
    assert len(p) == 4
    fifth = run(lambda: p.send(batch(4.0)))
    fifth.join(0.2)
    assert fifth.is_alive() and len(p) == 4
    assert p.recv().obs_dim == 3
    fifth.join(HANG_GUARD)
    assert not fifth.is_alive()
    assert [p.recv().rewards[0] for _ in range(4)] == [1.0, 2.0, 3.0, 4.0]


def test_a_receive_on_an_empty_pipeline_returns_once_another_thread_sends():
    p = vc.Pipeline()
    got = []
    receiver = run(lambda: got.append(p.recv()))
    receiver.join(0.2)
    assert receiver.is_alive()
    p.send(batch(9.0))
    receiver.join(HANG_GUARD)
    assert not receiver.is_alive()
    assert_same_contents(got[0], batch(9.0))


def test_many_producers_and_consumers_deliver_every_batch_once_in_each_producers_order():
    producers, consumers, per_producer = 4, 3, 50
    p = vc.Pipeline(2)  # small, so sends and receives both wait
    received = [[] for _ in range(consumers)]

    def produce(k):
        for i in range(per_producer):
            p.send(batch(float(k * 1000 + i), n_steps=1, n_envs=1))

    def consume(c):
        while True:
            b = p.recv()
            if b.n_steps == 0:  # end marker
                return
            received[c].append(int(b.rewards[0]))

    threads = [run(lambda k=k: produce(k)) for k in range(producers)]
    threads += [run(lambda c=c: consume(c)) for c in range(consumers)]
    for t in threads[:producers]:
        t.join(HANG_GUARD)
    for _ in range(consumers):
        p.send(batch(n_steps=0))
    for t in threads:
        t.join(HANG_GUARD)
        assert not t.is_alive()
    everything = sorted(v for r in received for v in r)
    assert everything == sorted(k * 1000 + i for k in range(producers) for i in range(per_producer))
    for r in received:  # what one consumer saw of one producer is in sending order
        for k in range(producers):
            mine = [v for v in r if v // 1000 == k]
            assert mine == sorted(mine)
    assert len(p) == 0


@pytest.fixture
def interrupt_main():
    """Delivers one SIGINT to the main thread once it is (presumably) blocked; if it then is still blocked
    after the hang guard, unblocks it by calling `rescue` and records that it had to."""
    assert threading.current_thread() is threading.main_thread()
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    caught, rescued, timers = threading.Event(), [], []

    def arm(rescue):
        def fire():
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
            if not caught.wait(HANG_GUARD):
                rescued.append(True)
                rescue()
        timers.append(threading.Timer(0.3, fire))
        timers[-1].start()

    arm.caught, arm.rescued = caught, rescued
    yield arm
    for t in timers:
        t.join(HANG_GUARD + 5)
    signal.signal(signal.SIGINT, previous)


def test_ctrl_c_interrupts_a_waiting_receive_and_takes_nothing(interrupt_main):
    p = vc.Pipeline(2)
    interrupt_main(rescue=lambda: p.send(batch(-1.0)))
    with pytest.raises(KeyboardInterrupt):
        p.recv()
    interrupt_main.caught.set()
    assert not interrupt_main.rescued
    assert len(p) == 0
    p.send(batch(3.0))
    assert_same_contents(p.recv(), batch(3.0))


def test_ctrl_c_interrupts_a_waiting_send_and_queues_nothing(interrupt_main):
    p = vc.Pipeline(2)
    p.send(batch(1.0))
    p.send(batch(2.0))
    extra = batch(3.0)
    interrupt_main(rescue=p.recv)
    with pytest.raises(KeyboardInterrupt):
        p.send(extra)
    interrupt_main.caught.set()
    assert not interrupt_main.rescued
    assert len(p) == 2
    assert_same_contents(extra, batch(3.0))
    assert [p.recv().rewards[0] for _ in range(2)] == [1.0, 2.0]
    p.send(extra)
    assert_same_contents(p.recv(), batch(3.0))


def test_ctrl_c_arriving_with_a_batch_leaves_the_batch_queued():
    # The signal reaches the waiting receive just before the batch does, within one wait: it is handled
    # before the batch is taken.
    p = vc.Pipeline(2)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        for tag in range(5):
            def later(tag=float(tag)):
                signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
                p.send(batch(tag))
            t = threading.Timer(0.1, later)
            t.start()
            with pytest.raises(KeyboardInterrupt):
                p.recv()
            t.join(HANG_GUARD)
            assert_same_contents(p.try_recv(), batch(float(tag)))
    finally:
        signal.signal(signal.SIGINT, previous)


def test_a_send_interrupted_by_a_signal_handlers_exception_has_sent_nothing():
    # Pending as the call starts, the signal is handled before the batch goes in, though there is room.
    p = vc.Pipeline(1)
    with sigint_handler_raising(TimeoutError("alarm")) as raised, pytest.raises(TimeoutError) as e:
        sigint_then(p.send, batch(1.0))()
    assert e.value is raised
    assert p.try_recv() is None
    # Arriving while the send waits, just before the room does, within one wait: handled once the room has
    # come, and before the batch goes in.
    p.send(batch(1.0))
    for tag in (2.0, 3.0, 4.0, 5.0, 6.0):
        def later():
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
            p.try_recv()
        t = threading.Timer(0.05, later)
        t.start()
        with sigint_handler_raising(TimeoutError("alarm")) as raised, pytest.raises(TimeoutError) as e:
            p.send(batch(tag))
        t.join(HANG_GUARD)
        assert e.value is raised
        assert p.try_recv() is None
        p.send(batch(tag))


def test_a_signal_handler_that_does_not_raise_lets_the_wait_continue():
    p = vc.Pipeline(1)
    sent, seen = threading.Event(), []
    previous = signal.signal(signal.SIGINT, lambda *_: seen.append(sent.is_set()))
    try:
        def later():
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
            sent.wait(0.3)
            sent.set()
            p.send(batch(7.0))
        t = threading.Timer(0.3, later)
        t.start()
        got = p.recv()
        t.join(HANG_GUARD)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert seen == [False]  # the handler ran while recv waited, not after it returned
    assert_same_contents(got, batch(7.0))


def test_under_a_repeating_timer_a_send_that_raised_has_seldom_sent():
    # A consumer thread that runs Python code between its receives holds the interpreter lock most of the
    # time. A batch pushed without that lock, with a timer firing while the send takes it back, would make
    # most sends that raised have sent their batch, which a retry then sends twice. Each batch is numbered, so
    # a number received twice is such a send. What remains is the interpreter's limit: a signal that arrives
    # after the send's last look, within a few instructions.
    p = vc.Pipeline(1000)
    n = 20000
    batches = [batch(float(i), n_steps=1, n_envs=1) for i in range(n)]
    received = []

    def consume():
        while len(received) < n:
            received.append(p.recv().rewards[0])
            sum(range(1000))

    consumer = threading.Thread(target=consume)
    armed = []

    class Alarm(Exception):
        pass

    def handler(signum, frame):
        if armed:
            raise Alarm

    previous = signal.signal(signal.SIGALRM, handler)
    consumer.start()
    raised = 0
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        i = 0
        while i < n:
            sum(range(3000))
            try:
                armed.append(1)
                p.send(batches[i])
                armed.clear()
                i += 1
            except Alarm:
                armed.clear()
                raised += 1
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        consumer.join(HANG_GUARD)
    sent_twice = len(received) - len(set(received))
    assert raised >= 20
    assert sent_twice <= raised // 10, (sent_twice, raised)


class LookRaised(Exception):
    pass


# Each case: batches queued first, and what the look after the push does before it raises. The send's batch
# (tag 5) goes back while it is the newest batch and no receiver has it: the tags left queued, and those the
# look received, in order.
@pytest.mark.parametrize("queued, look, left, received", [
    ([], [], [], []),
    ([1.0, 2.0], [], [1.0, 2.0], []),
    ([1.0], ["recv"], [], [1.0]),            # a receiver took an earlier batch: this one still goes back
    ([], ["recv"], [], [5.0]),               # a receiver has it
    ([1.0], ["recv", "recv"], [], [1.0, 5.0]),
    ([], ["send"], [5.0, 9.0], []),          # sent after it: no longer the newest
    ([], ["send", "recv"], [9.0], [5.0]),
])
def test_a_send_whose_look_after_the_push_raises_takes_its_batch_back_unless_it_is_gone(queued, look, left,
                                                                                       received):
    # The look runs where the send looks at signals once its batch is in, and raises as a handler would; it may
    # first receive from the pipeline or send into it, as a handler (or a thread the handler let run) may.
    import _vesk_pipeline_test as pt

    p = vc.Pipeline(4)
    for tag in queued:
        p.send(batch(tag))
    got = []
    raised = LookRaised()

    def look_then_raise():
        for step in look:
            got.append(p.try_recv().rewards[0]) if step == "recv" else p.send(batch(9.0))
        raise raised

    with pytest.raises(LookRaised) as e:
        pt.send_looking(p, batch(5.0), look_then_raise)
    assert e.value is raised
    assert got == received
    assert [b.rewards[0] for b in iter(p.try_recv, None)] == left
    # A look that does not raise leaves the batch sent.
    pt.send_looking(p, batch(6.0), lambda: None)
    assert_same_contents(p.try_recv(), batch(6.0))


@pytest.mark.parametrize("side", ["recv", "send"])
def test_a_waiter_that_raises_at_its_look_passes_its_wake_up_on(side):
    # The main thread and another wait on one pipeline; a signal whose handler raises is pending when a batch
    # (or a free slot) arrives. When the wake-up reaches the main thread, it raises, and the other waiter
    # must be woken in its place rather than sleep out its 50 ms slice. A slice lasts hundreds of round trips
    # between two threads: the other waiter is counted in round trips from the main thread's exception.
    p = vc.Pipeline(1)
    ping, pong = vc.Pipeline(1), vc.Pipeline(1)
    def echo():
        while (b := ping.recv()).n_steps:
            pong.send(b)

    echoing = threading.Thread(target=echo)
    echoing.start()
    counts = []
    try:
        for tag in range(10):
            if side == "send":
                p.send(batch(-1.0))
            done = threading.Event()

            def other():
                # Waiting after the main thread, which the wake-up then most likely reaches first.
                time.sleep(0.01)
                (p.recv if side == "recv" else lambda: p.send(batch(1.0)))()
                done.set()

            def trigger():
                # The signal is taken on this thread, and its handler runs at the main thread's next look.
                # Taken on the main thread, it would interrupt the main thread's sleep, which then sleeps again
                # behind the other waiter: the other would most likely be woken itself.
                signal.pthread_kill(threading.get_ident(), signal.SIGINT)
                p.send(batch(2.0)) if side == "recv" else p.try_recv()

            waiter, timer = threading.Thread(target=other), threading.Timer(0.03, trigger)
            waiter.start()
            timer.start()
            with sigint_handler_raising(TimeoutError("alarm")), pytest.raises(TimeoutError):
                p.recv() if side == "recv" else p.send(batch(3.0))
            trips = 0
            while not done.is_set() and trips < 10000:
                ping.send(batch(0.0))
                pong.recv()
                trips += 1
            counts.append(trips)
            timer.join(HANG_GUARD)
            waiter.join(HANG_GUARD)
            while p.try_recv() is not None:
                pass
    finally:
        ping.send(batch(0.0, n_steps=0))
        echoing.join(HANG_GUARD)
    # Most rounds, not all: on a loaded machine one round can lose its thread to the scheduler for a tick,
    # while a waiter left asleep sleeps out its slice in every round.
    assert statistics.median(counts) <= 100, counts


def test_threads_blocked_in_recv_and_send_end_with_the_interpreter():
    # At exit the interpreter ends daemon threads that re-take its lock by unwinding them: a wait between
    # two slices must let that unwind through, and the process exits cleanly (the sanitizer builds included).
    code = textwrap.dedent("""
        import threading, time
        import _vesk_core as vc
        empty, full = vc.Pipeline(1), vc.Pipeline(1)
        batch = vc.RolloutBatch(*[np.zeros(0, t) for t in (np.float32, np.float32, np.float64, np.float64,
                                                             np.float64, np.float64)], 1, 1, 0, 0)
        full.send(batch)
        threading.Thread(target=empty.recv, daemon=True).start()
        threading.Thread(target=full.send, args=(batch,), daemon=True).start()
        time.sleep(0.2)
        print("exiting", flush=True)
    """)
    out = subprocess.run([sys.executable, "-c", "import numpy as np\n" + code], capture_output=True, text=True,
                         timeout=120, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.returncode == 0, out.stderr
    assert out.stdout == "exiting\n"
    assert "runtime error" not in out.stderr and "panicked" not in out.stderr
