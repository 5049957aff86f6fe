/*
 * Gives access by byte offset to a disk image or block device, in three ways: a memory buffer with
 * injectable failures, an open file descriptor, and a wrapper that records what passes through to
 * another device. The first two refuse a range that does not lie wholly inside the device before
 * moving bytes. FileDevice::open decides by the kind of path how to claim it, and turns down an
 * image that is found mounted.
 */
#include "dos/fat/block_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "dos/fat/mount_info.h"

namespace qd::fat {

// Compares by subtraction because offset + length could wrap around. With size 100, offset 90 and
// length 20, 20 <= 10 fails; offset 100 with length 0 passes.
bool rangeInside(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

MemoryDevice::MemoryDevice(uint64_t size) : bytes_(static_cast<size_t>(size), 0) {}

MemoryDevice::MemoryDevice(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

bool MemoryDevice::read(uint64_t offset, std::span<uint8_t> out) {
  if (failReads_ || !rangeInside(offset, out.size(), bytes_.size())) return false;
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return true;
}

// Refused and empty writes advance the counter too, so failWritesFrom counts calls, not successes.
bool MemoryDevice::write(uint64_t offset, std::span<const uint8_t> data) {
  uint64_t number = writes_++;
  if (failWritesFrom_ >= 0 && number >= static_cast<uint64_t>(failWritesFrom_)) return false;
  if (!rangeInside(offset, data.size(), bytes_.size())) return false;
  if (data.empty()) return true;
  // A write may end exactly at the limit. One that crosses it fails whole and stores nothing: with
  // a limit of 512, 512 bytes at offset 0 pass and 513 do not.
  if (offset + data.size() > failAbove_) return false;
  std::memcpy(bytes_.data() + offset, data.data(), data.size());
  return true;
}

bool MemoryDevice::flush() {
  ++flushes_;
  return !failFlushes_;
}

void MemoryDevice::failWritesFrom(int64_t n) {
  // Counted from now: after 5 writes, n = 2 sets 7, so two more succeed and the third fails. A
  // negative n lifts the failure.
  failWritesFrom_ = n < 0 ? -1 : static_cast<int64_t>(writes_) + n;
}

void MemoryDevice::failWritesAbove(uint64_t offset) { failAbove_ = offset; }

namespace {

std::string errnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// The backing file of loop device `name` ("loop0"), "" when none.
std::string loopBackingFile(const std::string& name) {
  std::ifstream in("/sys/block/" + name + "/loop/backing_file");
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

// Compares device and inode numbers rather than names, so another path to the same image also
// matches. A path that cannot be examined counts as not mounted.
bool imageIsMounted(const std::string& path) {
  struct stat image {};
  if (::stat(path.c_str(), &image) != 0) return false;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::optional<MountInfoLine> mount = parseMountInfoLine(line);
    if (!mount) continue;
    const std::string& source = mount->source;
    if (source.empty() || source[0] != '/') continue;
    std::string candidate = source;
    // An image mounted through a loop device is listed under the device's name, so its backing
    // file is what must be compared.
    if (source.rfind("/dev/loop", 0) == 0) {
      std::string backing = loopBackingFile(source.substr(5));
      if (!backing.empty()) candidate = backing;
    }
    struct stat other {};
    if (::stat(candidate.c_str(), &other) != 0) continue;
    if (S_ISREG(other.st_mode) && other.st_dev == image.st_dev && other.st_ino == image.st_ino) {
      return true;
    }
  }
  return false;
}

std::unique_ptr<FileDevice> FileDevice::open(const std::string& path, bool create,
                                             uint64_t createSize, std::string* why) {
  auto fail = [&](const std::string& reason) -> std::unique_ptr<FileDevice> {
    if (why) *why = reason;
    return nullptr;
  };
  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && (errno != ENOENT || !create)) return fail(errnoText("cannot open", path));
  if (exists && S_ISBLK(st.st_mode)) {
    // O_EXCL on a block device fails while the system holds it (mounted).
    int fd = ::open(path.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    if (fd < 0) return fail(errnoText("cannot open", path));
    uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
      ::close(fd);
      return fail(errnoText("cannot size", path));
    }
    return std::unique_ptr<FileDevice>(new FileDevice(fd, bytes, true));
  }
  if (exists && !S_ISREG(st.st_mode)) return fail(path + " is neither an image nor a device");
  // For a regular file O_EXCL alone does not detect a mount, so the mount table is searched
  // instead.
  if (exists && imageIsMounted(path)) return fail(path + " is mounted");
  // O_EXCL makes creation fail if the file has appeared since the stat above, so it is not
  // overwritten.
  int flags = O_RDWR | O_CLOEXEC | (exists ? 0 : O_CREAT | O_EXCL);
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return fail(errnoText("cannot open", path));
  if (!exists) {
    if (ftruncate(fd, static_cast<off_t>(createSize)) != 0) {
      // Cleaning up may change errno, which errnoText reads for the message.
      int saved = errno;
      ::close(fd);
      ::unlink(path.c_str());
      errno = saved;
      return fail(errnoText("cannot create", path));
    }
    return std::unique_ptr<FileDevice>(new FileDevice(fd, createSize, false));
  }
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return fail(errnoText("cannot open", path));
  }
  return std::unique_ptr<FileDevice>(new FileDevice(fd, static_cast<uint64_t>(st.st_size), false));
}

// The device takes over the descriptor; its destructor closes it.
std::unique_ptr<FileDevice> FileDevice::adopt(int fd, uint64_t size, bool blockDevice) {
  return std::unique_ptr<FileDevice>(new FileDevice(fd, size, blockDevice));
}

FileDevice::~FileDevice() { ::close(fd_); }

bool FileDevice::read(uint64_t offset, std::span<uint8_t> out) {
  if (!rangeInside(offset, out.size(), size_)) return false;
  size_t done = 0;
  while (done < out.size()) {
    ssize_t got =
        ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    // A short image reads as a medium that fails there.
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool FileDevice::write(uint64_t offset, std::span<const uint8_t> data) {
  if (!rangeInside(offset, data.size(), size_)) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t put =
        ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    // A write that moves nothing counts as failure, since retrying it could loop forever.
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

bool FileDevice::flush() {
  // The image never changes size, so its data is all a flush must keep.
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool RecordingDevice::read(uint64_t offset, std::span<uint8_t> out) {
  return inner_.read(offset, out);
}

bool RecordingDevice::write(uint64_t offset, std::span<const uint8_t> data) {
  // Only writes that succeeded are recorded, in order with the flushes. The bytes are copied
  // because the caller may reuse its buffer.
  if (!inner_.write(offset, data)) return false;
  events_.push_back(Event{false, offset, std::vector<uint8_t>(data.begin(), data.end())});
  return true;
}

bool RecordingDevice::flush() {
  if (!inner_.flush()) return false;
  events_.push_back(Event{true, 0, {}});
  return true;
}

}  // namespace qd::fat
