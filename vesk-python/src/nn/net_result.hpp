// Policy failures in Python: a NetError is raised as RuntimeError carrying its display text.
#pragma once

#include <utility>

#include "nn/net_error.hpp"
#include "src/frame/errors.hpp"

namespace vesk::py {

// The value of a policy result, or its error raised as RuntimeError.
template <class T>
T unwrap(nn::NetResult<T>&& r) {
    if (!r.ok()) throw runtime_error(r.error().display());
    return std::move(r).value();
}

// A policy status: nothing, or its error raised as RuntimeError.
inline void unwrap(nn::NetStatus&& r) {
    if (!r.ok()) throw runtime_error(r.error().display());
}

}  // namespace vesk::py
