// Panics: a broken internal invariant. The report goes to standard error where the panic is raised;
// the exception carries the message to the call boundary, which raises it in Python as NativePanic.
#pragma once

#include <exception>
#include <source_location>
#include <string>

namespace vesk {

class Panic : public std::exception {
public:
    explicit Panic(std::string msg) : msg_(std::move(msg)) {}
    const char* what() const noexcept override { return msg_.c_str(); }
    const std::string& message() const { return msg_; }

private:
    std::string msg_;
};

// Writes "\nthread '<unnamed>' (id) panicked at file:line:col:\nmsg\n" and a note to standard error.
void write_panic_report(const std::string& msg, const char* file, unsigned line, unsigned column);

[[noreturn]] void panic(std::string msg, std::source_location loc = std::source_location::current());

}  // namespace vesk
