// Interned Python strings made once and kept for the life of the process: the keys of result dicts and
// the names of methods that bindings use call after call.
#pragma once

#include "src/frame/python.hpp"

namespace vesk::py {

// Declare with static storage (`constinit Name kObs{"obs"};`); the string is made on first use, with the
// interpreter lock held.
class Name {
public:
    constexpr explicit Name(const char* text) : text_(text) {}
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;

    // A borrowed reference, valid for the life of the process.
    PyObject* get();
    const char* text() const { return text_; }

private:
    const char* text_;
    PyObject* obj_ = nullptr;
};

}  // namespace vesk::py
