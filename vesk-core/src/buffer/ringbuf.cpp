// Pushes, row reads and seeded sampling of the transition ring.
#include "buffer/ringbuf.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "buffer/row_check.hpp"
#include "buffer/sizes.hpp"
#include "common/checked.hpp"
#include "common/debug_assert.hpp"
#include "common/panic.hpp"
#include "common/parallel_copy.hpp"
#include "common/pool.hpp"
#include "common/rng.hpp"

namespace vesk::buffer {

namespace {

// The ring's position invariant: count <= capacity, write_pos < capacity, and write_pos == count until full.
void check_positions(std::uint64_t write_pos, std::uint64_t count, std::uint64_t capacity) {
    // Runs after every push and batch push. Example: capacity 4 after five pushes has count 4 and
    // write_pos 1, which passes because count == capacity. Count 1 with write_pos 2 fails, because
    // a ring that is not full must have write_pos == count.
    VESK_DEBUG_ASSERT(count <= capacity && write_pos < capacity && (count == capacity || write_pos == count),
                      "ring at write_pos " + std::to_string(write_pos) + " with count " + std::to_string(count) +
                          " and capacity " + std::to_string(capacity));
}

// Below this many bytes of output a sample is gathered inline; above it, rows are split over the pool
// in chunks of at least kGatherChunkBytes, which spreads both the copies and the first touch of the
// fresh output pages. The result does not depend on the split: every row is written by index.
constexpr std::size_t kGatherInlineBytes = std::size_t{1} << 18;
constexpr std::size_t kGatherChunkBytes = std::size_t{1} << 16;
// Rows ahead whose first cache lines are prefetched: the drawn slots are scattered over the whole ring.
constexpr std::size_t kPrefetchRows = 8;

// Shortens the number formatting in the panic and error messages below.
std::string str(std::uint64_t v) { return std::to_string(v); }

// memcpy of n floats; n may be 0 with null pointers (a width-0 column has no storage).
inline void copy_floats(float* dst, const float* src, std::size_t n) {
    // memcpy needs valid pointers even for a count of zero, so the call is skipped when n is 0.
    if (n != 0) std::memcpy(dst, src, n * sizeof(float));
}

template <class V>
void reserve_or_bad_alloc(V& v, std::size_t n) {
    // Checked first so that a request above max_size comes out as std::bad_alloc, the one
    // exception documented for sampled_batch_with_capacity.
    if (n > v.max_size()) throw std::bad_alloc();
    v.reserve(n);
}

CoreError capacity_zero_push() { return CoreError::buffer("cannot push into a buffer of capacity 0"); }

}  // namespace

// Only reserves room: each column starts empty and batch_size keeps its default 0 until the
// caller, appending with append_row, sets it. Extra columns are never reserved here.
SampledBatch sampled_batch_with_capacity(std::uint64_t batch_size, std::uint64_t obs_dim, std::uint64_t act_dim) {
    SampledBatch b;
    b.obs_dim = obs_dim;
    b.act_dim = act_dim;
    const std::size_t obs_len = product_or_bad_alloc(batch_size, obs_dim);
    reserve_or_bad_alloc(b.obs, obs_len);
    reserve_or_bad_alloc(b.next_obs, obs_len);
    reserve_or_bad_alloc(b.actions, product_or_bad_alloc(batch_size, act_dim));
    reserve_or_bad_alloc(b.rewards, batch_size);
    reserve_or_bad_alloc(b.terminated, batch_size);
    reserve_or_bad_alloc(b.truncated, batch_size);
    return b;
}

// Every column is sized to its final length but left unwritten, so the caller must write all
// batch_size rows before any are read; gather_rows does this by index.
SampledBatch sampled_batch_of_size(std::uint64_t batch_size, std::uint64_t obs_dim, std::uint64_t act_dim) {
    SampledBatch b;
    b.obs_dim = obs_dim;
    b.act_dim = act_dim;
    b.batch_size = batch_size;
    const std::size_t obs_len = product_or_bad_alloc(batch_size, obs_dim);
    b.obs = uninit_vector<float>(obs_len);
    b.next_obs = uninit_vector<float>(obs_len);
    b.actions = uninit_vector<float>(product_or_bad_alloc(batch_size, act_dim));
    b.rewards = uninit_vector<float>(batch_size);
    b.terminated = uninit_vector<std::uint8_t>(batch_size);
    b.truncated = uninit_vector<std::uint8_t>(batch_size);
    return b;
}

// The column lengths are multiplied unchecked here. Only create calls this constructor, and it
// checks both products first.
RingBuffer::RingBuffer(std::uint64_t capacity, std::uint64_t obs_dim, std::uint64_t act_dim)
    : obs_(capacity * obs_dim),
      next_obs_(capacity * obs_dim),
      actions_(capacity * act_dim),
      rewards_(capacity),
      terminated_(capacity),
      truncated_(capacity),
      obs_dim_(obs_dim),
      act_dim_(act_dim),
      capacity_(capacity) {}

Result<RingBuffer> RingBuffer::create(std::uint64_t capacity, std::uint64_t obs_dim, std::uint64_t act_dim) {
    // Both products are checked before anything is allocated, so an overflowing size is a Buffer
    // error rather than a wrapped, too-small column. Rewards and the two flag columns need only
    // capacity elements and cannot overflow.
    if (!checked_mul(capacity, obs_dim)) return column_size_overflow(capacity, "obs_dim", obs_dim);
    if (!checked_mul(capacity, act_dim)) return column_size_overflow(capacity, "act_dim", act_dim);
    return RingBuffer(capacity, obs_dim, act_dim);
}

template <class Flag>
void RingBuffer::write_rows(std::uint64_t slot, std::size_t first, std::size_t rows, std::span<const float> obs,
                            std::span<const float> next_obs, std::span<const float> actions,
                            std::span<const float> rewards, std::span<const Flag> terminated,
                            std::span<const Flag> truncated) {
    // Copies `rows` consecutive input rows, starting at input row `first`, into consecutive slots
    // starting at `slot`. Callers keep slot + rows <= capacity, so no copy crosses the end of the
    // ring.
    parallel_copy(obs_.data() + slot * obs_dim_, obs.data() + first * obs_dim_, rows * obs_dim_);
    parallel_copy(next_obs_.data() + slot * obs_dim_, next_obs.data() + first * obs_dim_, rows * obs_dim_);
    parallel_copy(actions_.data() + slot * act_dim_, actions.data() + first * act_dim_, rows * act_dim_);
    parallel_copy(rewards_.data() + slot, rewards.data() + first, rows);
    // Each flag is stored as exactly 0 or 1, so any non-zero byte from the uint8 overload becomes
    // 1. This keeps the 0-or-1 rule that loaded state is checked against.
    for (std::size_t i = 0; i < rows; ++i) {
        terminated_[slot + i] = terminated[first + i] ? 1 : 0;
        truncated_[slot + i] = truncated[first + i] ? 1 : 0;
    }
}

Status RingBuffer::push(std::span<const float> obs, std::span<const float> next_obs, float reward,
                        std::span<const float> action, bool terminated, bool truncated) {
    // Lengths are checked before capacity, so a wrong length pushed into a capacity-0 ring reports
    // a ShapeMismatch, not the capacity error.
    if (auto st = check_row_lengths(obs.size(), next_obs.size(), action.size(), obs_dim_, act_dim_); !st) return st;
    if (capacity_ == 0) return capacity_zero_push();
    // One-element arrays let a single push reuse write_rows, with first 0 and rows 1.
    const bool term[1] = {terminated};
    const bool trunc[1] = {truncated};
    write_rows<bool>(write_pos_, 0, 1, obs, next_obs, action, std::span<const float>(&reward, 1), term, trunc);
    // Wraps without a modulo: with capacity 3, write_pos 2 becomes 0. The capacity-0 check above
    // means this never runs with capacity 0.
    write_pos_ = write_pos_ + 1 == capacity_ ? 0 : write_pos_ + 1;
    if (count_ < capacity_) ++count_;
    check_positions(write_pos_, count_, capacity_);
    return {};
}

Status RingBuffer::push_row(Transition transition) {
    return push(transition.obs, transition.next_obs, transition.reward, transition.action, transition.terminated,
                transition.truncated);
}

template <class Flag>
Status RingBuffer::push_batch_impl(std::span<const float> obs, std::span<const float> next_obs,
                                   std::span<const float> actions, std::span<const float> rewards,
                                   std::span<const Flag> terminated, std::span<const Flag> truncated) {
    const std::size_t n = rewards.size();
    if (auto st = check_batch_lengths(n, obs.size(), next_obs.size(), actions.size(), terminated.size(),
                                      truncated.size(), obs_dim_, act_dim_);
        !st)
        return st;
    // An empty batch returns before the capacity check, so pushing zero rows into a capacity-0
    // ring succeeds and changes nothing.
    if (n == 0) return {};
    if (capacity_ == 0) return capacity_zero_push();

    // Row-by-row pushes would overwrite all but the last `capacity` rows, so only those are copied, as at
    // most two contiguous blocks (up to the end of the ring, then from slot 0). The resulting state is
    // exactly that of n single pushes.
    const std::size_t skip = n > capacity_ ? n - capacity_ : 0;
    const std::size_t rows = n - skip;
    const std::uint64_t start = (write_pos_ + skip) % capacity_;
    const std::size_t head = std::min<std::uint64_t>(rows, capacity_ - start);
    write_rows<Flag>(start, skip, head, obs, next_obs, actions, rewards, terminated, truncated);
    // The wrapped remainder of the block, from slot 0. When the first block does not reach the end
    // of the ring, rows - head is 0 and this block is empty.
    write_rows<Flag>(0, skip + head, rows - head, obs, next_obs, actions, rewards, terminated, truncated);
    write_pos_ = (start + rows) % capacity_;
    count_ = std::min<std::uint64_t>(count_ + n, capacity_);
    check_positions(write_pos_, count_, capacity_);
    return {};
}

Status RingBuffer::push_batch(std::span<const float> obs, std::span<const float> next_obs,
                              std::span<const float> actions, std::span<const float> rewards,
                              std::span<const bool> terminated, std::span<const bool> truncated) {
    return push_batch_impl<bool>(obs, next_obs, actions, rewards, terminated, truncated);
}

Status RingBuffer::push_batch(std::span<const float> obs, std::span<const float> next_obs,
                              std::span<const float> actions, std::span<const float> rewards,
                              std::span<const std::uint8_t> terminated, std::span<const std::uint8_t> truncated) {
    return push_batch_impl<std::uint8_t>(obs, next_obs, actions, rewards, terminated, truncated);
}

TransitionRef RingBuffer::get(std::uint64_t pos) const {
    // Bounds are checked against count, not capacity: before the ring fills, slots count ..
    // capacity-1 are never-written zero rows.
    if (pos >= count_) panic("index " + str(pos) + " out of bounds (count=" + str(count_) + ")");
    return TransitionRef{
        .obs = {obs_.data() + pos * obs_dim_, obs_dim_},
        .next_obs = {next_obs_.data() + pos * obs_dim_, obs_dim_},
        .action = {actions_.data() + pos * act_dim_, act_dim_},
        .reward = rewards_[pos],
        .terminated = terminated_[pos] != 0,
        .truncated = truncated_[pos] != 0,
    };
}

void RingBuffer::append_row(SampledBatch& batch, std::uint64_t pos) const {
    const TransitionRef row = get(pos);
    // Each call appends at the ends of the vectors, so the k-th call fills row k. The flags are
    // read straight from the byte columns rather than from the bool fields of the TransitionRef.
    batch.obs.insert(batch.obs.end(), row.obs.begin(), row.obs.end());
    batch.next_obs.insert(batch.next_obs.end(), row.next_obs.begin(), row.next_obs.end());
    batch.actions.insert(batch.actions.end(), row.action.begin(), row.action.end());
    batch.rewards.push_back(row.reward);
    batch.terminated.push_back(terminated_[pos]);
    batch.truncated.push_back(truncated_[pos]);
}

void RingBuffer::gather_rows(SampledBatch& b, std::span<const std::uint64_t> slots, std::size_t begin,
                             std::size_t end) const {
    const std::size_t od = obs_dim_;
    const std::size_t ad = act_dim_;
    for (std::size_t k = begin; k < end; ++k) {
        // Prefetching kPrefetchRows ahead overlaps the cache misses of scattered slots. The last
        // kPrefetchRows rows of [begin, end) issue no prefetch, since the rows they would fetch
        // lie outside the range.
        if (k + kPrefetchRows < end) {
            const std::uint64_t q = slots[k + kPrefetchRows];
            __builtin_prefetch(obs_.data() + q * od);
            __builtin_prefetch(next_obs_.data() + q * od);
            __builtin_prefetch(actions_.data() + q * ad);
            __builtin_prefetch(rewards_.data() + q);
            __builtin_prefetch(terminated_.data() + q);
            __builtin_prefetch(truncated_.data() + q);
        }
        const std::uint64_t p = slots[k];
        // Output row k takes slot p's values by index, which is what lets pool chunks write
        // disjoint rows independently.
        copy_floats(b.obs.data() + k * od, obs_.data() + p * od, od);
        copy_floats(b.next_obs.data() + k * od, next_obs_.data() + p * od, od);
        copy_floats(b.actions.data() + k * ad, actions_.data() + p * ad, ad);
        b.rewards[k] = rewards_[p];
        b.terminated[k] = terminated_[p];
        b.truncated[k] = truncated_[p];
    }
}

SampledBatch RingBuffer::gather(std::span<const std::uint64_t> slots) const {
    // Every slot is checked before the batch is allocated, so an out-of-range slot panics before
    // any copying or parallel work starts.
    for (std::uint64_t p : slots)
        if (p >= count_) panic("index " + str(p) + " out of bounds (count=" + str(count_) + ")");
    const std::size_t B = slots.size();
    SampledBatch b = sampled_batch_of_size(B, obs_dim_, act_dim_);

    // Per-row bytes: two observations, one action and one reward as floats, plus one byte per
    // flag. Example: obs_dim 3, act_dim 1 gives (6+1+1)*4+2 = 34 bytes, so batches of up to 7710
    // rows (262144 / 34) are gathered inline, and larger ones run in chunks of 65536 / 34 = 1927
    // rows.
    const std::size_t row_bytes = (2 * obs_dim_ + act_dim_ + 1) * sizeof(float) + 2;
    if (B * row_bytes < kGatherInlineBytes) {
        gather_rows(b, slots, 0, B);
    } else {
        // The max with 1 keeps the chunk size positive when a single row is larger than
        // kGatherChunkBytes.
        pool::parallel_for(B, std::max<std::size_t>(1, kGatherChunkBytes / row_bytes),
                           [&](std::size_t begin, std::size_t end) { gather_rows(b, slots, begin, end); });
    }
    // Extra columns are gathered from the same slot list after the main columns. This is skipped
    // when none is registered, so extra stays empty.
    if (!extra_.empty()) b.extra = extra_.gather_all(slots);
    return b;
}

// One draw per row in row order: row k is the slot slot_of(rng.below(range)) of the k-th draw. The slots
// are drawn first, then the batch, allocated at its exact final size, is written row by row by index.
template <class SlotOf>
SampledBatch RingBuffer::draw(std::uint64_t batch_size, std::uint64_t seed, std::uint64_t range, SlotOf slot_of) const {
    // The slots are drawn serially from one generator before gathering. The same seed therefore
    // gives the same slots, and so the same batch, however gather later splits the work.
    UninitVector<std::uint64_t> slots(batch_size);
    Rng rng(seed);
    for (std::size_t k = 0; k < batch_size; ++k) slots[k] = slot_of(rng.below(range));
    return gather(slots);
}

Result<SampledBatch> RingBuffer::sample(std::uint64_t batch_size, std::uint64_t seed) const {
    // Only count < batch_size is refused. batch_size 0 passes even on an empty ring and yields an
    // empty batch, with below() never called.
    if (count_ < batch_size) {
        return CoreError::buffer("batch_size " + str(batch_size) + " > buffer len " + str(count_));
    }
    // Uniform over slots 0 .. count-1, with each draw used directly as the slot. While the ring is
    // not full these are exactly the written slots; once it is full, every slot is written.
    return draw(batch_size, seed, count_, [](std::uint64_t p) { return p; });
}

Result<SampledBatch> RingBuffer::sample_recent(std::uint64_t batch_size, std::uint64_t window_size,
                                               std::uint64_t seed) const {
    // With window_size 0, eff is 0 and only batch_size 0 is accepted.
    const std::uint64_t eff = std::min(count_, window_size);
    if (eff < batch_size) {
        return CoreError::buffer("batch_size " + str(batch_size) + " > effective window " + str(eff) +
                                 " (window_size=" + str(window_size) + ", count=" + str(count_) + ")");
    }
    // W counts back from the newest row; past slot 0 it wraps to the end of the ring. No division.
    const std::uint64_t wp = write_pos_;
    const std::uint64_t cap = capacity_;
    // Example: capacity 5, full, write_pos 2. W 0 maps to slot 1 (the newest), W 1 to slot 0, then
    // W 2 wraps to 2+5-1-2 = 4 and W 3 to slot 3.
    return draw(batch_size, seed, eff, [wp, cap](std::uint64_t w) { return w < wp ? wp - 1 - w : wp + cap - 1 - w; });
}

Result<std::size_t> RingBuffer::register_column(std::string name, std::uint64_t dim) {
    // Refusing the standard field names means no extra column can collide with a standard key in a
    // sample or in saved state.
    if (std::ranges::find(kSampleFieldNames, name) != kSampleFieldNames.end())
        return CoreError::argument("column name '" + name + "' is reserved for a standard sample key");
    for (std::size_t i = 0; i < extra_.size(); ++i)
        if (extra_.name(i) == name) return CoreError::argument("column name '" + name + "' is already registered");
    // Checked before the store is resized, so a refused registration leaves the ring's columns
    // unchanged.
    if (!checked_mul(capacity_, dim)) return column_size_overflow(capacity_, "dim", dim);
    // The store takes the ring's capacity at the first registration (it has no columns yet, so this
    // cannot fail); a new column is then allocated at capacity * dim zeros.
    if (extra_.capacity() != capacity_) {
        Status st = extra_.set_capacity(capacity_);
        if (!st) return st.take_error();
    }
    return extra_.register_column(std::move(name), dim);
}

Status RingBuffer::push_extra(std::size_t column, std::span<const float> values) {
    // This check gives newest_slot the count >= 1 it requires. The values land in the slot the
    // last push wrote; pushes not followed by push_extra leave that slot's previous column
    // contents in place.
    if (count_ == 0) return CoreError::buffer("push_extra called before any push()");
    return extra_.push_values(column, newest_slot(), values);
}

}  // namespace vesk::buffer
