// NumPy arrays: exact-dtype array arguments (one-dimensional views, checked again when used, and
// two-dimensional ones of any strides) and result arrays that take over native buffers without a copy.
// NumPy's C API is loaded when the module is imported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/state.hpp"
#include "common/uninit_vector.hpp"
#include "src/frame/convert.hpp"
#include "src/frame/errors.hpp"
#include "src/frame/gil.hpp"

namespace vesk::py {

// NumPy type numbers of the element types the module exchanges.
template <class T>
struct NpyType;
template <>
struct NpyType<std::uint8_t> {
    static constexpr int num = 2; /* NPY_UBYTE */
    static constexpr const char* name = "ndarray<uint8, 1>";
};
template <>
struct NpyType<std::uint32_t> {
    static constexpr int num = 6; /* NPY_UINT */
    static constexpr const char* name = "ndarray<uint32, 1>";
};
template <>
struct NpyType<std::uint64_t> {
    static constexpr int num = 8; /* NPY_ULONG */
    static constexpr const char* name = "ndarray<uint64, 1>";
};
template <>
struct NpyType<float> {
    static constexpr int num = 11; /* NPY_FLOAT */
    static constexpr const char* name = "ndarray<float32, 1>";
};
template <>
struct NpyType<double> {
    static constexpr int num = 12; /* NPY_DOUBLE */
    static constexpr const char* name = "ndarray<float64, 1>";
};

// Loads NumPy's C API, which every function below needs. Called once, when the module is imported: the
// load imports NumPy, which runs Python code, where the handler of a pending signal can raise. Loaded later,
// in a call, that would turn Ctrl-C into a failed load (and a result already taken from a queue into a lost
// one). ImportError "Failed to access NumPy array API capsule: {Python error}" when NumPy or its capsule
// cannot be had; an exception that is no Exception (KeyboardInterrupt) goes on as it is.
void load_numpy();

// Is o a NumPy array (or subclass)?
bool is_array(PyObject* o);
// The number of dimensions of an array (is_array).
int array_ndim(PyObject* array);
// Is o a NumPy array (or subclass) with one dimension whose dtype is equivalent to type number `typenum`?
bool is_1d_array_of(PyObject* o, int typenum);
// Does o's dtype count as bool (for dones given as a bool array)?
bool is_1d_bool_array(PyObject* o);
// Is o a NumPy array (or subclass) with one dimension whose elements, taken one by one as Python objects,
// may convert through __index__: a bool, integer or object dtype? Elements of any other dtype never do.
bool is_1d_index_array(PyObject* o);

// The memory an array describes: its data pointer, element count, whether it is contiguous, and the
// element type (NumPy type number, item size and byte order of its dtype).
struct ArrayMemory {
    const void* data;
    std::size_t size;
    bool contiguous;
    int type_num;
    std::int64_t item_size;
    char byte_order;
    bool operator==(const ArrayMemory&) const = default;
};
ArrayMemory array_memory(PyObject* array);

// Refuses, with RuntimeError, an array argument that no longer is the 1-D array over `captured`: Python
// code run by a later conversion (an __index__, a __float__) may have re-typed, reshaped or re-pointed it,
// and the memory it was checked against may be gone.
void check_unchanged(PyObject* array, const ArrayMemory& captured, std::string_view name);
// The checks of an in-place target, in this order: RuntimeError "{param} must be a contiguous array",
// "... a writeable array", "... an aligned array" (its address a multiple of `align`).
void check_writable_target(PyObject* array, const ArrayMemory& m, std::size_t align, std::string_view param);

// A one-dimensional array argument of exact dtype T, held (a strong reference) for the whole call. The
// memory is captured with the conversion and checked again when the body takes the view, so conversions
// that ran in between cannot make the body read or write outside what was checked. Bodies take views
// after the last conversion and run no Python code while they use them.
template <class T>
class Array {
public:
    // Refuses anything but a 1-D array of dtype T: TypeError "'{type}' object cannot be converted to '{name}'".
    // `param` names the argument in the error of an array changed before its view is taken.
    static Array from(PyObject* o, std::string_view param = "array") {
        if (!is_1d_array_of(o, NpyType<T>::num)) throw cannot_convert(o, NpyType<T>::name);
        return Array(Ref::borrow(o), param);
    }
    // Would from() accept o?
    static bool is(PyObject* o) { return is_1d_array_of(o, NpyType<T>::num); }

