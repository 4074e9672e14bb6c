// NumPy C API access (loaded lazily from the _ARRAY_API capsule) and array construction.
#include "src/frame/numpy.hpp"

#include <cstring>
#include <string>
#include <type_traits>

#include "common/panic.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

namespace vesk::py {

static_assert(NpyType<std::uint8_t>::num == NPY_UBYTE);
static_assert(NpyType<std::uint32_t>::num == NPY_UINT);
static_assert(NpyType<std::uint64_t>::num == NPY_ULONG);
static_assert(NpyType<float>::num == NPY_FLOAT);
static_assert(NpyType<double>::num == NPY_DOUBLE);

namespace {

[[noreturn]] void numpy_unavailable() {
    std::string detail = "no error set";
    if (Ref exc = Ref::steal(fetch_raised())) detail = str_of(exc.get());
    panic("Failed to access NumPy array API capsule: " + detail);
}

// "numpy._core.multiarray" from NumPy 2 on, "numpy.core.multiarray" before.
const char* multiarray_module() {
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    if (!numpy) numpy_unavailable();
    Ref version = Ref::steal(PyObject_GetAttrString(numpy.get(), "__version__"));
    Ref lib = Ref::steal(PyImport_ImportModule("numpy.lib"));
    if (!version || !lib) numpy_unavailable();
    Ref parsed = Ref::steal(PyObject_CallMethod(lib.get(), "NumpyVersion", "O", version.get()));
    if (!parsed) numpy_unavailable();
    Ref major = Ref::steal(PyObject_GetAttrString(parsed.get(), "major"));
    if (!major) numpy_unavailable();
    long m = PyLong_AsLong(major.get());
    if (m == -1 && PyErr_Occurred()) numpy_unavailable();
    return m >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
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

bool is_array_of(PyObject* o, int ndim, int typenum) {
    if (!PyArray_Check(o) || PyArray_NDIM(as_array(o)) != ndim) return false;
    PyArray_Descr* want = PyArray_DescrFromType(typenum);
    const bool same = PyArray_EquivTypes(PyArray_DESCR(as_array(o)), want);
    Py_DECREF(want);
    return same;
}

}  // namespace

void ensure_numpy() {
    // PyArray_API is written once, with the interpreter lock held.
    if (PyArray_API) return;
    Ref module = Ref::steal(PyImport_ImportModule(multiarray_module()));
    if (!module) numpy_unavailable();
    Ref capsule = Ref::steal(PyObject_GetAttrString(module.get(), "_ARRAY_API"));
    if (!capsule) numpy_unavailable();
    void* api = PyCapsule_GetPointer(capsule.get(), nullptr);
    if (!api) numpy_unavailable();
    // The capsule's module stays imported for the life of the process, so the table stays valid.
    PyArray_API = static_cast<void**>(api);
}

bool is_1d_array_of(PyObject* o, int typenum) { return is_array_of(o, 1, typenum); }

bool is_2d_array_of(PyObject* o, int typenum) { return is_array_of(o, 2, typenum); }

Strided2d strided_2d(PyObject* array) {
    PyArrayObject* a = as_array(array);
    return {static_cast<const char*>(PyArray_DATA(a)), static_cast<std::size_t>(PyArray_DIM(a, 0)),
            static_cast<std::size_t>(PyArray_DIM(a, 1)), PyArray_STRIDE(a, 0), PyArray_STRIDE(a, 1)};
}

bool is_1d_bool_array(PyObject* o) {
    ensure_numpy();
    return is_1d_array_of(o, NPY_BOOL);
}

ArrayMemory array_memory(PyObject* array) {
    PyArrayObject* a = as_array(array);
    const PyArray_Descr* d = PyArray_DESCR(a);
    return {PyArray_DATA(a),
            static_cast<std::size_t>(PyArray_SIZE(a)),
            PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a),
            d->type_num,
            d->elsize,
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
    npy_intp strides[1] = {static_cast<npy_intp>(descr->elsize)};
    PyObject* arr = PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, strides, data, NPY_ARRAY_WRITEABLE, nullptr);
    Ref result = Ref::steal(check_api(arr));
    if (PyArray_SetBaseObject(as_array(result.get()), keeper.release()) != 0) check_api(nullptr);
    return result;
}

Ref array_copy(const void* data, std::size_t n, int typenum) {
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    Ref arr = Ref::steal(check_api(PyArray_SimpleNew(1, dims, typenum)));
    const auto item = static_cast<std::size_t>(PyArray_ITEMSIZE(as_array(arr.get())));
    if (n) std::memcpy(PyArray_DATA(as_array(arr.get())), data, n * item);
    return arr;
}

}  // namespace detail

F32Block new_f32_block(std::size_t n) {
    ensure_numpy();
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
    npy_intp strides[1] = {static_cast<npy_intp>(descr->elsize)};
    char* data = PyArray_BYTES(a) + offset * static_cast<std::size_t>(descr->elsize);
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
    ensure_numpy();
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

Ref u8_slice_to_array(std::span<const std::uint8_t> bytes) {
    ensure_numpy();
    return detail::array_copy(bytes.data(), bytes.size(), NPY_UBYTE);
}
Ref f32_slice_to_array(std::span<const float> values) {
    ensure_numpy();
    return detail::array_copy(values.data(), values.size(), NPY_FLOAT);
}
Ref f64_slice_to_array(std::span<const double> values) {
    ensure_numpy();
    return detail::array_copy(values.data(), values.size(), NPY_DOUBLE);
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
