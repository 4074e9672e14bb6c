// Pool settings: the bound on its threads, and the pacer that decides where each call runs.
#include "common/pool.hpp"

#include <tbb/global_control.h>
#include <tbb/info.h>

#include <algorithm>
#include <atomic>
#include <cmath>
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

int Pacer::class_of(double estimate_ns) {
    int k = 0;
    for (double edge = 2'000; k < kClasses - 1 && estimate_ns >= edge; edge *= 2) ++k;
    return k;
}

float Pacer::gain(double estimate_ns) const {
    const float measured = classes_[class_of(estimate_ns)].gain.load(std::memory_order_relaxed);
    if (measured >= 0) return measured;
    return estimate_ns >= kStartNs ? kPays : 1.0f;
}

unsigned Pacer::explore_period(float gain, double estimate_ns) {
    // An exploration of a class of gain g < 1 loses about 1/g - 1 of the work: once in (1/g - 1) / budget
    // calls, that is the budget on average.
    const double budgeted = (1.0 / std::max(gain, 1e-4f) - 1.0) / kExploreBudget;
    const double least =
        std::clamp(kExploreLargeEvery * kLargeNs / estimate_ns, double{kExploreLargeEvery}, double{kExploreEvery});
    return static_cast<unsigned>(std::lround(std::clamp(budgeted, least, 1e6)));
}

Pacer::Next Pacer::next(double elapsed_ns, std::size_t done, std::size_t n, std::size_t grain, std::size_t threads) {
    if (threads < 2 || n - done <= grain) return Next::Inline;  // nothing to share
    if (elapsed_ns < kSampleNs) return Next::Sample;
    const double estimate = elapsed_ns * static_cast<double>(n - done) / static_cast<double>(done);
    const float g = gain(estimate);
    if (g >= kPays) return Next::Pool;
    if (estimate < kMinExploreNs) return Next::Inline;
    Class& c = classes_[class_of(estimate)];
    return c.near_misses.fetch_add(1, std::memory_order_relaxed) % explore_period(g, estimate) == 0 ? Next::Explore
                                                                                                    : Next::Inline;
}

void Pacer::learn(double estimate_ns, double took_ns) {
    const float sample = static_cast<float>(estimate_ns / std::max(took_ns, 1.0));
    std::atomic<float>& g = classes_[class_of(estimate_ns)].gain;
    const float old = g.load(std::memory_order_relaxed);
    // Half of each new measure: one slow call does not turn a class that paid, two in a row do.
    g.store(old < 0 ? sample : (old + sample) / 2, std::memory_order_relaxed);
}

namespace detail {
Pacer& pacer() {
    static Pacer* const p = new Pacer;  // never destroyed: calls may run during static teardown
    return *p;
}
}  // namespace detail

}  // namespace vesk::pool
