// The batch operations of Env written over its interface, for environments that have no faster ones.
#include "env/env.hpp"

#include <algorithm>
#include <utility>

#include "common/panic.hpp"

namespace vesk::env {
namespace {

void copy_flattened(Observation&& observation, std::span<float> out) {
    std::vector<float> values = std::move(observation).flatten();
    // A length other than the row's panics rather than returning an error; nothing is copied
    // before this check.
    if (values.size() != out.size())
        panic("observation of " + std::to_string(values.size()) + " values does not fit a row of " +
              std::to_string(out.size()));
    std::copy(values.begin(), values.end(), out.begin());
}

}  // namespace

Status Env::check_step(ActionRef) const { return {}; }

Result<StepScalars> Env::step_into(ActionRef action, std::span<float> obs) {
    auto result = step(action.to_action());
    // A failed step returns before any copy, leaving obs as it was.
    if (!result) return result.take_error();
    StepResult& r = result.value();
    copy_flattened(std::move(r.obs), obs);
    return StepScalars{r.reward, r.terminated, r.truncated};
}

Status Env::reset_into(std::optional<std::uint64_t> seed, std::span<float> obs) {
    auto result = reset(seed);
    if (!result) return result.take_error();
    // A failed reset returns above, before obs is touched; otherwise the observation is moved out
    // and flattened into the row.
    copy_flattened(std::move(result).value(), obs);
    return {};
}

std::optional<EnvState> Env::export_state() const { return std::nullopt; }

Status Env::check_state(const EnvState&) const {
    // The default refuses any state with an Environment error.
    return CoreError::environment("this environment's state cannot be restored");
}

// Running only the refusing check means import_state changes nothing and returns the same error as
// check_state.
Status Env::import_state(const EnvState& state) { return check_state(state); }

}  // namespace vesk::env
