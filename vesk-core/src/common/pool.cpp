// Pool settings: the bound on its threads.
#include "common/pool.hpp"

#include <tbb/global_control.h>
#include <tbb/info.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "common/fork_generation.hpp"

namespace vesk::pool {
namespace {

// The bound in force. `control` is oneTBB's limit on its workers (n - 1 of them beside each calling thread)
// and is replaced, never destroyed with the process: oneTBB may be gone by then. A forked child never
// touches it (see on_calling_thread_only).
struct Budget {
    std::mutex mu;
    std::atomic<std::size_t> bound{0};  // 0 until set: the CPUs this process may run on
    tbb::global_control* control = nullptr;

    Budget() { hold_process_lock_across_forks(mu); }
};

Budget& budget() {
    static Budget* const b = new Budget;
    return *b;
}
// Registers the lock when the library loads, before any thread can take it.
[[maybe_unused]] const bool budget_ready = (budget(), true);

std::size_t cpus() { return static_cast<std::size_t>(tbb::info::default_concurrency()); }

}  // namespace

std::size_t num_threads() {
    if (on_calling_thread_only()) return 1;
    const std::size_t bound = budget().bound.load(std::memory_order_relaxed);
    return bound == 0 ? cpus() : std::min(bound, cpus());
}

std::size_t thread_bound() {
    if (on_calling_thread_only()) return 1;
    const std::size_t bound = budget().bound.load(std::memory_order_relaxed);
    return bound == 0 ? cpus() : bound;
}

void set_thread_bound(std::size_t n) {
    n = std::max<std::size_t>(n, 1);
    Budget& b = budget();
    std::lock_guard lock(b.mu);
    if (!on_calling_thread_only()) {
        // The old limit goes first: while two are alive, the lower one holds.
        delete b.control;
        b.control = nullptr;
        b.control = new tbb::global_control(tbb::global_control::max_allowed_parallelism, n);
    }
    b.bound.store(n, std::memory_order_relaxed);
}

}  // namespace vesk::pool
