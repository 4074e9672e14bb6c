// MmapStore: spilling into the cold tier, sampling across both tiers, failures and closing.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "buffer/mmap.hpp"
#include "cold_dir.hpp"
#include "common/rng.hpp"

namespace {

namespace fs = std::filesystem;
using vesk::buffer::MmapStore;
using F = std::vector<float>;

// Fixture over ColdDirTest, which supplies path_ and dir_; every store here has obs_dim 4 and
// act_dim 1.
class MmapStoreTest : public ColdDirTest {
protected:
    // The overload taking a path lets one test hold two stores with separate spill files.
    MmapStore make(std::uint64_t hot, std::uint64_t total, const std::string& path) {
        auto s = MmapStore::create(hot, total, 4, 1, path);
        EXPECT_TRUE(s.ok());
        return std::move(s).value();
    }
    MmapStore make(std::uint64_t hot, std::uint64_t total) { return make(hot, total, path_); }

    // Row `id`: obs {id, id+0.25, id+0.5, id+0.75}, next_obs = -obs, action {2 id}, reward id,
    // terminated when id is odd, truncated when id is a multiple of 3.
    static vesk::Status push_row(MmapStore& s, int id) {
        const float v = static_cast<float>(id);
        const F obs{v, v + 0.25f, v + 0.5f, v + 0.75f};
        const F next{-v, -v - 0.25f, -v - 0.5f, -v - 0.75f};
        return s.push(obs, next, F{2 * v}, v, id % 2 == 1, id % 3 == 0);
    }

