// The process-wide data-parallel pool (oneTBB), started on first use.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <type_traits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "common/fork_generation.hpp"
#include "common/thread_sanitizer.hpp"

namespace vesk::pool {

// Whether pool work runs on the calling thread alone. A forked child never touches oneTBB: it inherits the
// scheduler's state as the parent's threads left it at the fork, workers that do not exist there included,
// possibly in the middle of a call, where a wait can last for ever. The child's calls run whole on their
// calling thread instead, which gives the same results (no body's output depends on how [0, n) is cut).
inline bool on_calling_thread_only() { return forked_after_load(); }

// Number of threads that run one call's work: the calling thread and the pool's workers, at most
// thread_bound() and the CPUs this process may run on; 1 in a forked child.
std::size_t num_threads();

// The choice, for each call, between running its work on the calling thread and handing it to the pool.
// Handing work over costs the caller a start and a join whose price differs by machine (waking an idle CPU
// of a virtual machine goes through its host) and by moment (other load keeps workers awake or away), and
// what the work gains differs by call site (one site's work is bound by memory, another's by arithmetic),
// so every call site has a pacer of its own, and the pacer compares, for calls of each size class, what they
// took on the pool with what they would have taken on the calling thread alone.
//
// A call starts from what calls of about its number of grains (a factor of 2 wide) at its site took per
// grain on the calling thread alone, run whole: that predicts its own time alone, and so its class
// (estimates a factor of 2 wide), before any of its work is done. Where the class pays, the whole range
// goes to the pool at once: the calling thread works beside the workers while they wake, and a loop with an
// Affinity sees the same sub-ranges every time. Where it does not, the call runs whole on the calling
// thread, and its time renews the prediction; a class that pays runs two calls alone in a row now and then
// for the same purpose, soon at first and soon after it starts paying, and then within kExploreBudget of the
// work, and learns from the second: the first finds its data in the caches of the CPUs that ran the pooled
// calls before it. Only a call with no prediction yet (the first of its size at its site) starts on the
// calling thread, times its first pieces, and from their pace estimates what the rest would take it alone.
// A prediction from whole calls also sees work whose first pieces are cheaper than the rest, which an estimate
// from those pieces would not.
//
// A class keeps what calls of that size lately sent to the pool were estimated at and what they took, each
// smoothed over the last few; their ratio is the gain the pool brings the class. Times are smoothed rather
// than ratios, so that one slow call in eight weighs as it costs. Estimates scatter, and calls of one size
// fall on both sides of a class's edge, so a measure counts for its class and for the neighbour on its
// nearer side. The pacer hands work over where the gain is kPays or more.
//
// Where it is not, now and then a burst of calls in a row goes to the pool anyway (an exploration), so that
// a class whose machine has gone quiet is noticed. A lone call would meet workers asleep, and where waking a
// CPU goes through a virtual machine's host, the host is quick to wake CPUs that wake often and slow with
// those that have slept long, so the pool pays for calls in quick succession and not for a lone one. The
// burst's first calls wake the workers, and count only for what a burst costs; its last ones are measured,
// and weigh as much as the class's past. Calls of the burst's class and its neighbours that do not pay carry
// a burst on. Bursts come the rarer the more a class's bursts lose, wake-ups included, which bounds what
// they cost on average to kExploreBudget of the work; but a class that has just stopped paying is explored
// at once, for the calls that turned it may have been the first after a pause, which pay the wake-up.
// A class no call has measured yet counts as paying from kStartNs on, and is explored below it. Results
// never depend on the choice. Thread-safe: the measures are hints that concurrent updates may overwrite.
class Pacer {
public:
    enum class Next {
        Sample,   // time another piece first
        Inline,   // finish on the calling thread
        Pool,     // hand the rest to the pool
        Wake,     // hand the rest to the pool, early in an exploration: counted for its cost alone
        Explore,  // hand the rest to the pool, late in an exploration: measured
    };

