// The spill file: byte layout, locking, reservation and its undoing, safe opening and identity-checked removal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "buffer/spill_file.hpp"
#include "cold_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vesk::buffer::SpillFile;
using vesk::buffer::SpillLayout;

// Fixture on ColdDirTest, whose inherited dir_ and path_ give each test its directory and file
// path.
class SpillFileTest : public ColdDirTest {
protected:
    std::vector<unsigned char> bytes() const { return file_bytes(path_); }
    // The temporary ofstream creates or truncates the file and closes it at the end of the
    // statement, so the content is on disk before the next line runs.
    void write_file(const std::string& p, const std::string& content) const { std::ofstream(p) << content; }
};

// With obs_dim 4 and act_dim 1, a record is obs 16 + next 16 + action 4 + reward 4 + two flag
// bytes = 42. The file is a 24-byte header plus 6 records, 24 + 252 = 276, and record 1 starts at
// 24 + 42 = 66. make returns nothing when a byte count would pass SIZE_MAX: two observations of
// 2^61 floats, 42 * 2^60, or 6-byte records counted past SIZE_MAX.
TEST(SpillLayout, SizesAndOverflow) {
    auto l = SpillLayout::make(4, 1, 6);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->record_bytes, 42u);
    EXPECT_EQ(l->file_bytes, 276u);
    EXPECT_EQ(l->record_offset(1), 66u);
    EXPECT_FALSE(SpillLayout::make(std::size_t{1} << 61, 1, 1));
    EXPECT_FALSE(SpillLayout::make(4, 1, std::size_t{1} << 60));
    EXPECT_FALSE(SpillLayout::make(0, 0, (SIZE_MAX - 24) / 6 + 1));
}

TEST_F(SpillFileTest, RecordsAreWrittenPackedAndReadBack) {
    const auto layout = *SpillLayout::make(4, 1, 6);
    SpillFile f;
    ASSERT_TRUE(f.open(path_, layout));
    EXPECT_EQ(fs::file_size(path_), 276u);
    // The file is created readable and writable by its owner only.
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    for (std::size_t s = 0; s < 6; ++s) {
        const float v = static_cast<float>(s);
        const float obs[4] = {v, v + 0.1f, v + 0.2f, v + 0.3f};
        const float next[4] = {-v, -v, -v, -v - 1};
        const float act[1] = {v * 2};
        // Even slots set terminated and only slot 5 sets truncated, so each flag is seen both set
        // and clear.
        f.write_record(s, obs, next, act, v + 0.5f, s % 2 == 0, s == 5);
    }
    // The header is given the count 6, and the reader is refreshed after all writes and before any
    // read.
    f.write_header(6);
    ASSERT_TRUE(f.refresh_reader());

    for (std::size_t s = 0; s < 6; ++s) {
        float obs[4], next[4], act[1], rew;
        std::uint8_t term, trunc;
        f.read_record(s, obs, next, act, &rew, &term, &trunc);
        const float v = static_cast<float>(s);
        EXPECT_EQ(obs[1], v + 0.1f);
        EXPECT_EQ(next[3], -v - 1);
        EXPECT_EQ(act[0], v * 2);
        EXPECT_EQ(rew, v + 0.5f);
        EXPECT_EQ(term, s % 2 == 0 ? 1 : 0);
        EXPECT_EQ(trunc, s == 5 ? 1 : 0);
    }

    // The bytes themselves: header u64s, then slot 1 at offset 24 + 42.
    auto b = bytes();
    ASSERT_EQ(b.size(), 276u);
    // The header holds three u64 values, 4, 1 and 6 here.
    std::uint64_t header[3];
    std::memcpy(header, b.data(), 24);
    EXPECT_EQ(header[0], 4u);
    EXPECT_EQ(header[1], 1u);
    EXPECT_EQ(header[2], 6u);
    float act1, rew1;
    // Inside a record, the action starts at 32, after two 16-byte observations. The reward is at
    // 36, terminated at 40 and truncated at 41. Slot 1 holds action 2, reward 1.5 and both flags
    // clear; slot 0's terminated byte at 24 + 40 is 1.
    std::memcpy(&act1, b.data() + 66 + 32, 4);
    std::memcpy(&rew1, b.data() + 66 + 36, 4);
    EXPECT_EQ(act1, 2.0f);
    EXPECT_EQ(rew1, 1.5f);
    EXPECT_EQ(b[66 + 40], 0);
    EXPECT_EQ(b[66 + 41], 0);
    EXPECT_EQ(b[24 + 40], 1);

    // Removal also closes the file, and a second call on the closed SpillFile still reports
    // success.
    ASSERT_TRUE(f.close_and_remove());
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_FALSE(f.is_open());
    EXPECT_TRUE(f.close_and_remove());
}