    // Reads the first 24 bytes of the spill file as three 64-bit words. The tests below show the
    // third word counting filled cold slots: 1 after one spill, 6 at a cold capacity of 6, and
    // still 6 after wrapping.
    std::vector<std::uint64_t> header() const {
        auto b = file_bytes(path_);
        std::vector<std::uint64_t> h(3);
        std::memcpy(h.data(), b.data(), 24);
        return h;
    }
};

// Checks every sampled row against the row ids the model says live at the drawn index, and that
// each row is internally the row pushed under that id.
void expect_rows(const vesk::buffer::SampledBatch& b, const std::vector<int>& ids_by_index, std::uint64_t seed) {
    // Replays the store's draws: a fresh Rng with the same seed gives one below(len) index per
    // row, in order, and that index selects an id from ids_by_index.
    vesk::Rng rng(seed);
    for (std::size_t k = 0; k < b.batch_size; ++k) {
        // ids_by_index lists cold slots first, then hot positions, so it must follow the store's
        // index order.
        const int id = ids_by_index[rng.below(ids_by_index.size())];
        const float v = static_cast<float>(id);
        EXPECT_EQ(b.rewards[k], v) << "row " << k;
        EXPECT_EQ(b.obs[k * 4 + 3], v + 0.75f);
        EXPECT_EQ(b.next_obs[k * 4 + 1], -v - 0.25f);
        EXPECT_EQ(b.actions[k], 2 * v);
        EXPECT_EQ(b.terminated[k], id % 2 == 1 ? 1 : 0);
        EXPECT_EQ(b.truncated[k], id % 3 == 0 ? 1 : 0);
    }
}

TEST_F(MmapStoreTest, ConstructionChecksInOrder) {
    struct Case {
        std::uint64_t hot, total, obs_dim, act_dim;
        const char* message;
    };
    // The case {4, 3, 0, 1} also has obs_dim 0 but reports the capacity error, showing that the
    // checks run in the order listed. In the last case the cold tier is 2^62 - 1 =
    // 4611686018427387903 records.
    const Case cases[] = {
        {0, 10, 4, 1, "Buffer error: hot_capacity must be > 0"},
        {4, 3, 0, 1, "Buffer error: total_capacity must be >= hot_capacity"},
        {4, 10, 0, 1, "Buffer error: obs_dim must be > 0"},
        {4, 10, 4, 0, "Buffer error: act_dim must be > 0"},
        {1, std::uint64_t{1} << 62, 4, 1,
         "Buffer error: cold tier of 4611686018427387903 records is too large for one spill file"},
    };
    for (const auto& c : cases) {
        auto s = MmapStore::create(c.hot, c.total, c.obs_dim, c.act_dim, path_);
        ASSERT_FALSE(s.ok()) << c.message;
        EXPECT_EQ(s.error().display(), c.message);
    }
    // No failed create leaves a file behind.
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(MmapStoreTest, SpillsTheOldestHotRowAndWrapsTheColdTier) {
    auto s = make(4, 10);
    for (int id = 0; id < 4; ++id) ASSERT_TRUE(push_row(s, id));
    // The file is created only at the first spill, not while the hot ring fills.
    EXPECT_FALSE(fs::exists(path_));
    // The hot ring is full, so row 0 is spilled into cold slot 0 and row 4 takes hot position 0.
    ASSERT_TRUE(push_row(s, 4));
    EXPECT_EQ(fs::file_size(path_), 276u);
    EXPECT_EQ(header(), (std::vector<std::uint64_t>{4, 1, 1}));
    EXPECT_EQ(s.len(), 5u);

    for (int id = 5; id < 10; ++id) ASSERT_TRUE(push_row(s, id));
    // Cold capacity is total minus hot, 10 - 4 = 6. Rows 5 to 9 spill rows 1 to 5 into slots 1 to
    // 5, leaving the hot positions holding 8, 9, 6 and 7.
    EXPECT_EQ(header()[2], 6u);
    EXPECT_EQ(s.len(), 10u);
    ASSERT_TRUE(push_row(s, 10));  // spills row 6 into slot 0, over row 0
    EXPECT_EQ(s.len(), 10u);
    // The cold tier wraps: the slot count stays at 6 and len stays at 10.
    EXPECT_EQ(header()[2], 6u);

    // Index order: cold slots 0..5 (rows 6, 1, 2, 3, 4, 5), then hot positions 0..3 (rows 8, 9, 10, 7).
    const std::vector<int> ids = {6, 1, 2, 3, 4, 5, 8, 9, 10, 7};
    // Sampling all 10 rows with several seeds checks the index order stated above.
    for (std::uint64_t seed : {0ull, 5ull, 77ull}) {
        auto b = s.sample(10, seed);
        ASSERT_TRUE(b.ok()) << b.error().display();
        EXPECT_EQ(b.value().batch_size, 10u);
        expect_rows(b.value(), ids, seed);
    }
}

TEST_F(MmapStoreTest, SameSeedSameBatchWithOrWithoutRemap) {
    // Hot 3 and total 8 give a cold capacity of 5. Seven rows leave cold slots 0..3 holding rows
    // 0..3 and the hot positions holding 6, 4 and 5.
    auto s = make(3, 8);
    for (int id = 0; id < 7; ++id) ASSERT_TRUE(push_row(s, id));
    auto first = s.sample(7, 9);   // maps the file for reading
    auto second = s.sample(7, 9);  // reuses the map
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first.value().obs, second.value().obs);
    EXPECT_EQ(first.value().truncated, second.value().truncated);
    ASSERT_TRUE(push_row(s, 7));  // the next sample sees the new spill
    // Row 7 spills row 4 into cold slot 4 and takes hot position 1, giving cold rows 0..4, then
    // hot rows 6, 7 and 5.
    expect_rows(s.sample(8, 3).value(), {0, 1, 2, 3, 4, 6, 7, 5}, 3);
}

TEST_F(MmapStoreTest, SampleSizeCheckAndEmptySample) {
    auto s = make(4, 10);
    ASSERT_TRUE(push_row(s, 0));
    ASSERT_TRUE(push_row(s, 1));
    // With two rows, a batch of 3 is rejected, while a batch of 0 below succeeds with empty
    // columns.
    auto over = s.sample(3, 0);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().display(), "Buffer error: batch_size 3 > buffer len 2");
    auto none = s.sample(0, 0);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.value().batch_size, 0u);
    EXPECT_TRUE(none.value().obs.empty());
}

