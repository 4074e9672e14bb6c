// NumPy C API access (loaded at import from the _ARRAY_API capsule) and array construction.
#include "src/frame/numpy.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <type_traits>

#include "common/block_cache.hpp"
#include "common/panic.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
// The oldest C API with memory handlers, which result arrays take. Built against NumPy 2, the module loads on
// NumPy 1.22 and later too: NumPy's compatibility header then reads a dtype's fields by the running version.
#define NPY_TARGET_VERSION NPY_1_22_API_VERSION
#include <numpy/arrayobject.h>

namespace vesk::py {

static_assert(NpyType<std::uint8_t>::num == NPY_UBYTE);
static_assert(NpyType<std::uint32_t>::num == NPY_UINT);
static_assert(NpyType<std::uint64_t>::num == NPY_ULONG);
static_assert(NpyType<float>::num == NPY_FLOAT);
static_assert(NpyType<double>::num == NPY_DOUBLE);

namespace {

[[noreturn]] void numpy_unavailable() {
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) throw PyError::fetch();
    std::string detail = "no error set";
    Ref exc = Ref::steal(fetch_raised());
    if (exc) detail = str_of(exc.get());
    PyError error(PyExc_ImportError, "Failed to access NumPy array API capsule: " + detail);
    error.set_cause(std::move(exc));
    throw error;
}

// What a keeper capsule owns: a native container and the function that frees it.
struct Keeper {
    void* holder;
    void (*destroy)(void*);
};

void keeper_destructor(PyObject* capsule) {
    auto* k = static_cast<Keeper*>(PyCapsule_GetPointer(capsule, "vesk.array_keeper"));
    k->destroy(k->holder);
    delete k;
}

PyArrayObject* as_array(PyObject* o) { return reinterpret_cast<PyArrayObject*>(o); }

// A dtype's item size. NumPy 2 moved the field and reads it through an accessor that picks the layout of the
// running NumPy (recorded when the API loads); NumPy 1.x headers lack the accessor and know one layout.
std::size_t item_size(const PyArray_Descr* d) {
#if NPY_ABI_VERSION >= 0x02000000
    return static_cast<std::size_t>(PyDataType_ELSIZE(d));
#else
    return static_cast<std::size_t>(d->elsize);
#endif
}

bool is_array_of(PyObject* o, int ndim, int typenum) {
    if (!PyArray_Check(o) || PyArray_NDIM(as_array(o)) != ndim) return false;
    PyArray_Descr* want = PyArray_DescrFromType(typenum);
    const bool same = PyArray_EquivTypes(PyArray_DESCR(as_array(o)), want);
    Py_DECREF(want);
    return same;
}

}  // namespace

void load_numpy() {
    // PyArray_API is written once, with the interpreter lock held. NumPy's loader also records the running
    // NumPy's C API version, which the compatibility accessors read, and refuses a NumPy older than the
    // target; it raises and leaves the error set, where import_array would print it and replace it.
    if (PyArray_API) return;
    // NumPy itself first: NumPy 2's loader tries a second module path when the first is missing, and its
    // error would replace the one that says why NumPy could not be imported.
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    if (!numpy || _import_array() < 0) numpy_unavailable();
}

bool is_array(PyObject* o) { return PyArray_Check(o); }

int array_ndim(PyObject* array) { return PyArray_NDIM(as_array(array)); }

bool is_1d_array_of(PyObject* o, int typenum) { return is_array_of(o, 1, typenum); }

bool is_2d_array_of(PyObject* o, int typenum) { return is_array_of(o, 2, typenum); }

Strided2d strided_2d(PyObject* array) {
    PyArrayObject* a = as_array(array);
    return {static_cast<const char*>(PyArray_DATA(a)), static_cast<std::size_t>(PyArray_DIM(a, 0)),
            static_cast<std::size_t>(PyArray_DIM(a, 1)), PyArray_STRIDE(a, 0), PyArray_STRIDE(a, 1)};
}

