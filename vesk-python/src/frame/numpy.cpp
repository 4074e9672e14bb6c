// NumPy C API access (loaded lazily from the _ARRAY_API capsule) and array construction.
#include "src/frame/numpy.hpp"

#include <cstring>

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
    return {PyArray_DATA(a), static_cast<std::size_t>(PyArray_SIZE(a)),
            PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a), d->type_num, d->elsize, d->byteorder};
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

}  // namespace detail

namespace {
template <class T>
Ref copy_to_array(std::span<const T> values) {
    ensure_numpy();
    npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
    Ref arr = Ref::steal(check_api(PyArray_SimpleNew(1, dims, NpyType<T>::num)));
    if (!values.empty()) std::memcpy(PyArray_DATA(as_array(arr.get())), values.data(), values.size_bytes());
    return arr;
}
}  // namespace

Ref u8_slice_to_array(std::span<const std::uint8_t> bytes) { return copy_to_array(bytes); }
Ref f32_slice_to_array(std::span<const float> values) { return copy_to_array(values); }
Ref f64_slice_to_array(std::span<const double> values) { return copy_to_array(values); }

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
