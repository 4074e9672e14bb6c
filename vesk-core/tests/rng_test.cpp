// The seeded generator against known answers: RFC 8439's ChaCha20 block and an independent ChaCha8 stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/rng.hpp"
#include "panic_message.hpp"

namespace {

TEST(ChaChaBlock, Rfc8439TestVector) {
    const std::uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504,
                                  0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                                  0x00000001, 0x09000000, 0x4a000000, 0x00000000};
    const std::uint32_t want[16] = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                    0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                    0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
    std::uint32_t out[16];
    // Runs the block function with 20 rounds on the fixed 16-word input and compares all 16 output
    // words against the fixed expected words.
    vesk::chacha_block(in, out, 20);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], want[i]) << "word " << i;
}

TEST(Rng, FirstU64OfSeedZero) {
    vesk::Rng rng(0);
    // Pins the first 64-bit output for seed 0, so any change to seeding or word order shows up
    // here.
    EXPECT_EQ(rng.next_u64(), 0xb585f767a79a3b6cULL);
}

std::vector<std::uint64_t> parse_list(const std::string& s) {
    std::vector<std::uint64_t> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ',')) out.push_back(std::stoull(item));
    return out;
}

TEST(Rng, KnownAnswerStreams) {
    // VESK_TESTDATA_DIR is a string macro, joined to the file name by literal concatenation.
    std::ifstream f(VESK_TESTDATA_DIR "/seeded-generator.txt");
    ASSERT_TRUE(f) << "missing known-answer file";
    std::string line;
    int seeds = 0;
    while (std::getline(f, line)) {
        // Blank lines and lines starting with '#' are skipped.
        if (line.empty() || line[0] == '#') continue;
        std::map<std::string, std::string> fields;
        std::stringstream ss(line);
        std::string tok;
        while (ss >> tok) {
            auto eq = tok.find('=');
            // Each token splits at its first '='. For a token with no '=', find gives npos:
            // substr(0, npos) keeps the whole token as the key, and npos + 1 wraps to 0, so the
            // value is the whole token too.
            fields[tok.substr(0, eq)] = tok.substr(eq + 1);
        }
        const std::uint64_t seed = std::stoull(fields["seed"]);
        SCOPED_TRACE("seed " + fields["seed"]);

        vesk::Rng a(seed);
        for (auto want : parse_list(fields["u32"])) EXPECT_EQ(a.next_u32(), want);

        vesk::Rng b(seed);
        for (auto want : parse_list(fields["u64"])) EXPECT_EQ(b.next_u64(), want);

        vesk::Rng c(seed);
        // After 63 32-bit draws the position is odd, so the next 64-bit draw starts on an odd
        // word; the following u32 shows where the stream resumes.
        for (int i = 0; i < 63; ++i) c.next_u32();
        EXPECT_EQ(c.next_u64(), std::stoull(fields["straddle63"]));
        EXPECT_EQ(c.next_u32(), std::stoull(fields["after"]));

        vesk::Rng d(seed);
        // Word 200 checks the stream well past the first few words.
        for (int i = 0; i < 200; ++i) d.next_u32();
        EXPECT_EQ(d.next_u32(), std::stoull(fields["w200"]));
        ++seeds;
    }
    // Exactly four seed lines must be read, so an emptied or truncated file fails.
    EXPECT_EQ(seeds, 4);
}

// The bounded draw against the same construction written with plain 64/128-bit arithmetic.
TEST(Rng, BelowMatchesWideningMultiplyWithOneCorrection) {
    // The bounds cover the 32-bit path (n at most 0xFFFFFFFF) and the 64-bit path, including 2^32
    // exactly and 2^64 - 1.
    const std::uint64_t bounds[] = {
        1, 2, 3, 7, 1000, 0x80000001ULL, 0xFFFFFFFFULL, 0x100000000ULL, 0xFFFFFFFFFFFFFFFFULL};
    for (auto n : bounds) {
        vesk::Rng rng(99), raw(99);
        for (int i = 0; i < 2000; ++i) {
            std::uint64_t got = rng.below(n);
            std::uint64_t want;
            if (n <= 0xFFFFFFFFULL) {
                // The high 32 bits of word*n are the draw. Only when the low part exceeds 2^32 - n
                // is a second word drawn, and a carry from its product's high bits adds one.
                std::uint64_t m = std::uint64_t{raw.next_u32()} * n;
                want = m >> 32;
                if ((m & 0xFFFFFFFFULL) > (1ULL << 32) - n &&
                    (m & 0xFFFFFFFFULL) + ((std::uint64_t{raw.next_u32()} * n) >> 32) >= (1ULL << 32))
                    ++want;
            } else {
                unsigned __int128 m = static_cast<unsigned __int128>(raw.next_u64()) * n;
                want = static_cast<std::uint64_t>(m >> 64);
                unsigned __int128 lo = static_cast<std::uint64_t>(m);
                // 0 - n in unsigned 64-bit is 2^64 - n, the same threshold the 32-bit path uses as
                // 2^32 - n.
                if (lo > static_cast<unsigned __int128>(0 - n) &&
                    lo + ((static_cast<unsigned __int128>(raw.next_u64()) * n) >> 64) >=
                        (static_cast<unsigned __int128>(1) << 64))
                    ++want;
            }
            ASSERT_EQ(got, want) << "n=" << n << " i=" << i;
            // Every draw, corrected or not, must stay below n.
            ASSERT_LT(got, n);
        }
    }
}

TEST(Rng, EmptyRangePanics) {
    vesk::Rng rng(1);
    EXPECT_EQ(vesk::panic_message([&] { (void)rng.below(0); }), "cannot sample empty range");
}

TEST(Rng, UniformF64InRange) {
    vesk::Rng rng(5), raw(5);
    for (int i = 0; i < 1000; ++i) {
        double x = rng.uniform_f64(-2.0, 3.0);
        // The top 52 bits of one u64, scaled by 2^-52, give r in [0, 1); the result must equal low
        // + r*(high - low) with exactly this grouping.
        double r = static_cast<double>(raw.next_u64() >> 12) * 0x1p-52;
        EXPECT_EQ(x, -2.0 + r * 5.0);
        EXPECT_GE(x, -2.0);
        EXPECT_LT(x, 3.0);
    }
}

}  // namespace

// A generator rebuilt from its state continues the stream word for word, wherever in a refill it stood,
// and reports the state it was rebuilt from.
TEST(Rng, RebuiltFromItsStateContinuesTheStream) {
    // The draw counts sit on both sides of 16 and 64 words, as well as at 0 and past 128.
    for (std::uint64_t drawn : {0, 1, 15, 16, 63, 64, 65, 127, 200}) {
        vesk::Rng rng(7);
        for (std::uint64_t i = 0; i < drawn; ++i) rng.next_u32();
        const vesk::Rng::State state = rng.state();
        EXPECT_EQ(state.position, drawn);
        // Rng::at rebuilds the generator from the key and word position held in a State.
        vesk::Rng copy = vesk::Rng::at(state);
        EXPECT_EQ(copy.state().position, drawn);
        EXPECT_EQ(copy.state().key, state.key);
        for (int i = 0; i < 300; ++i) ASSERT_EQ(copy.next_u32(), rng.next_u32()) << "drawn " << drawn << ", word " << i;
    }
}
