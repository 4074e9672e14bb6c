// Object locks across forks: a lock held by another thread at a fork is free in the child, while other locks
// come and go beside the forks.
#include "common/object_lock.hpp"

#include <gtest/gtest.h>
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
using vesk::ObjectLock;

// An object's lock is held by another thread when fork() is called, while other threads make, lock and
// release objects of their own: each fork waits for the holder, and each child finds that lock free, the
// registry of live objects usable and the parent's churn nowhere half done.
TEST(ObjectLock, ALockHeldAtAForkIsFreeInTheChildWhileOthersComeAndGo) {
    constexpr int kForks = 40;
    // Several chunks of the registry's store, all held by the handler at each fork.
    std::vector<std::unique_ptr<ObjectLock>> live(600);
    for (auto& m : live) m = std::make_unique<ObjectLock>();
    auto held = std::make_unique<ObjectLock>();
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
            std::array<std::optional<ObjectLock>, 16> made;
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
}

}  // namespace
