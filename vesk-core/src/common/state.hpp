// State: an object's saved state as named arrays of numbers, the writer that objects fill, and the reader that
// checks every key, dtype and shape before an object is rebuilt from it.
//
// Conventions every state keeps:
// - "__class__" (uint8, 1-D) is the owning class's Python name in ASCII and "__version__" (int64, 0-d) its
//   state format version; a reader refuses another class and any version newer than its own.
// - Keys are flat. A nested part's keys carry its prefix and a dot ("env.x"): see KeyScope.
// - Configuration keys are named after the constructor's parameters, so that the state alone rebuilds the
//   object.
// - A state is outside input: loading reads and checks everything into a new value first and only then
//   commits it, so a refused state leaves the loading object as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/uninit_vector.hpp"

namespace vesk::state {

enum class DType : std::uint8_t { U8, U32, I64, U64, F32, F64 };

template <class T>
inline constexpr bool kNoDType = false;
template <class T>
struct DTypeOf {
    static_assert(kNoDType<T>, "no state dtype for this type");
};
template <>
struct DTypeOf<std::uint8_t> {
    static constexpr DType value = DType::U8;
};
template <>
struct DTypeOf<std::uint32_t> {
    static constexpr DType value = DType::U32;
};
template <>
struct DTypeOf<std::int64_t> {
    static constexpr DType value = DType::I64;
};
template <>
struct DTypeOf<std::uint64_t> {
    static constexpr DType value = DType::U64;
};
template <>
struct DTypeOf<float> {
    static constexpr DType value = DType::F32;
};
template <>
struct DTypeOf<double> {
    static constexpr DType value = DType::F64;
};
template <class T>
inline constexpr DType dtype_of = DTypeOf<T>::value;

// "uint8", "uint32", "int64", "uint64", "float32", "float64": NumPy's names.
const char* dtype_name(DType d);
std::size_t dtype_size(DType d);

using Shape = std::vector<std::uint64_t>;
// "()", "(5,)", "(3, 17)": as NumPy prints a shape.
std::string shape_text(std::span<const std::uint64_t> shape);
// The product of the dimensions; panics when it does not fit in 64 bits (a writer's own shapes always fit).
std::uint64_t element_count(std::span<const std::uint64_t> shape);

// A refused state. Type: a key of the wrong dtype (the binding raises TypeError); Value: everything else
// (ValueError). The message names the key.
class StateError : public std::exception {
public:
    enum class Kind { Type, Value };
    StateError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind() const { return kind_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Kind kind_;
    std::string message_;
};

// One named array of a written state: its bytes in C order, owned.
struct Entry {
    std::string key;
    DType dtype;
    Shape shape;
    UninitVector<std::byte> bytes;
};

// While it lives, a prefix of keys ends in "{part}.": a nested part's keys, written or read. Scopes nest
// ("a.b.x") and must end in the reverse order of their start, as objects on the stack do.
class KeyScope {
public:
    KeyScope(std::string& prefix, std::string_view part) : prefix_(prefix), restore_(prefix.size()) {
        prefix_ += part;
        prefix_ += '.';
    }
    ~KeyScope() { prefix_.resize(restore_); }
    KeyScope(const KeyScope&) = delete;
    KeyScope& operator=(const KeyScope&) = delete;

private:
    std::string& prefix_;
    std::size_t restore_;
};

// Fills a state. Keys are written once each (a repeated key panics: it is the writer's own fault).
class Writer {
public:
    // Starts the state with "__class__" and "__version__".
    Writer(std::string_view class_name, std::int64_t version);

    // A new array of `shape`, its elements not yet written: the caller fills the span.
    template <class T>
    std::span<T> array(std::string_view key, Shape shape) {
        Entry& e = add(key, dtype_of<T>, std::move(shape));
        return {reinterpret_cast<T*>(e.bytes.data()), e.bytes.size() / sizeof(T)};
    }
    // A copy of `values` as an array of `shape` (1-D of their length by default); large blocks are copied on
    // the pool.
    template <class T>
    void values(std::string_view key, std::span<const T> values, Shape shape) {
        copy_into(add(key, dtype_of<T>, std::move(shape)), values.data(), values.size_bytes());
    }
    template <class T>
    void values(std::string_view key, std::span<const T> v) {
        values<T>(key, v, Shape{v.size()});
    }
    // A 0-d array.
    template <class T>
    void scalar(std::string_view key, T value) {
        array<T>(key, {})[0] = value;
    }
    // A string as a 1-D uint8 array of its bytes.
    void text(std::string_view key, std::string_view s);

