// Batch stepping with automatic reset: the action check, the chunked parallel step, the gathering of
// results, and the sequential reset.
#include "env/parallel.hpp"

#include <cxxabi.h>
#include <algorithm>
#include <concepts>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <typeinfo>

#include "common/checked.hpp"
#include "common/forced_unwind.hpp"
#include "common/panic.hpp"
#include "common/rng.hpp"
#include "env/cartpole.hpp"
#include "env/mujoco.hpp"
#include "env/pendulum.hpp"

namespace vesk::env {
namespace {

// A native environment steps in tens of nanoseconds, so a task of one environment would cost far more
// than its work. Batches up to kInlineEnvs step on the calling thread; larger ones in chunks of
// kChunkEnvs, each a few microseconds of work.
constexpr std::size_t kInlineEnvs = 256;
constexpr std::size_t kChunkEnvs = 128;

constexpr std::uint64_t kSeedSpread = 0x9E3779B97F4A7C15ULL;

}  // namespace

std::uint64_t derive_env_seed(std::uint64_t base, std::uint64_t index) {
    return Rng((base + index) * kSeedSpread).next_u64();
}

std::optional<std::span<const float>> TerminalObs::find(std::size_t env) const {
    auto it = std::lower_bound(envs.begin(), envs.end(), env);
    if (it == envs.end() || *it != env) return std::nullopt;
    return (*this)[static_cast<std::size_t>(it - envs.begin())];
}

Result<VecEnv> VecEnv::create(std::vector<std::unique_ptr<Env>> envs) {
    if (envs.empty()) return CoreError::environment("VecEnv requires at least one environment");
    return VecEnv(std::move(envs));
}

VecEnv::VecEnv(std::vector<std::unique_ptr<Env>> envs)
    : envs_(std::move(envs)),
      action_space_(envs_[0]->action_space()),
      obs_space_(envs_[0]->observation_space()),
      obs_dim_(flat_dim(obs_space_)),
      chunk_size_(envs_.size() <= kInlineEnvs ? envs_.size() : kChunkEnvs),
      flat_step_(flat_step_for(envs_)),
      chunks_((envs_.size() + chunk_size_ - 1) / chunk_size_),
      affinity_(std::make_unique<pool::Affinity>()) {
    // Rows of every environment exist at once in a result; a count that overflows cannot be allocated.
    if (!checked_mul(envs_.size(), obs_dim_)) throw std::bad_alloc();
}

namespace {

// True when every environment is an E whose rows are as wide as the batch's (flat_dim of the first's
// observation space), so it may step into them without checking their width.
template <class E>
bool all_of_type(const std::vector<std::unique_ptr<Env>>& envs) {
    if (flat_dim(envs[0]->observation_space()) != E::kObsDim) return false;
    return std::all_of(envs.begin(), envs.end(), [](const std::unique_ptr<Env>& env) {
        const Env& e = *env;
        return typeid(e) == typeid(E);
    });
}

}  // namespace

VecEnv::FlatStepFn VecEnv::flat_step_for(const std::vector<std::unique_ptr<Env>>& envs) {
    // The native environments are final, so a batch of one of them can be stepped as that type.
    if (all_of_type<CartPole>(envs)) return &VecEnv::step_flat_as<CartPole>;
    if (all_of_type<Pendulum>(envs)) return &VecEnv::step_flat_as<Pendulum>;
    if (all_of_type<SimplifiedHalfCheetah>(envs)) return &VecEnv::step_flat_as<SimplifiedHalfCheetah>;
    return &VecEnv::step_flat_as<Env>;
}

std::size_t VecEnv::chunk_begin(std::size_t c) const { return c * chunk_size_; }

template <class Body>
VESK_CATCHES_FORCED_UNWIND void VecEnv::run_guarded(ChunkState& chunk, std::size_t c, Body&& body) {
    const std::size_t begin = chunk_begin(c);
    const std::size_t end = std::min(envs_.size(), begin + chunk_size_);
    // A copy of the body in this frame, so that the captures it holds by value stay in registers across the
    // loop. Nothing escapes a task: a panic is kept and rethrown by first_failure once every chunk has run.
    std::remove_cvref_t<Body> local(std::forward<Body>(body));
    for (std::size_t i = begin; i < end; ++i) {
        try {
            local(i);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            if (!chunk.panic) chunk.panic = std::current_exception();
        }
    }
}

template <class Body>
void VecEnv::for_each_chunk(Body&& body) {
    for (ChunkState& chunk : chunks_) {
        chunk.error.reset();
        chunk.panic = nullptr;
        chunk.ended = 0;
    }
    pool::parallel_for(chunks_.size(), 1, *affinity_, [&](std::size_t first, std::size_t last) {
        for (std::size_t c = first; c < last; ++c) {
            ChunkState& chunk = chunks_[c];
            const std::size_t begin = chunk_begin(c);
            run_guarded(chunk, c, [&](std::size_t i) { body(chunk, begin, i); });
        }
    });
}

Status VecEnv::first_failure() const {
    for (const ChunkState& chunk : chunks_)
        if (chunk.panic) std::rethrow_exception(chunk.panic);
    for (const ChunkState& chunk : chunks_)
        if (chunk.error) return chunk.error->second;
    return {};
}

Status VecEnv::check_actions(ActionBatch actions) {
    for_each_chunk([&](ChunkState& chunk, std::size_t, std::size_t i) {
        if (chunk.error) return;
        if (auto checked = envs_[i]->check_step(actions[i]); !checked) chunk.error.emplace(i, checked.take_error());
    });
    return first_failure();
}

CoreError count_mismatch(std::size_t n, std::size_t got) {
    return CoreError::shape_mismatch(std::to_string(n), std::to_string(got));
}

namespace {

void keep_first(std::optional<std::pair<std::size_t, CoreError>>& slot, std::size_t i, CoreError&& error) {
    if (!slot) slot.emplace(i, std::move(error));
}

// A native environment steps a checked action and resets without checks of its own; any other steps
// through the interface, which checks again.
template <class E>
concept SteppedChecked = requires(E& env, ActionRef action, float* row) {
    { env.step_checked(action, row) } -> std::same_as<StepScalars>;
    env.reset_unseeded(row);
    { E::check_action_alone(action) } -> std::same_as<Status>;
};

}  // namespace

// One flat step in a single hand-off to the pool. The task of each chunk first makes sure that every
// chunk's actions have been checked, checking itself the chunks nobody has claimed yet and waiting for the
// checks others are running, and only then steps its chunk; so nothing steps unless every action passed,
// and no task ever waits for one that has not started.
template <class E>
class VecEnv::FlatStep {
public:
    FlatStep(VecEnv& batch, ActionBatch actions, BatchStepResult& out)
        : batch_(batch), chunks_(batch.chunks_), actions_(actions), out_(out), d_(batch.obs_dim_) {
        for (ChunkState& chunk : chunks_) {
            chunk.error.reset();
            chunk.panic = nullptr;
            chunk.ended = 0;
            chunk.phase.store(kFresh, std::memory_order_relaxed);
        }
    }