    // The elements, read-only: TypeError "The given array is not contiguous" for a strided array. Data at an
    // address misaligned for T (an offset frombuffer) is copied once into aligned memory the view then shows.
    std::span<const T> view() const {
        check_unchanged(obj_.get(), memory_, param_);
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
        check_unchanged(obj_.get(), memory_, param_);
        check_writable_target(obj_.get(), memory_, alignof(T), param_);
        if (memory_.size == 0) return {};
        return {static_cast<T*>(const_cast<void*>(memory_.data)), memory_.size};
    }

private:
    Array(Ref r, std::string_view param) : obj_(std::move(r)), memory_(array_memory(obj_.get())), param_(param) {}
    static bool is_aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % alignof(T) == 0; }

    Ref obj_;
    ArrayMemory memory_;
    std::string_view param_;
    mutable std::vector<T> aligned_copy_;  // filled by the first view() of misaligned data
};

// The layout of a 2-D array: base pointer, shape and byte strides (any sign, any alignment).
struct Strided2d {
    const char* data;
    std::size_t rows;
    std::size_t cols;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t col_stride;
    bool operator==(const Strided2d&) const = default;
};
// Is o a NumPy array (or subclass) with two dimensions whose dtype is equivalent to type number `typenum`?
bool is_2d_array_of(PyObject* o, int typenum);
Strided2d strided_2d(PyObject* array);

// A two-dimensional array argument of dtype T with any strides, read element by element (so negative,
// zero and misaligned strides are all fine), held for the whole call.
template <class T>
class Array2d {
public:
    // Nothing unless o is a 2-D array whose dtype is equivalent to T's.
    static std::optional<Array2d> try_from(PyObject* o, std::string_view param = "array") {
        if (!is_2d_array_of(o, NpyType<T>::num)) return std::nullopt;
        return Array2d(Ref::borrow(o), param);
    }
    std::size_t rows() const { return layout_.rows; }
    std::size_t cols() const { return layout_.cols; }

    // Copies of the rows in order; RuntimeError for an array that Python code changed since its conversion.
    std::vector<std::vector<T>> copy_rows() const {
        check_unchanged();
        std::vector<std::vector<T>> rows(layout_.rows, std::vector<T>(layout_.cols));
        for (std::size_t r = 0; r < layout_.rows; ++r) copy_row(r, rows[r].data());
        return rows;
    }
    // A copy of the elements in row-major order, rows() * cols() of them, in one block; RuntimeError as
    // copy_rows.
    UninitVector<T> copy_block() const {
        check_unchanged();
        UninitVector<T> block = uninit_vector<T>(layout_.rows * layout_.cols);
        for (std::size_t r = 0; r < layout_.rows; ++r) copy_row(r, block.data() + r * layout_.cols);
        return block;
    }

private:
    Array2d(Ref r, std::string_view param) : obj_(std::move(r)), layout_(strided_2d(obj_.get())), param_(param) {}

    void check_unchanged() const {
        if (!is_2d_array_of(obj_.get(), NpyType<T>::num) || strided_2d(obj_.get()) != layout_)
            throw runtime_error("array argument '" + std::string(param_) +
                                "' was changed while the arguments after it were converted");
    }
    void copy_row(std::size_t r, T* out) const {
        const char* row = layout_.data + static_cast<std::ptrdiff_t>(r) * layout_.row_stride;
        for (std::size_t c = 0; c < layout_.cols; ++c)
            std::memcpy(out + c, row + static_cast<std::ptrdiff_t>(c) * layout_.col_stride, sizeof(T));
    }

    Ref obj_;
    Strided2d layout_;
    std::string_view param_;
};

namespace detail {
// Wraps `data` (size n, element type number typenum) in a new 1-D array whose base is `keeper`.
Ref array_over(void* data, std::size_t n, int typenum, Ref keeper);
Ref make_keeper(void* holder, void (*destroy)(void*));
// A new 1-D array of n elements of type number typenum, allocated by NumPy, holding a copy of `data`.
Ref array_copy(const void* data, std::size_t n, int typenum);
// Up to this many bytes a container is copied: NumPy's allocation of a small block costs less than a keeper.
inline constexpr std::size_t kCopyUpToBytes = 1024;
}  // namespace detail

