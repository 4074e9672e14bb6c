// The pool in a child forked while other threads keep it busy.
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
