// Bounded channel: order, waits released by the other side, waits that take or send nothing, disconnection
// both ways, stop requests and timeouts that hand the message back, a message taken back, a wake-up passed on
// or left owed, many threads exchanging messages each delivered exactly once, and a forked child's copy of a
// channel that other threads were using.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "forked_child.hpp"
#include "panic_message.hpp"
#include "pipeline/channel.hpp"

namespace {

using namespace std::chrono_literals;
using vesk::pipeline::kPromptWait;
using vesk::pipeline::make_channel;
using vesk::pipeline::Receiver;
using vesk::pipeline::RecvResult;
using vesk::pipeline::RecvStatus;
using vesk::pipeline::Sender;
using vesk::pipeline::SendStatus;

// The received value, or -1 when nothing was received: a failing check then reads as a mismatch.
int value_of(const RecvResult<int>& r) { return r.received() ? *r.message : -1; }

TEST(Channel, DeliversInSendingOrderAcrossClonedSenders) {
    auto [tx, rx] = make_channel<int>(8);
    Sender<int> tx2 = tx;
    ASSERT_TRUE(tx.send(1).sent());
    ASSERT_TRUE(tx2.send(2).sent());
    ASSERT_TRUE(tx.send(3).sent());
    ASSERT_TRUE(tx2.send(4).sent());
    EXPECT_EQ(rx.size(), 4u);
    EXPECT_FALSE(rx.empty());

    for (int want : {1, 2, 3, 4}) EXPECT_EQ(value_of(rx.try_recv()), want);
    EXPECT_TRUE(rx.empty());
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
}

TEST(Channel, MovesMessagesThroughWithoutCopying) {
    auto [tx, rx] = make_channel<std::unique_ptr<int>>(2);
    auto message = std::make_unique<int>(42);
    const int* address = message.get();
    ASSERT_TRUE(tx.send(std::move(message)).sent());
    auto got = rx.recv();
    ASSERT_TRUE(got.received());
    EXPECT_EQ(got.message->get(), address);
    EXPECT_EQ(**got.message, 42);
}

TEST(Channel, ZeroCapacityPanics) {
    EXPECT_EQ(vesk::panic_message([] { (void)make_channel<int>(0); }), "channel capacity must be at least 1");
}

TEST(Channel, HugeCapacitiesReserveNothingUpFront) {
    // Slots for these capacities could never be allocated: the channel must grow with what is queued.
    using Page = std::array<std::uint8_t, 4096>;
    for (std::size_t capacity : {std::size_t{1} << 40, SIZE_MAX}) {
        auto [tx, rx] = make_channel<Page>(capacity);
        EXPECT_EQ(rx.capacity(), capacity);
        for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(Page{i}).sent());
        EXPECT_EQ(rx.size(), 3u);
        for (std::uint8_t i = 0; i < 3; ++i) {
            auto got = rx.recv();
            ASSERT_TRUE(got.received());
            EXPECT_EQ((*got.message)[0], i);
        }
    }
}

TEST(Channel, TimedWaitsEndWithTheMessageHandedBack) {
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_TRUE(tx.send(1).sent());

    for (auto timeout : {-1ms, 0ms, 1ms}) {
        auto unsent = tx.send_for(2, timeout);
        EXPECT_EQ(unsent.status, SendStatus::TimedOut);
        ASSERT_TRUE(unsent.unsent.has_value());
        EXPECT_EQ(*unsent.unsent, 2);
    }
    EXPECT_EQ(rx.size(), 1u);

    // A timeout too long for the clock is no deadline at all, and is never reached when the value is ready.
    EXPECT_EQ(value_of(rx.recv_for(std::chrono::nanoseconds::max())), 1);

    auto nothing = rx.recv_for(1ms);
    EXPECT_EQ(nothing.status, RecvStatus::TimedOut);
    EXPECT_FALSE(nothing.message.has_value());

    EXPECT_TRUE(tx.send_for(3, 0ms).sent());
    EXPECT_EQ(value_of(rx.recv_for(0ms)), 3);
    EXPECT_TRUE(tx.send_for(4, std::chrono::nanoseconds::max()).sent());
    EXPECT_EQ(value_of(rx.recv()), 4);
}