// The hot ring is full, so a row that passed its checks would spill; no file afterwards shows that
// the shape is checked before any spill.
TEST_F(MmapStoreTest, BadRowsSpillNothing) {
    auto s = make(2, 5);
    ASSERT_TRUE(push_row(s, 0));
    ASSERT_TRUE(push_row(s, 1));
    auto st = s.push(F(3), F(4), F(1), 0, false, false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().display(), "Shape mismatch: expected obs_dim=4, got obs.len()=3");
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(s.len(), 2u);

    // n is taken as 2, which obs, next_obs, act, rew and term agree with. Only the 3 truncation
    // flags break the shape, and the message lists every length.
    auto batch = s.push_batch(F(8), F(8), F(2), F(2), F(2), F(3));
    ASSERT_FALSE(batch);
    EXPECT_EQ(
        batch.error().display(),
        "Shape mismatch: expected n=2, obs_dim=4, act_dim=1, got obs=8, next_obs=8, act=2, rew=2, term=2, trunc=3");
    EXPECT_EQ(s.len(), 2u);
}

TEST_F(MmapStoreTest, BatchFlagsAreSetForAnyNonZeroValue) {
    auto s = make(2, 6);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // -0.0 counts as zero, while 2.0 and NaN set the flag. The rewards 0 to 3 tell the rows apart,
    // so a row's flags are set exactly when its reward is at least 2. Four rows into a hot ring of
    // 2 also spill two of them.
    const F flags{0.0f, -0.0f, 2.0f, nan};
    F obs(16), act(4), rew{0, 1, 2, 3};
    ASSERT_TRUE(s.push_batch(obs, obs, act, rew, flags, flags));
    EXPECT_EQ(s.len(), 4u);
    for (std::uint64_t seed = 0; seed < 8; ++seed) {
        auto b = s.sample(4, seed).value();
        for (std::size_t k = 0; k < 4; ++k) {
            const std::uint8_t want = b.rewards[k] >= 2.0f ? 1 : 0;
            EXPECT_EQ(b.terminated[k], want);
            EXPECT_EQ(b.truncated[k], want);
        }
    }
}

// The batch sizes sum to 44 rows over stores of at most 8, so the cold ring wraps several times,
// and the batches of 9 and 17 exceed the whole store.
TEST_F(MmapStoreTest, BatchesOfAnySizeEqualSinglePushes) {
    // Batches shorter and longer than the hot ring and than the whole store, starting from every
    // state: filling, spilling, cold ring wrapping.
    for (std::uint64_t cold : {0u, 5u}) {
        // Each store needs its own spill file; sharing one is refused, as a later test shows.
        const std::string single_path = (dir_ / "single.bin").string();
        const std::string batch_path = (dir_ / "batch.bin").string();
        auto single = make(3, 3 + cold, single_path);
        auto batched = make(3, 3 + cold, batch_path);
        int next = 0;
        for (std::size_t n : {1u, 2u, 4u, 3u, 1u, 9u, 2u, 17u, 5u}) {
            F obs, next_obs, act, rew, term, trunc;
            for (std::size_t r = 0; r < n; ++r, ++next) {
                ASSERT_TRUE(push_row(single, next));
                const float v = static_cast<float>(next);
                for (float x : {v, v + 0.25f, v + 0.5f, v + 0.75f}) {
                    obs.push_back(x);
                    next_obs.push_back(-x);
                }
                act.push_back(2 * v);
                rew.push_back(v);
                term.push_back(next % 2 == 1 ? 1.0f : 0.0f);
                trunc.push_back(next % 3 == 0 ? 1.0f : 0.0f);
            }
            ASSERT_TRUE(batched.push_batch(obs, next_obs, act, rew, term, trunc));
            ASSERT_EQ(batched.len(), single.len());
            for (std::uint64_t seed : {1u, 2u}) {
                auto a = single.sample(single.len(), seed).value();
                auto b = batched.sample(batched.len(), seed).value();
                EXPECT_EQ(a.obs, b.obs);
                EXPECT_EQ(a.next_obs, b.next_obs);
                EXPECT_EQ(a.actions, b.actions);
                EXPECT_EQ(a.terminated, b.terminated);
                EXPECT_EQ(a.truncated, b.truncated);
            }
            // With a cold tier, the spill files must match byte for byte, header included.
            if (cold > 0) {
                EXPECT_EQ(file_bytes(single_path), file_bytes(batch_path));
            }
        }
    }
}

