// Running a test in a fresh process of the test program, under a deadline: for a test that forks, whose
// fork() itself may hang, so a fault fails the test instead of hanging the suite.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "forked_child.hpp"

// Names the test that a fresh process was started for, in that process's environment.
inline constexpr char kFreshProcessVariable[] = "VESK_TEST_IN_FRESH_PROCESS";

// Runs `body`, the current test's, in a fresh process of this test program started for this test alone, and
// fails the test when the test fails there or that process is not done within `patience` (it is killed
// then); what the process printed comes with the failure. For a body that forks while the fork handlers may
// wait for ever: those run inside fork(), in the parent too, where no wait of the test's own applies.
// A fresh process, not a forked child: this one may have other threads, and ThreadSanitizer refuses new
// threads in a child forked from a multi-threaded process. Started with posix_spawn, which runs no fork
// handlers, so this process's own object locks cannot hang the start either.
template <class Body>
void in_fresh_process(std::chrono::milliseconds patience, Body&& body) {
    const ::testing::TestInfo& test = *::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test.test_suite_name()) + "." + test.name();
    if (const char* started_for = std::getenv(kFreshProcessVariable); started_for && name == started_for) {
        body();
        return;
    }

    // GoogleTest's variables stay behind: sharding could skip the test there, an output file would be
    // written twice.
    std::vector<std::string> args{"/proc/self/exe", "--gtest_filter=" + name, "--gtest_color=no"};
    std::vector<std::string> env{std::string(kFreshProcessVariable) + "=" + name};
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "GTEST_", 6) != 0 &&
            std::strncmp(*e, kFreshProcessVariable, std::strlen(kFreshProcessVariable)) != 0)
            env.emplace_back(*e);
    const auto pointers = [](std::vector<std::string>& strings) {
        std::vector<char*> p;
        for (std::string& s : strings) p.push_back(s.data());
        p.push_back(nullptr);
        return p;
    };
    std::vector<char*> argv = pointers(args), envp = pointers(env);

    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> output(std::tmpfile(), &std::fclose);
    ASSERT_TRUE(output) << "no file for the fresh process's output: " << std::strerror(errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fileno(output.get()), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fileno(output.get()), STDERR_FILENO);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(error, 0) << "cannot start a fresh process: " << std::strerror(error);

    const std::optional<int> status = wait_or_kill(pid, patience);
    std::string printed;
    std::rewind(output.get());
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, output.get())) > 0;) printed.append(chunk, n);
    ASSERT_TRUE(status) << "the fresh process for " << name << " was not done within " << patience.count()
                        << " ms and was killed; it printed:\n"
                        << printed;
    // The line of a passed test, which a process that ran no test would not print.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0 &&
                printed.find("[       OK ] " + name) != std::string::npos)
        << "the fresh process for " << name << " failed (wait status " << *status << "); it printed:\n"
        << printed;
}
