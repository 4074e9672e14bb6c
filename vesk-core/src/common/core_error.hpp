// CoreError, the one error type of every core routine, and Result<T>, the value-or-error it travels in.
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace vesk {

class CoreError {
public:
    // Argument is a routine refusing one of its arguments; its display text is the message alone.
    enum class Kind { InvalidAction, Environment, ShapeMismatch, Buffer, Network, Io, Argument };

    static CoreError invalid_action(std::string msg) { return {Kind::InvalidAction, std::move(msg), {}}; }
    static CoreError environment(std::string msg) { return {Kind::Environment, std::move(msg), {}}; }
    static CoreError shape_mismatch(std::string expected, std::string got) {
        return {Kind::ShapeMismatch, std::move(expected), std::move(got)};
    }
    static CoreError buffer(std::string msg) { return {Kind::Buffer, std::move(msg), {}}; }
    static CoreError network(std::string msg) { return {Kind::Network, std::move(msg), {}}; }
    // An OS error: displayed as "{strerror} (os error {code})".
    static CoreError io(int os_errno);
    // An I/O error without an OS code: displayed as its own message.
    static CoreError io_message(std::string msg) { return {Kind::Io, std::move(msg), {}}; }
    // A refused argument, e.g. "alpha must be in (0, 1)".
    static CoreError argument(std::string msg) { return {Kind::Argument, std::move(msg), {}}; }

    Kind kind() const { return kind_; }
    // The display text, e.g. "Buffer error: batch_size 1 > buffer len 0".
    std::string display() const;

private:
    CoreError(Kind k, std::string a, std::string b) : kind_(k), a_(std::move(a)), b_(std::move(b)) {}
    Kind kind_;
    std::string a_;  // message, or the expected text of a shape mismatch
    std::string b_;  // the got text of a shape mismatch
};

// A routine's value or its CoreError. Errors are values, not exceptions, so that they cross
// pool workers without cancelling sibling work.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(CoreError err) : v_(std::in_place_index<1>, std::move(err)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const CoreError& error() const { return std::get<1>(v_); }
    CoreError&& take_error() { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, CoreError> v_;
};

// Success builds no CoreError, so checks on hot paths cost a flag.
template <>
class [[nodiscard]] Result<void> {
public:
    // User-provided, so `return {};` sets the flag instead of zeroing the whole object first.
    Result() noexcept {}
    Result(CoreError err) : err_(std::move(err)) {}
    bool ok() const { return !err_; }
    explicit operator bool() const { return ok(); }
    const CoreError& error() const { return err_.value(); }
    CoreError&& take_error() { return std::move(err_.value()); }

private:
    std::optional<CoreError> err_;
};

using Status = Result<void>;

}  // namespace vesk