    // Where no episode has ended, an environment's check is its action's: checks every action here, on the
    // calling thread, and on success marks every chunk checked, so the tasks only step. The refusal is the
    // lowest index's, as the tasks' checks would give. Reads no environment.
    Status check_actions_alone() {
        const std::size_t n = batch_.envs_.size();
        std::size_t refused = n;
        with_actions([&](auto action_of) {
            for (std::size_t i = 0; i < n; ++i) {
                if (!E::check_action_alone(action_of(i))) {
                    refused = i;
                    break;
                }
            }
        });
        if (refused < n) {
            Status status;
            with_actions([&](auto action_of) { status = E::check_action_alone(action_of(refused)); });
            return status;
        }
        for (ChunkState& chunk : chunks_) chunk.phase.store(kChecked, std::memory_order_relaxed);
        checked_.store(chunks_.size(), std::memory_order_relaxed);
        return {};
    }

    // What the pool task of chunk c does: its part of the checks, then its own chunk.
    void task(std::size_t c) {
        if (all_checked(c) && claim(c, kChecked, kStepping)) step(c);
    }

    // What the calling thread does between the chunks it steps and after the last: every chunk stepped so
    // far, in index order, to `ended`. An exception from `ended` is kept, and later chunks are not handed
    // over.
    VESK_CATCHES_FORCED_UNWIND void hand_over(const std::function<void(EndedRows)>& ended) {
        while (next_ < chunks_.size() && chunks_[next_].phase.load(std::memory_order_acquire) == kStepped) {
            if (!failed_) {
                try {
                    ended(rows_of(next_));
                } catch (abi::__forced_unwind&) {
                    throw;
                } catch (...) {
                    failed_ = std::current_exception();
                }
            }
            ++next_;
        }
    }

