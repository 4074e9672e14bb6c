// Pool settings: the bound on its threads, and the pacer that decides where each call runs.
#include "common/pool.hpp"

#include <tbb/global_control.h>
#include <tbb/info.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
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

// The pacer's flags are read on every call: they are written only when they change, so that calls from
// several threads do not pass their cache line to and fro. Whether this call raised the flag.
bool raise_flag(std::atomic<bool>& flag) {
    if (flag.load(std::memory_order_relaxed)) return false;
    flag.store(true, std::memory_order_relaxed);
    return true;
}

// Whether the flag was raised, lowering it.
bool take_flag(std::atomic<bool>& flag) {
    return flag.load(std::memory_order_relaxed) && flag.exchange(false, std::memory_order_relaxed);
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

int Pacer::neighbour_of(int k, double estimate_ns) {
    if (k == 0) return 1;
    if (k == kClasses - 1) return k - 1;
    const double low = 2'000 * std::ldexp(1.0, k - 1);  // the class's lower edge; the upper one is twice it
    return estimate_ns * estimate_ns < 2 * low * low ? k - 1 : k + 1;
}

float Pacer::gain(double estimate_ns) const { return gain_of(class_of(estimate_ns), estimate_ns); }

float Pacer::gain_of(int k, double estimate_ns) const {
    const Class& c = classes_[k];
    const float estimate = c.estimate.load(std::memory_order_relaxed);
    if (estimate >= 0) return estimate / std::max(c.took.load(std::memory_order_relaxed), 1.0f);
    return estimate_ns >= kStartNs ? kPays : 1.0f;
}

unsigned Pacer::explore_period(float gain, float lost, double estimate_ns) {
    // A call that takes r times as long as the calling thread alone loses r - 1 calls' worth; a burst that
    // loses L of them once in L / budget calls loses the budget on average.
    const double burst =
        std::isnan(lost) ? kExploreBurst * std::max(1.0 / std::max(gain, 1e-4f) - 1.0, 0.0) : std::max(lost, 0.0f);
    const double least =
        std::clamp(kExploreLargeEvery * kLargeNs / estimate_ns, double{kExploreLargeEvery}, double{kExploreEvery});
    return static_cast<unsigned>(
        std::lround(std::clamp(burst / kExploreBudget, kExploreBurst * least, kExploreBurst * 1e6)));
}

unsigned Pacer::renew_period(float gain, float lost) {
    const double loss = std::isnan(lost) ? kRenewCalls * (gain - 1.0) : std::max(lost, 0.0f);
    return static_cast<unsigned>(
        std::lround(std::clamp(loss / kExploreBudget, double{kRenewLeast}, double{kRenewMost})));
}

int Pacer::size_of(std::size_t n, std::size_t grain) {
    return std::numeric_limits<std::size_t>::digits - 1 - std::countl_zero(std::max<std::size_t>(n / grain, 1));
}

Pacer::Next Pacer::start(std::size_t n, std::size_t grain, std::size_t threads, double& estimate_ns) {
    if (threads < 2 || n <= grain) return Next::Inline;  // nothing to share
    Size& z = sizes_[size_of(n, grain)];
    const float per_grain = z.per_grain.load(std::memory_order_relaxed);
    if (per_grain < 0) return Next::Sample;
    estimate_ns = static_cast<double>(per_grain) * static_cast<double>(n) / static_cast<double>(grain);
    if (const unsigned left = z.alone_left.load(std::memory_order_relaxed); left != 0) {
        z.alone_left.store(left - 1, std::memory_order_relaxed);
        return Next::Inline;
    }
    bool started_paying = false;
    const Next next = choose(estimate_ns, &started_paying);
    if (next == Next::Inline) return next;
    raise_flag(z.scattered);
    if (next != Next::Pool) return next;
    // A class that has just started paying may owe it to a prediction that a slow spell left high: its calls
    // run alone again soon, and set it right.
    if (started_paying) {
        const unsigned soon = z.pooled.load(std::memory_order_relaxed) + kRenewSoon;
        if (soon < z.renew_after.load(std::memory_order_relaxed)) z.renew_after.store(soon, std::memory_order_relaxed);
    }
    // Now and then calls of a paying class run alone, so that the prediction follows the machine's pace.
    const unsigned after = z.renew_after.load(std::memory_order_relaxed);
    if (z.pooled.fetch_add(1, std::memory_order_relaxed) + 1 < after) return Next::Pool;
    z.pooled.store(0, std::memory_order_relaxed);
    // Until a warm call alone has set the prediction, the renewals come soon, and the sooner the smaller the
    // gain: the larger it is, the dearer a call alone, and the less a misjudged prediction can turn the
    // choice. Once one has, they only follow the machine's pace, and come at the period at once.
    const float g = gain(estimate_ns);
    unsigned renew_after = renew_period(g, z.renew_lost.load(std::memory_order_relaxed));
    if (!z.whole.load(std::memory_order_relaxed)) {
        const double grown = std::ceil(after * std::max(2.0, double{g}));
        renew_after = static_cast<unsigned>(std::min(grown, static_cast<double>(renew_after)));
    }
    z.renew_after.store(renew_after, std::memory_order_relaxed);
    z.renew_ns.store(0, std::memory_order_relaxed);
    z.renew_open.store(kRenewCalls, std::memory_order_relaxed);
    z.alone_left.store(kRenewCalls - 1, std::memory_order_relaxed);
    return Next::Inline;
}

Pacer::Next Pacer::next(double elapsed_ns, std::size_t done, std::size_t n, std::size_t grain, std::size_t threads) {
    if (threads < 2 || n - done <= grain) return Next::Inline;  // nothing to share
    if (elapsed_ns < kSampleNs) return Next::Sample;
    return choose(elapsed_ns * static_cast<double>(n - done) / static_cast<double>(done));
}

Pacer::Next Pacer::choose(double estimate, bool* started_paying) {
    const int k = class_of(estimate);
    Class& c = classes_[k];
    const float g = gain_of(k, estimate);
    if (g >= kPays) {
        const bool raised = raise_flag(c.paid);
        if (started_paying != nullptr) *started_paying = raised;
        return Next::Pool;
    }
    if (estimate < kMinExploreNs) return Next::Inline;
    unsigned left = burst_left_.load(std::memory_order_relaxed);
    if (left != 0 && std::abs(k - burst_class_.load(std::memory_order_relaxed)) <= 1) {
        while (left != 0 && !burst_left_.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {}
        // `left` counts this call and those after it in the burst: the last kExploreBurst - kExploreWake
        // are measured.
        if (left != 0) return left > kExploreBurst - kExploreWake ? Next::Wake : Next::Explore;
    }
    // A class that has just stopped paying is explored at once: the calls that turned it may have been the
    // first after a pause, which find the workers asleep.
    const bool turned = take_flag(c.paid);
    const unsigned period = explore_period(g, c.lost.load(std::memory_order_relaxed), estimate);
    if (!turned && c.near_misses.fetch_add(1, std::memory_order_relaxed) % period != 0) return Next::Inline;
    c.lost.store(0, std::memory_order_relaxed);  // the burst's calls count what they lose
    burst_class_.store(k, std::memory_order_relaxed);
    burst_left_.store(kExploreBurst - 1, std::memory_order_relaxed);
    return Next::Wake;
}

void Pacer::learn_alone(std::size_t n, std::size_t grain, double took_ns) {
    Size& z = sizes_[size_of(n, grain)];
    const float was = z.per_grain.load(std::memory_order_relaxed);
    const double grains = static_cast<double>(n) / static_cast<double>(grain);
    const auto now = static_cast<float>(took_ns / grains);
    const bool first = !z.whole.load(std::memory_order_relaxed);
    const bool scattered = take_flag(z.scattered);
    // A call alone quicker than predicted sets the prediction: what holds a call up only adds to its time,
    // and a prediction left high by a slow spell would make the pool seem to gain until the next renewal.
    if (first || !scattered)
        z.per_grain.store(first || now <= was ? now : was + kAloneWeight * (std::min(now, kAloneMostRise * was) - was),
                          std::memory_order_relaxed);
    // A first time taken cold stands in until a call after calls alone replaces it.
    if (first && !scattered) z.whole.store(true, std::memory_order_relaxed);
    // A renewal's calls, all ended: what they lost beside as many pooled calls, as the class's gain predicts
    // those from the renewed prediction.
    if (const unsigned open = z.renew_open.load(std::memory_order_relaxed); open != 0) {
        const float spent = z.renew_ns.load(std::memory_order_relaxed) + static_cast<float>(took_ns);
        z.renew_ns.store(spent, std::memory_order_relaxed);
        z.renew_open.store(open - 1, std::memory_order_relaxed);
        if (open == 1) {
            const double estimate = z.per_grain.load(std::memory_order_relaxed) * grains;
            const double pooled = estimate / std::max(gain(estimate), 1e-4f);
            z.renew_lost.store(static_cast<float>(spent / std::max(pooled, 1.0) - kRenewCalls),
                               std::memory_order_relaxed);
        }
    }
}

void Pacer::learn_sample(std::size_t n, std::size_t grain, std::size_t done, double elapsed_ns) {
    Size& z = sizes_[size_of(n, grain)];
    raise_flag(z.scattered);
    if (z.per_grain.load(std::memory_order_relaxed) < 0)
        z.per_grain.store(static_cast<float>(elapsed_ns * static_cast<double>(grain) / static_cast<double>(done)),
                          std::memory_order_relaxed);
}

void Pacer::learn(double estimate_ns, double took_ns, Next how) {
    const int k = class_of(estimate_ns);
    if (how != Next::Pool) {
        // What an exploration's calls lose counts for the class that started it, whichever class they are in.
        std::atomic<float>& lost = classes_[burst_class_.load(std::memory_order_relaxed)].lost;
        lost.store(
            lost.load(std::memory_order_relaxed) + static_cast<float>(took_ns / std::max(estimate_ns, 1.0) - 1.0),
            std::memory_order_relaxed);
        if (how == Next::Wake) return;
    }
    const float weight = how == Next::Explore ? kExploreWeight : kPoolWeight;
    for (const int c : {k, neighbour_of(k, estimate_ns)}) {
        Class& cls = classes_[c];
        const float estimate = cls.estimate.load(std::memory_order_relaxed);
        const float took = cls.took.load(std::memory_order_relaxed);
        const bool first = estimate < 0;
        cls.estimate.store(
            first ? static_cast<float>(estimate_ns) : estimate + weight * (static_cast<float>(estimate_ns) - estimate),
            std::memory_order_relaxed);
        cls.took.store(first ? static_cast<float>(took_ns) : took + weight * (static_cast<float>(took_ns) - took),
                       std::memory_order_relaxed);
    }
}

}  // namespace vesk::pool
