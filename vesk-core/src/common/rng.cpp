// ChaCha block function, PCG32 key expansion and the bounded integer draw.
#include "common/rng.hpp"

#include "common/panic.hpp"

namespace vesk {
namespace {

// One 32-bit word (W = std::uint32_t), or the same word of several blocks side by side (a vector of them).
template <int R, class W>
inline W rotl(W x) {
    return (x << R) | (x >> (32 - R));
}

template <class W>
inline void quarter(W& a, W& b, W& c, W& d) {
    a += b;
    d ^= a;
    d = rotl<16>(d);
    c += d;
    b ^= c;
    b = rotl<12>(b);
    a += b;
    d ^= a;
    d = rotl<8>(d);
    c += d;
    b ^= c;
    b = rotl<7>(b);
}

// `rounds` rounds (an even number) over the state x, in place.
template <class W>
void chacha_rounds(W (&x)[16], int rounds) {
    for (int i = 0; i < rounds; i += 2) {
        quarter(x[0], x[4], x[8], x[12]);
        quarter(x[1], x[5], x[9], x[13]);
        quarter(x[2], x[6], x[10], x[14]);
        quarter(x[3], x[7], x[11], x[15]);
        quarter(x[0], x[5], x[10], x[15]);
        quarter(x[1], x[6], x[11], x[12]);
        quarter(x[2], x[7], x[8], x[13]);
        quarter(x[3], x[4], x[9], x[14]);
    }
}

constexpr std::uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

std::array<std::uint32_t, 8> pcg32_key(std::uint64_t seed) {
    std::array<std::uint32_t, 8> key{};
    std::uint64_t s = seed;
    for (auto& word : key) {
        s = s * 6364136223846793005ULL + 11634580027462260723ULL;
        auto x = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
        auto r = static_cast<int>(s >> 59);
        word = (x >> r) | (x << ((32 - r) & 31));
    }
    return key;
}

}  // namespace

void chacha_block(const std::uint32_t in[16], std::uint32_t out[16], int rounds) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = in[i];
    chacha_rounds(x, rounds);
    for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
}

Rng::Rng(std::uint64_t seed) : Rng(pcg32_key(seed)) {}

Rng::Rng(const std::array<std::uint32_t, 8>& key) : key_(key) {}

namespace {

// One word of each of four ChaCha blocks: the four blocks of a refill run side by side, each quarter-round
// step one vector instruction (two shifts and an or for a rotation), on any x86-64.
using Lanes = std::uint32_t __attribute__((vector_size(16)));

}  // namespace

void Rng::refill() {
    // Lane b holds block counter_ + b.
    constexpr int kLanes = kBufWords / 16;
    static_assert(kLanes == 4, "one 16-byte vector holds a word of each block");
    Lanes in[16];
    for (int i = 0; i < 4; ++i) in[i] = Lanes{} + kSigma[i];
    for (int i = 0; i < 8; ++i) in[4 + i] = Lanes{} + key_[i];
    for (int b = 0; b < kLanes; ++b) {
        const std::uint64_t c = counter_ + static_cast<std::uint64_t>(b);
        in[12][b] = static_cast<std::uint32_t>(c);
        in[13][b] = static_cast<std::uint32_t>(c >> 32);
    }
    in[14] = Lanes{};
    in[15] = Lanes{};
    Lanes x[16];
    for (int i = 0; i < 16; ++i) x[i] = in[i];
    chacha_rounds(x, 8);
    for (int i = 0; i < 16; ++i) x[i] += in[i];
    for (int b = 0; b < kLanes; ++b)
        for (int i = 0; i < 16; ++i) buf_[b * 16 + i] = x[i][b];
    counter_ += kLanes;
    index_ = 0;
}

Rng::State Rng::state() const {
    // The buffer holds the blocks counter_ - 4 to counter_ - 1, of which index_ words are drawn; a fresh
    // generator (index_ = kBufWords at counter_ 0) stands at 0.
    constexpr std::uint64_t kBlockWords = 16;
    return {key_, counter_ * kBlockWords - static_cast<std::uint64_t>(kBufWords - index_)};
}

Rng Rng::at(const State& state) {
    Rng rng(state.key);
    const std::uint64_t refill_words = kBufWords;
    // Refills start at multiples of kBufWords words; the counter counts 16-word blocks.
    rng.counter_ = state.position / refill_words * (refill_words / 16);
    const auto within = static_cast<int>(state.position % refill_words);
    if (within != 0) {
        rng.refill();
        rng.index_ = within;
    }
    return rng;
}

std::uint64_t Rng::below(std::uint64_t n) {
    if (n == 0) panic("cannot sample empty range");
    if (n <= 0xFFFFFFFFULL) {
        std::uint64_t m = static_cast<std::uint64_t>(next_u32()) * n;
        std::uint64_t result = m >> 32;
        auto lo = static_cast<std::uint32_t>(m);
        if (lo > static_cast<std::uint32_t>(0u - static_cast<std::uint32_t>(n))) {
            std::uint64_t carry = (static_cast<std::uint64_t>(next_u32()) * n) >> 32;
            if (static_cast<std::uint64_t>(lo) + carry > 0xFFFFFFFFULL) result += 1;
        }
        return result;
    }
    unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * n;
    std::uint64_t result = static_cast<std::uint64_t>(m >> 64);
    auto lo = static_cast<std::uint64_t>(m);
    if (lo > 0 - n) {
        auto carry = static_cast<std::uint64_t>((static_cast<unsigned __int128>(next_u64()) * n) >> 64);
        std::uint64_t sum;
        if (__builtin_add_overflow(lo, carry, &sum)) result += 1;
    }
    return result;
}

}  // namespace vesk