    // Once every chunk has run: the exception `ended` threw, if any.
    void rethrow_hand_over_failure() const {
        if (failed_) std::rethrow_exception(failed_);
    }

private:
    // Waiting for a chunk another thread is checking or stepping: tens of microseconds of pauses, then the CPU
    // is given up between looks, so that on a machine with more runnable threads than CPUs the thread
    // waited for (perhaps descheduled) can run.
    class Backoff {
    public:
        void wait() {
            if (spins_ < kSpins) {
                ++spins_;
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            } else {
                std::this_thread::yield();
            }
        }

    private:
        static constexpr int kSpins = 2000;
        int spins_ = 0;
    };

    bool claim(std::size_t c, Phase from, Phase to) {
        auto expected = static_cast<std::uint8_t>(from);
        return chunks_[c].phase.load(std::memory_order_relaxed) == from &&
               chunks_[c].phase.compare_exchange_strong(expected, to, std::memory_order_acquire);
    }

    // Checks every chunk nobody has claimed, from `first` on and round, then waits for the checks others
    // are running; true when no action was refused.
    bool all_checked(std::size_t first) {
        const std::size_t count = chunks_.size();
        if (checked_.load(std::memory_order_acquire) < count) {
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t c = (first + k) % count;
                if (!claim(c, kFresh, kChecking)) continue;
                check(c);
                chunks_[c].phase.store(kChecked, std::memory_order_release);
                checked_.fetch_add(1, std::memory_order_acq_rel);
            }
            Backoff backoff;
            while (checked_.load(std::memory_order_acquire) < count) backoff.wait();
        }
        return !refused_.load(std::memory_order_relaxed);
    }

    // Calls f(action_of), action_of(i) giving the action of environment i: read straight from the indices of
    // a discrete batch, so that the loops over a chunk do not dispatch on the batch's form per environment.
    template <class F>
    void with_actions(F&& f) const {
        if (const std::uint32_t* indices = actions_.discrete_indices())
            f([indices](std::size_t i) { return ActionRef::discrete(indices[i]); });
        else
            f([actions = actions_](std::size_t i) { return actions[i]; });
    }

    void check(std::size_t c) {
        ChunkState& chunk = chunks_[c];
        const std::unique_ptr<Env>* envs = batch_.envs_.data();
        bool refused = false;
        with_actions([&](auto action_of) {
            batch_.run_guarded(chunk, c, [&chunk, &refused, action_of, envs](std::size_t i) {
                if (refused) return;
                if (auto checked = static_cast<E&>(*envs[i]).check_step(action_of(i)); !checked) {
                    chunk.error.emplace(i, checked.take_error());
                    refused = true;
                }
            });
        });
        if (chunk.error || chunk.panic) refused_.store(true, std::memory_order_relaxed);
    }

    void step(std::size_t c) {
        ChunkState& chunk = chunks_[c];
        const std::size_t begin = batch_.chunk_begin(c);
        float* obs = out_.obs_flat.data();
        with_actions([&](auto action_of) {
            batch_.run_guarded(chunk, c, [&, action_of](std::size_t i) {
                E& env = this->env(i);
                const std::span<float> row(obs + i * d_, d_);
                StepScalars s;
                if constexpr (SteppedChecked<E>) {
                    s = env.step_checked(action_of(i), row.data());
                } else {
                    auto stepped = env.step_into(action_of(i), row);
                    if (!stepped) return keep_first(chunk.error, i, stepped.take_error());
                    s = stepped.value();
                }
                out_.rewards[i] = s.reward;
                out_.terminated[i] = s.terminated;
                out_.truncated[i] = s.truncated;
                if (!s.terminated && !s.truncated) return;
                // The chunk's ended rows are packed from its first row on, in index order.
                const std::size_t slot = begin + chunk.ended++;
                std::copy(row.begin(), row.end(), batch_.terminal_rows_.data() + slot * d_);
                batch_.terminal_envs_[slot] = i;
                if constexpr (SteppedChecked<E>)
                    env.reset_unseeded(row.data());
                else if (auto reset = env.reset_into(std::nullopt, row); !reset)
                    keep_first(chunk.error, i, reset.take_error());
            });
        });
        chunks_[c].phase.store(kStepped, std::memory_order_release);
    }