bool is_1d_bool_array(PyObject* o) { return is_1d_array_of(o, NPY_BOOL); }

bool is_1d_index_array(PyObject* o) {
    if (!PyArray_Check(o) || PyArray_NDIM(as_array(o)) != 1) return false;
    const int type = PyArray_TYPE(as_array(o));
    return PyTypeNum_ISBOOL(type) || PyTypeNum_ISINTEGER(type) || PyTypeNum_ISOBJECT(type);
}

ArrayMemory array_memory(PyObject* array) {
    PyArrayObject* a = as_array(array);
    const PyArray_Descr* d = PyArray_DESCR(a);
    return {PyArray_DATA(a),
            static_cast<std::size_t>(PyArray_SIZE(a)),
            PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a),
            d->type_num,
            static_cast<std::int64_t>(item_size(d)),
            d->byteorder};
}

void check_unchanged(PyObject* array, const ArrayMemory& captured, std::string_view name) {
    if (PyArray_NDIM(as_array(array)) == 1 && array_memory(array) == captured) return;
    throw runtime_error("array argument '" + std::string(name) +
                        "' was changed while the arguments after it were converted");
}

void check_writable_target(PyObject* array, const ArrayMemory& m, std::size_t align, std::string_view param) {
    if (!m.contiguous) throw runtime_error(std::string(param) + " must be a contiguous array");
    if (!PyArray_CHKFLAGS(as_array(array), NPY_ARRAY_WRITEABLE))
        throw runtime_error(std::string(param) + " must be a writeable array");
    if (m.size != 0 && reinterpret_cast<std::uintptr_t>(m.data) % align != 0)
        throw runtime_error(std::string(param) + " must be an aligned array");
}

namespace {

// Arrays that hold a copy own their data, allocated through this handler from the block cache: NumPy's own
// allocator takes blocks of 128 KiB and more from mmap, or from a heap top that free() trims again, so a
// loop reading the same arrays call after call would fault in fresh pages for every copy. NumPy frees the
// data through the handler the array holds. Each block starts with a header holding its size, since
// NumPy's realloc does not pass the old size; the header keeps the data 16-byte aligned.
constexpr std::size_t kHeader = 16;

void* cached_malloc(void*, std::size_t size) noexcept {
    if (size > SIZE_MAX - kHeader) return nullptr;
    void* block;
    try {
        block = result_blocks().allocate(size + kHeader);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    *static_cast<std::size_t*>(block) = size + kHeader;
    return static_cast<unsigned char*>(block) + kHeader;
}

void cached_free(void*, void* data, std::size_t) noexcept {
    if (!data) return;
    void* block = static_cast<unsigned char*>(data) - kHeader;
    result_blocks().release(block, *static_cast<std::size_t*>(block));
}

void* cached_calloc(void* ctx, std::size_t n, std::size_t size) noexcept {
    std::size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes)) return nullptr;
    void* data = cached_malloc(ctx, bytes);
    if (data) std::memset(data, 0, bytes);
    return data;
}

void* cached_realloc(void* ctx, void* data, std::size_t size) noexcept {
    if (!data) return cached_malloc(ctx, size);
    void* moved = cached_malloc(ctx, size);
    if (!moved) return nullptr;
    const std::size_t old = *reinterpret_cast<std::size_t*>(static_cast<unsigned char*>(data) - kHeader) - kHeader;
    std::memcpy(moved, data, old < size ? old : size);
    cached_free(ctx, data, old);
    return moved;
}

PyDataMem_Handler cached_handler{
    "vesk_block_cache", 1, {nullptr, cached_malloc, cached_calloc, cached_realloc, cached_free}};