TEST(Channel, SendOnAFullChannelWaitsUntilARecvMakesRoom) {
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_TRUE(tx.send(1).sent());
    std::atomic<bool> receiving{false};
    std::atomic<bool> sent_after_receiving{false};
    std::thread producer([tx = std::move(tx), &receiving, &sent_after_receiving] {
        auto sent = tx.send(2);
        sent_after_receiving = sent.sent() && receiving.load();
    });

    EXPECT_LE(rx.size(), 1u);
    receiving = true;
    const int first = value_of(rx.recv());  // makes the only room the waiting send can take
    const int second = value_of(rx.recv());
    producer.join();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    EXPECT_TRUE(sent_after_receiving);
}

TEST(Channel, RecvOnAnEmptyChannelWaitsUntilASend) {
    auto [tx, rx] = make_channel<int>(1);
    std::atomic<bool> sending{false};
    std::atomic<bool> received_after_sending{false};
    std::atomic<int> value{0};
    std::thread consumer([rx = std::move(rx), &sending, &received_after_sending, &value] {
        value = value_of(rx.recv());
        received_after_sending = sending.load();
    });

    sending = true;
    ASSERT_TRUE(tx.send(7).sent());
    consumer.join();
    EXPECT_TRUE(received_after_sending);
    EXPECT_EQ(value, 7);
}

TEST(Channel, LastReceiverGoingFailsWaitingAndLaterSendsWithTheirMessages) {
    auto [tx, rx] = make_channel<std::shared_ptr<int>>(1);
    auto queued = std::make_shared<int>(1);
    std::weak_ptr<int> queued_alive = queued;
    ASSERT_TRUE(tx.send(std::move(queued)).sent());

    SendStatus blocked_status = SendStatus::Sent;
    std::shared_ptr<int> handed_back;
    std::thread producer([tx, &blocked_status, &handed_back] {
        auto result = tx.send(std::make_shared<int>(2));
        blocked_status = result.status;
        if (result.unsent) handed_back = std::move(*result.unsent);
    });

    Receiver<std::shared_ptr<int>> rx2 = rx;
    rx.reset();
    // One receiver remains: the channel is still connected, and still full.
    EXPECT_EQ(tx.send_for(std::make_shared<int>(3), 0ms).status, SendStatus::TimedOut);

    rx2.reset();
    producer.join();
    EXPECT_EQ(blocked_status, SendStatus::Disconnected);
    ASSERT_TRUE(handed_back);
    EXPECT_EQ(*handed_back, 2);
    EXPECT_TRUE(queued_alive.expired()) << "nothing can receive what was queued; it is dropped";

    auto later = tx.send(std::make_shared<int>(4));
    EXPECT_EQ(later.status, SendStatus::Disconnected);
    ASSERT_TRUE(later.unsent.has_value());
    EXPECT_EQ(**later.unsent, 4);
    EXPECT_EQ(tx.send_for(std::make_shared<int>(5), 1ms).status, SendStatus::Disconnected);
}

TEST(Channel, LastSenderGoingDisconnectsReceiversOnceTheQueueIsDrained) {
    auto [tx, rx] = make_channel<int>(4);
    Sender<int> tx2 = tx;
    ASSERT_TRUE(tx.send(1).sent());
    tx.reset();
    EXPECT_EQ(value_of(rx.try_recv()), 1);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty) << "one sender remains";

    ASSERT_TRUE(tx2.send(2).sent());
    ASSERT_TRUE(tx2.send(3).sent());
    tx2.reset();
    // Messages queued before the last sender went are still delivered, by every kind of receive.
    EXPECT_EQ(value_of(rx.recv()), 2);
    EXPECT_EQ(value_of(rx.recv_for(0ms)), 3);

    EXPECT_EQ(rx.recv().status, RecvStatus::Disconnected);
    EXPECT_EQ(rx.recv_for(1ms).status, RecvStatus::Disconnected);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Disconnected);
}