    // Exactly E when E is final: flat_step_for checked the dynamic types.
    E& env(std::size_t i) const { return static_cast<E&>(*batch_.envs_[i]); }

    EndedRows rows_of(std::size_t c) const {
        const std::size_t begin = batch_.chunk_begin(c), ended = chunks_[c].ended;
        return {{batch_.terminal_envs_.data() + begin, ended}, {batch_.terminal_rows_.data() + begin * d_, ended * d_}};
    }

    VecEnv& batch_;
    std::vector<ChunkState>& chunks_;
    const ActionBatch actions_;
    BatchStepResult& out_;
    const std::size_t d_;
    std::atomic<std::size_t> checked_{0};
    std::atomic<bool> refused_{false};
    std::size_t next_ = 0;  // the next chunk to hand over
    std::exception_ptr failed_;
};

Result<BatchStepResult> VecEnv::step_all_flat(ActionBatch actions) {
    auto result = step_all_flat(actions, {});
    if (result) gather_terminal_rows(result.value().terminal_obs);
    return result;
}

Result<BatchStepResult> VecEnv::step_all_flat(ActionBatch actions, const std::function<void(EndedRows)>& ended) {
    return (this->*flat_step_)(actions, ended);
}

template <class E>
Result<BatchStepResult> VecEnv::step_flat_as(ActionBatch actions, const std::function<void(EndedRows)>& ended) {
    const std::size_t n = envs_.size();
    if (actions.size() != n) return count_mismatch(n, actions.size());

    const std::size_t d = obs_dim_;
    BatchStepResult out;
    out.obs_dim = d;
    out.obs_flat = uninit_vector<float>(n * d);
    out.rewards = uninit_vector<double>(n);
    out.terminated = uninit_vector<std::uint8_t>(n);
    out.truncated = uninit_vector<std::uint8_t>(n);
    if (terminal_rows_.size() != n * d) terminal_rows_ = uninit_vector<float>(n * d);
    if (terminal_envs_.size() != n) terminal_envs_.resize(n);

    FlatStep<E> step(*this, actions, out);
    if constexpr (SteppedChecked<E>) {
        if (none_ended_) {
            if (auto refused = step.check_actions_alone(); !refused) return refused.take_error();  // none stepped
            none_ended_ = false;  // until this step has succeeded
        }
    }
    // A task per chunk; a chunk usually runs on the thread that ran it in the calls before (the affinity
    // record), so its environments stay in one core's cache.
    const std::thread::id caller = std::this_thread::get_id();
    pool::parallel_for(chunks_.size(), 1, *affinity_, [&](std::size_t first, std::size_t last) {
        for (std::size_t c = first; c < last; ++c) {
            step.task(c);
            // Between its own chunks the calling thread hands over what is ready, while the others step.
            if (ended && std::this_thread::get_id() == caller) step.hand_over(ended);
        }
    });
    if (ended) {
        step.hand_over(ended);
        step.rethrow_hand_over_failure();
    }
    if (auto failed = first_failure(); !failed) return failed.take_error();
    last_ended_ = 0;
    for (const ChunkState& chunk : chunks_) last_ended_ += chunk.ended;
    if constexpr (SteppedChecked<E>) none_ended_ = true;
    return out;
}

void VecEnv::gather_terminal_rows(TerminalObs& out) const {
    std::size_t k = 0;
    for (const ChunkState& chunk : chunks_) k += chunk.ended;
    if (k == 0) return;
    const std::size_t d = obs_dim_;
    out.envs.resize(k);
    out.offsets.resize(k);
    out.values = uninit_vector<float>(k * d);
    std::size_t j = 0;
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
        const std::size_t begin = chunk_begin(c);
        const std::size_t ended = chunks_[c].ended;
        std::copy_n(terminal_envs_.begin() + begin, ended, out.envs.begin() + j);
        std::copy_n(terminal_rows_.data() + begin * d, ended * d, out.values.data() + j * d);
        j += ended;
    }
    for (std::size_t t = 0; t < k; ++t) out.offsets[t] = t * d;
}