// Total equal to hot leaves a cold capacity of 0. Each push past 3 overwrites the oldest hot row,
// so 7 rows leave the positions holding 6, 4 and 5, and no file is ever made.
TEST_F(MmapStoreTest, ZeroColdCapacityDropsTheOldestRowWithoutAFile) {
    auto s = make(3, 3);
    for (int id = 0; id < 7; ++id) ASSERT_TRUE(push_row(s, id));
    EXPECT_EQ(s.len(), 3u);
    EXPECT_FALSE(fs::exists(path_));
    expect_rows(s.sample(3, 4).value(), {6, 4, 5}, 4);
    EXPECT_TRUE(s.close());
}

TEST_F(MmapStoreTest, FailedFirstSpillChangesNothing) {
    // The parent directory does not exist, so opening the spill file fails at the first spill with
    // ENOENT.
    auto s = make(2, 4, (dir_ / "missing" / "cold.bin").string());
    ASSERT_TRUE(push_row(s, 0));
    ASSERT_TRUE(push_row(s, 1));
    auto st = push_row(s, 2);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().display(), "I/O error: No such file or directory (os error 2)");
    // The failed push left rows 0 and 1 in place and did not count row 2.
    EXPECT_EQ(s.len(), 2u);
    expect_rows(s.sample(2, 8).value(), {0, 1}, 8);
    // Creating the directory is enough for the next spill to succeed, with no reset of the store.
    fs::create_directory(dir_ / "missing");
    ASSERT_TRUE(push_row(s, 2));  // the next spill tries again
    EXPECT_EQ(s.len(), 3u);
}

TEST_F(MmapStoreTest, CloseRemovesTheFileAndEmptiesTheColdTier) {
    auto s = make(2, 5);
    // Cold capacity is 3; rows 2 and 3 spill rows 0 and 1, and the sample maps the file before
    // close.
    for (int id = 0; id < 4; ++id) ASSERT_TRUE(push_row(s, id));
    ASSERT_TRUE(fs::exists(path_));
    ASSERT_TRUE(s.sample(4, 0).ok());
    ASSERT_TRUE(s.close());
    EXPECT_FALSE(fs::exists(path_));
    // Close drops the cold rows but keeps the hot ones, so len falls from 4 to 2; a second close
    // also succeeds.
    EXPECT_EQ(s.len(), 2u);
    expect_rows(s.sample(2, 2).value(), {2, 3}, 2);
    ASSERT_TRUE(s.close());

    // Row 4 spills row 2 into slot 0 of a fresh file, so the index order is cold row 2, then hot
    // rows 4 and 3.
    ASSERT_TRUE(push_row(s, 4));  // a new file, starting at slot 0
    EXPECT_EQ(header()[2], 1u);
    expect_rows(s.sample(3, 6).value(), {2, 4, 3}, 6);
}

// A store going out of scope removes the spill file it created.
TEST_F(MmapStoreTest, ReleaseRemovesOnlyItsOwnFile) {
    {
        auto s = make(1, 3);
        ASSERT_TRUE(push_row(s, 0));
        ASSERT_TRUE(push_row(s, 1));
        ASSERT_TRUE(fs::exists(path_));
    }
    EXPECT_FALSE(fs::exists(path_));

    // A file this store never opened is not its to remove.
    std::ofstream(path_) << "unrelated";
    {
        // A hot ring of 1 holding one row never spills, so this store never opens the file already
        // at path_.
        auto s = make(1, 3);
        ASSERT_TRUE(push_row(s, 0));
        ASSERT_TRUE(s.close());
    }
    EXPECT_TRUE(fs::exists(path_));
}

