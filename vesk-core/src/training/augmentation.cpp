// Random shifts: draw every image's shift in order, then copy one contiguous run per output row.
#include "training/augmentation.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "common/checked.hpp"
#include "common/parallel_copy.hpp"
#include "common/pool.hpp"
#include "common/rng.hpp"

namespace vesk::training {
namespace {

// The exact product: a zero factor makes 0 whatever the others are; otherwise nothing on overflow.
std::optional<std::size_t> exact_product(std::uint64_t b, std::uint64_t c, std::uint64_t h, std::uint64_t w) {
    if (b == 0 || c == 0 || h == 0 || w == 0) return 0;
    const auto bch = checked_mul(b, c, h);
    if (!bch) return std::nullopt;
    return checked_mul(*bch, w);
}

struct Shift {
    std::int64_t dy;
    std::int64_t dx;
};

// Writes one shifted image (C planes of H x W), every output pixel: a copied run of its source row, or 0.
void shift_image(const float* src, float* dst, std::size_t channels, std::size_t height, std::size_t width,
                 Shift s) {
    const std::size_t plane = height * width;
    const std::size_t ady = s.dy < 0 ? 0 - static_cast<std::size_t>(s.dy) : static_cast<std::size_t>(s.dy);
    const std::size_t adx = s.dx < 0 ? 0 - static_cast<std::size_t>(s.dx) : static_cast<std::size_t>(s.dx);
    if (ady >= height || adx >= width) {
        std::memset(dst, 0, channels * plane * sizeof(float));
        return;
    }
    const std::size_t rows = height - ady;  // output rows that see the input
    const std::size_t run = width - adx;    // pixels copied per such row
    // Output row y shows input row y + dy; output column x shows input column x + dx.
    const std::size_t dst_row0 = s.dy < 0 ? ady : 0;
    const std::size_t src_row0 = s.dy < 0 ? 0 : ady;
    const std::size_t dst_col0 = s.dx < 0 ? adx : 0;
    const std::size_t src_col0 = s.dx < 0 ? 0 : adx;
    for (std::size_t c = 0; c < channels; ++c) {
        float* out = dst + c * plane;
        const float* in = src + c * plane;
        std::memset(out, 0, dst_row0 * width * sizeof(float));
        for (std::size_t y = 0; y < rows; ++y) {
            float* row = out + (dst_row0 + y) * width;
            std::memset(row, 0, dst_col0 * sizeof(float));
            std::memcpy(row + dst_col0, in + (src_row0 + y) * width + src_col0, run * sizeof(float));
            std::memset(row + dst_col0 + run, 0, (width - dst_col0 - run) * sizeof(float));
        }
        std::memset(out + (dst_row0 + rows) * width, 0, (height - dst_row0 - rows) * width * sizeof(float));
    }
}

// Below this many values the batch is shifted on the calling thread.
constexpr std::size_t kParallelValues = std::size_t{1} << 18;

}  // namespace

Status random_shift_check(std::size_t len, std::uint64_t batch_size, std::uint64_t channels, std::uint64_t height,
                          std::uint64_t width) {
    const auto product = exact_product(batch_size, channels, height, width);
    if (!product || *product != len) {
        const std::string dims = std::to_string(batch_size) + "*" + std::to_string(channels) + "*" +
                                 std::to_string(height) + "*" + std::to_string(width);
        return CoreError::shape_mismatch(
            "B*C*H*W = " + dims + " = " + (product ? std::to_string(*product) : std::string("(beyond 64 bits)")),
            "images.len() = " + std::to_string(len));
    }
    return {};
}

Result<UninitVector<float>> random_shift_images(std::span<const float> images, std::uint64_t batch_size,
                                               std::uint64_t channels, std::uint64_t height, std::uint64_t width,
                                               std::uint64_t pad, std::uint64_t seed) {
    if (auto st = random_shift_check(images.size(), batch_size, channels, height, width); !st) return st.take_error();
    if (images.empty()) return UninitVector<float>{};
    if (pad == 0) return parallel_copy_to_vector(images);
    constexpr std::uint64_t kMaxPad = std::numeric_limits<std::int64_t>::max();
    if (pad > kMaxPad) return UninitVector<float>(images.size(), 0.0f);

    const std::size_t images_n = batch_size;
    std::vector<Shift> shifts(images_n);
    Rng rng(seed);
    const std::uint64_t range = 2 * pad + 1;  // both ends of [0, 2*pad] included; fits since pad < 2^63
    for (auto& s : shifts) {
        // Subtracted modulo 2^64: the draw may exceed the signed range, the difference never does.
        s.dy = static_cast<std::int64_t>(rng.below(range) - pad);
        s.dx = static_cast<std::int64_t>(rng.below(range) - pad);
    }

    UninitVector<float> out(images.size());
    const std::size_t image = channels * height * width;
    auto body = [&](std::size_t begin, std::size_t end) {
        for (std::size_t b = begin; b < end; ++b)
            shift_image(images.data() + b * image, out.data() + b * image, channels, height, width, shifts[b]);
    };
    if (images.size() < kParallelValues) {
        body(0, images_n);
    } else {
        const std::size_t grain = std::max<std::size_t>(1, kParallelValues / 4 / image);
        pool::parallel_for(images_n, grain, body);
    }
    return out;
}

}  // namespace vesk::training
