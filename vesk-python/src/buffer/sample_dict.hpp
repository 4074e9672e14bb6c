// The sample dict every flat buffer sampler returns: obs, next_obs, actions, rewards, terminated,
// truncated, then any extra columns, built with the interpreter lock held after the core sample.
#pragma once

#include <cstdint>
#include <span>

#include "buffer/ringbuf.hpp"
#include "src/frame/dict.hpp"
#include "src/frame/numpy.hpp"

namespace vesk::py {

// The key setters shared by the samplers.
// "obs"/"next_obs": the vector taken over and reshaped to (rows, cols).
void set_matrix_key(Dict& d, const char* key, UninitVector<float>&& values, std::uint64_t rows, std::uint64_t cols);
// "actions": taken over; reshaped to (batch, act_dim) only when act_dim >= 2.
void set_actions_key(Dict& d, UninitVector<float>&& actions, std::uint64_t batch, std::uint64_t act_dim);
// "terminated"/"truncated": the bytes copied into a new uint8 array.
void set_flag_key(Dict& d, const char* key, std::span<const std::uint8_t> flags);
// One key per extra column, in order: values copied, reshaped to (batch, dim) when dim >= 2.
void set_extra_keys(Dict& d, std::vector<buffer::GatheredColumn>& extra, std::uint64_t batch);

// The whole dict of a SampledBatch (extra columns included), consuming the batch.
Dict sample_dict(buffer::SampledBatch&& batch);

}  // namespace vesk::py