// The handler's capsule (every array that holds the handler keeps a reference to it), or nullptr before NumPy
// 1.22, which has no handlers: arrays then come from NumPy's allocator.
PyObject* cached_handler_capsule() {
    static PyObject* const capsule = []() -> PyObject* {
        if (PyArray_GetNDArrayCFeatureVersion() < NPY_1_22_API_VERSION) return nullptr;
        PyObject* c = PyCapsule_New(&cached_handler, "mem_handler", nullptr);
        if (!c) PyErr_Clear();
        return c;
    }();
    return capsule;
}

// NumPy's tracemalloc domain (numpy.lib.tracemalloc_domain), where it records the data of the arrays it makes.
constexpr unsigned kNumpyTraceDomain = 389047;

}  // namespace

// CPython 3.11's tracemalloc.h declares this without C linkage, so in C++ its declaration names a mangled
// function the interpreter does not export; declared here with C linkage it is the interpreter's own.
namespace cpython {
extern "C" int PyTraceMalloc_Track(unsigned int domain, std::uintptr_t ptr, std::size_t size);
}

namespace {

// A new 1-D array of n elements of `item` bytes whose data come from the block cache when they are as large
// as the blocks it keeps; smaller ones, which malloc keeps warm anyway, come from NumPy's allocator.
//
// NumPy's current handler is never switched to ours: setting it allocates Python objects, which can start a
// garbage collection, and every array a finalizer made meanwhile would take its data from the block cache.
// The data come from the handler's own malloc instead, and the array made over them then takes the handler
// and the ownership of its data. That leaves it as NumPy leaves an array it allocates through a handler
// (data traced in NumPy's domain, handler referenced, OWNDATA set): NumPy frees and reallocs the data
// through the handler the array holds, untracking the trace made here. A collection while the array is
// made runs finalizers under NumPy's own handler and cannot reach the block, which nothing else knows of.
Ref new_cached_array(std::size_t n, std::size_t item, int typenum) {
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    PyObject* handler = n >= BlockCache::kMinBlock / item ? cached_handler_capsule() : nullptr;
    if (!handler) return Ref::steal(check_api(PyArray_SimpleNew(1, dims, typenum)));
    // n elements of a span the module holds, so the byte count cannot wrap; n is at least one.
    const std::size_t bytes = n * item;
    void* data = cached_malloc(nullptr, bytes);
    if (!data) {
        // MemoryError, handled as PyArray_SimpleNew's own when its handler refuses an allocation.
        PyErr_NoMemory();
        check_api(nullptr);
    }
    PyObject* arr = PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(typenum), 1, dims, nullptr, data,
                                         NPY_ARRAY_CARRAY, nullptr);
    if (!arr) {
        cached_free(nullptr, data, bytes);
        check_api(nullptr);
    }
    // An array made over given data has no handler and does not own them; any handler it had is released.
    auto* fields = reinterpret_cast<PyArrayObject_fields*>(arr);
    PyObject* previous = fields->mem_handler;
    fields->mem_handler = Py_NewRef(handler);
    Py_XDECREF(previous);
    PyArray_ENABLEFLAGS(as_array(arr), NPY_ARRAY_OWNDATA);
    cpython::PyTraceMalloc_Track(kNumpyTraceDomain, reinterpret_cast<std::uintptr_t>(data), bytes);
    return Ref::steal(arr);
}

}  // namespace

namespace detail {

Ref make_keeper(void* holder, void (*destroy)(void*)) {
    auto* k = new Keeper{holder, destroy};
    PyObject* capsule = PyCapsule_New(k, "vesk.array_keeper", keeper_destructor);
    if (!capsule) {
        destroy(holder);
        delete k;
        PyErr_Clear();
        panic("Failed to create slice container");
    }
    return Ref::steal(capsule);
}

Ref array_over(void* data, std::size_t n, int typenum, Ref keeper) {
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    PyArray_Descr* descr = PyArray_DescrFromType(typenum);
    npy_intp strides[1] = {static_cast<npy_intp>(item_size(descr))};
    PyObject* arr = PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, strides, data, NPY_ARRAY_WRITEABLE, nullptr);
    Ref result = Ref::steal(check_api(arr));
    if (PyArray_SetBaseObject(as_array(result.get()), keeper.release()) != 0) check_api(nullptr);
    return result;
}

