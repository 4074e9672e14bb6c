// HERBuffer: construction checks, the tracked push and relabelled sampling.
#include "buffer/her.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "common/checked.hpp"

namespace vesk::buffer {
namespace {

using std::to_string;

// A Buffer error unless [start, start + goal_dim) lies inside an observation of obs_dim values.
Status check_goal_slice(const char* name, std::uint64_t start, std::uint64_t goal_dim, std::uint64_t obs_dim) {
    // checked_add yields nothing when start + goal_dim overflows 64 bits, which is rejected like
    // any other out-of-range slice. The slice is half-open, so start 3, goal_dim 3, obs_dim 6
    // passes (end 6), while start 4 fails (end 7).
    auto end = checked_add(start, goal_dim);
    if (end && *end <= obs_dim) return {};
    return CoreError::buffer(std::string(name) + " " + to_string(start) + " + goal_dim " + to_string(goal_dim) +
                             " exceeds obs_dim " + to_string(obs_dim));
}

}  // namespace

namespace {
// The strategies' names, both ways.
constexpr std::pair<HerStrategy, std::string_view> kStrategyNames[] = {
    {HerStrategy::Final, "final"}, {HerStrategy::Future, "future"}, {HerStrategy::Episode, "episode"}};
}  // namespace

// Linear scan of the three-entry table with an exact, case-sensitive comparison.
std::optional<HerStrategy> her_strategy_from_name(std::string_view name) {
    for (const auto& [strategy, text] : kStrategyNames)
        if (text == name) return strategy;
    return std::nullopt;
}

// A value outside the table, such as an out-of-range cast, gives an empty view.
std::string_view her_strategy_name(HerStrategy strategy) {
    for (const auto& [s, text] : kStrategyNames)
        if (s == strategy) return text;
    return {};
}

// obs_dim_, act_dim_ and capacity_ are read from ring_ after it is moved in. This works only
// because ring_ is declared before them, and members initialise in declaration order.
HERBuffer::HERBuffer(EpisodeTracker tracker, HerStrategy strategy, std::uint64_t k, RingBuffer ring,
                     std::uint64_t goal_dim, std::uint64_t achieved_goal_start, std::uint64_t desired_goal_start,
                     float goal_tolerance)
    : tracker_(std::move(tracker)),
      strategy_(strategy),
      k_(k),
      ring_(std::move(ring)),
      obs_dim_(ring_.obs_dim()),
      act_dim_(ring_.act_dim()),
      goal_dim_(goal_dim),
      achieved_goal_start_(achieved_goal_start),
      desired_goal_start_(desired_goal_start),
      capacity_(ring_.capacity()),
      goal_tolerance_(goal_tolerance) {}

Result<HERBuffer> HERBuffer::create(std::uint64_t capacity, std::uint64_t obs_dim, std::uint64_t act_dim,
                                    std::uint64_t goal_dim, std::uint64_t achieved_goal_start,
                                    std::uint64_t desired_goal_start, HerStrategy strategy, std::uint64_t k,
                                    float goal_tolerance) {
    // Episode positions are taken modulo the capacity: a ring without slots has no episodes to follow.
    if (capacity == 0) return CoreError::buffer("capacity must be at least 1");
    // Relabelling reads the achieved slice of next_obs and writes the desired slice of obs and next_obs.
    Status slices = check_goal_slice("achieved_goal_start", achieved_goal_start, goal_dim, obs_dim);
    // The desired slice is checked only when the achieved one passed, so only the first failing
    // slice is reported.
    if (slices) slices = check_goal_slice("desired_goal_start", desired_goal_start, goal_dim, obs_dim);
    if (!slices) return slices.take_error();
    // All checks of this function's own parameters come before the ring and tracker are built.
    auto ring = RingBuffer::create(capacity, obs_dim, act_dim);
    if (!ring) return ring.take_error();
    auto tracker = EpisodeTracker::create(capacity);
    if (!tracker) return tracker.take_error();
    return HERBuffer(std::move(tracker).value(), strategy, k, std::move(ring).value(), goal_dim, achieved_goal_start,
                     desired_goal_start, goal_tolerance);
}

Status HERBuffer::push(std::span<const float> obs, std::span<const float> next_obs, std::span<const float> action,
                       float reward, bool terminated, bool truncated) {
    // tracked_push takes the reward before the action, unlike this method's parameter order.
    return tracked_push(ring_, tracker_, obs, next_obs, reward, action, terminated, truncated);
}

void HERBuffer::relabel_row(SampledBatch& batch, std::span<const std::uint64_t> complete, Rng& rng) const {
    // First an episode is drawn uniformly from the complete spans, then a source step k uniform in
    // [0, length). With length 5 and k 2, Future draws g from 3 + below(2), so 3 or 4. With k 4 it
    // keeps g = 4.
    const EpisodeSpan& span = tracker_.episodes()[complete[rng.below(complete.size())]];
    const std::uint64_t length = span.length;
    const std::uint64_t k = rng.below(length);
    std::uint64_t g = k;
    switch (strategy_) {
        case HerStrategy::Final: g = length - 1; break;
        case HerStrategy::Future: g = k + 1 < length ? k + 1 + rng.below(length - 1 - k) : k; break;
        case HerStrategy::Episode: g = rng.below(length); break;
    }
    // Span steps are offsets from a start that may wrap past the ring's end. With capacity 10,
    // start 8 and step 3, the slot is 1.
    const TransitionRef source = ring_.get((span.start + k) % capacity_);
    const TransitionRef goal_row = ring_.get((span.start + g) % capacity_);
    const std::span<const float> goal = goal_row.next_obs.subspan(achieved_goal_start_, goal_dim_);

    // Squared distance between the stored achieved goals, each square rounded to float32 before the add.
    float distance = 0.0f;
    // The squares are summed in float32 in index order, so the result depends on that order.
    for (std::uint64_t i = 0; i < goal_dim_; ++i) {
        const float d = source.next_obs[achieved_goal_start_ + i] - goal[i];
        const float square = d * d;
        distance += square;
    }
    // Squared distance against squared tolerance avoids a square root. The test is strict, so a
    // distance exactly equal to the tolerance scores -1.0. With a tolerance of 0.1 the threshold
    // is about 0.01.
    const float reward = distance < goal_tolerance_ * goal_tolerance_ ? 0.0f : -1.0f;

    // The new row's index is the number of rows before the append. append_row copies the stored
    // source row there, and the next lines overwrite only its desired-goal slices and reward. Its
    // terminated and truncated flags stay as stored.
    const std::size_t row = batch.rewards.size();
    ring_.append_row(batch, (span.start + k) % capacity_);
    std::copy(goal.begin(), goal.end(), batch.obs.begin() + row * obs_dim_ + desired_goal_start_);
    std::copy(goal.begin(), goal.end(), batch.next_obs.begin() + row * obs_dim_ + desired_goal_start_);
    batch.rewards[row] = reward;
}

Result<SampledBatch> HERBuffer::sample(std::uint64_t batch_size, std::uint64_t seed, float her_ratio) const {
    if (ring_.count() == 0) return CoreError::buffer("buffer is empty");
    // These are indices into tracker_.episodes(), which relabel_row draws from.
    const std::vector<std::uint64_t> complete = tracker_.episodes_at_least(0);
    if (complete.empty()) return CoreError::buffer("no complete episodes for HER relabeling");

    Rng rng(seed);
    SampledBatch batch = sampled_batch_with_capacity(batch_size, obs_dim_, act_dim_);
    // The product is in float32. With batch 256 and ratio 0.8 it is 204.8, so n_her is 205 and 51
    // rows are uniform.
    const float product = static_cast<float>(batch_size) * her_ratio;
    // A ratio above 1 (or a batch size that float32 rounds up) would ask for more relabelled rows than the
    // batch holds: the relabelled part is capped at the whole batch.
    const std::uint64_t n_her = std::min(saturating_u64(std::ceil(product)), batch_size);

    if (n_her < batch_size) {
        // The uniform sample takes the generator's next output as its seed. When every row is
        // relabelled this draw is skipped, so the relabelling draws start from a different point
        // in the sequence.
        auto uniform = ring_.sample(batch_size - n_her, rng.next_u64());
        if (!uniform) return uniform.take_error();
        const SampledBatch& u = uniform.value();
        // Only the six row fields are appended; the uniform sample's extra columns are not carried
        // over.
        batch.obs.insert(batch.obs.end(), u.obs.begin(), u.obs.end());
        batch.next_obs.insert(batch.next_obs.end(), u.next_obs.begin(), u.next_obs.end());
        batch.actions.insert(batch.actions.end(), u.actions.begin(), u.actions.end());
        batch.rewards.insert(batch.rewards.end(), u.rewards.begin(), u.rewards.end());
        batch.terminated.insert(batch.terminated.end(), u.terminated.begin(), u.terminated.end());
        batch.truncated.insert(batch.truncated.end(), u.truncated.begin(), u.truncated.end());
    }
    // Relabelled rows go after the uniform ones.
    for (std::uint64_t i = 0; i < n_her; ++i) relabel_row(batch, complete, rng);
    batch.batch_size = batch_size;
    return batch;
}

}  // namespace vesk::buffer
