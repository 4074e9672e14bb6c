// Fork handlers: a mutex held across forks, process-wide or of a live object, is free in the child, objects
// come and go beside forks, and the child sees itself forked.
#include "common/fork_generation.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "forked_child.hpp"

namespace {

using namespace std::chrono_literals;

// Another thread holds the mutex when fork() is called: the fork waits for it, so the child finds the mutex
// free (a plain mutex would be taken there for good, by a thread the child does not have).
TEST(ForkGeneration, AMutexHeldAcrossForksIsFreeInTheChild) {
    static std::mutex& mutex = *new std::mutex;  // lives until the process ends, as registration requires
    vesk::hold_across_forks(mutex);
    const std::uint64_t generation = vesk::process_generation();

    std::atomic<bool> taken{false}, child_done{false};
    std::thread holder([&] {
        {
            std::lock_guard lock(mutex);
            taken = true;
            std::this_thread::sleep_for(100ms);
        }
        // Still running at the fork: ThreadSanitizer reports a thread that ended unjoined in the child.
        while (!child_done) std::this_thread::sleep_for(1ms);
    });
    while (!taken) std::this_thread::sleep_for(1ms);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 0;
        if (!mutex.try_lock()) code |= 1;
        if (vesk::process_generation() == generation || !vesk::forked_after_load()) code |= 2;
        _exit(code);
    }
    const std::optional<int> status = wait_or_kill(pid, 20s);
    child_done = true;
    holder.join();
    ASSERT_TRUE(status) << "the child waited for ever";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    EXPECT_EQ(vesk::process_generation(), generation);
    EXPECT_TRUE(mutex.try_lock()) << "the parent's copy stays held";
    mutex.unlock();
}

// An object's mutex is held by another thread when fork() is called, while other threads make, lock and
// release objects of their own: each fork waits for the holder, and each child finds that mutex free, the
// registry of live objects usable and the parent's churn nowhere half done.
TEST(ForkGeneration, AnObjectsMutexHeldAtAForkIsFreeInTheChildWhileObjectsComeAndGo) {
    constexpr int kForks = 40;
    // Several chunks of the registry's store, all held by the handler at each fork.
    std::vector<std::unique_ptr<vesk::ForkHeldMutex>> live(600);
    for (auto& m : live) m = std::make_unique<vesk::ForkHeldMutex>();
    auto held = std::make_unique<vesk::ForkHeldMutex>();
    std::atomic<bool> taken{false}, done{false};
    std::thread holder([&] {
        {
            std::lock_guard lock(*held);
            taken = true;
            std::this_thread::sleep_for(100ms);
        }
        while (!done) std::this_thread::sleep_for(1ms);
    });
    std::vector<std::thread> churn;
    for (int t = 0; t < 2; ++t)
        churn.emplace_back([&] {
            // Nothing allocated: AddressSanitizer's allocator may be left locked in a child by a thread that
            // was allocating at the fork (the registry's chunks already have room for these).
            std::array<std::optional<vesk::ForkHeldMutex>, 16> made;
            while (!done) {
                for (auto& m : made) m.emplace();
                for (auto& m : made) std::lock_guard lock(*m);
                for (auto& m : made) m.reset();
            }
        });
    while (!taken) std::this_thread::sleep_for(1ms);

    int hung = 0, failed = 0;
    for (int f = 0; f < kForks; ++f) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int code = 0;
            if (!held->try_lock()) code |= 1;
            if (vesk::ForkHeldMutex::live_count() <= live.size()) code |= 2;
            for (auto& m : live)
                if (!m->try_lock()) code |= 4;
            {
                vesk::ForkHeldMutex own;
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
}

}  // namespace