Ref array_copy(const void* data, std::size_t n, int typenum) {
    PyArray_Descr* descr = PyArray_DescrFromType(typenum);
    const auto item = item_size(descr);
    Py_DECREF(descr);
    Ref arr = new_cached_array(n, item, typenum);
    if (n) std::memcpy(PyArray_DATA(as_array(arr.get())), data, n * item);
    return arr;
}

}  // namespace detail

F32Block new_f32_block(std::size_t n) {
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    Ref arr = Ref::steal(check_api(PyArray_SimpleNew(1, dims, NPY_FLOAT)));
    auto* data = static_cast<float*>(PyArray_DATA(as_array(arr.get())));
    return {std::move(arr), data};
}

Ref view_1d(const Ref& array, std::size_t offset, std::size_t len) {
    PyArrayObject* a = as_array(array.get());
    const auto size = static_cast<std::size_t>(PyArray_SIZE(a));
    if (PyArray_NDIM(a) != 1 || !PyArray_IS_C_CONTIGUOUS(a) || offset > size || len > size - offset)
        panic("view_1d: elements " + std::to_string(offset) + " + " + std::to_string(len) +
              " outside a contiguous array of " + std::to_string(size));
    PyArray_Descr* descr = PyArray_DESCR(a);
    Py_INCREF(descr);  // stolen by PyArray_NewFromDescr
    npy_intp dims[1] = {static_cast<npy_intp>(len)};
    npy_intp strides[1] = {static_cast<npy_intp>(item_size(descr))};
    char* data = PyArray_BYTES(a) + offset * item_size(descr);
    PyObject* view = PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, strides, data,
                                          PyArray_FLAGS(a) & NPY_ARRAY_WRITEABLE, nullptr);
    Ref result = Ref::steal(check_api(view));
    if (PyArray_SetBaseObject(as_array(result.get()), Py_NewRef(array.get())) != 0) check_api(nullptr);
    return result;
}

namespace {
// Elements of type T at `data`, `stride` bytes apart; false when one lies outside the uint32 range.
template <class T>
[[gnu::always_inline]] inline bool read_u32_strided(const char* data, std::size_t n, npy_intp stride,
                                                    std::uint32_t* out) {
    bool outside = false;
    for (std::size_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, data + static_cast<npy_intp>(i) * stride, sizeof(T));
        if constexpr (std::is_signed_v<T>) outside |= v < 0;
        if constexpr (sizeof(T) > sizeof(std::uint32_t)) outside |= static_cast<std::uint64_t>(v) > 0xFFFFFFFFu;
        out[i] = static_cast<std::uint32_t>(v);
    }
    return !outside;
}

// A contiguous array gets a loop of its own, whose constant stride lets the compiler vectorise it.
template <class T>
bool read_u32_range(const char* data, std::size_t n, npy_intp stride, std::uint32_t* out) {
    if (stride == sizeof(T)) return read_u32_strided<T>(data, n, sizeof(T), out);
    return read_u32_strided<T>(data, n, stride, out);
}
}  // namespace