TEST(Channel, WaitForTakesNothing) {
    auto [tx, rx] = make_channel<int>(2);
    EXPECT_EQ(rx.wait_for(1ms), RecvStatus::TimedOut);
    std::thread producer([tx = std::move(tx)] { ASSERT_TRUE(tx.send(5).sent()); });
    EXPECT_EQ(rx.wait_for(std::chrono::nanoseconds::max()), RecvStatus::Received);
    producer.join();
    // The sender is gone, but the queued message still counts as ready and is still there to take.
    EXPECT_EQ(rx.wait_for(0ms), RecvStatus::Received);
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_EQ(value_of(rx.try_recv()), 5);
    EXPECT_EQ(rx.wait_for(1ms), RecvStatus::Disconnected);
}

TEST(Channel, WaitForRoomSendsNothingAndTrySendNeverWaits) {
    auto [tx, rx] = make_channel<int>(1);
    EXPECT_EQ(tx.wait_for(0ms), SendStatus::Sent);
    EXPECT_TRUE(rx.empty());
    EXPECT_TRUE(tx.try_send(1).sent());

    EXPECT_EQ(tx.wait_for(1ms), SendStatus::TimedOut);
    auto full = tx.try_send(2);
    EXPECT_EQ(full.status, SendStatus::Full);
    ASSERT_TRUE(full.unsent.has_value());
    EXPECT_EQ(*full.unsent, 2);

    std::thread consumer([&r = rx] { EXPECT_EQ(value_of(r.recv()), 1); });
    EXPECT_EQ(tx.wait_for(std::chrono::nanoseconds::max()), SendStatus::Sent);
    consumer.join();
    EXPECT_TRUE(rx.empty());
    // The receiver is gone: nothing sent could ever be received, whatever room there is.
    rx.reset();
    EXPECT_EQ(tx.wait_for(1ms), SendStatus::Disconnected);
    auto refused = tx.try_send(3);
    EXPECT_EQ(refused.status, SendStatus::Disconnected);
    EXPECT_EQ(refused.unsent, 3);
}

TEST(Channel, TakeBackReturnsTheNewestMessageWhileNoReceiverHasIt) {
    auto [tx, rx] = make_channel<int>(2);
    const auto first = tx.try_send(1), second = tx.try_send(2);
    ASSERT_TRUE(first.sent() && second.sent());
    std::atomic<SendStatus> waited{SendStatus::TimedOut};
    std::thread waiting([&waited, other = tx] { waited = other.send_for(3, 30s).status; });
    std::this_thread::sleep_for(20ms);  // most likely waiting for room by now
    EXPECT_EQ(tx.take_back(first.ticket), std::nullopt) << "not the newest";
    EXPECT_EQ(tx.take_back(second.ticket), 2);
    waiting.join();
    EXPECT_EQ(waited, SendStatus::Sent) << "the room taken back goes to a waiting sender";
    EXPECT_EQ(value_of(rx.try_recv()), 1);
    EXPECT_EQ(value_of(rx.try_recv()), 3);
    const auto fourth = tx.try_send(4);
    EXPECT_EQ(value_of(rx.try_recv()), 4);
    EXPECT_EQ(tx.take_back(fourth.ticket), std::nullopt) << "received already";
    const auto fifth = tx.try_send(5);
    EXPECT_EQ(tx.take_back(fifth.ticket), 5);
    EXPECT_TRUE(rx.empty());
}

