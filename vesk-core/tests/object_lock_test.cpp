// Object locks across forks: every fork takes each live lock and no other, so a lock held by another thread
// at a fork is free in the child, while other locks come and go beside the forks.
#include "common/object_lock.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/fork_generation.hpp"
#include "forked_child.hpp"
#include "fresh_process.hpp"

namespace {

using namespace std::chrono_literals;
using vesk::ObjectLock;

// Counted by fork handlers of the test: one that prepares before the library's (handlers prepare in reverse
// order of registration), one that runs in the parent after the library's.
std::atomic<int> forks_begun{0}, forks_ended{0};

int count_forks() {
    static const int registered = pthread_atfork([] { ++forks_begun; }, [] { ++forks_ended; }, nullptr);
    return registered;
}

// Waits at most 10 s for `count` to pass `seen`.
void await_change(const std::atomic<int>& count, int seen) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (count == seen && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
}

// Takes `locks`, reports it through `rounds`, and lets them go once the next fork has begun and a while after,
// so that fork meets them held and the library's handler waits for them; returns once the fork is over, so a
// later call cannot take them again first.
void hold_across_next_fork(const std::vector<ObjectLock*>& locks, std::atomic<int>& rounds) {
    const int begun = forks_begun, ended = forks_ended;
    for (ObjectLock* l : locks) l->lock();
    ++rounds;
    await_change(forks_begun, begun);
    std::this_thread::sleep_for(20ms);
    for (ObjectLock* l : locks) l->unlock();
    await_change(forks_ended, ended);
}

void await_rounds(const std::atomic<int>& rounds, int at_least) {
    while (rounds < at_least) std::this_thread::sleep_for(1ms);
}

// The bound on a test run in a fresh process: a fork that waits for a lock no thread will release hangs in
// fork() itself.
constexpr auto kPatience = 120s;

// A process-wide lock, which the library's fork handler takes only after every object lock: a thread that
// holds it when a fork begins keeps the handler waiting with all the object locks it took held. Lives until
// the process ends and is registered once, as registration requires.
std::mutex& fork_pause() {
    static std::mutex& mutex = []() -> std::mutex& {
        auto* m = new std::mutex;
        vesk::hold_process_lock_across_forks(*m);
        return *m;
    }();
    return mutex;
}

// Tries each of `locks` until it has been found held (by another thread: this one takes and releases those
// it finds free), for at most 10 s; returns how many were found held.
std::size_t await_held(const std::vector<ObjectLock*>& locks) {
    std::vector<bool> seen(locks.size(), false);
    std::size_t found = 0;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (found < locks.size() && std::chrono::steady_clock::now() < give_up) {
        for (std::size_t i = 0; i < locks.size(); ++i) {
            if (seen[i]) continue;
            if (locks[i]->try_lock()) {
                locks[i]->unlock();
            } else {
                seen[i] = true;
                ++found;
            }
        }
        if (found < locks.size()) std::this_thread::sleep_for(1ms);
    }
    return found;
}

// Another thread holds an object's lock each time fork() is called, while other threads make, lock and
// release objects of their own: each fork waits for the holder, and each child finds that lock free, the
// registry of live locks usable and the parent's churn nowhere half done. In a fresh process: a registry
// that lost track of a slot may have the handler wait for a lock it holds itself.
TEST(ObjectLock, ALockHeldAtEachForkIsFreeInTheChildWhileOthersComeAndGo) {
    in_fresh_process(kPatience, [] {
        ASSERT_EQ(count_forks(), 0);
        constexpr int kForks = 40;
        // More than one chunk of the registry's store, all held by the handler at each fork.
        std::vector<std::unique_ptr<ObjectLock>> live(600);
        for (auto& m : live) m = std::make_unique<ObjectLock>();
        auto held = std::make_unique<ObjectLock>();
        std::atomic<int> rounds{0};
        std::atomic<bool> done{false};
        const std::vector<ObjectLock*> to_hold{held.get()};  // made here: the holder allocates nothing near a fork
        std::thread holder([&] {
            for (int f = 0; f < kForks; ++f) hold_across_next_fork(to_hold, rounds);
        });
        std::vector<std::thread> churn;
        for (int t = 0; t < 2; ++t)
            churn.emplace_back([&] {
                // Nothing allocated: AddressSanitizer's allocator may be left locked in a child by a thread that
                // was allocating at the fork (the registry's chunks already have room for these).
                std::array<std::optional<ObjectLock>, 16> made;
                while (!done) {
                    for (auto& m : made) m.emplace();
                    for (auto& m : made) std::lock_guard lock(*m);
                    for (auto& m : made) m.reset();
                }
            });

        int hung = 0, failed = 0;
        for (int f = 0; f < kForks; ++f) {
            await_rounds(rounds, f + 1);
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                int code = 0;
                if (!held->try_lock()) code |= 1;
                if (ObjectLock::live_count() <= live.size()) code |= 2;
                for (auto& m : live)
                    if (!m->try_lock()) code |= 4;
                {
                    ObjectLock own;
                    std::lock_guard lock(own);
                }
                _exit(code);
            }
            const std::optional<int> status = wait_or_kill(pid, 20s);
            if (!status)
                ++hung;
            else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
                ++failed;
        }
        done = true;
        holder.join();
        for (auto& t : churn) t.join();
        EXPECT_EQ(hung, 0);
        EXPECT_EQ(failed, 0);
        EXPECT_TRUE(held->try_lock()) << "free again in the parent";
        held->unlock();
    });
}

