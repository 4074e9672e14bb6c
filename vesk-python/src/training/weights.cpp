// polyak_update, reptile_update and average_weight_vectors.
#include "training/weights.hpp"

#include <vector>

#include "frame/entries.hpp"
#include "frame/registry.hpp"

namespace vesk::py {
namespace {

// The in-place updates: the target is written into directly, after the source's contiguity and the
// target's contiguity, writeable flag and alignment are checked, in that order. The lock stays held throughout.
template <Status (*Update)(std::span<float>, std::span<const float>, float)>
Ref update_in_place(const Args& a) {
    auto target_arg = a.array<float>(0);
    auto source_arg = a.array<float>(1);
    float rate = a.f32(2);
    auto source = source_arg.view();
    auto target = target_arg.writable();
    unwrap(Update(target, source, rate));
    return none();
}

constexpr FnDesc kPolyak{nullptr, "polyak_update", {"target", "source", "tau"}, 3};
constexpr FnDesc kReptile{nullptr, "reptile_update", {"meta_params", "task_params", "meta_lr"}, 3};

constexpr FnDesc kAverage{nullptr, "average_weight_vectors", {"vectors"}, 1};
Ref average_weight_vectors(const Args& a) {
    auto items = a.arrays<float>(0);
    // The lock is held for the whole call, so the items are read in place.
    std::vector<std::span<const float>> views;
    views.reserve(items.size());
    for (const auto& item : items) views.push_back(item.view());
    return to_array(unwrap(training::average_vectors(views)));
}

PyMethodDef kPolyakUpdate = function<update_in_place<training::polyak_update>, kPolyak>(
    "polyak_update",
    "polyak_update(target, source, tau)\n--\n\n"
    "Polyak (EMA) update: target = tau * source + (1-tau) * target.\n"
    "Modifies target in-place.");

PyMethodDef kReptileUpdate = function<update_in_place<training::reptile_update>, kReptile>(
    "reptile_update",
    "reptile_update(meta_params, task_params, meta_lr)\n--\n\n"
    "Reptile weight update: meta_params += lr * (task_params - meta_params).\n"
    "Modifies meta_params in-place.");

PyMethodDef kAverageWeightVectors = function<average_weight_vectors, kAverage>(
    "average_weight_vectors",
    "average_weight_vectors(vectors)\n--\n\n"
    "Average weight vectors. Returns a new numpy array.");

}  // namespace

VESK_REGISTER_FUNCTION(kReptileUpdate);
VESK_REGISTER_FUNCTION(kPolyakUpdate);
VESK_REGISTER_FUNCTION(kAverageWeightVectors);

}  // namespace vesk::py