// Two threads wait; one message (or one free slot) wakes one of them, which gives up and passes the wake-up
// on. Without that, the other would sleep out its whole wait (an hour) although it could go on; the channel's
// other end going releases it after a while, and the test fails.
TEST(Channel, AWakeUpPassedOnReachesTheOtherWaiter) {
    for (const bool receivers : {true, false}) {
        SCOPED_TRACE(receivers ? "receivers" : "senders");
        std::optional<std::pair<Sender<int>, Receiver<int>>> ends = make_channel<int>(1);
        auto& [tx, rx] = *ends;
        if (!receivers) {
            ASSERT_TRUE(tx.try_send(0).sent());
        }
        std::atomic<int> woken{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 2; ++i) {
            if (receivers)
                waiters.emplace_back([&woken, rx = rx] {
                    if (rx.wait_for(1h) == RecvStatus::Received && woken++ == 0) rx.pass_wake_up();
                });
            else
                waiters.emplace_back([&woken, tx = tx] {
                    if (tx.wait_for(1h) == SendStatus::Sent && woken++ == 0) tx.pass_wake_up();
                });
        }
        std::this_thread::sleep_for(20ms);  // both most likely waiting by now
        if (receivers)
            ASSERT_TRUE(tx.try_send(1).sent());
        else
            ASSERT_EQ(value_of(rx.try_recv()), 0);
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (woken < 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(woken, 2) << "the wake-up was not passed on";
        ends.reset();  // releases a waiter left behind
        for (std::thread& t : waiters) t.join();
    }
}

// A send may leave its wake-up owed only while every waiting receiver is prompt, in the first kPromptWait of a
// wait_for: one waiting in recv_for, or past that time, is woken at once. A prompt receiver left unwoken looks
// again by itself at the end of that time. A receiver left asleep would sleep out its wait (an hour): after
// 20 s the test pays the wake-up and fails.
TEST(Channel, ASendOwesItsWakeUpOnlyToPromptReceivers) {
    auto [tx, rx] = make_channel<int>(4);
    EXPECT_FALSE(tx.try_send_owing_wake(1).wake_owed) << "nobody waits";
    EXPECT_EQ(value_of(rx.try_recv()), 1);
    // Runs `wait` on another thread, sends `value` once the waiter has waited `waited`, and returns whether
    // the wake-up was left owed; a receiver still asleep after 20 s is released.
    const auto send_to_waiter = [&tx](auto wait, std::chrono::milliseconds waited, int value) {
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            wait();
            done = true;
        });
        std::this_thread::sleep_for(waited);
        const bool owed = tx.try_send_owing_wake(value).wake_owed;
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (!done && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(done) << "a receiver was left asleep";
        tx.owed_wake().pay();
        waiter.join();
        return owed;
    };
    std::atomic<int> got{-1};
    EXPECT_FALSE(send_to_waiter([&] { got = value_of(rx.recv_for(1h)); }, 20ms, 2)) << "recv_for";
    EXPECT_EQ(got, 2);
    EXPECT_FALSE(send_to_waiter([&] { rx.wait_for(1h); }, kPromptWait * 4, 3)) << "past the prompt wait";
    EXPECT_EQ(value_of(rx.try_recv()), 3);
    // A waiter that has just begun its wait: most likely prompt still at the send, else tried again.
    bool owed = false;
    for (int attempt = 0; attempt < 50 && !owed; ++attempt) {
        owed = send_to_waiter([&] { rx.wait_for(1h); }, 1ms, 4);
        EXPECT_EQ(value_of(rx.try_recv()), 4);
    }
    EXPECT_TRUE(owed) << "a prompt receiver was always woken";
}

TEST(Channel, LastSenderGoingReleasesAWaitingReceiver) {
    auto [tx, rx] = make_channel<int>(1);
    std::atomic<RecvStatus> status{RecvStatus::Received};
    std::thread consumer([rx = std::move(rx), &status] { status = rx.recv().status; });
    tx.reset();
    consumer.join();
    EXPECT_EQ(status, RecvStatus::Disconnected);
}

TEST(Channel, StopRequestEndsASendWaitingForRoomAndHandsTheMessageBack) {
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_TRUE(tx.send(1).sent());
    std::stop_source stop;
    SendStatus status = SendStatus::Sent;
    int handed_back = 0;
    std::thread producer([tx, token = stop.get_token(), &status, &handed_back] {
        auto result = tx.send(2, token);
        status = result.status;
        if (result.unsent) handed_back = *result.unsent;
    });
    stop.request_stop();
    producer.join();
    EXPECT_EQ(status, SendStatus::Stopped);
    EXPECT_EQ(handed_back, 2);
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_EQ(value_of(rx.recv()), 1);
}

TEST(Channel, StopRequestedEarlierEndsOnlyASendThatMustWait) {
    auto [tx, rx] = make_channel<int>(1);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_TRUE(tx.send(1, stop.get_token()).sent()) << "room at once: the send goes through";
    auto refused = tx.send(2, stop.get_token());
    EXPECT_EQ(refused.status, SendStatus::Stopped);
    EXPECT_EQ(refused.unsent.value_or(-1), 2);
    rx.reset();
    EXPECT_EQ(tx.send(3, stop.get_token()).status, SendStatus::Disconnected);
}

