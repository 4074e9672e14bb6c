// The views of a single-row push.
#include "src/buffer/push_row.hpp"

namespace vesk::py {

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
