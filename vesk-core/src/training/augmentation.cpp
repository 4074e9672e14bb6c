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

// Shifts one H x W plane in place: output row y takes input row y + dy, output column x input column x + dx,
// uncovered pixels become 0. Rows are walked in the direction that reads every source row before it is
// overwritten; a row moved within itself (dy = 0) is shifted with memmove.
void shift_plane(float* plane, std::size_t height, std::size_t width, Shift s) {
    const std::size_t ady = s.dy < 0 ? 0 - static_cast<std::size_t>(s.dy) : static_cast<std::size_t>(s.dy);
    const std::size_t adx = s.dx < 0 ? 0 - static_cast<std::size_t>(s.dx) : static_cast<std::size_t>(s.dx);
    if (ady >= height || adx >= width) {
        std::memset(plane, 0, height * width * sizeof(float));
        return;
    }
    if (ady == 0 && adx == 0) return;
    const std::size_t run = width - adx;  // pixels each kept row carries over
    const std::size_t dst_col = s.dx < 0 ? adx : 0;
    const std::size_t src_col = s.dx < 0 ? 0 : adx;
    auto move_row = [&](std::size_t dst_y, std::size_t src_y) {
        float* dst = plane + dst_y * width;
        std::memmove(dst + dst_col, plane + src_y * width + src_col, run * sizeof(float));
        std::memset(dst, 0, dst_col * sizeof(float));
        std::memset(dst + dst_col + run, 0, (width - dst_col - run) * sizeof(float));
    };
    const std::size_t kept = height - ady;  // output rows that see the input
    if (s.dy >= 0) {
        for (std::size_t y = 0; y < kept; ++y) move_row(y, y + ady);
        std::memset(plane + kept * width, 0, ady * width * sizeof(float));
    } else {
        for (std::size_t y = height; y-- > ady;) move_row(y, y - ady);
        std::memset(plane, 0, ady * width * sizeof(float));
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

Status random_shift_in_place(std::span<float> images, std::uint64_t batch_size, std::uint64_t channels,
                             std::uint64_t height, std::uint64_t width, std::uint64_t pad, std::uint64_t seed) {
    if (auto st = random_shift_check(images.size(), batch_size, channels, height, width); !st) return st;
    if (images.empty() || pad == 0) return {};
    constexpr std::uint64_t kMaxPad = std::numeric_limits<std::int64_t>::max();
    if (pad > kMaxPad) {
        std::fill(images.begin(), images.end(), 0.0f);
        return {};
    }

    std::vector<Shift> shifts(batch_size);
    Rng rng(seed);
    const std::uint64_t range = 2 * pad + 1;  // both ends of [0, 2*pad] included; fits since pad < 2^63
    for (auto& s : shifts) {
        // Subtracted modulo 2^64: the draw may exceed the signed range, the difference never does.
        s.dy = static_cast<std::int64_t>(rng.below(range) - pad);
        s.dx = static_cast<std::int64_t>(rng.below(range) - pad);
    }

    const std::size_t plane = height * width;
    const std::size_t image = channels * plane;
    auto body = [&](std::size_t begin, std::size_t end) {
        for (std::size_t b = begin; b < end; ++b)
            for (std::size_t c = 0; c < channels; ++c)
                shift_plane(images.data() + b * image + c * plane, height, width, shifts[b]);
    };
    if (images.size() < kParallelValues) {
        body(0, batch_size);
    } else {
        const std::size_t grain = std::max<std::size_t>(1, kParallelValues / 4 / image);
        pool::parallel_for(batch_size, grain, body);
    }
    return {};
}

Result<UninitVector<float>> random_shift_images(std::span<const float> images, std::uint64_t batch_size,
                                                std::uint64_t channels, std::uint64_t height, std::uint64_t width,
                                                std::uint64_t pad, std::uint64_t seed) {
    if (auto st = random_shift_check(images.size(), batch_size, channels, height, width); !st) return st.take_error();
    UninitVector<float> out = parallel_copy_to_vector(images);
    if (auto st = random_shift_in_place(out, batch_size, channels, height, width, pad, seed); !st)
        return st.take_error();
    return out;
}

}  // namespace vesk::training
