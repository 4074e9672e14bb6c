// polyak_update, reptile_update and average_weight_vectors.
#include "training/weights.hpp"

#include <vector>

#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"

namespace vesk::py {
namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace weights_binding {

// The in-place updates: the target is written into directly, after the source's contiguity and the
// target's contiguity, writeable flag and alignment are checked, in that order. The lock stays held throughout.
template <const Decl& D, Status (*Update)(std::span<float>, std::span<const float>, float)>
Ref update_in_place(const Args<D>& a) {
    auto target_arg = a.template array<float>(0);
    auto source_arg = a.template array<float>(1);
    float rate = a.f32(2);
    auto source = source_arg.view();
    auto target = target_arg.writable();
    unwrap(Update(target, source, rate));
    return none();
}

constexpr Decl kPolyak{"polyak_update", "target, source, tau",
                       "Polyak (EMA) update: target = tau * source + (1-tau) * target.\n"
                       "Modifies target in-place."};
constexpr Decl kReptile{"reptile_update", "meta_params, task_params, meta_lr",
                        "Reptile weight update: meta_params += lr * (task_params - meta_params).\n"
                        "Modifies meta_params in-place."};
constexpr auto polyak_update = update_in_place<kPolyak, training::polyak_update>;
constexpr auto reptile_update = update_in_place<kReptile, training::reptile_update>;

constexpr Decl kAverage{"average_weight_vectors", "vectors", "Average weight vectors. Returns a new numpy array."};
Ref average_weight_vectors(const Args<kAverage>& a) {
    auto items = a.arrays<float>(0);
    // The lock is held for the whole call, so the items are read in place.
    std::vector<std::span<const float>> views;
    views.reserve(items.size());
    for (const auto& item : items) views.push_back(item.view());
    return to_array(unwrap(training::average_vectors(views)));
}

}  // namespace weights_binding
}  // namespace

VESK_REGISTER_FUNCTION(reptile_update);
VESK_REGISTER_FUNCTION(polyak_update);
VESK_REGISTER_FUNCTION(average_weight_vectors);

}  // namespace vesk::py
