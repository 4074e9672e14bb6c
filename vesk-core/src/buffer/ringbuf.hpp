// RingBuffer: the fixed-capacity transition store with seeded uniform sampling, and the batch it hands out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "buffer/extra_columns.hpp"
#include "common/core_error.hpp"
#include "common/state.hpp"
#include "common/uninit_vector.hpp"
#include "common/zeroed_array.hpp"

namespace vesk::buffer {

// One owned row to push; push_row consumes it.
struct Transition {
    std::vector<float> obs;
    std::vector<float> next_obs;
    std::vector<float> action;
    float reward = 0.0f;
    bool terminated = false;
    bool truncated = false;
};

// One stored row read back: views into the ring, valid while the ring is not modified.
struct TransitionRef {
    std::span<const float> obs;
    std::span<const float> next_obs;
    std::span<const float> action;
    float reward = 0.0f;
    bool terminated = false;
    bool truncated = false;
};

// Rows drawn from a ring. Row k of every column, extra columns included, belongs to the k-th draw.
// The batch owns its vectors (movable out without a copy); nothing in it refers back to the ring.
struct SampledBatch {
    UninitVector<float> obs;                // batch_size * obs_dim
    UninitVector<float> next_obs;           // batch_size * obs_dim
    UninitVector<float> actions;            // batch_size * act_dim
    UninitVector<float> rewards;            // batch_size
    UninitVector<std::uint8_t> terminated;  // batch_size, 0 or 1
    UninitVector<std::uint8_t> truncated;   // batch_size, 0 or 1
    std::vector<GatheredColumn> extra;      // one per extra column, registration order; empty if none
    std::uint64_t obs_dim = 0;
    std::uint64_t act_dim = 0;
    std::uint64_t batch_size = 0;
};

// The names under which a sample hands out its own fields; its extra columns follow under theirs.
inline constexpr std::array<std::string_view, 6> kSampleFieldNames{"obs",     "next_obs",   "actions",
                                                                   "rewards", "terminated", "truncated"};

// An empty batch with room reserved for `batch_size` rows, no extra columns and batch_size 0, for callers
// that append rows themselves (RingBuffer::append_row) and set batch_size when done.
// Throws std::bad_alloc when the reservation cannot be made.
SampledBatch sampled_batch_with_capacity(std::uint64_t batch_size, std::uint64_t obs_dim, std::uint64_t act_dim);
// A batch of exactly `batch_size` rows (batch_size set, columns allocated but unwritten, no extra columns),
// for callers that write every row by index. Throws std::bad_alloc when the columns cannot be allocated.
SampledBatch sampled_batch_of_size(std::uint64_t batch_size, std::uint64_t obs_dim, std::uint64_t act_dim);

// Checks of a loaded ring's contents (StateError naming `key`): a write position that a ring of `capacity`
// holding `rows` rows can have, and flags of 0 or 1.
void check_state_position(state::Reader& r, const char* key, std::uint64_t pos, std::uint64_t rows,
                          std::uint64_t capacity);
void check_state_flags(state::Reader& r, const char* key, std::span<const std::uint8_t> flags);

// Fixed-capacity store of transitions in flat row-major columns: slot p's observation is
// obs[p * obs_dim, (p + 1) * obs_dim), likewise next_obs and actions (act_dim); rewards and the two flag
// columns (0 or 1) hold one value per slot. All columns are allocated zeroed at construction and never
// change length. Invariants: count <= capacity; write_pos < capacity once capacity >= 1; while not full
// write_pos == count and slots 0 .. count-1 hold the pushes in order; once full, write_pos is the oldest
// slot (the next overwritten). The newest transition is at slot (write_pos - 1) mod capacity.
// A ring of capacity 0 holds nothing: every push of at least one row fails with a Buffer error.
// Not synchronised: one writer at a time; the const members only read.
class RingBuffer {
public:
    // Fails with a Buffer error when capacity * obs_dim or capacity * act_dim overflows 64 bits.
    // Throws std::bad_alloc when the columns cannot be allocated.
    static Result<RingBuffer> create(std::uint64_t capacity, std::uint64_t obs_dim, std::uint64_t act_dim);

    // Writes one transition at write_pos. Checks, in order, obs, next_obs and action lengths
    // (ShapeMismatch), then that the capacity is not 0 (Buffer). A failed push writes nothing.
    Status push(std::span<const float> obs, std::span<const float> next_obs, float reward,
                std::span<const float> action, bool terminated, bool truncated);
    Status push_row(Transition transition);

    // Pushes n = rewards.size() rows in order, exactly as n single pushes would leave the ring.
    // Every length is checked against n before anything is written (one ShapeMismatch listing all six);
    // n >= 1 into a ring of capacity 0 is a Buffer error. The uint8 form counts any non-zero byte as true.
    Status push_batch(std::span<const float> obs, std::span<const float> next_obs, std::span<const float> actions,
                      std::span<const float> rewards, std::span<const bool> terminated,
                      std::span<const bool> truncated);
    Status push_batch(std::span<const float> obs, std::span<const float> next_obs, std::span<const float> actions,
                      std::span<const float> rewards, std::span<const std::uint8_t> terminated,
                      std::span<const std::uint8_t> truncated);

