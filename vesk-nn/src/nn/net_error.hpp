// NetError, the error of both policy backends, and NetResult<T>, the value-or-error it travels in.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>

namespace vesk::nn {

class NetError {
public:
    enum class Kind { Backend, ShapeMismatch, Device, Serialization, NotSupported };

    static NetError backend(std::string msg) { return {Kind::Backend, std::move(msg), {}}; }
    static NetError shape_mismatch(std::string expected, std::string got) {
        return {Kind::ShapeMismatch, std::move(expected), std::move(got)};
    }
    static NetError device(std::string msg) { return {Kind::Device, std::move(msg), {}}; }
    static NetError serialization(std::string msg) { return {Kind::Serialization, std::move(msg), {}}; }
    static NetError not_supported(std::string msg) { return {Kind::NotSupported, std::move(msg), {}}; }

    Kind kind() const { return kind_; }
    // The message, or the expected text of a shape mismatch.
    const std::string& message() const { return a_; }
    // The got text of a shape mismatch; empty for the other kinds.
    const std::string& got() const { return b_; }

    // "Backend error: ...", "Shape mismatch: expected ..., got ...", and so on.
    std::string display() const;
    // Structured form for panic texts: Backend("...") or ShapeMismatch { expected: "...", got: "..." }.
    std::string debug() const;

private:
    NetError(Kind k, std::string a, std::string b) : kind_(k), a_(std::move(a)), b_(std::move(b)) {}
    Kind kind_;
    std::string a_;
    std::string b_;
};

template <class T>
class [[nodiscard]] NetResult {
public:
    NetResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    NetResult(NetError err) : v_(std::in_place_index<1>, std::move(err)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const NetError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, NetError> v_;
};

template <>
class [[nodiscard]] NetResult<void> {
public:
    NetResult() = default;
    NetResult(NetError err) : err_(std::move(err)), failed_(true) {}
    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const NetError& error() const { return err_; }

private:
    NetError err_ = NetError::backend("");
    bool failed_ = false;
};

using NetStatus = NetResult<void>;

// A shape as "[3, 4]"; "[]" for no dimensions.
std::string shape_text(std::span<const std::uint64_t> shape);

}  // namespace vesk::nn
