// The cold paths of the native environments' shared step.
#include "env/native_env.hpp"

#include "common/panic.hpp"

namespace vesk::env {

CoreError episode_ended() { return CoreError::environment(kDoneMessage); }

void wrong_row_width(std::size_t got, std::size_t want) {
    panic("observation row of " + std::to_string(got) + " values, expected " + std::to_string(want));
}

}  // namespace vesk::env