    // Row `pos`; pos >= count panics with "index {} out of bounds (count={})".
    TransitionRef get(std::uint64_t pos) const;

    // batch_size draws of rng.below(count) with a fresh generator from `seed`, one per row in row order;
    // extra columns are gathered at the drawn slots without drawing. Buffer error when count < batch_size.
    Result<SampledBatch> sample(std::uint64_t batch_size, std::uint64_t seed) const;
    // As sample, over the min(count, window_size) newest rows: draw W in [0, eff), W = 0 being the newest.
    Result<SampledBatch> sample_recent(std::uint64_t batch_size, std::uint64_t window_size, std::uint64_t seed) const;

    // The rows at `slots`, in list order, extra columns included; batch_size is slots.size(). A slot >= count
    // panics. Throws std::bad_alloc when the batch cannot be allocated.
    SampledBatch gather(std::span<const std::uint64_t> slots) const;

    // Appends row `pos` (< count, else panics) to a batch built with sampled_batch_with_capacity.
    // Does not touch batch_size or the extra columns.
    void append_row(SampledBatch& batch, std::uint64_t pos) const;

    // Registers an extra column of width `dim` sized to the ring's capacity, zero-filled, and returns its
    // index (0, 1, 2 ... in registration order). Every name in a sample names one thing: an Argument error
    // refuses one of kSampleFieldNames or a name already registered. Buffer error when capacity * dim
    // overflows. A refused registration registers nothing.
    Result<std::size_t> register_column(std::string name, std::uint64_t dim);
    // Writes `values` into extra column `column` at the newest transition's slot. Buffer error
    // "push_extra called before any push()" while count is 0; the errors of ExtraColumns::push_values.
    // An unknown column panics: callers validate their handles first.
    Status push_extra(std::size_t column, std::span<const float> values);

    // State. Configuration: "capacity", "obs_dim", "act_dim" (uint64, 0-d). Contents: "pos" (the write
    // position), the rows of slots 0 .. count-1 in slot order ("obs", "next_obs" (count, obs_dim), "actions"
    // (count, act_dim), "rewards", "terminated", "truncated" (count)) and the extra columns ("columns", their
    // number, then "column{i}.name" and "column{i}.values" (count, dim) each), which an owner whose ring never
    // has columns leaves out (with_columns false).
    void save_config(state::Writer& w) const;
    void save_state(state::Writer& w, bool with_columns = true) const;
    // A ring rebuilt from a state written by save_config and save_state. Refused (StateError): more rows than
    // the capacity, a write position the ring could not have reached with them, a flag other than 0 or 1,
    // a column name that register_column refuses, and every mismatch of key, dtype and shape.
    static RingBuffer load_state(state::Reader& r, bool with_columns = true);
    // The contents alone, into `empty` (a new ring of the owner's configuration), which it returns.
    static RingBuffer load_rows(state::Reader& r, RingBuffer empty, bool with_columns);

    std::uint64_t obs_dim() const { return obs_dim_; }
    std::uint64_t act_dim() const { return act_dim_; }
    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t write_pos() const { return write_pos_; }
    std::uint64_t count() const { return count_; }
    bool full() const { return capacity_ != 0 && count_ == capacity_; }
    // Slot of the newest transition; requires count >= 1.
    std::uint64_t newest_slot() const { return write_pos_ == 0 ? capacity_ - 1 : write_pos_ - 1; }

    std::span<const float> obs() const { return obs_.span(); }
    std::span<const float> next_obs() const { return next_obs_.span(); }
    std::span<const float> actions() const { return actions_.span(); }
    std::span<const float> rewards() const { return rewards_.span(); }
    std::span<const std::uint8_t> terminated() const { return terminated_.span(); }
    std::span<const std::uint8_t> truncated() const { return truncated_.span(); }
    const ExtraColumns& extra_columns() const { return extra_; }

private:
    RingBuffer(std::uint64_t capacity, std::uint64_t obs_dim, std::uint64_t act_dim);

    template <class Flag>
    Status push_batch_impl(std::span<const float> obs, std::span<const float> next_obs, std::span<const float> actions,
                           std::span<const float> rewards, std::span<const Flag> terminated,
                           std::span<const Flag> truncated);
    template <class Flag>
    void write_rows(std::uint64_t slot, std::size_t first, std::size_t rows, std::span<const float> obs,
                    std::span<const float> next_obs, std::span<const float> actions, std::span<const float> rewards,
                    std::span<const Flag> terminated, std::span<const Flag> truncated);
    void gather_rows(SampledBatch& b, std::span<const std::uint64_t> slots, std::size_t begin, std::size_t end) const;
    template <class SlotOf>
    SampledBatch draw(std::uint64_t batch_size, std::uint64_t seed, std::uint64_t range, SlotOf slot_of) const;

    ZeroedArray<float> obs_;
    ZeroedArray<float> next_obs_;
    ZeroedArray<float> actions_;
    ZeroedArray<float> rewards_;
    ZeroedArray<std::uint8_t> terminated_;
    ZeroedArray<std::uint8_t> truncated_;
    ExtraColumns extra_;
    std::uint64_t obs_dim_;
    std::uint64_t act_dim_;
    std::uint64_t capacity_;
    std::uint64_t write_pos_ = 0;
    std::uint64_t count_ = 0;
};

}  // namespace vesk::buffer
