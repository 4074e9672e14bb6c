// Random-shift augmentation of image batches: whole-pixel shifts with zero fill.
#pragma once

#include <cstdint>
#include <span>

#include "common/core_error.hpp"
#include "common/uninit_vector.hpp"

namespace vesk::training {

// Shifts every image of a flat (B, C, H, W) float32 batch by (dy, dx), each drawn uniformly in [-pad, pad]
// (vertical first, image by image, from a ChaCha8 generator seeded with `seed`); all channels of an image
// move together and uncovered pixels become 0. Equivalent to padding by `pad` zeros and cropping at
// (dy + pad, dx + pad). Fails with a shape mismatch unless len(images) is exactly B*C*H*W (an overflowing
// product included). pad 0 returns a copy and draws nothing; a pad beyond 2^63 - 1 (whose range
// 2*pad + 1 does not fit in 64 bits) counts as larger than any image: the result is all zeros.
Result<UninitVector<float>> random_shift_images(std::span<const float> images, std::uint64_t batch_size,
                                                std::uint64_t channels, std::uint64_t height, std::uint64_t width,
                                                std::uint64_t pad, std::uint64_t seed);

// The same shifts applied in place, to a batch the caller owns (nothing is written on a shape mismatch).
Status random_shift_in_place(std::span<float> images, std::uint64_t batch_size, std::uint64_t channels,
                             std::uint64_t height, std::uint64_t width, std::uint64_t pad, std::uint64_t seed);

// The shape check of both, for callers that refuse before copying their input.
Status random_shift_check(std::size_t len, std::uint64_t batch_size, std::uint64_t channels, std::uint64_t height,
                          std::uint64_t width);

}  // namespace vesk::training
