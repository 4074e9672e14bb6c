// The unseeded generators after fork(): every forked child draws a stream of its own, while a seeded
// generator gives the same stream in the parent and its children.
#include "nn/os_random.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "common/rng.hpp"
#include "forked_child.hpp"

namespace {

constexpr int kWords = 4;

// The next words of each generator the calling thread sees.
struct Draws {
    std::array<std::uint64_t, kWords> thread_entropy{};
    std::array<std::uint64_t, kWords> process{};
    std::array<std::uint64_t, kWords> seeded{};
};

Draws draw() {
    Draws d;
    for (auto& w : d.thread_entropy) w = vesk::nn::thread_entropy_rng().next_u64();
    {
        vesk::nn::ProcessRng rng;
        for (auto& w : d.process) w = rng.get().next_u64();
    }
    vesk::Rng seeded(42);
    for (auto& w : d.seeded) w = seeded.next_u64();
    return d;
}

// Forks a child that sends back draw(); the child is given 30 s. Returns false when it sent nothing whole.
bool draw_in_child(Draws& out) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        close(fds[0]);
        const Draws d = draw();
        const bool whole = write(fds[1], &d, sizeof d) == static_cast<ssize_t>(sizeof d);
        _exit(whole ? 0 : 1);
    }
    close(fds[1]);
    // The draws fit the pipe's buffer: the child writes them and exits before anything reads them.
    const std::optional<int> status = wait_or_kill(pid, std::chrono::seconds(30));
    const bool got = read(fds[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
    close(fds[0]);
    return got && status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Children forked from the test's thread and from another thread, each after its thread and the process
// generator have drawn: the entropy words of the parent and of every child all differ, the seeded ones agree.
TEST(OsRandom, EveryForkedChildKeysTheUnseededGeneratorsAfresh) {
    for (const bool from_other_thread : {false, true}) {
        SCOPED_TRACE(from_other_thread ? "forked from another thread" : "forked from the test's thread");
        std::vector<Draws> all;
        bool children_ok = true;
        auto run = [&] {
            draw();  // both generators keyed and part used before the forks
            for (int i = 0; i < 4; ++i) {
                Draws d;
                children_ok = draw_in_child(d) && children_ok;
                all.push_back(d);
            }
            all.push_back(draw());
        };
        if (from_other_thread) {
            std::thread t(run);
            t.join();
        } else {
            run();
        }
        ASSERT_TRUE(children_ok);
        std::set<std::uint64_t> thread_words, process_words;
        for (const Draws& d : all) {
            thread_words.insert(d.thread_entropy.begin(), d.thread_entropy.end());
            process_words.insert(d.process.begin(), d.process.end());
            EXPECT_EQ(d.seeded, all.front().seeded);
        }
        EXPECT_EQ(thread_words.size(), all.size() * kWords) << "a thread's entropy generator repeats across processes";
        EXPECT_EQ(process_words.size(), all.size() * kWords) << "the process generator repeats across processes";
    }
}

}  // namespace
