// VecEnv: a batch of environments stepped together on the data-parallel pool, and derive_env_seed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/core_error.hpp"
#include "common/pool.hpp"
#include "common/state.hpp"
#include "common/uninit_vector.hpp"
#include "env/batch_env.hpp"
#include "env/env.hpp"

namespace vesk::env {

// The seed of environment `index` in a batch seeded with `base`: the first 64-bit draw of a generator
// seeded with (base + index) * 0x9E3779B97F4A7C15 (wrapping).
std::uint64_t derive_env_seed(std::uint64_t base, std::uint64_t index);

// The ShapeMismatch of a batch step given `got` actions for `n` environments: "expected {n}, got {got}".
CoreError count_mismatch(std::size_t n, std::size_t got);

// The environments of one chunk of a batch step whose episodes ended: envs[j] ended with the observation
// rows[j * obs_dim, (j + 1) * obs_dim), in index order.
struct EndedRows {
    std::span<const std::size_t> envs;
    std::span<const float> rows;
};

// Environments of one kind with the same spaces (not checked). A step first checks every environment's
// action, so a call that fails on an action, or on an environment whose episode has ended, changes no
// environment; an error that only arises while stepping is carried as a value, the others step, and the
// lowest index wins. A panic in one environment reaches the caller once every environment has run. Small
// batches step on the calling thread, large ones in chunks on the pool. The caller holds the batch
// exclusively for each call.
class VecEnv final : public BatchEnv {
public:
    // Fails with Environment "VecEnv requires at least one environment" for an empty vector.
    static Result<VecEnv> create(std::vector<std::unique_ptr<Env>> envs);

    VecEnv(VecEnv&&) noexcept = default;
    VecEnv& operator=(VecEnv&&) noexcept = default;

    Result<BatchStepResult> step_all(std::span<const Action> actions) override;
    // Sequential, in index order; the first failure stops it (lower environments have been reset).
    Result<std::vector<Observation>> reset_all(std::optional<std::uint64_t> seed) override;
    std::size_t num_envs() const override { return envs_.size(); }
    const ActionSpace& action_space() const override { return action_space_; }
    const ObsSpace& observation_space() const override { return obs_space_; }
    // Every observation must have flat_dim(observation_space()) values; another length panics.
    Result<BatchStepResult> step_all_flat(ActionBatch actions) override;
    // step_all_flat that hands each chunk's ended environments to `ended` on the calling thread, chunk after
    // chunk in index order, between the chunks that thread steps and after the last: the caller turns
    // terminal observations into its own objects while other threads still step. terminal_obs of the
    // result stays empty. Every stepped chunk is handed over even when the call then fails; an exception from
    // `ended` stops the handing over and is rethrown once every chunk has finished.
    Result<BatchStepResult> step_all_flat(ActionBatch actions, const std::function<void(EndedRows)>& ended);
    // Episodes that ended in the last successful step_all_flat.
    std::size_t last_ended() const { return last_ended_; }

    const Env& env(std::size_t i) const { return *envs_[i]; }

    // Every environment's whole state in index order, or nothing when one cannot give it.
    std::optional<std::vector<EnvState>> export_states() const;
    // One state per environment, in index order. Every state is checked before any is written, so a
    // refused list changes nothing; the error names the first refused environment.
    Status import_states(std::span<const EnvState> states);

    // Saved state (common/state.hpp), for batches of one native kind: "n" and "env_id" (the kind's full id)
    // as configuration, then every environment's state as rows (env_state.hpp). Defined in
    // vec_env_state.cpp; save_state panics for a batch of other environments.
    static constexpr std::int64_t kStateVersion = 1;
    void save_config(state::Writer& w) const;
    void save_state(state::Writer& w) const;
    static VecEnv load_state(state::Reader& r);

private:
    // Per chunk of environments: the first failure and the first panic, and the number of episodes ended.
    // `phase` orders a flat step: the thread that moves a chunk on owns it for that phase, and its release
    // of the next phase publishes what it wrote.
    enum Phase : std::uint8_t { kFresh, kChecking, kChecked, kStepping, kStepped };
    struct alignas(64) ChunkState {
        std::optional<std::pair<std::size_t, CoreError>> error;
        std::exception_ptr panic;
        std::size_t ended = 0;
        std::atomic<std::uint8_t> phase{kFresh};
    };
    // A flat step over environments of static type E: Env calls through the interface, a final native
    // environment directly, so its check and step inline into the loop over a chunk.
    template <class E>
    class FlatStep;
    using FlatStepFn = Result<BatchStepResult> (VecEnv::*)(ActionBatch, const std::function<void(EndedRows)>&);

    explicit VecEnv(std::vector<std::unique_ptr<Env>> envs);

    // The flat step for these environments: the one of their native type when they all share it.
    static FlatStepFn flat_step_for(const std::vector<std::unique_ptr<Env>>& envs);
    template <class E>
    Result<BatchStepResult> step_flat_as(ActionBatch actions, const std::function<void(EndedRows)>& ended);

    // Runs body(chunk state, first index of the chunk, i) for every environment i, chunk by chunk and in
    // index order within a chunk: inline for a small batch, else on the pool.
    template <class Body>
    void for_each_chunk(Body&& body);
    // Runs body(i) for every environment i of chunk c in index order, keeping the first panic in `chunk`.
    template <class Body>
    void run_guarded(ChunkState& chunk, std::size_t c, Body&& body);
    std::size_t chunk_begin(std::size_t c) const;
    // Rethrows the panic of the lowest chunk that has one; else the error of the lowest failing environment.
    Status first_failure() const;
    Status check_actions(ActionBatch actions);
    void gather_terminal_rows(TerminalObs& out) const;

    std::vector<std::unique_ptr<Env>> envs_;
    ActionSpace action_space_;
    ObsSpace obs_space_;
    std::size_t obs_dim_;
    std::size_t chunk_size_;
    FlatStepFn flat_step_;
    // Reused by every step so that stepping allocates nothing but its results.
    std::vector<ChunkState> chunks_;
    UninitVector<float> terminal_rows_;  // chunk c's ended rows from row chunk_begin(c) on
    std::vector<std::size_t> terminal_envs_;
    std::size_t last_ended_ = 0;
    // True when no environment's episode has ended since its last reset, as a successful flat step of
    // native environments leaves them (each one that ends is reset at once): the next such step then checks
    // the actions alone, without reading the environments. Every other step or reset clears it first.
    bool none_ended_ = false;
    // The check and the step of every call run chunk c on the same thread as the calls before, so an
    // environment's state stays in one core's cache instead of moving between cores twice per call.
    std::unique_ptr<pool::Affinity> affinity_;
};

}  // namespace vesk::env
