// Fork handlers: a process-wide lock held across forks is free in the child, and the child sees itself forked.
#include "common/fork_generation.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "forked_child.hpp"

namespace {

using namespace std::chrono_literals;

// Another thread holds the mutex when fork() is called: the fork waits for it, so the child finds the mutex
// free (a plain mutex would be taken there for good, by a thread the child does not have).
TEST(ForkGeneration, AMutexHeldAcrossForksIsFreeInTheChild) {
    // Lives until the process ends and is registered once, as registration requires (a repeated test run
    // must not register it again: the handler would take it twice).
    static std::mutex& mutex = []() -> std::mutex& {
        auto* m = new std::mutex;
        vesk::hold_process_lock_across_forks(*m);
        return *m;
    }();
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

}  // namespace
