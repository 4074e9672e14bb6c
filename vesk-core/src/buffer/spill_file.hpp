// The spill file of the memory-mapped buffer's cold tier: a 24-byte header of three little-endian
// u64 (obs_dim, act_dim, cold_count), then fixed-size packed records, read and written through
// shared memory maps.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/core_error.hpp"

namespace vesk::buffer {

// Sizes of the file for one buffer. A record is obs, next_obs (obs_dim float32 each), action
// (act_dim float32), reward (float32), terminated and truncated (one byte each), unpadded.
struct SpillLayout {
    static constexpr std::size_t kHeaderBytes = 24;

    std::size_t obs_dim = 0;
    std::size_t act_dim = 0;
    std::size_t capacity = 0;  // records
    std::size_t record_bytes = 0;
    std::size_t file_bytes = 0;  // header plus capacity records

    // Nothing when a size overflows 64 bits.
    static std::optional<SpillLayout> make(std::size_t obs_dim, std::size_t act_dim, std::size_t capacity);

    std::size_t record_offset(std::size_t slot) const { return kHeaderBytes + slot * record_bytes; }
};

// One open spill file. Owns the descriptor (holding an exclusive advisory lock on the file), a
// handle on its directory, and both maps. Used by one caller at a time, in the process that opened
// it: a copy inherited by a forked child shares the file and the maps but owns neither.
class SpillFile {
public:
    SpillFile() = default;
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;
    SpillFile(SpillFile&& other) noexcept;
    SpillFile& operator=(SpillFile&& other) noexcept;
    // Unmaps and closes without removing the file: owners call close_and_remove first.
    ~SpillFile();

    // Opens `path` (never through a symbolic link; created with mode 0600 when missing), locks it
    // exclusively without waiting, truncates it, reserves layout.file_bytes on disk and maps it
    // read-write. The directory is resolved here, once, so a relative path keeps naming this file
    // after the working directory changes. A file locked by another live buffer is refused
    // untouched. A failure after the lock leaves nothing open and gives back what the reservation
    // took: a file created here is removed, a file that was there before is left empty.
    Status open(const std::string& path, const SpillLayout& layout);
    bool is_open() const { return fd_ >= 0; }

    // An Io error when the file was opened by another process, i.e. this object is a copy that a
    // forked child inherited: such a copy must neither write, flush nor remove the parent's file.
    Status check_owner() const;

    // Both require an open file owned by this process (check_owner).
    void write_header(std::uint64_t cold_count);
    void write_record(std::size_t slot, const float* obs, const float* next_obs, const float* action, float reward,
                      bool terminated, bool truncated);

    // Flushes the writable map synchronously and maps the file afresh for reading. A failed flush
    // keeps the old read map; a later failure leaves none. Refused in a process that does not own
    // the file.
    Status refresh_reader();
    bool has_reader() const { return read_map_ != nullptr; }

    // Copies record `slot` through the read map; flags come back as 0 or 1.
    void read_record(std::size_t slot, float* obs, float* next_obs, float* action, float* reward,
                     std::uint8_t* terminated, std::uint8_t* truncated) const;
    // As read_record, through the writable map: the record as last written, whether flushed or not. Requires an
    // open file owned by this process.
    void read_written_record(std::size_t slot, float* obs, float* next_obs, float* action, float* reward,
                             std::uint8_t* terminated, std::uint8_t* truncated) const;

    // Removes the file if its directory entry still names the file this object opened (same device
    // and inode), then unmaps and closes it. Always ends closed; reports a failed removal.
    // A copy in a process that does not own the file only unmaps and closes its own handles.
    Status close_and_remove();

private:
    void unmap_reader();
    void decode_record(const unsigned char* map, std::size_t slot, float* obs, float* next_obs, float* action,
                       float* reward, std::uint8_t* terminated, std::uint8_t* truncated) const;
    void release();

    int fd_ = -1;
    int dir_fd_ = -1;   // the directory the file was created or found in
    std::string name_;  // the file's name inside that directory
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    pid_t owner_pid_ = 0;
    std::uint64_t owner_generation_ = 0;  // see process_generation() (common/fork_generation.hpp)
    std::string path_;
    SpillLayout layout_;
    unsigned char* write_map_ = nullptr;
    const unsigned char* read_map_ = nullptr;
};

}  // namespace vesk::buffer