TEST_F(SpillFileTest, NonZeroFlagBytesReadAsOne) {
    const auto layout = *SpillLayout::make(1, 1, 1);
    SpillFile f;
    ASSERT_TRUE(f.open(path_, layout));
    const float x[1] = {0};
    f.write_record(0, x, x, x, 0, false, false);
    // With a 1-float layout, slot 0's flags sit at 24 + 16, after four 4-byte fields. The bytes 7
    // and 200 are written outside SpillFile and must each read back as 1.
    int fd = ::open(path_.c_str(), O_WRONLY);
    const unsigned char flags[2] = {7, 200};
    ASSERT_EQ(pwrite(fd, flags, 2, 24 + 16), 2);
    ::close(fd);
    ASSERT_TRUE(f.refresh_reader());
    float a, b, c, r;
    std::uint8_t term, trunc;
    f.read_record(0, &a, &b, &c, &r, &term, &trunc);
    EXPECT_EQ(term, 1);
    EXPECT_EQ(trunc, 1);
}

TEST_F(SpillFileTest, SecondLiveOpenIsRefusedAndLeavesTheFirstIntact) {
    const auto layout = *SpillLayout::make(2, 1, 3);
    SpillFile first;
    ASSERT_TRUE(first.open(path_, layout));
    const float obs[2] = {1, 2}, act[1] = {3};
    first.write_record(0, obs, obs, act, 4, true, false);

    // The second open must fail on the lock without truncating or resizing, so the file size and
    // the record written through first stay as they were.
    SpillFile second;
    auto st = second.open(path_, layout);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().display(), "I/O error: cold_path " + path_ + " is in use by another buffer");
    EXPECT_FALSE(second.is_open());
    EXPECT_EQ(fs::file_size(path_), layout.file_bytes);
    ASSERT_TRUE(first.refresh_reader());
    float o[2], n[2], a[1], r;
    std::uint8_t t, u;
    first.read_record(0, o, n, a, &r, &t, &u);
    EXPECT_EQ(o[1], 2.0f);
    EXPECT_EQ(r, 4.0f);
}

TEST_F(SpillFileTest, StaleFileIsTruncatedAndReused) {
    // 1000 bytes of junk left at the path before any SpillFile opens it.
    write_file(path_, std::string(1000, 'x'));
    {
        // A buffer whose owner went away without removing its file: the lock dies with the descriptor.
        SpillFile gone;
        ASSERT_TRUE(gone.open(path_, *SpillLayout::make(1, 1, 1)));
    }
    // Destroying the SpillFile without close_and_remove leaves the file on disk.
    ASSERT_TRUE(fs::exists(path_));
    const auto layout = *SpillLayout::make(2, 2, 2);
    SpillFile f;
    ASSERT_TRUE(f.open(path_, layout));
    auto b = bytes();
    // Layout (2, 2, 2) gives 24 + 2 * 30 = 84 bytes, every one zero: the old content is gone and
    // no header has been written yet.
    EXPECT_EQ(b.size(), layout.file_bytes);
    EXPECT_EQ(std::count(b.begin(), b.end(), 0), static_cast<long>(b.size()));
}

TEST_F(SpillFileTest, UnsafeOrImpossiblePathsAreRefused) {
    const auto layout = *SpillLayout::make(1, 1, 1);
    const std::string target = (dir_ / "target").string();
    write_file(target, "keep");
    const std::string link = (dir_ / "link").string();
    fs::create_symlink(target, link);
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        std::string path;
        std::string message;
    };
    // A missing parent directory, a symlink, a FIFO and a path with an embedded NUL each fail with
    // their own message and leave the SpillFile closed.
    const Case cases[] = {
        {(dir_ / "missing" / "cold.bin").string(), "I/O error: No such file or directory (os error 2)"},
        {link, "I/O error: Too many levels of symbolic links (os error 40)"},
        {fifo, "I/O error: cold_path " + fifo + " is not a regular file"},
        {std::string("a\0b", 3), "I/O error: file name contained an unexpected NUL byte"},
    };
    for (const auto& c : cases) {
        SpillFile f;
        auto st = f.open(c.path, layout);
        ASSERT_FALSE(st) << c.message;
        EXPECT_EQ(st.error().display(), c.message);
        EXPECT_FALSE(f.is_open());
    }
    // The symlink's target still reads keep, so the refused open did not truncate through the
    // link.
    std::ifstream in(target);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
}

// A failed reservation leaves no trace: a file created for it is removed, a stale file that was
// reused is left in place (same inode) but empty.
void expect_reservation_undone(const std::string& path, bool stale, ino_t stale_ino) {
    // lstat is used, so a symlink left at the path also counts as left behind. A reused stale file
    // must keep its inode and hold no bytes and no allocated blocks.
    struct stat st {};
    if (!stale) {
        EXPECT_NE(lstat(path.c_str(), &st), 0) << path << " was left behind";
        return;
    }
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, stale_ino);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_blocks, 0);
}

// Writes `bytes` 'x' characters and returns the inode, for comparison after the failed
// reservation.
ino_t write_stale(const std::string& path, std::size_t bytes) {
    std::ofstream(path) << std::string(bytes, 'x');
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
    return st.st_ino;
}

