// Result dict insertion.
#include "src/frame/dict.hpp"

#include "src/frame/errors.hpp"

namespace vesk::py {

// A NULL from PyDict_New can only mean want of memory, so check_api panics rather than throwing;
// Ref::steal takes the new reference.
Dict::Dict() : dict_(Ref::steal(check_api(PyDict_New()))) {}

Dict& Dict::set(std::string_view key, Ref value) {
    Ref k = Ref::steal(check_api(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size()))));
    // PyDict_SetItem adds its own references to key and value, so both Refs still drop theirs when
    // they leave scope.
    if (PyDict_SetItem(dict_.get(), k.get(), value.get()) != 0) throw PyError::fetch();
    return *this;
}

// The prepared key skips making a new str on every insertion.
Dict& Dict::set(Name& key, Ref value) {
    if (PyDict_SetItem(dict_.get(), key.get(), value.get()) != 0) throw PyError::fetch();
    return *this;
}

Dict& Dict::set_f32_list(std::string_view key, const std::vector<float>& v) { return set(key, f32_list(v)); }
Dict& Dict::set_usize_list(std::string_view key, const std::vector<std::uint64_t>& v) {
    return set(key, usize_list(v));
}

Ref f32_list(const std::vector<float>& v) {
    Ref list = Ref::steal(check_api(PyList_New(static_cast<Py_ssize_t>(v.size()))));
    // PyList_SET_ITEM steals the reference, hence release(); it fits only a freshly made list
    // whose slots are still empty.
    for (std::size_t i = 0; i < v.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_py(v[i]).release());
    return list;
}

Ref usize_list(const std::vector<std::uint64_t>& v) {
    Ref list = Ref::steal(check_api(PyList_New(static_cast<Py_ssize_t>(v.size()))));
    for (std::size_t i = 0; i < v.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_py(v[i]).release());
    return list;
}

}  // namespace vesk::py
