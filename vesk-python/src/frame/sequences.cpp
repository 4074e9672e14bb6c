// Sequence arguments.
#include "src/frame/sequences.hpp"

#include <algorithm>

#include "src/frame/convert.hpp"

namespace vesk::py {

namespace {
// The binding layer's names of the containers in its "cannot be converted" messages.
constexpr const char* kSequenceName = "Sequence";
constexpr const char* kVectorName = "std::vector";
}  // namespace

// A str passes PySequence_Check, so it is refused first; otherwise it would be read as a sequence
// of one-character strings.
void check_sequence(PyObject* o) {
    if (PyUnicode_Check(o)) throw type_error(std::string("Can't extract `str` to `") + kVectorName + "`");
    if (!PySequence_Check(o)) throw cannot_convert(o, kSequenceName);
}

// PyObject_Size gives -1 with an error set on failure. Only a TypeError becomes "unknown";
// clear_exception_or_throw rethrows anything else.
std::optional<std::size_t> reported_length(PyObject* o) {
    const Py_ssize_t n = PyObject_Size(o);
    if (n >= 0) return static_cast<std::size_t>(n);
    clear_exception_or_throw(PyExc_TypeError);
    return std::nullopt;
}

std::size_t items_to_reserve(PyObject* o) {
    // An exact list or tuple knows its size without running Python code. Any other object's claim
    // is capped: a reported length of 1,000,000 reserves 4096.
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) return static_cast<std::size_t>(PySequence_Fast_GET_SIZE(o));
    return std::min(reported_length(o).value_or(0), kReserveBound);
}

std::optional<UninitVector<std::uint32_t>> try_u32_sequence(PyObject* o) {
    if (PyUnicode_Check(o) || !PySequence_Check(o)) return std::nullopt;
    UninitVector<std::uint32_t> values;
    // The buffer path settles integer arrays in one pass. OutOfRange is a final "no", with nothing
    // pending. NotIntegerArray falls through to converting items one by one.
    switch (read_u32_elements(o, values)) {
        case U32Elements::Read: return values;
        case U32Elements::OutOfRange: return std::nullopt;
        case U32Elements::NotIntegerArray: break;
    }
    try {
        if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
            // Items are read one at a time: a conversion may run Python code that changes a list.
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
                values.push_back(extract_u32(Ref::borrow(PySequence_Fast_GET_ITEM(o, i)).get()));
                check_signals_after_item(static_cast<std::size_t>(i));
            }
            return values;
        }
        Ref iter = Ref::steal(PyObject_GetIter(o));
        if (!iter) throw PyError::fetch();
        while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
            values.push_back(extract_u32(item.get()));
            // values.size() - 1 is the index of the item just appended, which keeps the signal
            // stride in step with the list branch above.
            check_signals_after_item(values.size() - 1);
        }
        if (PyErr_Occurred()) throw PyError::fetch();
        return values;
    } catch (PyError& e) {
        // A replaceable error, such as an item that does not convert, makes the attempt give
        // nothing. Anything else leaves as raised.
        if (!replaceable(e)) throw;
        return std::nullopt;  // fetched, so no error is left pending
    }
}

}  // namespace vesk::py
