// Expected panics in the GoogleTest suites. A panic writes its report to standard error before it throws;
// a test that expects one captures that report and checks it, so that a passing suite prints no panic.
#pragma once

#include <gtest/gtest.h>

#include <source_location>
#include <string>
#include <utility>

#include "common/panic.hpp"

namespace vesk {

// Runs `body` with standard error captured and returns the message of the panic it raised, or "no panic".
// The captured report must carry that message (a report written by another thread counts: the capture is of
// the file descriptor, and a panic carried back to the caller was reported before it was carried). Any other
// exception passes through once standard error is restored.
template <class Body>
std::string panic_message(Body&& body, std::source_location loc = std::source_location::current()) {
    ::testing::ScopedTrace trace(loc.file_name(), static_cast<int>(loc.line()), "expected panic");
    ::testing::internal::CaptureStderr();
    std::string message = "no panic";
    bool panicked = false;
    try {
        std::forward<Body>(body)();
    } catch (const Panic& p) {
        message = p.message();
        panicked = true;
    } catch (...) {
        (void)::testing::internal::GetCapturedStderr();
        throw;
    }
    const std::string report = ::testing::internal::GetCapturedStderr();
    if (panicked) {
        EXPECT_NE(report.find(" panicked at "), std::string::npos) << report;
        EXPECT_NE(report.find("\n" + message + "\nnote: "), std::string::npos) << report;
    }
    return message;
}

}  // namespace vesk
