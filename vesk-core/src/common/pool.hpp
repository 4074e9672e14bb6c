// The process-wide data-parallel pool (oneTBB), started on first use.
#pragma once

#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

namespace vesk::pool {

// Runs body(begin, end) over contiguous sub-ranges of [0, n) on the pool and blocks until all finish.
// Sub-ranges hold at least `grain` indices. An exception thrown by a body (a panic) cancels the rest
// and is rethrown on the calling thread; per-item failures that must not stop others travel as values.
template <class Body>
void parallel_for(std::size_t n, std::size_t grain, Body&& body) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    if (n <= grain) {
        body(std::size_t{0}, n);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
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
    if (n <= grain) {
        body(std::size_t{0}, n);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); }, affinity);
}

// Number of worker threads the pool runs with.
std::size_t num_threads();

}  // namespace vesk::pool
