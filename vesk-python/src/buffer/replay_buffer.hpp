// The native record of ReplayBuffer, shared with the bindings that take ReplayBuffer arguments.
#pragma once

#include <cstdint>
#include <vector>

#include "buffer/ringbuf.hpp"
#include "src/frame/classes.hpp"

namespace vesk::py {

struct ReplayBuffer {
    buffer::RingBuffer ring;
    std::vector<std::uint64_t> column_handles;  // handle h names extra column column_handles[h] (== h)
};

template <>
const ClassSpec Class<ReplayBuffer>::spec;

}  // namespace vesk::py
