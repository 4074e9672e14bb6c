// The process-wide data-parallel pool (oneTBB), started on first use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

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

// The choice, for each call, between finishing its work on the calling thread and handing the rest to the
// pool. Handing work over costs the caller a start and a join whose price differs by machine (waking an idle
// CPU of a virtual machine goes through its host) and by moment (other load keeps workers awake or away), so
// the caller starts the work itself, times its first pieces, and from their pace estimates what the rest
// would take it alone. The pacer keeps, for estimates of each size class (a factor of 2 wide), the gain the
// pool has lately brought calls of that size: the time the calling thread alone would have taken over the
// time the pool took, smoothed over the last few. It hands the rest over where that gain is kPays or more.
// Where it is not, a call now and then goes to the pool anyway (an exploration), so that a class whose
// machine has gone quiet, or whose gain one unlucky call pulled down, is noticed; explorations come the
// rarer the more a class has lost, which bounds what they cost on average to kExploreBudget of the work.
// A class no call has measured yet counts as paying from kStartNs on, and is explored below it. Results
// never depend on the choice. Thread-safe: the gains are hints that concurrent updates may overwrite.
class Pacer {
public:
    enum class Next {
        Sample,   // time another piece first
        Inline,   // finish on the calling thread
        Pool,     // hand the rest to the pool
        Explore,  // hand the rest to the pool to measure the gain of a class that does not pay
    };

    // The calling thread's first pieces are timed for at least this long before the estimate is trusted.
    static constexpr double kSampleNs = 2'000;
    // The least gain that sends work to the pool.
    static constexpr float kPays = 1.1f;
    // Classes below this estimate are never explored; from this one on, unmeasured classes pay.
    static constexpr double kMinExploreNs = 4'000, kStartNs = 64'000;
    // What explorations lose stays within this share of the work on average; and an exploration comes once
    // in kExploreEvery calls of a class at most, or in kExploreLargeEvery from an estimate of kLargeNs on,
    // and between the two in inverse proportion to the estimate: where the work is large, what waking
    // the workers costs is small beside it, and a class that one unlucky call turned is soon set right.
    static constexpr double kExploreBudget = 0.02;
    static constexpr unsigned kExploreEvery = 64, kExploreLargeEvery = 4;
    static constexpr double kLargeNs = 1'000'000;

    // After the calling thread has run `done` of `n` indices in `elapsed_ns`, pieces of `grain` indices and
    // more, with `threads` threads to share the work.
    Next next(double elapsed_ns, std::size_t done, std::size_t n, std::size_t grain, std::size_t threads);

    // After the pool ran a rest estimated at `estimate_ns` in `took_ns`.
    void learn(double estimate_ns, double took_ns);

    // The gain the class of `estimate_ns` is taken to bring, measured or not.
    float gain(double estimate_ns) const;

    // Explorations are one in this many calls of a class of that gain and estimate.
    static unsigned explore_period(float gain, double estimate_ns);

private:
    // Classes of estimates [2^k, 2^(k+1)) us, the first and last open-ended.
    static constexpr int kClasses = 20;
    struct Class {
        std::atomic<float> gain{-1};  // negative until measured
        std::atomic<unsigned> near_misses{0};
    };
    static int class_of(double estimate_ns);

    Class classes_[kClasses];
};

namespace detail {

// The process's pacer.
Pacer& pacer();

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

// The calling thread runs pieces of [0, n) from the front, each twice the last, until the pacer decides;
// then it finishes alone or hands the rest to the pool.
template <class Body, class... Partitioner>
void paced_for(std::size_t n, std::size_t grain, Body& body, Partitioner&... partitioner) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    const std::size_t threads = n <= grain ? 1 : num_threads();
    if (threads == 1) {
        body(std::size_t{0}, n);
        return;
    }
    Pacer& pacer = detail::pacer();
    const auto start = std::chrono::steady_clock::now();
    std::size_t done = 0;
    for (std::size_t piece = grain;; piece *= 2) {
        const std::size_t end = n - done > piece ? done + piece : n;
        body(done, end);
        done = end;
        if (done == n) return;
        const double elapsed = ns_since(start);
        const Pacer::Next next = share_always.load(std::memory_order_relaxed) > 0 && n - done > grain
                                     ? Pacer::Next::Pool
                                     : pacer.next(elapsed, done, n, grain, threads);
        if (next == Pacer::Next::Sample) continue;
        if (next == Pacer::Next::Inline) {
            body(done, n);
            return;
        }
        const double estimate = elapsed * static_cast<double>(n - done) / static_cast<double>(done);
        const auto pooled = std::chrono::steady_clock::now();
        annotated_parallel_for(done, n, grain, body, partitioner...);
        pacer.learn(estimate, ns_since(pooled));
        return;
    }
}

}  // namespace detail

// Runs body(begin, end) over contiguous sub-ranges of [0, n) and returns when all have run: on the calling
// thread, or on the pool where the pacer expects that to be quicker. Sub-ranges hold at least `grain`
// indices where the range allows. An exception thrown by a body (a panic) cancels the rest and is rethrown on
// the calling thread; per-item failures that must not stop others travel as values.
template <class Body>
void parallel_for(std::size_t n, std::size_t grain, Body&& body) {
    detail::paced_for(n, grain, body);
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
    detail::paced_for(n, grain, body, affinity);
}

// The bound on the threads that run pool work, as last set: the CPUs this process may run on until
// set_thread_bound is called; 1 in a forked child, which runs pool work on its calling thread whatever it set.
std::size_t thread_bound();

// Bounds the pool to `n` >= 1 threads from the next call on: the calling thread of a call and at most n - 1
// workers, which calls made at the same time from several threads share. A bound above the CPUs is kept as
// given but starts no more threads than there are CPUs. In a forked child it is recorded and changes nothing.
void set_thread_bound(std::size_t n);

}  // namespace vesk::pool
