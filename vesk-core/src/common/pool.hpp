// The process-wide data-parallel pool (oneTBB), started on first use.
#pragma once

#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "common/fork_generation.hpp"
#include "common/thread_sanitizer.hpp"

namespace vesk::pool {

namespace detail {
// tbb::parallel_for with the pool's contract spelled out for ThreadSanitizer, which does not see oneTBB's
// own synchronisation: everything before the call happens before each sub-range, and each sub-range
// (finished or thrown) before the return. Sub-ranges get no order among themselves, so a race between two
// of them is still reported.
template <class Body, class... Partitioner>
void annotated_parallel_for(std::size_t n, std::size_t grain, Body& body, Partitioner&... partitioner) {
    char handoff = 0, done = 0;
    tsan::release(&handoff);
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, grain),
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
}  // namespace detail

// Whether pool work runs on the calling thread alone. A forked child never touches oneTBB: it inherits the
// scheduler's state as the parent's threads left it at the fork, workers that do not exist there included,
// possibly in the middle of a call, where a wait can last for ever. The child's calls run whole on their
// calling thread instead, which gives the same results (no body's output depends on how [0, n) is cut).
inline bool on_calling_thread_only() { return forked_after_load(); }

// Runs body(begin, end) over contiguous sub-ranges of [0, n) on the pool and blocks until all finish.
// Sub-ranges hold at least `grain` indices. An exception thrown by a body (a panic) cancels the rest
// and is rethrown on the calling thread; per-item failures that must not stop others travel as values.
template <class Body>
void parallel_for(std::size_t n, std::size_t grain, Body&& body) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    if (n <= grain || on_calling_thread_only()) {
        body(std::size_t{0}, n);
        return;
    }
    detail::annotated_parallel_for(n, grain, body);
}

// The record of which thread ran which sub-range of a loop, for a loop run again and again over the same
// data: the next run hands each sub-range back to the thread that ran it last, whose cache still holds
// that data. One per loop site and data set; not thread-safe.
using Affinity = tbb::affinity_partitioner;

// parallel_for that sends each sub-range of [0, n) back to the thread that last ran it in `affinity`.
template <class Body>
void parallel_for(std::size_t n, std::size_t grain, Affinity& affinity, Body&& body) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    if (n <= grain || on_calling_thread_only()) {
        body(std::size_t{0}, n);
        return;
    }
    detail::annotated_parallel_for(n, grain, body, affinity);
}

// Number of threads that run one call's work: the calling thread and the pool's workers, at most
// thread_bound() and the CPUs this process may run on; 1 in a forked child.
std::size_t num_threads();

// The bound on the threads that run pool work, as last set: the CPUs this process may run on until
// set_thread_bound is called; 1 in a forked child, which runs pool work on its calling thread whatever it set.
std::size_t thread_bound();

// Bounds the pool to `n` >= 1 threads from the next call on: the calling thread of a call and at most n - 1
// workers, which calls made at the same time from several threads share. A bound above the CPUs is kept as
// given but starts no more threads than there are CPUs. In a forked child it is recorded and changes nothing.
void set_thread_bound(std::size_t n);

}  // namespace vesk::pool
