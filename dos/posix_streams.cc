#include "dos/posix_streams.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "dos/services.h"

namespace qd::posix {

IoResult ioResultOf(int error) {
  return error == ENOSPC || error == EDQUOT ? IoResult::kFull : IoResult::kFailed;
}

SourceDirectory::~SourceDirectory() {
  ::close(fd);
  --held;
}

namespace {

// EINTR is retried here, not by the callers.
ssize_t readSome(int fd, void* data, size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, data, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Writes all of `parts` (two at most) or fails; the bytes that reached the
// file go to `done`, and errno tells why a write failed (ENOSPC a full
// medium; a write that moved nothing with no error is taken as EIO).
bool writeAll(int fd, struct iovec* parts, int count, size_t& done) {
  done = 0;
  while (count > 0) {
    if (parts->iov_len == 0) {
      ++parts;
      --count;
      continue;
    }
    ssize_t n =
        count == 1 ? ::write(fd, parts->iov_base, parts->iov_len) : ::writev(fd, parts, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
    for (size_t left = static_cast<size_t>(n); left > 0 && count > 0;) {
      const size_t step = std::min(left, parts->iov_len);
      parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + step;
      parts->iov_len -= step;
      left -= step;
      if (parts->iov_len == 0) {
        ++parts;
        --count;
      }
    }
  }
  return true;
}

// Buffers of streams closed, kept for the next ones: a run opens two
// streams per file, and freeing and taking their buffers each time makes
// the heap shrink and grow again, a call each way.
std::pair<size_t, std::unique_ptr<uint8_t[]>> gSpareBuffers[4];

std::unique_ptr<uint8_t[]> takeBuffer(size_t size) {
  for (auto& [bytes, spare] : gSpareBuffers) {
    if (spare && bytes == size) return std::move(spare);
  }
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]);
}

void keepBuffer(std::unique_ptr<uint8_t[]> buffer, size_t size) {
  for (auto& spare : gSpareBuffers) {
    if (buffer && !spare.second) spare = {size, std::move(buffer)};
  }
}

// A stream of our own over the descriptor rather than stdio's: what it holds
// is written together with the write that overflows it, in one call, and a
// source is read to its end in as few calls as its size allows.
class PosixFile : public File {
 public:
  PosixFile(int fd, bool keepFd, const struct stat* opened, std::unique_ptr<PosixSourceRef> source)
      : fd_(fd), keepFd_(keepFd), source_(std::move(source)) {
    if (opened != nullptr) {
      opened_ = *opened;
      haveOpened_ = true;
      stated_ = opened->st_size;
    }
  }
  ~PosixFile() override {
    if (open_) closeStream();
    keepBuffer(std::move(held_), capacity_);
    keepBuffer(std::move(ahead_), kAhead + 1);
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  bool setBuffer(uint32_t size) override {
    if (size > 0x7FFF) return false;
    if (flushHeld() != 0) return false;
    unbuffered_ = size == 0;
    keepBuffer(std::move(held_), capacity_);
    capacity_ = size;
    if (size == 0) return true;
    held_ = takeBuffer(size);
    return held_ != nullptr;
  }
  uint32_t read(void* buffer, uint32_t itemSize, uint32_t count) override {
    const size_t bytes = size_t{itemSize} * count;
    if (bytes == 0) return 0;
    auto* data = static_cast<uint8_t*>(buffer);
    size_t done = takeAhead(data, bytes);
    while (done < bytes && !atEnd_) {
      const size_t need = bytes - done;
      const off_t rest = stated_ - offset_;
      // Where the rest of the file, as its size states, and one byte more
      // fit the read-ahead, one call reads them: fewer bytes than asked at
      // the stated end show the end of the file (no call more is needed to
      // learn it), and the byte beyond shows a file that holds more than its
      // size says. Unbuffered, or with more left, the caller's buffer takes
      // the bytes straight.
      if (!unbuffered_ && rest >= 0 && rest < kAhead && need <= kAhead) {
        if (!fillAhead(std::max<size_t>(need, static_cast<size_t>(rest) + 1))) break;
        done += takeAhead(data + done, need);
        continue;
      }
      ssize_t n = readSome(fd_, data + done, need);
      if (n <= 0) {
        atEnd_ = n == 0;
        break;
      }
      offset_ += n;
      done += static_cast<size_t>(n);
    }
    return static_cast<uint32_t>(done / itemSize);
  }
  uint32_t write(const void* buffer, uint32_t itemSize, uint32_t count) override {
    const size_t bytes = size_t{itemSize} * count;
    if (bytes == 0) return 0;
    if (!unbuffered_ && heldBytes_ + bytes <= capacity_) {
      if (!held_) held_ = takeBuffer(capacity_);
      if (!held_) {
        failed(ENOMEM);
        return 0;
      }
      std::memcpy(held_.get() + heldBytes_, buffer, bytes);
      heldBytes_ += bytes;
      return count;
    }
    // What is held goes first, in the same call, so the file keeps the order
    // of the writes; the whole items of this write that reached it count.
    struct iovec parts[2] = {{held_.get(), heldBytes_}, {const_cast<void*>(buffer), bytes}};
    const size_t heldBefore = heldBytes_;
    heldBytes_ = 0;
    size_t moved = 0;
    const bool whole = writeAll(fd_, parts, 2, moved);
    if (!whole) failed(errno);
    if (moved < heldBefore) return 0;
    return static_cast<uint32_t>((moved - heldBefore) / itemSize);
  }
  int flush() override { return flushHeld(); }
  int sync() override {
    if (flushHeld() != 0) return -1;
    while (fsync(fd_) != 0) {
      if (errno != EINTR) return failed(errno);
    }
    return 0;
  }
  bool info(OpenFileInfo& out) override {
    struct stat st = opened_;
    if (!haveOpened_ && fstat(fd_, &st) != 0) return false;
    haveOpened_ = false;
    out.size = static_cast<uint64_t>(st.st_size);
    out.stamp = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    out.permissions = static_cast<uint16_t>(st.st_mode & 0777);
    return true;
  }
  int setStamp(const Stamp& stamp) override {
    // The access time is set too (to now, as a new file has it): the exFAT
    // FUSE driver, told to leave it, drops the last-write time as well.
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_sec = static_cast<time_t>(stamp.seconds);
    times[1].tv_nsec = static_cast<long>(stamp.nanoseconds);
    return futimens(fd_, times) == 0 ? 0 : failed(errno);
  }
  int setPermissions(uint16_t bits) override {
    if (fchmod(fd_, static_cast<mode_t>(bits & 0777)) == 0) return 0;
    // A FAT or similar mount fixes every file's mode by its options and
    // refuses any other as not permitted: the copy keeps what it gives.
    if (errno == EPERM) return 0;
    return failed(errno);
  }
  int close() override {
    if (!open_) return failed(EBADF);
    return closeStream();
  }

  IoResult error() const override { return error_; }
  std::unique_ptr<SourceRef> sourceRef() override { return std::move(source_); }

 private:
  // The read-ahead holds a whole step of the copy (64 KiB) and the byte past
  // it: more than the stream buffer's 0x7FFF bytes, since reading a small
  // file in one call is the point of it. It holds only bytes the caller
  // asks for next, never past the file's stated end and one byte.
  static constexpr off_t kAhead = off_t{1} << 16;

  int failed(int error) {
    error_ = ioResultOf(error);
    return -1;
  }
  int flushHeld() {
    if (heldBytes_ == 0) return 0;
    struct iovec part = {held_.get(), heldBytes_};
    heldBytes_ = 0;
    size_t moved = 0;
    return writeAll(fd_, &part, 1, moved) ? 0 : failed(errno);
  }
  int closeStream() {
    open_ = false;
    int result = flushHeld();
    if (!keepFd_ && ::close(fd_) != 0 && result == 0) result = failed(errno);
    return result;
  }
  size_t takeAhead(uint8_t* data, size_t bytes) {
    const size_t n = std::min(bytes, aheadBytes_ - aheadAt_);
    if (n == 0) return 0;
    std::memcpy(data, ahead_.get() + aheadAt_, n);
    aheadAt_ += n;
    return n;
  }
  // False on a read error or at the end (nothing more to take).
  bool fillAhead(size_t want) {
    if (!ahead_) ahead_ = takeBuffer(kAhead + 1);
    if (!ahead_) return false;
    want = std::min<size_t>(want, static_cast<size_t>(kAhead) + 1);
    ssize_t n = readSome(fd_, ahead_.get(), want);
    aheadAt_ = aheadBytes_ = 0;
    if (n <= 0) {
      atEnd_ = n == 0;
      return false;
    }
    offset_ += n;
    aheadBytes_ = static_cast<size_t>(n);
    // A regular file's read comes back short only at its end.
    if (static_cast<size_t>(n) < want && offset_ >= stated_) atEnd_ = true;
    return true;
  }

  int fd_;
  bool keepFd_;
  bool open_ = true;
  bool unbuffered_ = false;
  std::unique_ptr<uint8_t[]> held_;  // what a write holds, capacity_ bytes
  size_t capacity_ = 8192;
  size_t heldBytes_ = 0;
  std::unique_ptr<uint8_t[]> ahead_;  // what a read fetched ahead
  size_t aheadAt_ = 0, aheadBytes_ = 0;
  off_t stated_ = -1;  // the size as the file was opened; -1 when unknown
  off_t offset_ = 0;   // the bytes the descriptor has given
  bool atEnd_ = false;
  struct stat opened_ = {};
  bool haveOpened_ = false;
  IoResult error_ = IoResult::kOk;
  std::unique_ptr<PosixSourceRef> source_;
};

}  // namespace

std::unique_ptr<File> openStream(int fd, bool keepFd, const struct stat* opened,
                                 std::unique_ptr<PosixSourceRef> source) {
  return std::make_unique<PosixFile>(fd, keepFd, opened, std::move(source));
}

Sources::Sources(HostPaths& paths) : paths_(paths) {
  // A batch of copies holds the directory of each of its sources open until
  // they are deleted: sources from many directories need more descriptors
  // than the usual soft limit.
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

std::shared_ptr<SourceDirectory> Sources::sourceDirectory(const std::string& hostDir) {
  auto known = sourceDirs_.find(hostDir);
  if (known != sourceDirs_.end()) {
    if (auto held = known->second.lock()) return held;
  }
  int fd = open(hostDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto held = std::make_shared<SourceDirectory>(fd);
  // Only directories with a source still to be deleted stay open, and the
  // last one, where the next source most likely is.
  if (sourceDirs_.size() > 64)
    std::erase_if(sourceDirs_, [](auto& e) { return e.second.expired(); });
  sourceDirs_[hostDir] = held;
  lastSourceDir_ = held;
  return held;
}

std::unique_ptr<File> Sources::openRead(const std::string& path) {
  // Opened without blocking, so that a FIFO put in a file's place cannot hang
  // the run; anything but a regular file is refused. The name as it came is
  // tried first, which spares the look-up for nearly every source. The file
  // is opened by its name within its directory, the same pair by which the
  // mover deletes it.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  std::string host;
  if (!paths_.hostPath(path, host, nullptr, true) || isDeviceName(lastComponent(host)))
    return nullptr;
  std::shared_ptr<SourceDirectory> dir = sourceDirectory(parentOf(host));
  int fd = dir ? openat(dir->fd, lastComponent(host).c_str(), flags) : -1;
  if (fd < 0 && (errno == ENOENT || !dir)) {
    if (!paths_.hostPath(path, host) || isDeviceName(lastComponent(host))) return nullptr;
    dir = sourceDirectory(parentOf(host));
    if (!dir) return nullptr;
    fd = openat(dir->fd, lastComponent(host).c_str(), flags);
  }
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  // O_NONBLOCK stays: it has no effect on a regular file's reads, and
  // clearing it would cost a call per file.
  auto source = std::make_unique<PosixSourceRef>();
  source->directory = std::move(dir);
  source->name = lastComponent(host);
  source->host = host;
  source->device = st.st_dev;
  source->inode = st.st_ino;
  source->size = st.st_size;
  source->mtime = st.st_mtim;
  return openStream(fd, false, &st, std::move(source));
}

}  // namespace qd::posix