// After many locks were destroyed in a mixed order, which moved the survivors about the registry, a fork holds
// exactly the live ones. A thread holding a process-wide lock when the fork begins keeps the handler waiting
// with the object locks it took held: then each live lock must be found held, and the handler must have
// taken as many as there are live locks, no destroyed one among them. In the child, each is free again.
TEST(ObjectLock, AForkHoldsEveryLiveLockAndNoneThatWasDestroyed) {
    in_fresh_process(kPatience, [] {
        ASSERT_EQ(count_forks(), 0);
        std::mutex& pause = fork_pause();
        const std::size_t others = ObjectLock::live_count();
        std::vector<std::optional<ObjectLock>> made(1000);
        for (auto& m : made) m.emplace();
        // Destroyed in two sweeps, one from each end: the survivors (every third) end up spread over the
        // registry's table in no particular order.
        for (std::size_t i = 0; i < made.size(); i += 3) made[i].reset();
        for (std::size_t i = made.size(); i-- > 0;)
            if (i % 3 != 1) made[i].reset();
        std::vector<ObjectLock*> kept;
        for (auto& m : made)
            if (m) kept.push_back(&*m);
        ASSERT_EQ(kept.size(), 333u);
        const std::size_t live = others + kept.size();

        std::atomic<bool> pausing{false};
        std::size_t found_held = 0;
        std::thread watcher([&] {
            const int begun = forks_begun, ended = forks_ended;
            {
                std::lock_guard lock(pause);
                pausing = true;
                // The test's prepare handler has run; the library's runs next, and ends waiting for `pause`.
                await_change(forks_begun, begun);
                found_held = await_held(kept);
            }
            // Still running at the fork: ThreadSanitizer reports a thread that ended unjoined in the child.
            await_change(forks_ended, ended);
        });
        while (!pausing) std::this_thread::sleep_for(1ms);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int code = 0;
            if (ObjectLock::held_at_last_fork() != live) code |= 1;
            for (ObjectLock* l : kept)
                if (!l->try_lock()) code |= 2;
            _exit(code);
        }
        const std::optional<int> status = wait_or_kill(pid, 20s);
        watcher.join();
        EXPECT_EQ(found_held, kept.size()) << "live locks the fork did not take";
        EXPECT_EQ(ObjectLock::held_at_last_fork(), live) << "the fork took destroyed locks, or missed live ones";
        ASSERT_TRUE(status) << "the child waited for ever";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "wait status " << *status << " (exit code 1: the child counts other locks held at the fork; 2: a "
            << "lock stays held in the child)";
    });
}

}  // namespace
