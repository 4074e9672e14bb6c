// NumPy arrays: exact-dtype one-dimensional argument views and result arrays that take over native
// buffers without a copy. NumPy's C API is loaded on first use, so importing the module does not import NumPy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "frame/convert.hpp"
#include "frame/errors.hpp"
#include "frame/gil.hpp"

namespace vesk::py {

// NumPy type numbers of the element types the module exchanges.
template <class T> struct NpyType;
template <> struct NpyType<std::uint8_t> { static constexpr int num = 2; /* NPY_UBYTE */ static constexpr const char* name = "ndarray<uint8, 1>"; };
template <> struct NpyType<std::uint32_t> { static constexpr int num = 6; /* NPY_UINT */ static constexpr const char* name = "ndarray<uint32, 1>"; };
template <> struct NpyType<std::uint64_t> { static constexpr int num = 8; /* NPY_ULONG */ static constexpr const char* name = "ndarray<uint64, 1>"; };
template <> struct NpyType<float> { static constexpr int num = 11; /* NPY_FLOAT */ static constexpr const char* name = "ndarray<float32, 1>"; };
template <> struct NpyType<double> { static constexpr int num = 12; /* NPY_DOUBLE */ static constexpr const char* name = "ndarray<float64, 1>"; };

// Panics "Failed to access NumPy array API capsule: ..." when NumPy cannot be loaded.
void ensure_numpy();

// Is o a NumPy array (or subclass) with one dimension whose dtype is equivalent to type number `typenum`?
bool is_1d_array_of(PyObject* o, int typenum);
// Does o's dtype count as bool (for dones given as a bool array)?
bool is_1d_bool_array(PyObject* o);

// The memory an array describes: its data pointer, element count and whether it is contiguous.
struct ArrayMemory {
    const void* data;
    std::size_t size;
    bool contiguous;
    bool operator==(const ArrayMemory&) const = default;
};
ArrayMemory array_memory(PyObject* array);

// Refuses, with RuntimeError, an array argument that no longer is the 1-D array of type number `typenum`
// over `captured`: Python code run by a later conversion (an __index__, a __float__) may have re-typed,
// reshaped or re-pointed it, and the memory it was checked against may be gone.
void check_unchanged(PyObject* array, int typenum, const ArrayMemory& captured, const char* name);
// The checks of an in-place target, in this order: RuntimeError "{param} must be a contiguous array",
// "... a writeable array", "... an aligned array" (its address a multiple of `align`).
void check_writable_target(PyObject* array, const ArrayMemory& m, std::size_t align, const char* param);

// A one-dimensional array argument of exact dtype T, held (a strong reference) for the whole call. The
// memory is captured with the conversion and checked again when the body takes the view, so conversions
// that ran in between cannot make the body read or write outside what was checked. Bodies take views
// after the last conversion and run no Python code while they use them.
template <class T>
class Array {
public:
    // Refuses anything but a 1-D array of dtype T: TypeError "'{type}' object cannot be converted to '{name}'".
    // `param` names the argument in the error of an array changed before its view is taken.
    static Array from(PyObject* o, const char* param = "array") {
        ensure_numpy();
        if (!is_1d_array_of(o, NpyType<T>::num)) throw cannot_convert(o, NpyType<T>::name);
        return Array(Ref::borrow(o), param);
    }
    // Would from() accept o?
    static bool is(PyObject* o) {
        ensure_numpy();
        return is_1d_array_of(o, NpyType<T>::num);
    }

    // The elements, read-only: TypeError "The given array is not contiguous" for a strided array. Data at an
    // address misaligned for T (an offset frombuffer) is copied once into aligned memory the view then shows.
    std::span<const T> view() const {
        check_unchanged(obj_.get(), NpyType<T>::num, memory_, param_);
        if (!memory_.contiguous) throw type_error("The given array is not contiguous");
        if (memory_.size == 0) return {};
        if (!is_aligned(memory_.data)) {
            if (aligned_copy_.empty()) {
                aligned_copy_.resize(memory_.size);
                std::memcpy(aligned_copy_.data(), memory_.data, memory_.size * sizeof(T));
            }
            return aligned_copy_;
        }
        return {static_cast<const T*>(memory_.data), memory_.size};
    }

    // The elements of an in-place target, which the body writes into (check_writable_target).
    std::span<T> writable() const {
        check_unchanged(obj_.get(), NpyType<T>::num, memory_, param_);
        check_writable_target(obj_.get(), memory_, alignof(T), param_);
        if (memory_.size == 0) return {};
        return {static_cast<T*>(const_cast<void*>(memory_.data)), memory_.size};
    }

    PyObject* object() const { return obj_.get(); }

private:
    Array(Ref r, const char* param) : obj_(std::move(r)), memory_(array_memory(obj_.get())), param_(param) {}
    static bool is_aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % alignof(T) == 0; }

    Ref obj_;
    ArrayMemory memory_;
    const char* param_;
    mutable std::vector<T> aligned_copy_;  // filled by the first view() of misaligned data
};

// A sequence (not a str) of 1-D arrays of dtype T, items in iteration order. Refuses a str or a
// non-sequence (check_sequence), and fails with the first item that Array<T>::from refuses.
template <class T>
std::vector<Array<T>> array_sequence(PyObject* o, const char* param = "array") {
    check_sequence(o);
    std::vector<Array<T>> items;
    if (Py_ssize_t n = PySequence_Size(o); n >= 0)
        items.reserve(static_cast<std::size_t>(n));
    else
        PyErr_Clear();  // the length only sizes the list
    Ref iter = Ref::steal(PyObject_GetIter(o));
    if (!iter) throw PyError::fetch();
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) items.push_back(Array<T>::from(item.get(), param));
    if (PyErr_Occurred()) throw PyError::fetch();
    return items;
}

namespace detail {
// Wraps `data` (size n, element type number typenum) in a new 1-D array whose base is `keeper`.
Ref array_over(void* data, std::size_t n, int typenum, Ref keeper);
Ref make_keeper(void* holder, void (*destroy)(void*));
}  // namespace detail

// Hands an owned contiguous container (std::vector or anything with data(), size(), value_type) to NumPy
// as a 1-D array without copying; a keeper object owns it and frees it with the last view.
template <class C>
Ref to_array(C&& container) {
    using T = typename std::remove_cvref_t<C>::value_type;
    ensure_numpy();
    auto* holder = new std::remove_cvref_t<C>(std::forward<C>(container));
    Ref keeper = detail::make_keeper(holder, [](void* p) { delete static_cast<std::remove_cvref_t<C>*>(p); });
    // NumPy allocates its own buffer for a NULL data pointer, so an empty array gets a static placeholder.
    static T placeholder{};
    void* data = holder->size() ? static_cast<void*>(holder->data()) : static_cast<void*>(&placeholder);
    return detail::array_over(data, holder->size(), NpyType<T>::num, std::move(keeper));
}

// A new uint8 array holding a copy of the bytes.
Ref u8_slice_to_array(std::span<const std::uint8_t> bytes);
// A new float32 array holding a copy of the values.
Ref f32_slice_to_array(std::span<const float> values);

// NumPy reshape (any order) into (rows, cols) or (a, b, c); the result is a view of the same buffer.
Ref reshape_2d(const Ref& array, std::size_t rows, std::size_t cols);
Ref reshape_3d(const Ref& array, std::size_t a, std::size_t b, std::size_t c);

}  // namespace vesk::py
