// Building sample dicts from sampled batches.
#include "src/buffer/sample_dict.hpp"

namespace vesk::py {

// Converts the flat vector to an array first, then reshapes it to (rows, cols).
void set_matrix_key(Dict& d, const char* key, UninitVector<float>&& values, std::uint64_t rows, std::uint64_t cols) {
    Ref flat = to_array(std::move(values));
    d.set(key, reshape_2d(flat, rows, cols));
}

void set_actions_key(Dict& d, UninitVector<float>&& actions, std::uint64_t batch, std::uint64_t act_dim) {
    Ref flat = to_array(std::move(actions));
    // With act_dim below 2 the flat array is kept: batch 32 with act_dim 1 gives shape (32,),
    // while act_dim 4 gives (32, 4).
    d.set("actions", act_dim < 2 ? std::move(flat) : reshape_2d(flat, batch, act_dim));
}

void set_flag_key(Dict& d, const char* key, std::span<const std::uint8_t> flags) {
    d.set(key, u8_slice_to_array(flags));
}

void set_extra_keys(Dict& d, std::vector<buffer::GatheredColumn>& extra, std::uint64_t batch) {
    for (auto& column : extra) {
        Ref values = f32_slice_to_array(column.values);
        // Each column uses its own dim: dim 1 stays 1-D, while dim 3 becomes (batch, 3).
        d.set(column.name, column.dim < 2 ? std::move(values) : reshape_2d(values, batch, column.dim));
    }
}

// The keys are set in a fixed order, with the extra columns last, after the two flags.
Dict sample_dict(buffer::SampledBatch&& b) {
    Dict d;
    set_matrix_key(d, "obs", std::move(b.obs), b.batch_size, b.obs_dim);
    set_matrix_key(d, "next_obs", std::move(b.next_obs), b.batch_size, b.obs_dim);
    set_actions_key(d, std::move(b.actions), b.batch_size, b.act_dim);
    d.set("rewards", to_array(std::move(b.rewards)));
    set_flag_key(d, "terminated", b.terminated);
    set_flag_key(d, "truncated", b.truncated);
    set_extra_keys(d, b.extra, b.batch_size);
    return d;
}

}  // namespace vesk::py