U32Elements read_u32_elements(PyObject* o, UninitVector<std::uint32_t>& out) {
    if (!PyArray_CheckExact(o)) return U32Elements::NotIntegerArray;
    PyArrayObject* a = as_array(o);
    if (PyArray_NDIM(a) != 1 || !PyArray_ISINTEGER(a) || !PyArray_ISNOTSWAPPED(a)) return U32Elements::NotIntegerArray;
    const auto n = static_cast<std::size_t>(PyArray_DIM(a, 0));
    const npy_intp stride = PyArray_STRIDE(a, 0);
    const char* data = PyArray_BYTES(a);
    out = uninit_vector<std::uint32_t>(n);
    bool in_range = false;
    switch (PyArray_TYPE(a)) {
        case NPY_BYTE: in_range = read_u32_range<npy_byte>(data, n, stride, out.data()); break;
        case NPY_UBYTE: in_range = read_u32_range<npy_ubyte>(data, n, stride, out.data()); break;
        case NPY_SHORT: in_range = read_u32_range<npy_short>(data, n, stride, out.data()); break;
        case NPY_USHORT: in_range = read_u32_range<npy_ushort>(data, n, stride, out.data()); break;
        case NPY_INT: in_range = read_u32_range<npy_int>(data, n, stride, out.data()); break;
        case NPY_UINT: in_range = read_u32_range<npy_uint>(data, n, stride, out.data()); break;
        case NPY_LONG: in_range = read_u32_range<npy_long>(data, n, stride, out.data()); break;
        case NPY_ULONG: in_range = read_u32_range<npy_ulong>(data, n, stride, out.data()); break;
        case NPY_LONGLONG: in_range = read_u32_range<npy_longlong>(data, n, stride, out.data()); break;
        case NPY_ULONGLONG: in_range = read_u32_range<npy_ulonglong>(data, n, stride, out.data()); break;
        default: out.clear(); return U32Elements::NotIntegerArray;
    }
    return in_range ? U32Elements::Read : U32Elements::OutOfRange;
}

std::optional<std::span<const std::uint32_t>> u32_array_view(PyObject* o) {
    if (!PyArray_CheckExact(o)) return std::nullopt;
    PyArrayObject* a = as_array(o);
    if (PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != NPY_UINT || !PyArray_ISNOTSWAPPED(a) ||
        !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a))
        return std::nullopt;
    return std::span<const std::uint32_t>(static_cast<const std::uint32_t*>(PyArray_DATA(a)),
                                          static_cast<std::size_t>(PyArray_DIM(a, 0)));
}

Ref u8_slice_to_array(std::span<const std::uint8_t> bytes) {
    return detail::array_copy(bytes.data(), bytes.size(), NPY_UBYTE);
}
Ref f32_slice_to_array(std::span<const float> values) {
    return detail::array_copy(values.data(), values.size(), NPY_FLOAT);
}
Ref f64_slice_to_array(std::span<const double> values) {
    return detail::array_copy(values.data(), values.size(), NPY_DOUBLE);
}

namespace {
int state_typenum(state::DType d) {
    switch (d) {
        case state::DType::U8: return NPY_UINT8;
        case state::DType::U32: return NPY_UINT32;
        case state::DType::I64: return NPY_INT64;
        case state::DType::U64: return NPY_UINT64;
        case state::DType::F32: return NPY_FLOAT32;
        case state::DType::F64: return NPY_FLOAT64;
    }
    panic("unknown state dtype");
}

// "int32", "bool", "complex128", ...: a dtype's name from its kind and size, without calling into NumPy's
// Python code.
std::string dtype_text(const PyArray_Descr* d) {
    const auto bits = std::to_string(item_size(d) * 8);
    switch (d->kind) {
        case 'b': return "bool";
        case 'i': return "int" + bits;
        case 'u': return "uint" + bits;
        case 'f': return "float" + bits;
        case 'c': return "complex" + bits;
        case 'O': return "object";
        case 'U': return "str";
        case 'S': return "bytes";
        default: return std::string("kind '") + d->kind + "'";
    }
}

std::optional<state::DType> state_dtype(const PyArray_Descr* d) {
    if (!PyArray_ISNBO(d->byteorder)) return std::nullopt;
    const std::size_t size = item_size(d);
    if (d->kind == 'u' && size == 1) return state::DType::U8;
    if (d->kind == 'u' && size == 4) return state::DType::U32;
    if (d->kind == 'u' && size == 8) return state::DType::U64;
    if (d->kind == 'i' && size == 8) return state::DType::I64;
    if (d->kind == 'f' && size == 4) return state::DType::F32;
    if (d->kind == 'f' && size == 8) return state::DType::F64;
    return std::nullopt;
}
}  // namespace