TEST(Channel, EmptyEndsPanicWhenUsed) {
    auto [tx, rx] = make_channel<int>(1);
    Sender<int> moved_tx = std::move(tx);
    Receiver<int> moved_rx = std::move(rx);
    EXPECT_EQ(vesk::panic_message([&] { (void)tx.send(1); }), "send on an empty channel end");
    EXPECT_EQ(vesk::panic_message([&] { (void)rx.try_recv(); }), "receive on an empty channel end");
    EXPECT_TRUE(moved_tx.send(1).sent());
    EXPECT_EQ(value_of(moved_rx.recv()), 1);
}

struct Tagged {
    int producer;
    int seq;
};

// Producers and consumers each use one of the ways to send and to receive, so the waits, slices, stop-aware
// waits and non-blocking receives all contend on the same channel.
TEST(Channel, ManyProducersAndConsumersDeliverEveryMessageExactlyOnceInOrder) {
    constexpr int producers = 6;
    constexpr int consumers = 5;
    constexpr int per_producer = 3000;
    auto [tx, rx] = make_channel<Tagged>(3);
    std::stop_source never_stopped;

    std::vector<std::vector<Tagged>> received(consumers);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([tx, p, token = never_stopped.get_token()] {
            for (int i = 0; i < per_producer; ++i) {
                Tagged message{p, i};
                switch (p % 3) {
                    case 0: ASSERT_TRUE(tx.send(message).sent()); break;
                    case 1: ASSERT_TRUE(tx.send(message, token).sent()); break;
                    default:
                        for (auto r = tx.send_for(message, 50us); !r.sent(); r = tx.send_for(*r.unsent, 50us))
                            ASSERT_EQ(r.status, SendStatus::TimedOut);
                }
            }
        });
    }
    for (int c = 0; c < consumers; ++c) {
        threads.emplace_back([rx, c, &mine = received[c]] {
            for (;;) {
                auto r = c % 3 == 0 ? rx.recv() : c % 3 == 1 ? rx.recv_for(50us) : rx.try_recv();
                if (r.status == RecvStatus::Disconnected) return;
                if (r.received())
                    mine.push_back(*r.message);
                else
                    std::this_thread::yield();
            }
        });
    }
    // Only the threads' ends remain: the consumers end once every producer has finished and the queue drained.
    tx.reset();
    rx.reset();
    for (auto& t : threads) t.join();

    std::set<std::pair<int, int>> seen;
    std::size_t total = 0;
    for (const auto& mine : received) {
        std::vector<int> last(producers, -1);
        for (const auto& m : mine) {
            EXPECT_GT(m.seq, last[m.producer]) << "each consumer sees each producer's messages in order";
            last[m.producer] = m.seq;
            seen.emplace(m.producer, m.seq);
        }
        total += mine.size();
    }
    EXPECT_EQ(total, std::size_t{producers} * per_producer);
    EXPECT_EQ(seen.size(), total) << "no message delivered twice";
}

// Runs `child` in a forked child, which exits with its result. The parent waits for it at most 20 s, then
// kills it: -1 for a child that had to be killed, -2 for one that did not exit.
template <class F>
int in_forked_child(F&& child) {
    const pid_t pid = fork();
    if (pid < 0) return -3;
    if (pid == 0) _exit(child());
    const std::optional<int> status = wait_or_kill(pid, 20s);
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -2;
}

// Set by a fork handler of the test, which runs before the library's (handlers prepare in reverse order of
// registration).
std::atomic<bool> fork_begun{false};

// A message whose move, on a thread that armed it, stalls until a fork has begun and a while after: a
// receiver moves the head of the queue out with the channel's lock held, so the fork finds the lock held.
struct Stalling {
    static thread_local bool armed;
    static std::atomic<bool> stalled;

    explicit Stalling(int v) : value(v) {}
    Stalling(Stalling&& other) noexcept : value(other.value) {
        if (!std::exchange(armed, false)) return;
        stalled = true;
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (!fork_begun && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);  // the library's fork handler now waits for the lock
    }
    Stalling& operator=(Stalling&&) = default;

    int value;
};
thread_local bool Stalling::armed = false;
std::atomic<bool> Stalling::stalled{false};

