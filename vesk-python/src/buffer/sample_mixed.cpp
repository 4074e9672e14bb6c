// py_sample_mixed: one batch from two ReplayBuffers at a given ratio.
#include <cstdint>

#include "buffer/mixed.hpp"
#include "src/buffer/replay_buffer.hpp"
#include "src/buffer/sample_dict.hpp"
#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"

namespace vesk::py {
namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace sample_mixed_binding {

// A shared borrow of a ReplayBuffer argument, held until the call ends; any other object is refused
// with the argument's TypeError.
Shared<ReplayBuffer> borrow_replay_buffer(PyObject* o) { return Shared<ReplayBuffer>(o); }

constexpr Decl kSampleMixed{"py_sample_mixed", "buffer_a, buffer_b, ratio, batch_size, seed",
                            "Sample a mixed batch from two ReplayBuffers.\n\n"
                            "Draws ceil(batch_size * ratio) from buffer_a and the remainder from buffer_b."};
Ref py_sample_mixed(const Args<kSampleMixed>& a) {
    Shared<ReplayBuffer> buffer_a = a.convert(0, borrow_replay_buffer);
    Shared<ReplayBuffer> buffer_b = a.convert(1, borrow_replay_buffer);
    double ratio = a.f64(2);
    std::uint64_t batch_size = a.usize(3), seed = a.usize(4);
    auto batch =
        without_gil([&] { return buffer::sample_mixed(buffer_a->ring, buffer_b->ring, batch_size, seed, ratio); });
    return sample_dict(unwrap(std::move(batch))).finish();
}

}  // namespace sample_mixed_binding
}  // namespace

VESK_REGISTER_FUNCTION(py_sample_mixed);

}  // namespace vesk::py