Ref state_array(state::Entry&& entry) {
    std::vector<npy_intp> dims(entry.shape.begin(), entry.shape.end());
    auto* holder = new UninitVector<std::byte>(std::move(entry.bytes));
    Ref keeper = detail::make_keeper(holder, [](void* p) { delete static_cast<UninitVector<std::byte>*>(p); });
    // NumPy allocates its own buffer for a NULL data pointer: an empty array points at a placeholder.
    static std::uint64_t placeholder = 0;
    void* data = holder->empty() ? static_cast<void*>(&placeholder) : static_cast<void*>(holder->data());
    PyArray_Descr* descr = PyArray_DescrFromType(state_typenum(entry.dtype));
    PyObject* arr = PyArray_NewFromDescr(&PyArray_Type, descr, static_cast<int>(dims.size()), dims.data(), nullptr,
                                         data, NPY_ARRAY_CARRAY, nullptr);
    Ref result = Ref::steal(check_api(arr));
    if (PyArray_SetBaseObject(as_array(result.get()), keeper.release()) != 0) check_api(nullptr);
    return result;
}

Ref plain_contiguous_array(PyObject* o, std::string_view key) {
    // A NumPy scalar (np.int64(1), an element taken out of an array) is the 0-d array of its value.
    if (PyArray_IsScalar(o, Generic)) return Ref::steal(check_api(PyArray_FromScalar(o, nullptr)));
    if (!PyArray_Check(o))
        throw type_error("state key '" + std::string(key) + "' holds a '" + type_qualname(o) +
                         "' object, not a NumPy array");
    if (PyArray_CheckExact(o) && PyArray_IS_C_CONTIGUOUS(as_array(o))) return Ref::borrow(o);
    Py_INCREF(PyArray_DESCR(as_array(o)));
    PyObject* plain =
        PyArray_FromArray(as_array(o), PyArray_DESCR(as_array(o)), NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ENSUREARRAY);
    if (!plain) throw PyError::fetch();
    return Ref::steal(plain);
}

state::View state_view(PyObject* plain, std::string key) {
    PyArrayObject* a = as_array(plain);
    const PyArray_Descr* d = PyArray_DESCR(a);
    std::optional<state::DType> dtype = state_dtype(d);
    if (!dtype)
        throw type_error("state key '" + key + "' has dtype " + dtype_text(d) +
                         (!PyArray_ISNBO(d->byteorder) ? " in a foreign byte order" : "") + ", which no state holds");
    if (!PyArray_IS_C_CONTIGUOUS(a)) throw type_error("state key '" + key + "' was changed while the state was read");
    state::Shape shape(PyArray_DIMS(a), PyArray_DIMS(a) + PyArray_NDIM(a));
    return state::View{std::move(key), *dtype, std::move(shape), static_cast<const std::byte*>(PyArray_DATA(a))};
}

namespace {
Ref reshape(const Ref& array, npy_intp* dims, int nd) {
    PyArray_Dims shape{dims, nd};
    PyObject* r = PyArray_Newshape(as_array(array.get()), &shape, NPY_ANYORDER);
    if (!r) throw PyError::fetch();
    return Ref::steal(r);
}
}  // namespace

Ref reshape_2d(const Ref& array, std::size_t rows, std::size_t cols) {
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    return reshape(array, dims, 2);
}

Ref reshape_3d(const Ref& array, std::size_t a, std::size_t b, std::size_t c) {
    npy_intp dims[3] = {static_cast<npy_intp>(a), static_cast<npy_intp>(b), static_cast<npy_intp>(c)};
    return reshape(array, dims, 3);
}

}  // namespace vesk::py