// Another thread holds the channel's lock in the middle of a receive when fork() is called: the child finds
// the lock free and the queue whole, the receive done (a plain mutex would leave the child waiting for it
// for ever).
TEST(Channel, AForkedChildGetsTheQueueWholeWhenAnotherThreadHeldItsLock) {
    static const int registered = pthread_atfork([] { fork_begun = true; }, nullptr, nullptr);
    ASSERT_EQ(registered, 0);
    fork_begun = false;
    Stalling::stalled = false;
    auto [tx, rx] = make_channel<Stalling>(8);
    for (int v = 1; v <= 4; ++v) ASSERT_TRUE(tx.send(Stalling(v)).sent());
    int taken = -1;
    std::atomic<bool> child_done{false};
    std::thread holder([&rx = rx, &taken, &child_done] {
        Stalling::armed = true;
        auto r = rx.try_recv();
        if (r.received()) taken = r.message->value;
        // Still running at the fork: ThreadSanitizer reports a thread that ended unjoined in the child.
        while (!child_done) std::this_thread::sleep_for(1ms);
    });
    while (!Stalling::stalled) std::this_thread::sleep_for(1ms);
    const int code = in_forked_child([&tx = tx, &rx = rx] {
        if (rx.size() != 3 || rx.empty()) return 1;
        for (int v = 2; v <= 4; ++v) {
            auto r = rx.try_recv();
            if (!r.received() || r.message->value != v) return 2;
        }
        if (rx.try_recv().status != RecvStatus::Empty) return 3;
        if (!tx.send(Stalling(5)).sent()) return 4;
        auto r = rx.recv_for(1s);
        return r.received() && r.message->value == 5 ? 0 : 5;
    });
    child_done = true;
    holder.join();
    EXPECT_EQ(code, 0) << "-1: the child waited for ever";
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(rx.size(), 3u) << "the parent's copy is untouched";
}

// Threads of the parent wait on both condition variables at the fork. The child's copy has none of those
// waiters: a thread of the child that waits on it is woken by the sends of the child's main thread (a
// notification given to copies of the parent's condition variables could go to the waiters that are not
// there), its other sends and receives complete, and its release destroys nothing they wait on.
TEST(Channel, AForkedChildsCopyHasNoneOfTheParentsWaiters) {
    auto [tx_empty, rx_empty] = make_channel<int>(4);  // receivers wait for a message
    auto [tx_full, rx_full] = make_channel<int>(1);    // senders wait for room
    ASSERT_TRUE(tx_full.send(0).sent());
    std::vector<std::thread> waiting;
    for (int i = 1; i <= 2; ++i) {
        waiting.emplace_back([&rx = rx_empty] { (void)rx.recv(); });
        waiting.emplace_back([&tx = tx_full, i] { (void)tx.send(i); });
    }
    std::this_thread::sleep_for(100ms);
    const int code = in_forked_child([&] {
#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer refuses new threads after a multi-threaded fork
        // Each message waited for: the receiving thread, back from the previous one, is usually asleep on
        // the channel again when the next is sent. The echo comes back through a channel of its own.
        constexpr int kMessages = 100;
        auto [tx_echo, rx_echo] = make_channel<int>(1);
        std::thread receiving([&rx = rx_empty, &tx = tx_echo] {
            for (int i = 0; i < kMessages; ++i) (void)tx.send(value_of(rx.recv()));
        });
        bool echoed = true;
        for (int i = 0; i < kMessages && echoed; ++i) echoed = tx_empty.send(i).sent() && value_of(rx_echo.recv()) == i;
        if (!echoed) {
            receiving.detach();
            return 6;
        }
        receiving.join();
#endif
        for (int i = 0; i < 8; ++i) {
            if (!tx_empty.send(i).sent()) return 1;
            if (value_of(rx_empty.try_recv()) != i) return 2;
            if (value_of(rx_full.try_recv()) != (i == 0 ? 0 : 100 + i)) return 3;
            if (!tx_full.send_for(101 + i, 1s).sent()) return 4;
        }
        if (rx_empty.recv_for(1ms).status != RecvStatus::TimedOut) return 5;
        tx_empty.reset();
        rx_empty.reset();
        tx_full.reset();
        rx_full.reset();
        return 0;
    });
    EXPECT_EQ(code, 0) << "-1: the child waited for ever";
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(tx_empty.send(i).sent());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(rx_full.recv().received());
    for (auto& t : waiting) t.join();
}

}  // namespace