    // The calling thread's first pieces are timed for at least this long before the estimate is trusted.
    static constexpr double kSampleNs = 2'000;
    // The least gain that sends work to the pool. Above 1 by what a pooled call costs outside the pacer's
    // sight: its results are in other CPUs' caches when the caller reads them. Any higher, and a class that
    // the pool speeds up by less than that is left on the calling thread and costs that much more than the
    // pool.
    static constexpr float kPays = 1.1f;
    // Classes below this estimate are never explored; from this one on, unmeasured classes pay.
    static constexpr double kMinExploreNs = 4'000, kStartNs = 64'000;
    // An exploration is this many calls in a row, of which the first kExploreWake wake the workers.
    static constexpr unsigned kExploreBurst = 8, kExploreWake = 4;
    // The weight of a new measure in a class's smoothed times: in an exploration, and from a pooled call.
    static constexpr float kExploreWeight = 0.5f, kPoolWeight = 0.125f;
    // The weight of a whole call's time alone in the prediction for its size, where it is slower than
    // predicted. A quicker one sets the prediction (learn_alone says why).
    static constexpr float kAloneWeight = 0.25f;
    // A call alone counts for at most this many times the prediction: one that something else held up (a
    // preemption, an interrupt) would otherwise lift it enough that the pool seemed to gain. A machine that
    // grows slower for good is followed within a few calls all the same.
    static constexpr float kAloneMostRise = 1.5f;
    // What explorations lose stays within this share of the work on average; and an exploration comes once
    // in kExploreBurst x kExploreEvery calls of a class at most, or in kExploreBurst x kExploreLargeEvery
    // from an estimate of kLargeNs on, and between the two in inverse proportion to the estimate: where the
    // work is large, what waking the workers costs is small beside it, and a class that a few unlucky calls
    // turned is soon set right. The same budget bounds the calls that a paying class runs alone,
    // kRenewCalls in a row once in kRenewLeast to kRenewMost of its calls.
    static constexpr double kExploreBudget = 0.01;
    static constexpr unsigned kExploreEvery = 128, kExploreLargeEvery = 16;
    static constexpr double kLargeNs = 1'000'000;
    static constexpr unsigned kRenewLeast = 64, kRenewMost = 4096, kRenewCalls = 2;
    // A class that starts paying renews its prediction after at most this many pooled calls.
    static constexpr unsigned kRenewSoon = 4;

    // Before a call of `n` indices, pieces of `grain` and more, with `threads` threads to share them, has
    // done any work: Sample where no call of about as many grains has run alone yet, otherwise the choice for
    // the whole call (Inline, Pool, Wake or Explore), with `estimate_ns` set to the time it is predicted to
    // take alone. Sites size their grains by the bytes or operations a piece takes, so calls of one site
    // over rows of different widths are told apart by their grains.
    Next start(std::size_t n, std::size_t grain, std::size_t threads, double& estimate_ns);

    // After the calling thread has run `done` of `n` indices in `elapsed_ns`, pieces of `grain` indices and
    // more, with `threads` threads to share the work.
    Next next(double elapsed_ns, std::size_t done, std::size_t n, std::size_t grain, std::size_t threads);

    // After the pool ran a rest estimated at `estimate_ns` in `took_ns`, for a call that start() or next()
    // sent there as `how` (Pool, Wake or Explore).
    void learn(double estimate_ns, double took_ns, Next how);

    // After the calling thread ran all `n` indices of a call of that grain alone in `took_ns`. A call alone
    // right after one of its size went to the pool finds its data in other CPUs' caches and takes longer
    // than calls alone in a row, which the prediction is for: it teaches only where nothing has yet.
    void learn_alone(std::size_t n, std::size_t grain, double took_ns);

    // After next() sent the rest of a call of `n` indices of that grain to the pool, the calling thread
    // having run `done` of them in `elapsed_ns`: a prediction for calls of that size until one runs alone.
    void learn_sample(std::size_t n, std::size_t grain, std::size_t done, double elapsed_ns);

    // The gain the class of `estimate_ns` is taken to bring, measured or not.
    float gain(double estimate_ns) const;

    // An exploration starts once in this many calls of a class of that gain and estimate, counting those
    // outside explorations, where the class's last exploration lost `lost` calls' worth of work (NaN where
    // none has run: then each of its calls is taken to lose as the gain says).
    static unsigned explore_period(float gain, float lost, double estimate_ns);

    // A class of that gain runs kRenewCalls calls alone once in this many, where the last such calls lost
    // `lost` pooled calls' worth (NaN where none has run: then each is taken to lose gain - 1).
    static unsigned renew_period(float gain, float lost);

private:
    // Classes of estimates [2^k, 2^(k+1)) us, the first and last open-ended.
    static constexpr int kClasses = 20;
    struct Class {
        std::atomic<float> estimate{-1};  // smoothed estimates of the rests pooled, ns; negative until measured
        std::atomic<float> took{0};       // smoothed times they took, ns
        // Calls' worth of work lost by the exploration it last started, so far; NaN before one.
        std::atomic<float> lost{std::numeric_limits<float>::quiet_NaN()};
        std::atomic<unsigned> near_misses{0};  // calls below kPays, outside explorations
        std::atomic<bool> paid{false};         // whether its calls went to the pool for paying, until one did not
    };
    static int class_of(double estimate_ns);
    // The class next to `k`, the class of `estimate_ns`, on the nearer side by ratio.
    static int neighbour_of(int k, double estimate_ns);
    // gain() for an estimate whose class is already known.
    float gain_of(int k, double estimate_ns) const;
    // The choice for work estimated at `estimate_ns` on the calling thread; `started_paying`, where given, tells
    // whether its class now pays and did not at its last call.
    Next choose(double estimate_ns, bool* started_paying = nullptr);
    // The size class of a call of n indices of that grain: floor(log2(n / grain)), at least 0.
    static int size_of(std::size_t n, std::size_t grain);

