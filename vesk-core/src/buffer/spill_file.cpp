// The spill file: opening, locking, reserving, mapping, packed record access and removal.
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

SpillFile::SpillFile(SpillFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      dev_(other.dev_),
      ino_(other.ino_),
      path_(std::move(other.path_)),
      layout_(other.layout_),
      write_map_(std::exchange(other.write_map_, nullptr)),
      read_map_(std::exchange(other.read_map_, nullptr)) {}

SpillFile& SpillFile::operator=(SpillFile&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        dev_ = other.dev_;
        ino_ = other.ino_;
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
}

Status SpillFile::open(const std::string& path, const SpillLayout& layout) {
    if (is_open()) panic("spill file opened twice");
    if (path.find('\0') != std::string::npos) return CoreError::io_message("file name contained an unexpected NUL byte");
    if (layout.file_bytes > static_cast<std::size_t>(INT64_MAX))
        return CoreError::io_message("memory map length overflows isize");

    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return CoreError::io(errno);
    auto fail = [fd](CoreError err) {
        ::close(fd);
        return err;
    };

    struct stat st {};
    if (fstat(fd, &st) != 0) return fail(CoreError::io(errno));
    if (!S_ISREG(st.st_mode)) return fail(CoreError::io_message("cold_path " + path + " is not a regular file"));
    // The lock comes before the truncation: a file still mapped by another live buffer is refused
    // untouched, while a file left behind by a process that has ended carries no lock and is reused.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return fail(CoreError::io_message("cold_path " + path + " is in use by another buffer"));
        return fail(CoreError::io(errno));
    }
    if (ftruncate(fd, 0) != 0) return fail(CoreError::io(errno));
    // Reserving every block now turns a full disk into an error here instead of SIGBUS on a
    // later write through the map.
    int rc;
    do rc = posix_fallocate(fd, 0, static_cast<off_t>(layout.file_bytes));
    while (rc == EINTR);
    if (rc != 0) return fail(CoreError::io(rc));
    if (fstat(fd, &st) != 0) return fail(CoreError::io(errno));
    if (static_cast<std::uint64_t>(st.st_size) < layout.file_bytes)
        return fail(CoreError::io_message("cold_path " + path + " is shorter than its reserved length"));

    void* map = mmap(nullptr, layout.file_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return fail(CoreError::io(errno));

    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    path_ = path;
    layout_ = layout;
    write_map_ = static_cast<unsigned char*>(map);
    return {};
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
    if (slot >= layout_.capacity || read_map_ == nullptr) panic("spill slot " + std::to_string(slot) + " unreadable");
    const std::size_t obs_bytes = layout_.obs_dim * sizeof(float);
    const std::size_t act_bytes = layout_.act_dim * sizeof(float);
    const unsigned char* p = read_map_ + layout_.record_offset(slot);
    std::memcpy(obs, p, obs_bytes);
    std::memcpy(next_obs, p + obs_bytes, obs_bytes);
    std::memcpy(action, p + 2 * obs_bytes, act_bytes);
    p += 2 * obs_bytes + act_bytes;
    std::memcpy(reward, p, sizeof *reward);
    *terminated = p[4] != 0 ? 1 : 0;
    *truncated = p[5] != 0 ? 1 : 0;
}

Status SpillFile::close_and_remove() {
    Status result;
    unmap_reader();
    if (write_map_ != nullptr) munmap(write_map_, layout_.file_bytes);
    write_map_ = nullptr;
    if (fd_ >= 0) {
        // Remove only the file this object opened: the path may since name another file. The
        // lock is still held, so no other buffer can have taken this file over meanwhile.
        struct stat st {};
        if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_ && unlink(path_.c_str()) != 0)
            result = CoreError::io(errno);
        ::close(fd_);
        fd_ = -1;
    }
    return result;
}

}  // namespace vesk::buffer
