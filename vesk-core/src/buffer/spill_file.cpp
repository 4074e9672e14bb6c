// The spill file: opening, locking, reserving, mapping, packed record access, ownership and removal.
#include "buffer/spill_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "common/checked.hpp"
#include "common/fork_generation.hpp"
#include "common/panic.hpp"

namespace vesk::buffer {

// Records are written and read with memcpy in host byte order, which must be the file's.
static_assert(std::endian::native == std::endian::little, "the spill file is little-endian");

std::optional<SpillLayout> SpillLayout::make(std::size_t obs_dim, std::size_t act_dim, std::size_t capacity) {
    auto obs_bytes = checked_mul(obs_dim, 8);
    auto act_bytes = checked_mul(act_dim, 4);
    if (!obs_bytes || !act_bytes) return std::nullopt;
    auto row = checked_add(*obs_bytes, *act_bytes);
    if (!row) return std::nullopt;
    auto record = checked_add(*row, 6);
    if (!record) return std::nullopt;
    auto body = checked_mul(*record, capacity);
    if (!body) return std::nullopt;
    auto file = checked_add(*body, kHeaderBytes);
    if (!file) return std::nullopt;
    return SpillLayout{obs_dim, act_dim, capacity, *record, *file};
}

namespace {

// Creates `name` in `dir_fd` exclusively, or opens the file already there; `created` tells which.
// A file removed between the two attempts is tried again, a bounded number of times.
int open_or_create(int dir_fd, const std::string& name, bool& created) {
    constexpr int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
    int fd = -1;
    for (int attempt = 0; attempt < 8; ++attempt) {
        fd = openat(dir_fd, name.c_str(), flags | O_CREAT | O_EXCL, 0600);
        if (fd >= 0 || errno != EEXIST) {
            created = fd >= 0;
            return fd;
        }
        fd = openat(dir_fd, name.c_str(), flags);
        if (fd >= 0 || errno != ENOENT) {
            created = false;
            return fd;
        }
    }
    return fd;
}

// Removes `name` from `dir_fd` only while it still names the file (dev, ino): the entry may since
// name another file.
Status unlink_if_same(int dir_fd, const std::string& name, dev_t dev, ino_t ino) {
    struct stat st {};
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev && st.st_ino == ino &&
        unlinkat(dir_fd, name.c_str(), 0) != 0)
        return CoreError::io(errno);
    return {};
}

}  // namespace

SpillFile::SpillFile(SpillFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      dir_fd_(std::exchange(other.dir_fd_, -1)),
      name_(std::move(other.name_)),
      dev_(other.dev_),
      ino_(other.ino_),
      owner_pid_(other.owner_pid_),
      owner_generation_(other.owner_generation_),
      path_(std::move(other.path_)),
      layout_(other.layout_),
      write_map_(std::exchange(other.write_map_, nullptr)),
      read_map_(std::exchange(other.read_map_, nullptr)) {}

SpillFile& SpillFile::operator=(SpillFile&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        dir_fd_ = std::exchange(other.dir_fd_, -1);
        name_ = std::move(other.name_);
        dev_ = other.dev_;
        ino_ = other.ino_;
        owner_pid_ = other.owner_pid_;
        owner_generation_ = other.owner_generation_;
        path_ = std::move(other.path_);
        layout_ = other.layout_;
        write_map_ = std::exchange(other.write_map_, nullptr);
        read_map_ = std::exchange(other.read_map_, nullptr);
    }
    return *this;
}

SpillFile::~SpillFile() { release(); }

void SpillFile::unmap_reader() {
    if (read_map_ != nullptr) munmap(const_cast<unsigned char*>(read_map_), layout_.file_bytes);
    read_map_ = nullptr;
}

void SpillFile::release() {
    unmap_reader();
    if (write_map_ != nullptr) munmap(write_map_, layout_.file_bytes);
    write_map_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (dir_fd_ >= 0) ::close(dir_fd_);
    dir_fd_ = -1;
}

Status SpillFile::open(const std::string& path, const SpillLayout& layout) {
    if (is_open()) panic("spill file opened twice");
    if (path.find('\0') != std::string::npos)
        return CoreError::io_message("file name contained an unexpected NUL byte");
    if (layout.file_bytes > static_cast<std::size_t>(INT64_MAX))
        return CoreError::io_message("memory map length overflows isize");
    int atfork_error = 0;
    const std::uint64_t generation = process_generation(&atfork_error);
    if (atfork_error != 0) return CoreError::io(atfork_error);

    // The directory is opened once and the file found relative to it from then on. A path with no
    // last component gets the error that opening it for creation gives.
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return CoreError::io(path.empty() ? ENOENT : EISDIR);
    const int dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return CoreError::io(errno);
    bool created = false;
    const int fd = open_or_create(dir_fd, name, created);
    if (fd < 0) {
        const int err = errno;
        ::close(dir_fd);
        return CoreError::io(err);
    }
    auto fail = [fd, dir_fd](CoreError err) {
        ::close(fd);
        ::close(dir_fd);
        return err;
    };

    struct stat id {};
    if (fstat(fd, &id) != 0) return fail(CoreError::io(errno));
    if (!S_ISREG(id.st_mode)) return fail(CoreError::io_message("cold_path " + path + " is not a regular file"));
    // The lock comes before the truncation: a file still mapped by another live buffer is refused
    // untouched, while a file left behind by a process that has ended carries no lock and is reused.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return fail(CoreError::io_message("cold_path " + path + " is in use by another buffer"));
        return fail(CoreError::io(errno));
    }
    // Locked: the file is ours until it is closed. A failure from here on truncates it, which frees
    // whatever a failed reservation took (on a full disk, possibly every free block), and removes
    // it if it was created here. A file that was there before is left, empty: its name was never
    // this buffer's to remove.
    auto undo = [&](CoreError err) {
        (void)ftruncate(fd, 0);
        if (created) (void)unlink_if_same(dir_fd, name, id.st_dev, id.st_ino);
        return fail(std::move(err));
    };
    if (ftruncate(fd, 0) != 0) return undo(CoreError::io(errno));
    // Reserving every block now turns a full disk into an error here instead of SIGBUS on a
    // later write through the map.
    int rc;
    do rc = posix_fallocate(fd, 0, static_cast<off_t>(layout.file_bytes));
    while (rc == EINTR);
    if (rc != 0) return undo(CoreError::io(rc));
    struct stat st {};
    if (fstat(fd, &st) != 0) return undo(CoreError::io(errno));
    if (static_cast<std::uint64_t>(st.st_size) < layout.file_bytes)
        return undo(CoreError::io_message("cold_path " + path + " is shorter than its reserved length"));

    void* map = mmap(nullptr, layout.file_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return undo(CoreError::io(errno));

    fd_ = fd;
    dir_fd_ = dir_fd;
    name_ = std::move(name);
    dev_ = id.st_dev;
    ino_ = id.st_ino;
    owner_pid_ = getpid();
    owner_generation_ = generation;
    path_ = path;
    layout_ = layout;
    write_map_ = static_cast<unsigned char*>(map);
    return {};
}

