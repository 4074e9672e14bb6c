// Pool settings: the bound on its threads, and the pacer that decides where each call runs.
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

// Read once: oneTBB reads the affinity mask once too, when it starts.
std::size_t cpus() {
    static const std::size_t count = static_cast<std::size_t>(tbb::info::default_concurrency());
    return count;
}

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

double Pacer::low_gain(std::size_t threads) { return std::min(1.25, 1.0 + 0.1 * static_cast<double>(threads - 1)); }

double Pacer::high_gain(std::size_t threads) { return std::min(2.0, 1.0 + 0.3 * static_cast<double>(threads - 1)); }

Pacer::Next Pacer::next(double elapsed_ns, std::size_t done, std::size_t n, std::size_t grain, std::size_t threads) {
    if (threads < 2 || n - done <= grain) return Next::Inline;  // nothing to share
    if (elapsed_ns < kSampleNs) return Next::Sample;
    const double estimate = elapsed_ns * static_cast<double>(n - done) / static_cast<double>(done);
    const double threshold = threshold_ns();
    if (estimate >= threshold) return Next::Pool;
    if (estimate * kExploreRange >= threshold &&
        near_misses_.fetch_add(1, std::memory_order_relaxed) % kExploreEvery == 0)
        return Next::Explore;
    return Next::Inline;
}

void Pacer::learn(double estimate_ns, double took_ns, std::size_t threads, bool explored) {
    const double threshold = threshold_ns();
    const double gain = estimate_ns / std::max(took_ns, 1.0);
    // Calls near the threshold say where it belongs; far above it, a modest gain only says that the work
    // shares poorly (it is bound by memory, say), but a loss says that the pool costs more than such work.
    // An exploration that gained little says no more than that it stayed below. A call that paid well
    // brings the threshold down below its own work; one that did not lifts it to twice its own work, where
    // calls like it still fall in the explored range, so that a machine grown quiet again is noticed.
    if (gain >= high_gain(threads) && estimate_ns < 2 * threshold) {
        threshold_ns_.store(std::max(kMinThresholdNs, std::min(threshold * 0.75, estimate_ns)),
                            std::memory_order_relaxed);
    } else if (!explored && (gain < 1 || (gain < low_gain(threads) && estimate_ns < 4 * threshold))) {
        threshold_ns_.store(std::min(kMaxThresholdNs, std::max(threshold, 2 * estimate_ns)), std::memory_order_relaxed);
    }
}

namespace detail {
Pacer& pacer() {
    static Pacer* const p = new Pacer;  // never destroyed: calls may run during static teardown
    return *p;
}
}  // namespace detail

}  // namespace vesk::pool