// Hands an owned contiguous container (std::vector or anything with data(), size(), value_type) to NumPy
// as a 1-D array; a keeper object owns it and frees it with the last view. A small container is copied
// into an array NumPy allocates instead.
template <class C>
Ref to_array(C&& container) {
    using T = typename std::remove_cvref_t<C>::value_type;
    if (container.size() <= detail::kCopyUpToBytes / sizeof(T))
        return detail::array_copy(container.data(), container.size(), NpyType<T>::num);
    auto* holder = new std::remove_cvref_t<C>(std::forward<C>(container));
    Ref keeper = detail::make_keeper(holder, [](void* p) { delete static_cast<std::remove_cvref_t<C>*>(p); });
    // NumPy allocates its own buffer for a NULL data pointer, so an empty array gets a static placeholder.
    static T placeholder{};
    void* data = holder->size() ? static_cast<void*>(holder->data()) : static_cast<void*>(&placeholder);
    return detail::array_over(data, holder->size(), NpyType<T>::num, std::move(keeper));
}

// A new list with one item per element, in order: None for an empty one, else the container handed to
// NumPy without copying (to_array).
template <class C>
Ref optional_array_list(std::vector<std::optional<C>>&& items) {
    Ref list = Ref::steal(check_api(PyList_New(static_cast<Py_ssize_t>(items.size()))));
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = items[i] ? to_array(std::move(*items[i])).release() : Py_NewRef(Py_None);
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// A new 1-D float32 array of n elements allocated by NumPy, its values not yet written, and its data.
struct F32Block {
    Ref array;
    float* data;
};
F32Block new_f32_block(std::size_t n);

// A one-dimensional view of elements [offset, offset + len) of a contiguous 1-D array: no copy, the array
// is its base. Panics for a range outside the array.
Ref view_1d(const Ref& array, std::size_t offset, std::size_t len);

// Reads the elements of an exact NumPy array of one dimension, any strides and an integer dtype in native
// byte order into `out` as unsigned 32-bit values, in order. NotIntegerArray for any other object (left to
// the caller's general path); OutOfRange when an element lies below 0 or above 2^32 - 1.
enum class U32Elements { NotIntegerArray, OutOfRange, Read };
U32Elements read_u32_elements(PyObject* o, UninitVector<std::uint32_t>& out);
// The elements of an exact, one-dimensional, contiguous and aligned NumPy array of native uint32, in
// place; nullopt for any other object. Valid while the array lives and its memory is not replaced.
std::optional<std::span<const std::uint32_t>> u32_array_view(PyObject* o);

// A new uint8 array holding a copy of the bytes.
Ref u8_slice_to_array(std::span<const std::uint8_t> bytes);
// A new float32 or float64 array holding a copy of the values.
Ref f32_slice_to_array(std::span<const float> values);
Ref f64_slice_to_array(std::span<const double> values);

// State arrays (common/state.hpp). A NumPy array of the entry's dtype and shape over its bytes, which the
// array takes over without a copy.
Ref state_array(state::Entry&& entry);
// A plain (not a subclass), C-contiguous array with o's elements: o itself when it already is one, else a
// copy or view made by NumPy (which may run a subclass's code); a NumPy scalar gives its 0-d array. TypeError
// naming `key` for anything else.
Ref plain_contiguous_array(PyObject* o, std::string_view key);
// The view of a plain array as plain_contiguous_array made it, read with no Python code run: TypeError
// naming `key` for a dtype that no state holds (bool, int32, complex, a foreign byte order, ...), or for an
// array that code run since made strided.
state::View state_view(PyObject* plain, std::string key);

// NumPy reshape (any order) into (rows, cols) or (a, b, c); the result is a view of the same buffer.
Ref reshape_2d(const Ref& array, std::size_t rows, std::size_t cols);
Ref reshape_3d(const Ref& array, std::size_t a, std::size_t b, std::size_t c);

}  // namespace vesk::py
