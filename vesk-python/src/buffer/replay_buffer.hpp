// The native record of ReplayBuffer, shared with the bindings that take ReplayBuffer arguments.
#pragma once

#include <cstdint>
#include <vector>

#include "common/state.hpp"

#include "buffer/ringbuf.hpp"
#include "src/frame/classes.hpp"

namespace vesk::py {

struct ReplayBuffer {
    buffer::RingBuffer ring;
    std::vector<std::uint64_t> column_handles;  // handle h names extra column column_handles[h] (== h)

    // The state is the ring's; the column handles are rebuilt from its columns.
    static constexpr std::int64_t kStateVersion = 1;
    void save_config(state::Writer& w) const { ring.save_config(w); }
    void save_state(state::Writer& w) const { ring.save_state(w); }
    static ReplayBuffer load_state(state::Reader& r);
};

template <>
const ClassSpec Class<ReplayBuffer>::spec;

}  // namespace vesk::py
