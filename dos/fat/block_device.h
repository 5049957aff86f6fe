// The medium under a FAT volume: a flat run of bytes that can be read,
// written and flushed.
//
// `BlockDevice` is the one seam between the FAT format code and the outside
// world. `FileDevice` is the real one (an image file or a block device),
// `MemoryDevice` keeps the bytes in memory and takes faults as data, and
// `RecordingDevice` logs every write and flush so that a test can rebuild the
// medium as a power cut at any moment would have left it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qd::fat {

class BlockDevice {
 public:
  virtual ~BlockDevice() = default;
  // Reads `out.size()` bytes at `offset`. False on any failure, including a
  // range that leaves [0, size()); `out` is then unspecified.
  virtual bool read(uint64_t offset, std::span<uint8_t> out) = 0;
  // Writes `data` at `offset`. False on any failure; a range that leaves
  // [0, size()) is refused before anything is written.
  virtual bool write(uint64_t offset, std::span<const uint8_t> data) = 0;
  // Puts every write issued so far on the medium (fsync). False on failure.
  virtual bool flush() = 0;
  // Size of the medium in bytes.
  virtual uint64_t size() const = 0;
};

// True when [offset, offset + length) lies inside a medium of `size` bytes
// (no wrap-around).
bool rangeInside(uint64_t offset, uint64_t length, uint64_t size);

// A medium held in memory, for tests and fuzzing. Faults are set as data.
class MemoryDevice : public BlockDevice {
 public:
  // A zero-filled medium of `size` bytes.
  explicit MemoryDevice(uint64_t size);
  // A medium holding exactly `bytes`.
  explicit MemoryDevice(std::vector<uint8_t> bytes);

  bool read(uint64_t offset, std::span<uint8_t> out) override;
  bool write(uint64_t offset, std::span<const uint8_t> data) override;
  bool flush() override;
  uint64_t size() const override { return bytes_.size(); }

  std::vector<uint8_t>& bytes() { return bytes_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

  // Write number `n` (0 = the next one) and every write after it fail;
  // -1 (the default) lets every write through.
  void failWritesFrom(int64_t n);
  // Writes that touch any byte at or above `offset` fail, as a medium that
  // is smaller than it claims (or full) would.
  void failWritesAbove(uint64_t offset);
  // Every read fails while set.
  void failReads(bool fail) { failReads_ = fail; }
  // Every flush fails while set.
  void failFlushes(bool fail) { failFlushes_ = fail; }

  // Writes and flushes seen so far (failed ones included).
  uint64_t writeCount() const { return writes_; }
  uint64_t flushCount() const { return flushes_; }

 private:
  std::vector<uint8_t> bytes_;
  int64_t failWritesFrom_ = -1;
  uint64_t failAbove_ = UINT64_MAX;
  bool failReads_ = false;
  bool failFlushes_ = false;
  uint64_t writes_ = 0;
  uint64_t flushes_ = 0;
};

// An image file or a block device. Closes it on destruction.
class FileDevice : public BlockDevice {
 public:
  // Opens `path` for reading and writing. When it does not exist and
  // `create` is set, creates it as a zero-filled file of `createSize` bytes
  // (mode 0644). A block device is opened with O_EXCL, so one that the
  // system holds (mounted) is refused; an image file that
  // /proc/self/mountinfo shows mounted is refused as well. nullptr on
  // failure, with the reason in `*why` when `why` is given.
  static std::unique_ptr<FileDevice> open(const std::string& path, bool create, uint64_t createSize,
                                          std::string* why);
  // Takes over `fd`, an image file or block device of `size` bytes that the
  // caller opened (read-only, when writes are to fail), and closes it on
  // destruction.
  static std::unique_ptr<FileDevice> adopt(int fd, uint64_t size, bool blockDevice);
  ~FileDevice() override;
  FileDevice(const FileDevice&) = delete;
  FileDevice& operator=(const FileDevice&) = delete;

  bool read(uint64_t offset, std::span<uint8_t> out) override;
  bool write(uint64_t offset, std::span<const uint8_t> data) override;
  // fdatasync of the file or device (an image never changes size, so its
  // data and the allocation that holds it are all there is to keep).
  bool flush() override;
  uint64_t size() const override { return size_; }

  // True when a block device rather than an image file is open.
  bool isBlockDevice() const { return blockDevice_; }

 private:
  FileDevice(int fd, uint64_t size, bool blockDevice)
      : fd_(fd), size_(size), blockDevice_(blockDevice) {}
  int fd_;
  uint64_t size_;
  bool blockDevice_;
};

// True when the file at `path` (device and inode) is the source of a mounted
// file system according to /proc/self/mountinfo, or sits on a loop device
// that is mounted. False when it cannot be told.
bool imageIsMounted(const std::string& path);

// Passes everything through to another device and logs each write (its
// offset and bytes) and each flush, in order, failed ones left out.
class RecordingDevice : public BlockDevice {
 public:
  struct Event {
    bool isFlush = false;
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
  };

  explicit RecordingDevice(BlockDevice& inner) : inner_(inner) {}

  bool read(uint64_t offset, std::span<uint8_t> out) override;
  bool write(uint64_t offset, std::span<const uint8_t> data) override;
  bool flush() override;
  uint64_t size() const override { return inner_.size(); }

  const std::vector<Event>& events() const { return events_; }
  void clearEvents() { events_.clear(); }

 private:
  BlockDevice& inner_;
  std::vector<Event> events_;
};

}  // namespace qd::fat
