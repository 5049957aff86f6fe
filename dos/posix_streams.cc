#include "dos/posix_streams.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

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

class PosixFile : public File {
 public:
  // `opened`, when given, is the status read as the file was opened; it
  // answers the first `info`. `source`, when given, is the handle that
  // `sourceRef` hands out.
  PosixFile(FILE* stream, int fd, const struct stat* opened = nullptr,
            std::unique_ptr<PosixSourceRef> source = nullptr)
      : stream_(stream), fd_(fd), source_(std::move(source)) {
    if (opened != nullptr) {
      opened_ = *opened;
      haveOpened_ = true;
    }
  }
  ~PosixFile() override {
    if (stream_ != nullptr) std::fclose(stream_);
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  bool setBuffer(uint32_t size) override {
    if (size > 0x7FFF) return false;
    unbuffered_ = size == 0;
    if (size == 0) return std::setvbuf(stream_, nullptr, _IONBF, 0) == 0;
    return std::setvbuf(stream_, nullptr, _IOFBF, size) == 0;
  }
  uint32_t read(void* buffer, uint32_t itemSize, uint32_t count) override {
    if (!unbuffered_ || itemSize == 0) {
      return static_cast<uint32_t>(std::fread(buffer, itemSize, count, stream_));
    }
    // Unbuffered, the stream would read a byte at a time: the file is read
    // straight into the caller's buffer, as much as it gives.
    auto* data = static_cast<uint8_t*>(buffer);
    const size_t bytes = size_t{itemSize} * count;
    size_t done = 0;
    while (done < bytes) {
      ssize_t n = ::read(fd_, data + done, bytes - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return static_cast<uint32_t>(done / itemSize);
  }
  uint32_t write(const void* buffer, uint32_t itemSize, uint32_t count) override {
    errno = 0;
    const size_t bytes = size_t{itemSize} * count;
    // A step of many clusters goes to the file in one call: the stream would
    // first top up its own buffer of a few KiB and write that apart.
    if (bytes >= kDirectWrite) return writeDirect(buffer, itemSize, count);
    size_t moved = std::fwrite(buffer, itemSize, count, stream_);
    if (moved != count) failed(errno);
    return static_cast<uint32_t>(moved);
  }
  int flush() override { return std::fflush(stream_) == 0 ? 0 : failed(errno); }
  int sync() override {
    if (std::fflush(stream_) != 0) return failed(errno);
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
    FILE* stream = stream_;
    stream_ = nullptr;
    return std::fclose(stream) == 0 ? 0 : failed(errno);
  }

  IoResult error() const override { return error_; }
  std::unique_ptr<SourceRef> sourceRef() override { return std::move(source_); }

 private:
  int failed(int error) {
    error_ = ioResultOf(error);
    return -1;
  }
  static constexpr size_t kDirectWrite = 0x8000;
  // What the stream holds is written out first, so the file keeps the order
  // of the writes; the whole items that reached the file are counted.
  uint32_t writeDirect(const void* buffer, uint32_t itemSize, uint32_t count) {
    if (std::fflush(stream_) != 0) {
      failed(errno);
      return 0;
    }
    const auto* data = static_cast<const uint8_t*>(buffer);
    const size_t bytes = size_t{itemSize} * count;
    size_t done = 0;
    while (done < bytes) {
      ssize_t n = ::write(fd_, data + done, bytes - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed(n < 0 ? errno : EIO);
        break;
      }
      done += static_cast<size_t>(n);
    }
    return static_cast<uint32_t>(done / itemSize);
  }
  FILE* stream_;
  int fd_;
  bool unbuffered_ = false;
  struct stat opened_ = {};
  bool haveOpened_ = false;
  IoResult error_ = IoResult::kOk;
  std::unique_ptr<PosixSourceRef> source_;
};

struct StreamCookie {
  int fd;
  bool keepFd;
};

ssize_t cookieRead(void* cookie, char* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::read(static_cast<StreamCookie*>(cookie)->fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Writes all or fails: the stream takes a short count as a failed write,
// with errno as the system left it (ENOSPC tells a full medium).
ssize_t cookieWrite(void* cookie, const char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(static_cast<StreamCookie*>(cookie)->fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int cookieClose(void* cookie) {
  auto* c = static_cast<StreamCookie*>(cookie);
  int result = c->keepFd ? 0 : ::close(c->fd);
  delete c;
  return result;
}

}  // namespace

FILE* streamOver(int fd, const char* mode, bool keepFd) {
  auto* cookie = new StreamCookie{fd, keepFd};
  cookie_io_functions_t io{cookieRead, cookieWrite, nullptr, cookieClose};
  FILE* stream = fopencookie(cookie, mode, io);
  if (stream == nullptr) delete cookie;
  return stream;
}

std::unique_ptr<File> openStream(FILE* stream, int fd, const struct stat* opened,
                                 std::unique_ptr<PosixSourceRef> source) {
  return std::make_unique<PosixFile>(stream, fd, opened, std::move(source));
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
  FILE* stream = streamOver(fd, "rb", false);
  if (stream == nullptr) {
    ::close(fd);
    return nullptr;
  }
  auto source = std::make_unique<PosixSourceRef>();
  source->directory = std::move(dir);
  source->name = lastComponent(host);
  source->host = host;
  source->device = st.st_dev;
  source->inode = st.st_ino;
  source->size = st.st_size;
  source->mtime = st.st_mtim;
  return std::make_unique<PosixFile>(stream, fd, &st, std::move(source));
}

}  // namespace qd::posix