Result<BatchStepResult> VecEnv::step_all(std::span<const Action> actions) {
    const std::size_t n = envs_.size();
    if (actions.size() != n) return count_mismatch(n, actions.size());
    none_ended_ = false;
    if (auto checked = check_actions(ActionBatch::of(actions)); !checked) return checked.take_error();

    std::vector<EnvStepOutcome> outcomes(n);
    for_each_chunk([&](ChunkState& chunk, std::size_t, std::size_t i) {
        Env& env = *envs_[i];
        auto stepped = env.step(actions[i]);
        if (!stepped) return keep_first(chunk.error, i, stepped.take_error());
        StepResult& s = stepped.value();
        EnvStepOutcome& o = outcomes[i];
        o.reward = s.reward;
        o.terminated = s.terminated;
        o.truncated = s.truncated;
        if (s.terminated || s.truncated) {
            o.terminal_obs = Observation(s.obs).flatten();
            auto reset = env.reset(std::nullopt);
            if (!reset) return keep_first(chunk.error, i, reset.take_error());
            s.obs = std::move(reset).value();
        }
        o.obs = std::move(s.obs).flatten();
    });
    if (auto failed = first_failure(); !failed) return failed.take_error();

    BatchStepResult out;
    out.obs.resize(n);
    out.rewards = uninit_vector<double>(n);
    out.terminated = uninit_vector<std::uint8_t>(n);
    out.truncated = uninit_vector<std::uint8_t>(n);
    std::size_t terminal_values = 0;
    for (const EnvStepOutcome& o : outcomes)
        if (o.terminal_obs) terminal_values += o.terminal_obs->size();
    TerminalObs& terminal = out.terminal_obs;
    terminal.values = uninit_vector<float>(terminal_values);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < n; ++i) {
        EnvStepOutcome& o = outcomes[i];
        out.obs[i] = std::move(o.obs);
        out.rewards[i] = o.reward;
        out.terminated[i] = o.terminated;
        out.truncated[i] = o.truncated;
        if (!o.terminal_obs) continue;
        terminal.envs.push_back(i);
        terminal.offsets.push_back(offset);
        std::copy(o.terminal_obs->begin(), o.terminal_obs->end(), terminal.values.data() + offset);
        offset += o.terminal_obs->size();
    }
    return out;
}

std::optional<std::vector<EnvState>> VecEnv::export_states() const {
    std::vector<EnvState> states;
    states.reserve(envs_.size());
    for (const auto& env : envs_) {
        std::optional<EnvState> state = env->export_state();
        if (!state) return std::nullopt;
        states.push_back(std::move(*state));
    }
    return states;
}

Status VecEnv::import_states(std::span<const EnvState> states) {
    if (states.size() != envs_.size())
        return CoreError::argument("expected the states of " + std::to_string(envs_.size()) + " environments, got " +
                                   std::to_string(states.size()));
    for (std::size_t i = 0; i < envs_.size(); ++i) {
        if (Status s = envs_[i]->check_state(states[i]); !s)
            return CoreError::argument("environment " + std::to_string(i) + ": " + s.error().display());
    }
    for (std::size_t i = 0; i < envs_.size(); ++i) {
        if (Status s = envs_[i]->import_state(states[i]); !s) panic("a checked environment state was refused");
    }
    // A restored environment may be one whose episode has ended.
    none_ended_ = false;
    return {};
}

Result<std::vector<Observation>> VecEnv::reset_all(std::optional<std::uint64_t> seed) {
    none_ended_ = false;
    std::vector<Observation> observations;
    observations.reserve(envs_.size());
    for (std::size_t i = 0; i < envs_.size(); ++i) {
        std::optional<std::uint64_t> env_seed;
        if (seed) env_seed = derive_env_seed(*seed, i);
        auto reset = envs_[i]->reset(env_seed);
        if (!reset) return reset.take_error();
        observations.push_back(std::move(reset).value());
    }
    return observations;
}

}  // namespace vesk::env