TEST_F(SpillFileTest, ReservationBeyondTheFileSizeLimitIsUndone) {
    // RLIMIT_FSIZE makes the reservation fail with EFBIG on any file system, as a full disk fails
    // it with ENOSPC. The kernel also raises SIGXFSZ, which kills the process unless ignored (the
    // Python interpreter ignores it from start-up).
    for (bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "stale file" : "new file");
        // Each pass runs once with no file and once with a 50-byte stale file, written before the
        // limit is lowered.
        const ino_t ino = stale ? write_stale(path_, 50) : 0;
        rlimit old{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old;
        // The 100-byte limit is below the 276-byte file of layout (4, 1, 6).
        small.rlim_cur = 100;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        SpillFile f;
        auto st = f.open(path_, *SpillLayout::make(4, 1, 6));
        // Limit and handler are restored before any assertion, so a failing ASSERT cannot leave
        // them in force for later tests.
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().display(), "I/O error: File too large (os error 27)");
        EXPECT_FALSE(f.is_open());
        expect_reservation_undone(path_, stale, ino);
    }
}

// A 1 MiB tmpfs: a spill file larger than it fails to reserve with ENOSPC. Skipped where mounting
// is not allowed.
class FullDiskTest : public ColdDirTest {
protected:
    // Mounting needs privilege; without it the fixture's tests are skipped instead of failing. The
    // tmpfs is 1 MiB, nosuid, nodev, mode 0700.
    void SetUp() override {
        ColdDirTest::SetUp();
        mount_ = dir_ / "small";
        std::filesystem::create_directory(mount_);
        if (mount("vesk-spill-test", mount_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        // MNT_DETACH unmounts lazily, so a descriptor still open on the tmpfs does not block
        // teardown.
        if (mounted_) umount2(mount_.c_str(), MNT_DETACH);
        ColdDirTest::TearDown();
    }
    std::uint64_t free_blocks() const {
        struct statvfs v {};
        EXPECT_EQ(statvfs(mount_.c_str(), &v), 0);
        return v.f_bfree;
    }

    std::filesystem::path mount_;
    bool mounted_ = false;
};

TEST_F(FullDiskTest, ReservationThatRunsOutOfSpaceIsUndone) {
    const std::string path = (mount_ / "cold.bin").string();
    // 24 + 42 * 50000 = 2,100,024 bytes, about twice the 1 MiB mount.
    const auto layout = *SpillLayout::make(4, 1, 50000);  // 2.1 MB
    for (bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "stale file" : "new file");
        // Free blocks are read before the stale file exists. The failed open must give back every
        // block, including those of the truncated 100000-byte stale file.
        const std::uint64_t empty = free_blocks();
        const ino_t ino = stale ? write_stale(path, 100000) : 0;
        SpillFile f;
        auto st = f.open(path, layout);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().display(), "I/O error: No space left on device (os error 28)");
        expect_reservation_undone(path, stale, ino);
        EXPECT_EQ(free_blocks(), empty);
        // The emptied stale file is removed so that each pass starts from the same state.
        std::filesystem::remove(path);
    }
}

TEST_F(SpillFileTest, RelativePathIsRemovedAfterTheWorkingDirectoryChanges) {
    const fs::path start = fs::current_path();
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directory(elsewhere);
    write_file((elsewhere / "cold.bin").string(), "not ours");

    // The open uses a relative name inside dir_. The working directory then moves to elsewhere,
    // which holds an unrelated cold.bin, before removal.
    fs::current_path(dir_);
    SpillFile f;
    auto opened = f.open("cold.bin", *SpillLayout::make(1, 1, 1));
    fs::current_path(elsewhere);
    auto closed = f.close_and_remove();
    // The working directory is restored before the assertions, so a failure cannot leave it
    // changed.
    fs::current_path(start);

    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_TRUE(closed);
    EXPECT_FALSE(fs::exists(path_));
    // path_ is gone, while elsewhere's cold.bin keeps its 8 bytes, not ours, so removal did not
    // act on the name in the new working directory.
    EXPECT_EQ(fs::file_size(elsewhere / "cold.bin"), 8u);
}

TEST_F(SpillFileTest, RemovalSparesAFileThatReplacedOurs) {
    const auto layout = *SpillLayout::make(1, 1, 1);
    SpillFile f;
    ASSERT_TRUE(f.open(path_, layout));
    const std::string moved = (dir_ / "moved").string();
    // The file is renamed away and a new file takes its name. Removal succeeds yet deletes neither
    // file, and the newcomer keeps its 14 bytes.
    fs::rename(path_, moved);
    write_file(path_, "someone else's");
    ASSERT_TRUE(f.close_and_remove());
    EXPECT_TRUE(fs::exists(path_));
    EXPECT_TRUE(fs::exists(moved));
    EXPECT_EQ(fs::file_size(path_), 14u);
}

}  // namespace
