// The saved state of a batch of native environments: its size and kind, then every environment's state.
#include <string>
#include <utility>
#include <vector>

#include "common/panic.hpp"
#include "env/parallel.hpp"
#include "env/registry.hpp"

namespace vesk::env {
namespace {

// The kind of the whole batch is read from environment 0 alone, so this assumes a non-empty batch.
EnvKind kind_of_batch(const VecEnv& batch) {
    const std::optional<EnvKind> kind = kind_of(batch.env(0));
    if (!kind) panic("the state of a batch of environments that are not native");
    return *kind;
}

}  // namespace

void VecEnv::save_config(state::Writer& w) const {
    // load_state reads "n" and "env_id" under these same keys; the id is the full form, such as
    // "Pendulum-v1".
    w.scalar<std::uint64_t>("n", envs_.size());
    w.text("env_id", env_id(kind_of_batch(*this)));
}

void VecEnv::save_state(state::Writer& w) const {
    const std::optional<std::vector<EnvState>> states = export_states();
    if (!states) panic("the state of a batch of environments that cannot give theirs");
    write_env_states(w, *states, true);
}

VecEnv VecEnv::load_state(state::Reader& r) {
    const auto n = r.scalar<std::uint64_t>("n");
    const std::string id = r.text("env_id");
    const std::optional<EnvKind> kind = env_kind(id);
    if (!kind) r.invalid("env_id", "names no native environment");
    // Checked against the rows the state holds before n environments are built.
    const std::uint64_t rows = r.shape<double>("physics", 2)[0];
    // With n = 4 and a physics array of 3 rows, the load stops here before any environment is
    // made; n = 0 is refused even when the rows match.
    if (n == 0 || rows != n)
        r.invalid("n", "is " + std::to_string(n) + ", but the state holds " + std::to_string(rows) + " environments");
    // The batch is only a shell: every environment's state is replaced by the imported states
    // below.
    Result<VecEnv> made = make_vec_env(*kind, n, 0);
    if (!made) r.invalid("n", "is refused: " + made.error().display());
    VecEnv batch = std::move(made).value();
    // The physics width comes from a freshly built environment of the same kind, 2 for Pendulum,
    // so read_env_states is told the width this kind expects.
    const std::size_t dim = batch.envs_[0]->export_state()->physics.size();
    const std::vector<EnvState> states = read_env_states(r, n, true, dim);
    // Every state is checked before any is imported, so an error names the index of the failing
    // environment; a refusal by import_states after that is treated as a panic.
    for (std::size_t i = 0; i < n; ++i) {
        if (Status s = batch.envs_[i]->check_state(states[i]); !s)
            r.invalid("steps", "of environment " + std::to_string(i) + " " + s.error().display());
    }
    if (Status s = batch.import_states(states); !s) panic("checked environment states were refused");
    return batch;
}

}  // namespace vesk::env