    Class classes_[kClasses];
    // Per size class of calls, what predicts their time alone.
    struct Size {
        std::atomic<float> per_grain{-1};  // smoothed time per grain of whole calls run alone, ns; or negative
        // Whether per_grain is from a whole call alone that followed calls alone: not from a call's first pieces,
        // nor only from a call right after pooled ones, which stands in until then.
        std::atomic<bool> whole{false};
        // Calls that went to the pool for paying since calls of this size last ran alone to renew per_grain,
        // and the number of them after which the next do: 1 at first, growing by the gain (at least doubling)
        // until `whole`, so that a prediction from the slow first pieces of a process's first call is soon
        // set right, and a class whose calls alone cost many pooled ones does not run many alone to learn it;
        // then renew_period(). A renewal is kRenewCalls calls in a row, of which the first, after pooled
        // ones, only brings the data back (see learn_alone); `alone_left` counts those still to come.
        std::atomic<unsigned> pooled{0}, renew_after{1}, alone_left{0};
        std::atomic<unsigned> renew_open{0};  // the renewal's calls whose times are still to come
        std::atomic<bool> scattered{false};   // whether the last call of this size went to the pool
        // The last renewal's calls: the time of those run so far, and the pooled calls' worth they lost
        // (NaN before one has ended).
        std::atomic<float> renew_ns{0}, renew_lost{std::numeric_limits<float>::quiet_NaN()};
    };
    Size sizes_[std::numeric_limits<std::size_t>::digits];
    // The exploration under way: the calls still to go to the pool, and the class that started it.
    std::atomic<unsigned> burst_left_{0};
    std::atomic<int> burst_class_{0};
};

namespace detail {

// The pacer of the call site whose body is of type Body: every lambda is a type of its own, and so is every
// instantiation of a template's. Never destroyed: calls may run during static teardown.
template <class Body>
Pacer& site_pacer() {
    static Pacer* const pacer = new Pacer;
    return *pacer;
}

// The number of live ShareAlways objects.
inline std::atomic<int> share_always{0};

// tbb::parallel_for over [begin, n) with the pool's contract spelled out for ThreadSanitizer, which does not
// see oneTBB's own synchronisation: everything before the call happens before each sub-range, and each
// sub-range (finished or thrown) before the return. Sub-ranges get no order among themselves, so a race
// between two of them is still reported.
template <class Body, class... Partitioner>
void annotated_parallel_for(std::size_t begin, std::size_t n, std::size_t grain, Body& body,
                            Partitioner&... partitioner) {
    char handoff = 0, done = 0;
    tsan::release(&handoff);
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(begin, n, grain),
        [&](const tbb::blocked_range<std::size_t>& r) {
            struct Finish {
                char* done;
                ~Finish() { tsan::release(done); }
            } finish{&done};
            tsan::acquire(&handoff);
            body(r.begin(), r.end());
        },
        partitioner...);
    tsan::acquire(&done);
}

inline double ns_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// Runs [0, n) as `pacer` chooses: whole on the calling thread, whole on the pool, or, where the pacer has
// nothing to predict from, pieces of [0, n) from the front on the calling thread, each twice the last, until
// it decides; then it finishes alone or hands the rest to the pool. Whole calls run alone teach it. The pacer
// counts `weight` units of work per index (at least 1), and keys and predicts a call by n x weight of them.
template <class Body, class... Partitioner>
void paced_for(Pacer& pacer, std::size_t n, std::size_t grain, std::size_t weight, Body& body,
               Partitioner&... partitioner) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    const std::size_t threads = n <= grain ? 1 : num_threads();
    if (threads == 1) {
        body(std::size_t{0}, n);
        return;
    }
    const std::size_t w = std::clamp<std::size_t>(weight, 1, std::numeric_limits<std::size_t>::max() / n);
    const std::size_t units = n * w;
    const bool always = share_always.load(std::memory_order_relaxed) > 0;
    const auto start = std::chrono::steady_clock::now();
    double estimate = 0;
    Pacer::Next next = always ? Pacer::Next::Sample : pacer.start(units, grain, threads, estimate);
    if (next == Pacer::Next::Inline) {
        body(std::size_t{0}, n);
        pacer.learn_alone(units, grain, ns_since(start));
        return;
    }
    if (next != Pacer::Next::Sample) {
        annotated_parallel_for(std::size_t{0}, n, grain, body, partitioner...);
        pacer.learn(estimate, ns_since(start), next);
        return;
    }
    std::size_t done = 0;
    for (std::size_t piece = grain;; piece *= 2) {
        const std::size_t end = n - done > piece ? done + piece : n;
        body(done, end);
        done = end;
        if (done == n) break;
        const double elapsed = ns_since(start);
        next = always && n - done > grain ? Pacer::Next::Pool : pacer.next(elapsed, done * w, units, grain, threads);
        if (next == Pacer::Next::Sample) continue;
        if (next == Pacer::Next::Inline) {
            body(done, n);
            break;
        }
        estimate = elapsed * static_cast<double>(n - done) / static_cast<double>(done);
        if (!always) pacer.learn_sample(units, grain, done * w, elapsed);
        const auto pooled = std::chrono::steady_clock::now();
        annotated_parallel_for(done, n, grain, body, partitioner...);
        pacer.learn(estimate, ns_since(pooled), next);
        return;
    }
    if (!always) pacer.learn_alone(units, grain, ns_since(start));
}

}  // namespace detail

