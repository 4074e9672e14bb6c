// The offline dataset: validation, episode index, observation statistics and return statistics.
#include "buffer/offline.hpp"

#include "buffer/ringbuf.hpp"

#include <cmath>
#include <string>
#include <utility>

namespace vesk::buffer {
namespace {

// Builds and summarises the offline dataset. offline_new checks each column's length against n =
// rewards.size() and the widths, turns the flags into 0 or 1, and in one pass over the rows splits
// them into episodes with their float32 returns. offline_compute_normalization adds the
// per-dimension mean and standard deviation of obs. offline_stats summarises episode returns and
// lengths. offline_save_config writes only the columns and a normalize flag. offline_load_state
// rebuilds the dataset by passing those columns back through offline_new, then recomputes the
// statistics when the flag is 1.
std::string num(std::size_t v) { return std::to_string(v); }

// n * width as the length check expects it; a product beyond 64 bits can match no vector,
// so its wrapped value only appears in the message.
bool has_rows(std::size_t len, std::size_t n, std::size_t width, std::size_t& product) {
    // __builtin_mul_overflow stores the wrapped product and reports overflow. For example, n 3 and
    // width 4 need a length of exactly 12.
    bool overflow = __builtin_mul_overflow(n, width, &product);
    return !overflow && len == product;
}

void normalise_flags(std::vector<std::uint8_t>& flags) {
    // Any non-zero byte becomes 1, so 7 is stored as 1.
    for (auto& f : flags) f = f != 0 ? 1 : 0;
}

}  // namespace

Result<OfflineDataset> offline_new(std::vector<float> obs, std::vector<float> next_obs, std::vector<float> actions,
                                   std::vector<float> rewards, std::vector<std::uint8_t> terminated,
                                   std::vector<std::uint8_t> truncated, std::size_t obs_dim, std::size_t act_dim) {
    const std::size_t n = rewards.size();
    // An empty dataset is refused because the episode index below needs at least one row, since it
    // reads episodes - 1.
    if (n == 0) return CoreError::buffer("Dataset must have at least 1 transition");
    std::size_t product = 0;
    if (!has_rows(obs.size(), n, obs_dim, product))
        return CoreError::shape_mismatch("obs length = " + num(n) + " * " + num(obs_dim) + " = " + num(product),
                                         num(obs.size()));
    // obs.size() has already been proven equal to n * obs_dim, so matching it is enough.
    if (next_obs.size() != obs.size())
        return CoreError::shape_mismatch("next_obs length = " + num(obs.size()), num(next_obs.size()));
    if (!has_rows(actions.size(), n, act_dim, product))
        return CoreError::shape_mismatch("actions length = " + num(n) + " * " + num(act_dim) + " = " + num(product),
                                         num(actions.size()));
    if (terminated.size() != n || truncated.size() != n)
        return CoreError::shape_mismatch(
            "terminated/truncated length = " + num(n),
            "terminated=" + num(terminated.size()) + ", truncated=" + num(truncated.size()));

    OfflineDataset d;
    // The flags are normalised before the episode pass, so they are stored as 0 or 1.
    normalise_flags(terminated);
    normalise_flags(truncated);

    // One pass: a row ends its episode when either flag is set or it is the last row.
    d.episode_starts.push_back(0);
    float running = 0.0f;
    // Example: n 5 with only row 1 terminated gives starts [0, 2] and returns [r0+r1, r2+r3+r4].
    for (std::size_t i = 0; i < n; ++i) {
        running = running + rewards[i];
        if (terminated[i] != 0 || i == n - 1 || truncated[i] != 0) {
            d.episode_returns.push_back(running);
            running = 0.0f;
            // No start is pushed after the final row, so there are exactly as many starts as
            // returns.
            if (i + 1 < n) d.episode_starts.push_back(i + 1);
        }
    }
    const std::size_t episodes = d.episode_starts.size();
    d.episode_lengths.resize(episodes);
    // Each length is the gap to the next start, and the last is measured to n. With starts [0, 2]
    // and n 5 the lengths are [2, 3].
    for (std::size_t k = 0; k + 1 < episodes; ++k) d.episode_lengths[k] = d.episode_starts[k + 1] - d.episode_starts[k];
    d.episode_lengths[episodes - 1] = n - d.episode_starts[episodes - 1];

    d.obs = std::move(obs);
    d.next_obs = std::move(next_obs);
    d.actions = std::move(actions);
    d.rewards = std::move(rewards);
    d.terminated = std::move(terminated);
    d.truncated = std::move(truncated);
    d.obs_dim = obs_dim;
    d.act_dim = act_dim;
    d.n_transitions = n;
    return d;
}

void offline_compute_normalization(OfflineDataset& dataset) {
    const std::size_t n = dataset.n_transitions;
    const std::size_t dim = dataset.obs_dim;
    const float* obs = dataset.obs.data();
    // count is at least 1 for any dataset that offline_new built.
    const double count = static_cast<double>(n);

    // Rows outer, dimensions inner: each dimension still sums its values in row order.
    std::vector<double> mean(dim, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < dim; ++k) mean[k] += static_cast<double>(obs[i * dim + k]);
    // This is a population mean, divided by n rather than n - 1; the deviations are then taken
    // from the finished mean in a second pass.
    for (auto& m : mean) m = m / count;

    std::vector<double> squares(dim, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < dim; ++k) {
            const double dev = static_cast<double>(obs[i * dim + k]) - mean[k];
            squares[k] += dev * dev;
        }

    std::vector<float> mean32(dim);
    std::vector<float> std32(dim);
    for (std::size_t k = 0; k < dim; ++k) {
        mean32[k] = static_cast<float>(mean[k]);
        // fmax ignores a NaN square root, so the floor also replaces NaN.
        std32[k] = static_cast<float>(std::fmax(std::sqrt(squares[k] / count), 1e-8));
    }
    dataset.obs_mean = std::move(mean32);
    dataset.obs_std = std::move(std32);
}

DatasetStats offline_stats(const OfflineDataset& dataset) {
    const auto& returns = dataset.episode_returns;
    const std::size_t episodes = returns.size();
    const float e = static_cast<float>(episodes);

    DatasetStats s;
    s.n_transitions = dataset.n_transitions;
    s.n_episodes = episodes;
    s.obs_dim = dataset.obs_dim;
    s.act_dim = dataset.act_dim;

    float sum = 0.0f;
    for (float r : returns) sum = sum + r;
    // offline_new builds at least one episode, so e is at least 1.
    s.mean_return = sum / e;

    // A single episode gets a std of 0 instead of dividing by episodes - 1 = 0.
    if (episodes == 1) {
        s.std_return = 0.0f;
        s.min_return = returns[0];
        s.max_return = returns[0];
    } else {
        float squares = 0.0f;
        for (float r : returns) {
            const float dev = r - s.mean_return;
            squares = squares + dev * dev;
        }
        // This is the sample standard deviation. Returns 1 and 3 give mean 2, squares 2, and std
        // sqrt(2 / 1) ≈ 1.414.
        s.std_return = std::sqrt(squares / static_cast<float>(episodes - 1));
        // fminf/fmaxf skip NaN: the result is NaN only when every return is.
        float lo = returns[0];
        float hi = returns[0];
        for (float r : returns) {
            lo = std::fmin(lo, r);
            hi = std::fmax(hi, r);
        }
        s.min_return = lo;
        s.max_return = hi;
    }

    std::uint64_t total = 0;
    // The lengths tile the rows, so the total is n_transitions. For example, 5 rows in 2 episodes
    // give a mean length of 2.5.
    for (auto len : dataset.episode_lengths) total += len;
    s.mean_episode_length = static_cast<float>(total) / e;
    return s;
}

void offline_save_config(const OfflineDataset& d, state::Writer& w) {
    const std::uint64_t n = d.n_transitions;
    w.values<float>("obs", d.obs, {n, d.obs_dim});
    w.values<float>("next_obs", d.next_obs, {n, d.obs_dim});
    w.values<float>("actions", d.actions, {n, d.act_dim});
    w.values<float>("rewards", d.rewards);
    w.values<std::uint8_t>("terminated", d.terminated);
    w.values<std::uint8_t>("truncated", d.truncated);
    // Only whether statistics existed is saved; loading recomputes them from obs.
    w.scalar<std::uint8_t>("normalize", d.obs_mean.has_value() ? 1 : 0);
}

OfflineDataset offline_load_state(state::Reader& r) {
    const state::Shape obs_shape = r.shape<float>("obs", 2);
    // The row count and obs_dim come from obs's shape, and act_dim from the column count of
    // actions.
    const std::uint64_t n = obs_shape[0], obs_dim = obs_shape[1];
    if (n == 0) r.invalid("obs", "has no rows: a dataset has at least 1 transition");
    const std::uint64_t act_dim = r.shape<float>("actions", 2)[1];
    auto obs = r.std_vector<float>("obs", {n, obs_dim});
    auto next_obs = r.std_vector<float>("next_obs", {n, obs_dim});
    auto actions = r.std_vector<float>("actions", {n, act_dim});
    auto rewards = r.std_vector<float>("rewards", {n});
    auto terminated = r.std_vector<std::uint8_t>("terminated", {n});
    auto truncated = r.std_vector<std::uint8_t>("truncated", {n});
    check_state_flags(r, "terminated", terminated);
    check_state_flags(r, "truncated", truncated);
    const auto normalize = r.scalar<std::uint8_t>("normalize");
    if (normalize > 1) r.invalid("normalize", "is " + num(normalize) + ", not a flag of 0 or 1");
    // offline_new redoes the length checks and rebuilds the episode index, which is never stored.
    Result<OfflineDataset> made =
        offline_new(std::move(obs), std::move(next_obs), std::move(actions), std::move(rewards), std::move(terminated),
                    std::move(truncated), obs_dim, act_dim);
    if (!made) r.invalid("obs", "is refused: " + made.error().display());
    if (normalize) offline_compute_normalization(made.value());
    return std::move(made).value();
}

}  // namespace vesk::buffer