    // While the scope lives, keys written get "{prefix}." in front.
    KeyScope scope(std::string_view prefix) { return KeyScope(prefix_, prefix); }

    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<Entry> take() && { return std::move(entries_); }

private:
    Entry& add(std::string_view key, DType dtype, Shape shape);
    static void copy_into(Entry& e, const void* src, std::size_t bytes);

    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
    std::string prefix_;
};

// One named array of a state being read: a view of memory owned elsewhere (a NumPy array, a writer's entry),
// valid while the reader is used. `data` need not be aligned.
struct View {
    std::string key;
    DType dtype;
    Shape shape;
    const std::byte* data;
};
// Views of a writer's entries.
std::vector<View> views_of(const std::vector<Entry>& entries);

// The class a state names in "__class__", or empty when it names none readable (the caller then reports it).
std::string state_class(std::span<const View> views);

// Reads a state. Every accessor checks its key's presence, dtype and shape, and throws StateError naming the
// key otherwise; finish() then refuses any key that nothing read.
class Reader {
public:
    // Checks "__class__" and "__version__" at once: another class, a version below 1 or above `version` is
    // refused. Two views under one key are refused too.
    Reader(std::span<const View> views, std::string_view class_name, std::int64_t version);

    // The state's own format version, 1 .. the reader's.
    std::int64_t version() const { return version_; }

    template <class T>
    T scalar(std::string_view key) {
        T v;
        std::memcpy(&v, checked(key, dtype_of<T>, {}).data, sizeof(T));
        return v;
    }
    // Copies the array of exactly `shape` into `out` (whose size must be the shape's element count).
    template <class T>
    void read(std::string_view key, std::span<T> out, Shape shape) {
        copy_out(checked(key, dtype_of<T>, shape), out.data(), out.size_bytes());
    }
    // The array of exactly `shape` as a vector (sized from the checked array, so a shape whose size would
    // overflow is refused as a mismatch first).
    template <class T>
    UninitVector<T> vector(std::string_view key, const Shape& shape) {
        const View& v = checked(key, dtype_of<T>, shape);
        UninitVector<T> out = uninit_vector<T>(element_count(v.shape));
        copy_out(v, out.data(), out.size() * sizeof(T));
        return out;
    }
    template <class T>
    std::vector<T> std_vector(std::string_view key, const Shape& shape) {
        const View& v = checked(key, dtype_of<T>, shape);
        std::vector<T> out(element_count(v.shape));
        copy_out(v, out.data(), out.size() * sizeof(T));
        return out;
    }
    // The shape of an array of dtype T and `ndim` dimensions, for sizes the state itself gives (the row
    // count of a buffer); the caller reads it afterwards with that shape.
    template <class T>
    Shape shape(std::string_view key, std::size_t ndim) {
        return checked_ndim(key, dtype_of<T>, ndim).shape;
    }
    // A 1-D uint8 array as a string.
    std::string text(std::string_view key);

    // A value the state holds that the object cannot take: ValueError "state key '{key}' {what}".
    [[noreturn]] void invalid(std::string_view key, std::string_view what) const;

    // Refuses the first key that no accessor read.
    void finish() const;

    // Keys read inside a scope get "{prefix}." in front, as Writer::scope's.
    KeyScope scope(std::string_view prefix) { return KeyScope(prefix_, prefix); }

private:
    const View& find(std::string_view key);
    const View& checked_ndim(std::string_view key, DType dtype, std::size_t ndim);
    const View& checked(std::string_view key, DType dtype, std::span<const std::uint64_t> shape);
    static void copy_out(const View& v, void* dst, std::size_t bytes);

    std::span<const View> views_;
    std::unordered_map<std::string_view, std::size_t> index_;
    std::vector<bool> read_;
    std::string prefix_;
    std::string class_name_;
    std::int64_t version_ = 0;
};

}  // namespace vesk::state
