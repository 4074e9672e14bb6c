// Sequence arguments: a sequence of arrays, and a sequence of unsigned 32-bit integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "src/frame/errors.hpp"
#include "src/frame/numpy.hpp"

namespace vesk::py {

// Refuses a str (TypeError "Can't extract `str` to `std::vector`") and an object that is not a sequence
// (TypeError "'{type}' object cannot be converted to 'Sequence'").
void check_sequence(PyObject* o);

// The number of items an object reports (len()), when it reports one. It is asked for only to size or to
// check early: as in the interpreter's own length hint, a TypeError (no len()) leaves it unknown, and any
// other error goes on as raised: a __len__'s own, a negative or oversized length's (ValueError,
// OverflowError), KeyboardInterrupt.
std::optional<std::size_t> reported_length(PyObject* o);

// The most items reserved up front for a sequence of reported length, other than an exact list or tuple,
// which holds its items already. A length is only a claim (an array of zero strides or a __len__ can report
// any), so beyond this the storage grows with the items that arrive.
inline constexpr std::size_t kReserveBound = 4096;

// The items to reserve for the items of `o`: all of an exact list or tuple, else up to kReserveBound of the
// length it reports (reported_length).
std::size_t items_to_reserve(PyObject* o);

// Items converted between two looks at pending signals in the loops over a sequence's items. Items that
// convert in C (ints, NumPy scalars, the rows of an array) never reach the interpreter's own look, so a long
// conversion would ignore Ctrl-C. A look costs next to nothing while no signal is pending.
inline constexpr std::size_t kSignalStride = 1024;

// After item i has converted: runs the handlers of pending signals every kSignalStride items; the exception
// a handler raises ends the conversion and reaches the caller as raised (check_signals).
inline void check_signals_after_item(std::size_t i) {
    if ((i + 1) % kSignalStride == 0) check_signals();
}

// A sequence of 1-D arrays of dtype T, items in iteration order (check_sequence first); fails with the
// first item that Array<T>::from refuses, and with a signal handler's exception (check_signals_after_item).
// The result depends on the items alone, whatever length the sequence reports.
template <class T>
std::vector<Array<T>> array_sequence(PyObject* o, std::string_view param = "array") {
    check_sequence(o);
    std::vector<Array<T>> items;
    items.reserve(items_to_reserve(o));
    Ref iter = Ref::steal(PyObject_GetIter(o));
    if (!iter) throw PyError::fetch();
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
        items.push_back(Array<T>::from(item.get(), param));
        check_signals_after_item(items.size() - 1);
    }
    if (PyErr_Occurred()) throw PyError::fetch();
    return items;
}

// The items of a sequence other than a str when every one converts with extract_u32 (an int, a bool, any
// object with __index__, so a uint32 or other integer array too), in iteration order. An attempt, not a
// check: an object that is no such sequence, cannot be iterated or holds an item that does not convert
// gives nothing, with no error left pending (a panic of a nested call still propagates). An error that is
// not replaceable (KeyboardInterrupt raised in an item's __index__, or whatever a signal handler raises at
// the look at pending signals after every kSignalStride items) ends the attempt and propagates. An integer
// array is read from its buffer, with the outcome converting each item would have.
std::optional<UninitVector<std::uint32_t>> try_u32_sequence(PyObject* o);

}  // namespace vesk::py
