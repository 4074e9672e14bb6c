// Pool settings.
#include "common/pool.hpp"

#include <tbb/info.h>

namespace vesk::pool {

std::size_t num_threads() {
    if (on_calling_thread_only()) return 1;
    return static_cast<std::size_t>(tbb::info::default_concurrency());
}

}  // namespace vesk::pool
