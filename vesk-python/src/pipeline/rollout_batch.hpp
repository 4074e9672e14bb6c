// The class of the RolloutBatch record, shared with the bindings that take or return batches.
#pragma once

#include "pipeline/rollout_batch.hpp"
#include "src/frame/classes.hpp"

namespace vesk::py {

// Class<pipeline::RolloutBatch>::wrap(std::move(record)) moves a received record into a new instance
// without copying its vectors.
template <>
const ClassSpec Class<pipeline::RolloutBatch>::spec;

}  // namespace vesk::py