// Runs body(begin, end) over contiguous sub-ranges of [0, n) and returns when all have run: on the calling
// thread, or on the pool where the pacer expects that to be quicker. Sub-ranges hold at least `grain`
// indices where the range allows. An exception thrown by a body (a panic) cancels the rest and is rethrown on
// the calling thread; per-item failures that must not stop others travel as values.
template <class Body>
void parallel_for(std::size_t n, std::size_t grain, Body&& body) {
    detail::paced_for(detail::site_pacer<std::remove_cvref_t<Body>>(), n, grain, 1, body);
}

// parallel_for over indices that each hold `weight` units of work, where the weight changes from call to call
// (a block of columns over as many rows as the call has, say): the pacer keys and predicts a call by its
// n x weight units, so that calls of one site with light and heavy indices keep predictions of their own.
template <class Body>
void parallel_for_weighted(std::size_t n, std::size_t grain, std::size_t weight, Body&& body) {
    detail::paced_for(detail::site_pacer<std::remove_cvref_t<Body>>(), n, grain, weight, body);
}

// Runs body(begin, end) over sub-ranges of [0, n) on the pool straight away, without the pacer, where
// one thread is the bound or there is one piece only on the calling thread. For memory copies of a size
// where the pool is known to pay: the pacer judges a copy by its first piece, which misleads it (a copy
// bound by memory bandwidth that the pool runs in a third of the time stayed on the calling thread).
template <class Body>
void parallel_for_unpaced(std::size_t n, std::size_t grain, Body&& body) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    if (n <= grain || num_threads() == 1) {
        body(std::size_t{0}, n);
        return;
    }
    detail::annotated_parallel_for(std::size_t{0}, n, grain, body);
}

// For tests of results across pool sizes: while one lives, every call with more than one piece of work
// hands the rest to the pool after its first piece, whatever the pacer has learnt.
class ShareAlways {
public:
    ShareAlways() { detail::share_always.fetch_add(1); }
    ~ShareAlways() { detail::share_always.fetch_sub(1); }
    ShareAlways(const ShareAlways&) = delete;
    ShareAlways& operator=(const ShareAlways&) = delete;
};

// The record of which thread ran which sub-range of a loop, for a loop run again and again over the same
// data: the next run hands each sub-range back to the thread that ran it last, whose cache still holds
// that data. One per loop site and data set; not thread-safe.
using Affinity = tbb::affinity_partitioner;

// parallel_for that sends each sub-range the pool runs back to the thread that last ran it in `affinity`.
template <class Body>
void parallel_for(std::size_t n, std::size_t grain, Affinity& affinity, Body&& body) {
    detail::paced_for(detail::site_pacer<std::remove_cvref_t<Body>>(), n, grain, 1, body, affinity);
}

// The bound on the threads that run pool work, as last set: the CPUs this process may run on until
// set_thread_bound is called; 1 in a forked child, which runs pool work on its calling thread whatever it set.
std::size_t thread_bound();

// Bounds the pool to `n` >= 1 threads from the next call on: the calling thread of a call and at most n - 1
// workers, which calls made at the same time from several threads share. A bound above the CPUs is kept as
// given but starts no more threads than there are CPUs. In a forked child it is recorded and changes nothing.
void set_thread_bound(std::size_t n);

}  // namespace vesk::pool
