// The policy as the collection thread sees it: two callables over a flat batch of observations.
#pragma once
#include <functional>
#include <span>
#include <utility>
#include <vector>
namespace vesk::pipeline {
// Values of each observation row (obs_dim values per row, rows laid end to end).
using PolicyValueFn = std::function<std::vector<double>(std::span<const float> obs)>;
// Action values (float32) and their log-probabilities (float64), one per observation row.
using PolicyActFn = std::function<std::pair<std::vector<float>, std::vector<double>>(std::span<const float> obs)>;
// What PolicyValueFn and then PolicyActFn give for the same observations, from one call, so a policy can
// run both of its networks in a single pass.
struct ActValue {
    std::vector<double> values;
    std::vector<float> actions;
    std::vector<double> log_probs;
};
using PolicyActValueFn = std::function<ActValue(std::span<const float> obs)>;
// Thrown by a callable that a stop request of the collection thread ended before it could run the policy
// (while it waited for a writer of the policy): the thread ends quietly, as at any other stop.
struct CollectionStopped {};
}  // namespace vesk::pipeline
