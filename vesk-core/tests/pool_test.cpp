// The pool's thread bound, and the pool in a child forked while other threads keep it busy.
#include "common/pool.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

namespace {

// Each index's value depends on the index alone: the same bits however the pool cuts the range.
void fill(std::vector<double>& v) {
    vesk::pool::parallel_for(v.size(), 256, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) v[i] = static_cast<double>(i) * 0.5 + 1.0;
    });
}

// The most sub-ranges of one call that ran at the same time. Each waits, for a bounded number of yields,
// until more than `bound` run together, so that an unbounded pool shows it whatever the machine's load.
std::size_t most_at_once(std::size_t bound) {
    const vesk::pool::ShareAlways share;
    std::atomic<std::size_t> running{0}, most{0};
    vesk::pool::parallel_for(64, 1, [&](std::size_t, std::size_t) {
        const std::size_t now = running.fetch_add(1) + 1;
        std::size_t seen = most.load();
        while (seen < now && !most.compare_exchange_weak(seen, now)) {}
        for (int i = 0; i < 5000 && running.load() <= bound; ++i) std::this_thread::yield();
        running.fetch_sub(1);
    });
    return most.load();
}

TEST(Pool, NoMoreThreadsThanTheBoundRunACallsWork) {
    const std::size_t cpus = vesk::pool::num_threads(), before = vesk::pool::thread_bound();
    ASSERT_GT(cpus, 2u) << "a machine of two CPUs cannot show this";
    for (std::size_t bound : {std::size_t{1}, std::size_t{2}}) {
        vesk::pool::set_thread_bound(bound);
        EXPECT_EQ(vesk::pool::thread_bound(), bound);
        EXPECT_EQ(vesk::pool::num_threads(), bound);
        EXPECT_LE(most_at_once(bound), bound);
    }
    // Above the CPUs, the bound is kept as given and the pool is as wide as the CPUs.
    vesk::pool::set_thread_bound(cpus + 3);
    EXPECT_EQ(vesk::pool::thread_bound(), cpus + 3);
    EXPECT_EQ(vesk::pool::num_threads(), cpus);
    EXPECT_GT(most_at_once(2), 2u) << "the bound, once raised, lets more threads run";
    vesk::pool::set_thread_bound(before);
}

// The child inherits the scheduler as the busy threads and the workers left it, mid-call included; before
// it stayed out of it, about one child in fifteen here waited for ever for workers it does not have.
TEST(Pool, AChildForkedWhileOtherThreadsUseThePoolCompletesItsWork) {
    ASSERT_GT(vesk::pool::num_threads(), 1u) << "a machine of one CPU cannot show this";
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 4; ++t) {
        busy.emplace_back([&] {
            std::vector<double> v(std::size_t{1} << 16);
            while (!stop.load(std::memory_order_relaxed)) fill(v);
        });
    }
    std::vector<double> want(std::size_t{1} << 18), got(want.size());
    fill(want);

    constexpr int kForks = 200;
    int hung = 0, wrong = 0;
    for (int i = 0; i < kForks; ++i) {
        const pid_t pid = fork();
        if (pid < 0) break;
        if (pid == 0) {
            alarm(5);  // a child that waits for ever ends with SIGALRM
            fill(got);
            _exit(got == want && vesk::pool::num_threads() == 1 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
            ++hung;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++wrong;
        }
    }
    stop = true;
    for (std::thread& t : busy) t.join();
    EXPECT_EQ(hung, 0) << "of " << kForks << " children";
    EXPECT_EQ(wrong, 0) << "of " << kForks << " children";
}

}  // namespace
