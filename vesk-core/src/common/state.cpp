// The state writer and reader: key bookkeeping, the checks and their messages, and the copies.
#include "common/state.hpp"

#include <algorithm>

#include "common/checked.hpp"
#include "common/panic.hpp"
#include "common/parallel_copy.hpp"

namespace vesk::state {

namespace {

// Writes and reads a saved state as named arrays. Writer::add keys each entry by the current
// prefix plus its name and panics on a repeat or an overflowing size, since those are the writer's
// own faults. Reader indexes borrowed views and checks class and version in its constructor. Every
// accessor then goes through find, which marks the key as read, and through checked_ndim or
// checked, which compare dtype and shape, so finish can refuse any key left unread. Bad outside
// input throws StateError with messages built by quoted and printable, while a caller's own buffer
// mismatch panics.
constexpr std::string_view kClassKey = "__class__";
constexpr std::string_view kVersionKey = "__version__";

std::string quoted(std::string_view key) { return "state key '" + std::string(key) + "'"; }

[[noreturn]] void refuse(StateError::Kind kind, std::string message) { throw StateError(kind, std::move(message)); }

// A string as shown in a message: printable ASCII kept, anything else escaped, at most 64 characters.
std::string printable(std::string_view s) {
    // Backslash and single quote are escaped too, so the quotes around a key in a message stay
    // unambiguous. For example "a\n" shows as a\x0a.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s.substr(0, 64)) {
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    // The ellipsis marks a key cut at 64 characters.
    if (s.size() > 64) out += "...";
    return out;
}

}  // namespace

const char* dtype_name(DType d) {
    switch (d) {
        case DType::U8: return "uint8";
        case DType::U32: return "uint32";
        case DType::I64: return "int64";
        case DType::U64: return "uint64";
        case DType::F32: return "float32";
        case DType::F64: return "float64";
    }
    // Reached only for a value outside the enumerators, such as an integer cast to DType.
    panic("unknown state dtype");
}

std::size_t dtype_size(DType d) {
    switch (d) {
        case DType::U8: return 1;
        case DType::U32: return 4;
        case DType::F32: return 4;
        case DType::I64: return 8;
        case DType::U64: return 8;
        case DType::F64: return 8;
    }
    panic("unknown state dtype");
}

std::string shape_text(std::span<const std::uint64_t> shape) {
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    // A 1-D shape gets a trailing comma, as NumPy prints it: {5} gives "(5,)", while an empty
    // shape gives "()".
    if (shape.size() == 1) s += ",";
    return s + ")";
}

std::uint64_t element_count(std::span<const std::uint64_t> shape) {
    std::uint64_t n = 1;
    for (std::uint64_t d : shape) {
        // A state's shape such as (2^32, 2^32) would wrap past 64 bits, so the product is checked
        // at each step.
        auto next = checked_mul(n, d);
        if (!next) panic("state array size " + shape_text(shape) + " overflows");
        n = *next;
    }
    return n;
}

// ---- Writer ----

Writer::Writer(std::string_view class_name, std::int64_t version) {
    text(kClassKey, class_name);
    scalar<std::int64_t>(kVersionKey, version);
}

Entry& Writer::add(std::string_view key, DType dtype, Shape shape) {
    std::string full = prefix_ + std::string(key);
    // The byte count is the element count times the dtype size. For example, shape (3, 17) of
    // float32 is 51 * 4 = 204 bytes.
    auto bytes = checked_mul(element_count(shape), dtype_size(dtype));
    if (!bytes) panic("state array " + full + " overflows");
    // The index is filled before push_back, so entries_.size() is still the new entry's position.
    if (!index_.emplace(full, entries_.size()).second) panic("state key '" + full + "' written twice");
    // The returned reference holds only until the next add, which may reallocate entries_.
    entries_.push_back(Entry{std::move(full), dtype, std::move(shape), uninit_vector<std::byte>(*bytes)});
    return entries_.back();
}

void Writer::copy_into(Entry& e, const void* src, std::size_t bytes) {
    // The span must cover the shape exactly. For example, six floats for shape (2, 3) is 24 bytes,
    // which matches.
    if (bytes != e.bytes.size()) panic("state key '" + e.key + "': values do not fill shape " + shape_text(e.shape));
    if (bytes) parallel_copy_bytes(e.bytes.data(), src, bytes);
}

void Writer::text(std::string_view key, std::string_view s) {
    values<std::uint8_t>(key, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// ---- Views ----

std::vector<View> views_of(const std::vector<Entry>& entries) {
    std::vector<View> views;
    views.reserve(entries.size());
    // Each view points into its entry's bytes, so the entries must outlive the views.
    for (const Entry& e : entries) views.push_back(View{e.key, e.dtype, e.shape, e.bytes.data()});
    return views;
}

std::string state_class(std::span<const View> views) {
    for (const View& v : views) {
        if (v.key != kClassKey) continue;
        // A class key of the wrong dtype or rank reads as empty, the same as a missing one.
        if (v.dtype != DType::U8 || v.shape.size() != 1) return {};
        return std::string(reinterpret_cast<const char*>(v.data), v.shape[0]);
    }
    return {};
}

// ---- Reader ----

Reader::Reader(std::span<const View> views, std::string_view class_name, std::int64_t version)
    : views_(views), read_(views.size(), false), class_name_(class_name) {
    for (std::size_t i = 0; i < views.size(); ++i) {
        // index_ keys are string_views into the views' keys, so the views must outlive the reader.
        if (!index_.emplace(views[i].key, i).second)
            refuse(StateError::Kind::Value, "state has key '" + printable(views[i].key) + "' twice");
    }
    // Reading through text and scalar marks both convention keys as read, so finish never flags
    // them. The prefix is still empty here.
    const std::string named = text(kClassKey);
    if (named != class_name)
        refuse(StateError::Kind::Value, quoted(kClassKey) + " is '" + printable(named) + "', not '" + class_name_ +
                                            "': the state belongs to another class");
    version_ = scalar<std::int64_t>(kVersionKey);
    if (version_ > version)
        refuse(StateError::Kind::Value, quoted(kVersionKey) + " is " + std::to_string(version_) +
                                            ", newer than version " + std::to_string(version) + " that this " +
                                            class_name_ + " reads");
    if (version_ < 1)
        refuse(StateError::Kind::Value,
               quoted(kVersionKey) + " is " + std::to_string(version_) + ", which no " + class_name_ + " wrote");
}

const View& Reader::find(std::string_view key) {
    const std::string full = prefix_ + std::string(key);
    auto it = index_.find(full);
    if (it == index_.end()) refuse(StateError::Kind::Value, "state is missing key '" + full + "'");
    // The key counts as read even if a later dtype or shape check throws.
    read_[it->second] = true;
    return views_[it->second];
}

const View& Reader::checked_ndim(std::string_view key, DType dtype, std::size_t ndim) {
    const View& v = find(key);
    if (v.dtype != dtype)
        refuse(StateError::Kind::Type,
               quoted(v.key) + " has dtype " + dtype_name(v.dtype) + ", expected " + dtype_name(dtype));
    if (v.shape.size() != ndim)
        refuse(StateError::Kind::Value, quoted(v.key) + " has shape " + shape_text(v.shape) + ", expected " +
                                            std::to_string(ndim) + " dimension" + (ndim == 1 ? "" : "s"));
    return v;
}

const View& Reader::checked(std::string_view key, DType dtype, std::span<const std::uint64_t> shape) {
    const View& v = checked_ndim(key, dtype, shape.size());
    // checked_ndim has already matched the rank, so both ranges have the same length.
    if (!std::equal(shape.begin(), shape.end(), v.shape.begin())) {
        // An empty array changes only the wording of the message.
        const bool empty = std::find(v.shape.begin(), v.shape.end(), 0) != v.shape.end();
        refuse(StateError::Kind::Value, quoted(v.key) + (empty ? " is an empty array of shape " : " has shape ") +
                                            shape_text(v.shape) + ", expected " + shape_text(shape));
    }
    return v;
}

void Reader::copy_out(const View& v, void* dst, std::size_t bytes) {
    // The buffer size is the caller's own choice, so a mismatch panics rather than refusing the
    // state.
    if (bytes != element_count(v.shape) * dtype_size(v.dtype))
        panic("state key '" + v.key + "' read into a buffer of another size");
    if (bytes) parallel_copy_bytes(dst, v.data, bytes);
}

std::string Reader::text(std::string_view key) {
    const View& v = checked_ndim(key, DType::U8, 1);
    // The string takes exactly shape[0] bytes, so no terminator is needed and embedded zeros are
    // kept.
    return std::string(reinterpret_cast<const char*>(v.data), v.shape[0]);
}

void Reader::invalid(std::string_view key, std::string_view what) const {
    // The prefix is added, so a key inside a scope is named in full.
    refuse(StateError::Kind::Value, quoted(prefix_ + std::string(key)) + " " + std::string(what));
}

void Reader::finish() const {
    // Only the first unread key in view order is reported.
    for (std::size_t i = 0; i < views_.size(); ++i)
        if (!read_[i])
            refuse(StateError::Kind::Value,
                   "state has unexpected key '" + printable(views_[i].key) + "' for a " + class_name_);
}

}  // namespace vesk::state