TEST_F(MmapStoreTest, TwoLiveStoresCannotShareAFile) {
    auto a = make(1, 4);
    auto b = make(1, 4);
    ASSERT_TRUE(push_row(a, 0));
    ASSERT_TRUE(push_row(a, 1));
    // Store a made the file at its second push. b's first push fits its hot ring, and its second
    // needs the file that a holds.
    ASSERT_TRUE(push_row(b, 10));
    auto st = push_row(b, 11);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().display(), "I/O error: cold_path " + path_ + " is in use by another buffer");
    // The refused push leaves b with its one hot row, and a's rows are unchanged.
    EXPECT_EQ(b.len(), 1u);
    expect_rows(a.sample(2, 1).value(), {0, 1}, 1);
}

// Runs `body` in a forked child and returns the child's exit code (body's result), or -1 when the
// child did not exit normally. The child never returns into the test framework.
int in_child(const std::function<int()>& body) {
    const pid_t pid = fork();
    // _exit rather than exit, so no atexit handlers or static destructors run in the copied
    // process.
    if (pid == 0) _exit(body());
    int status = 0;
    // A failed fork, a failed wait or a death by signal all give -1, which no body here returns.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(MmapStoreTest, ForkedCopyNeitherWritesNorRemovesTheParentsFile) {
    auto s = make(2, 6);
    // Cold capacity is 4; the hot positions then hold rows 4 and 3.
    for (int id = 0; id < 5; ++id) ASSERT_TRUE(push_row(s, id));  // rows 0, 1, 2 spilled
    const auto before = file_bytes(path_);
    // The refusal names the parent's pid, the process that owns the file.
    const std::string refusal = "I/O error: cold_path " + path_ + " belongs to process " + std::to_string(getpid()) +
                                ": a copy of the buffer in another process cannot use it";

    // A child that pushes: the spill is refused, the copy's cold tier is dropped, its hot tier
    // keeps working, and closing it leaves the file. Each failed check sets one bit of the status.
    const int pushed = in_child([&] {
        // Each failed check sets its own bit, so the exit status, at most 31, shows which checks
        // failed.
        int bad = 0;
        auto st = push_row(s, 100);
        if (st || st.error().display() != refusal) bad |= 1;
        if (s.len() != 2) bad |= 2;
        auto b = s.sample(2, 1);
        // The copy keeps only hot rows 4 and 3, so any sampled reward is at least 3.
        if (!b || b.value().rewards[0] < 3) bad |= 4;
        if (!s.close() || !fs::exists(path_)) bad |= 8;
        // After close, the file is still there and still counts as in use, so a push in the copy
        // is refused with that other message.
        if (!push_row(s, 101).error().display().ends_with("is in use by another buffer")) bad |= 16;
        return bad;
    });
    EXPECT_EQ(pushed, 0);

    // A child that samples first, and one that only releases its copy.
    const int sampled = in_child([&] {
        // The first sample in a fresh child is refused with the same message and drops the cold
        // tier the same way, leaving len 2.
        auto b = s.sample(1, 0);
        return !b && b.error().display() == refusal && s.len() == 2 ? 0 : 1;
    });
    EXPECT_EQ(sampled, 0);
    // Destroying the moved-to copy must leave the parent's file in place.
    EXPECT_EQ(in_child([&] {
                  { MmapStore released = std::move(s); }
                  return fs::exists(path_) ? 0 : 1;
              }),
              0);

    // The children changed nothing on disk and nothing in the parent's store.
    EXPECT_EQ(file_bytes(path_), before);
    EXPECT_EQ(s.len(), 5u);
    expect_rows(s.sample(5, 3).value(), {0, 1, 2, 4, 3}, 3);  // cold slots, then hot positions
    // Row 5 spills row 3 into cold slot 3, so the parent still writes the file; close then removes
    // it.
    ASSERT_TRUE(push_row(s, 5));
    expect_rows(s.sample(6, 4).value(), {0, 1, 2, 3, 4, 5}, 4);
    ASSERT_TRUE(s.close());
    EXPECT_FALSE(fs::exists(path_));
}

}  // namespace