Status SpillFile::check_owner() const {
    if (!is_open() || owner_generation_ == process_generation()) return {};
    return CoreError::io_message("cold_path " + path_ + " belongs to process " + std::to_string(owner_pid_) +
                                 ": a copy of the buffer in another process cannot use it");
}

void SpillFile::write_header(std::uint64_t cold_count) {
    const std::uint64_t header[3] = {layout_.obs_dim, layout_.act_dim, cold_count};
    std::memcpy(write_map_, header, sizeof header);
}

void SpillFile::write_record(std::size_t slot, const float* obs, const float* next_obs, const float* action,
                             float reward, bool terminated, bool truncated) {
    if (slot >= layout_.capacity) panic("spill slot " + std::to_string(slot) + " out of range");
    const std::size_t obs_bytes = layout_.obs_dim * sizeof(float);
    const std::size_t act_bytes = layout_.act_dim * sizeof(float);
    unsigned char* p = write_map_ + layout_.record_offset(slot);
    std::memcpy(p, obs, obs_bytes);
    std::memcpy(p + obs_bytes, next_obs, obs_bytes);
    std::memcpy(p + 2 * obs_bytes, action, act_bytes);
    p += 2 * obs_bytes + act_bytes;
    std::memcpy(p, &reward, sizeof reward);
    p[4] = terminated ? 1 : 0;
    p[5] = truncated ? 1 : 0;
}

Status SpillFile::refresh_reader() {
    if (!is_open()) panic("spill file read before it was opened");
    if (auto st = check_owner(); !st) return st;
    if (msync(write_map_, layout_.file_bytes, MS_SYNC) != 0) return CoreError::io(errno);
    unmap_reader();
    struct stat st {};
    if (fstat(fd_, &st) != 0) return CoreError::io(errno);
    if (static_cast<std::uint64_t>(st.st_size) < layout_.file_bytes)
        return CoreError::io_message("cold_path " + path_ + " is shorter than its reserved length");
    void* map = mmap(nullptr, layout_.file_bytes, PROT_READ, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) return CoreError::io(errno);
    read_map_ = static_cast<const unsigned char*>(map);
    return {};
}

void SpillFile::read_record(std::size_t slot, float* obs, float* next_obs, float* action, float* reward,
                            std::uint8_t* terminated, std::uint8_t* truncated) const {
    if (read_map_ == nullptr) panic("spill slot " + std::to_string(slot) + " unreadable");
    decode_record(read_map_, slot, obs, next_obs, action, reward, terminated, truncated);
}

void SpillFile::read_written_record(std::size_t slot, float* obs, float* next_obs, float* action, float* reward,
                                    std::uint8_t* terminated, std::uint8_t* truncated) const {
    if (write_map_ == nullptr) panic("spill slot " + std::to_string(slot) + " unreadable");
    decode_record(write_map_, slot, obs, next_obs, action, reward, terminated, truncated);
}

void SpillFile::decode_record(const unsigned char* map, std::size_t slot, float* obs, float* next_obs, float* action,
                              float* reward, std::uint8_t* terminated, std::uint8_t* truncated) const {
    if (slot >= layout_.capacity) panic("spill slot " + std::to_string(slot) + " unreadable");
    const std::size_t obs_bytes = layout_.obs_dim * sizeof(float);
    const std::size_t act_bytes = layout_.act_dim * sizeof(float);
    const unsigned char* p = map + layout_.record_offset(slot);
    std::memcpy(obs, p, obs_bytes);
    std::memcpy(next_obs, p + obs_bytes, obs_bytes);
    std::memcpy(action, p + 2 * obs_bytes, act_bytes);
    p += 2 * obs_bytes + act_bytes;
    std::memcpy(reward, p, sizeof *reward);
    *terminated = p[4] != 0 ? 1 : 0;
    *truncated = p[5] != 0 ? 1 : 0;
}

Status SpillFile::close_and_remove() {
    if (!is_open()) return {};
    // A copy in another process shares the file, the lock and the pages with the owner: it only
    // lets go of its own handles. The owner still holds the lock, so no other buffer can have
    // taken the file over; the entry is still checked, as it may since name another file.
    Status result;
    if (check_owner()) result = unlink_if_same(dir_fd_, name_, dev_, ino_);
    release();
    return result;
}

}  // namespace vesk::buffer
