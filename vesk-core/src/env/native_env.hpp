// NativeEnv: the lifecycle the native environments share (generator, step count, done rule, the checks
// before a step) written once over each environment's own physics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/rng.hpp"
#include "env/env.hpp"

namespace vesk::env {

// The error of a step after the episode ended, and the panic of an observation row of the wrong width;
// out of line, so the checks of a valid step stay a few instructions.
[[gnu::cold]] CoreError episode_ended();
[[gnu::cold, noreturn]] void wrong_row_width(std::size_t got, std::size_t want);

// Derived supplies, as members visible to this class:
//   static constexpr std::size_t kObsDim;          observation width
//   static constexpr std::uint32_t kMaxSteps;      step limit of an episode
//   static Status check_action(ActionRef);         kind, size and range of an action, with its errors
//   Transition advance(ActionRef);                 the physics of one step on a valid action
//   void draw_state();                             the initial state, drawn from rng_
//   void write_obs(float* out) const;              the kObsDim observation values of the state
//   static constexpr std::size_t kPhysicsDim;      float64 state variables
//   void read_physics(double* out) const;          them, in the order of env_state.hpp
//   void write_physics(const double* in);          and back; any values are a state it can step from
// and the spaces and render of the Env interface.
template <class Derived>
class NativeEnv : public Env {
public:
    Result<StepResult> step(const Action& action) override {
        std::vector<float> obs(Derived::kObsDim);
        auto r = step_into(action, obs);
        if (!r) return r.take_error();
        const StepScalars& s = r.value();
        return StepResult{Observation::flat(std::move(obs)), s.reward, std::nullopt, s.terminated, s.truncated};
    }

    Result<Observation> reset(std::optional<std::uint64_t> seed) final {
        std::vector<float> obs(Derived::kObsDim);
        restart(seed, obs);
        return Observation::flat(std::move(obs));
    }

    Status check_step(ActionRef action) const final {
        if (done_) return episode_ended();
        return derived().check_action(action);
    }

    Result<StepScalars> step_into(ActionRef action, std::span<float> obs) final {
        check_width(obs);
        if (auto checked = check_step(action); !checked) return checked.take_error();
        return step_checked(action, obs.data());
    }

    Status reset_into(std::optional<std::uint64_t> seed, std::span<float> obs) final {
        check_width(obs);
        restart(seed, obs);
        return {};
    }

    // For a batch of these environments, which checks every action before anything steps and owns rows of
    // kObsDim values: step_into of an action that check_step passed, so it neither checks nor fails, and
    // reset_into without a seed.
    StepScalars step_checked(ActionRef action, float* obs) {
        const Transition t = derived().advance(action);
        ++steps_;
        const bool truncated = !t.terminated && steps_ >= Derived::kMaxSteps;
        // done_ was false (checked); written only when it changes, see the member order below.
        if (t.terminated || truncated) done_ = true;
        derived().write_obs(obs);
        return StepScalars{t.reward, t.terminated, truncated};
    }
    void reset_unseeded(float* obs) { restart(std::nullopt, {obs, Derived::kObsDim}); }
    // check_step's check of the action, which needs no environment: the whole check of one whose episode
    // has not ended.
    static Status check_action_alone(ActionRef action) { return Derived::check_action(action); }

    std::optional<EnvState> export_state() const final {
        EnvState state;
        state.physics.resize(Derived::kPhysicsDim);
        derived().read_physics(state.physics.data());
        state.rng = rng_.state();
        state.steps = steps_;
        state.done = done_;
        return state;
    }
    Status check_state(const EnvState& state) const final {
        if (state.physics.size() != Derived::kPhysicsDim)
            return CoreError::argument("physics of " + std::to_string(state.physics.size()) + " values, expected " +
                                       std::to_string(Derived::kPhysicsDim));
        // A step never goes past the limit, and the step that reaches it ends the episode.
        const std::string limit = std::to_string(Derived::kMaxSteps);
        if (state.steps > Derived::kMaxSteps)
            return CoreError::argument("is " + std::to_string(state.steps) + ", past the step limit " + limit);
        if (state.steps == Derived::kMaxSteps && !state.done)
            return CoreError::argument("is the step limit " + limit + " in an episode still running");
        return {};
    }
    Status import_state(const EnvState& state) final {
        if (Status s = check_state(state); !s) return s;
        derived().write_physics(state.physics.data());
        rng_ = Rng::at(state.rng);
        steps_ = state.steps;
        done_ = state.done;
        return {};
    }

    // Saved state (common/state.hpp): one environment's arrays of env_state.hpp; the seed is no configuration,
    // as the state holds the generator.
    static constexpr std::int64_t kStateVersion = 1;
    void save_config(state::Writer&) const {}
    void save_state(state::Writer& w) const {
        const EnvState state = *export_state();
        write_env_states(w, {&state, 1}, false);
    }
    static Derived load_state(state::Reader& r) {
        Derived env;
        const std::vector<EnvState> states = read_env_states(r, 1, false, Derived::kPhysicsDim);
        if (Status s = env.import_state(states[0]); !s) r.invalid("steps", s.error().display());
        return env;
    }

    // Steps since the last reset.
    std::uint32_t steps() const { return steps_; }
    // Set by the step that ended the episode, cleared by reset.
    bool done() const { return done_; }

protected:
    struct Transition {
        double reward;
        bool terminated;
    };

    // The generator starts from the seed; the derived constructor then calls restart with the same seed,
    // so an environment built without a seed is one built with seed 0.
    explicit NativeEnv(std::uint64_t seed) : rng_(seed) {}

    void restart(std::optional<std::uint64_t> seed, std::span<float> obs) {
        if (seed) rng_ = Rng(*seed);
        derived().draw_state();
        steps_ = 0;
        done_ = false;
        derived().write_obs(obs.data());
    }

private:
    // Beside the object's vtable pointer, on a cache line that only the end and the start of an episode
    // write: a batch's action check, which may run on another core than the step, then reads one line per
    // environment that stays shared between cores instead of moving back and forth every step.
    bool done_ = false;

protected:
    Rng rng_;

private:
    // Written every step, so kept off that line, next to the derived environment's state.
    std::uint32_t steps_ = 0;

    static void check_width(std::span<float> obs) {
        if (obs.size() != Derived::kObsDim) wrong_row_width(obs.size(), Derived::kObsDim);
    }
    Derived& derived() { return static_cast<Derived&>(*this); }
    const Derived& derived() const { return static_cast<const Derived&>(*this); }
};

}  // namespace vesk::env
