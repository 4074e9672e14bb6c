// Converting the arguments of a single-row push.
#include "buffer/push_row.hpp"

namespace vesk::py {

PushRow::PushRow(const Args& a)
    : obs_array(a.array<float>(0)),
      action_array(a.array<float>(1)),
      reward(a.f32(2)),
      terminated(a.boolean(3)),
      truncated(a.boolean(4)),
      next_array(a.opt_array<float>(5)) {}

void PushRow::take_views() {
    obs = obs_array.view();
    action = action_array.view();
    if (next_array) {
        next_obs = next_array->view();
    } else {
        zeros.assign(obs.size(), 0.0f);
        next_obs = zeros;
    }
}

}  // namespace vesk::py
