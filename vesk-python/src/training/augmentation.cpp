// random_shift_batch.
#include "training/augmentation.hpp"

#include "common/parallel_copy.hpp"
#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"

namespace vesk::py {
namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace augmentation_binding {

constexpr Decl kShift{"random_shift_batch", "images, batch_size, channels, height, width, pad, seed",
                      "Apply random shift augmentation to a batch of images (DrQ-v2).\n\n"
                      "Args:\n"
                      "    images: flat f32 numpy array of shape (B * C * H * W,)\n"
                      "    batch_size: number of images\n"
                      "    channels: number of channels\n"
                      "    height: image height\n"
                      "    width: image width\n"
                      "    pad: padding size (pixels)\n"
                      "    seed: RNG seed\n\n"
                      "Returns:\n"
                      "    Augmented images as flat f32 numpy array, same shape as input."};
Ref random_shift_batch(const Args<kShift>& a) {
    auto images_arg = a.array<float>(0);
    std::uint64_t batch_size = a.usize(1), channels = a.usize(2), height = a.usize(3), width = a.usize(4);
    std::uint64_t pad = a.usize(5), seed = a.usize(6);
    auto view = images_arg.view();
    // A wrong length (an overflowing product included) is refused before the input is copied.
    unwrap(training::random_shift_check(view.size(), batch_size, channels, height, width));
    // The copy becomes the result: it is shifted in place once the lock is released.
    auto images = parallel_copy_to_vector(view);
    unwrap(without_gil(
        [&] { return training::random_shift_in_place(images, batch_size, channels, height, width, pad, seed); }));
    return to_array(std::move(images));
}

}  // namespace augmentation_binding
}  // namespace

VESK_REGISTER_FUNCTION(random_shift_batch);

}  // namespace vesk::py
