#include "dos/medium.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string_view>

#include "dos/fat/format.h"
#include "dos/fat/layout.h"
#include "dos/fd_info.h"
#include "dos/posix_paths.h"

namespace qd {

namespace {

Medium problem(MediumProblem why, std::string detail = {}) {
  Medium medium;
  medium.problem = why;
  medium.detail = std::move(detail);
  return medium;
}

Medium cannotOpen() {
  Medium medium = problem(MediumProblem::kCannotOpen, std::strerror(errno));
  medium.error = errno;
  return medium;
}

// A lock on the whole medium: shared for a reader, exclusive for a writer.
// OFD locks belong to the open file description, so the other drive letter
// of this same run conflicts as another run does, and closing the
// descriptor is what lets the medium go.
bool lockWhole(int fd, bool exclusive) {
  struct flock lock {};
  lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool isNumber(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  if (S_ISBLK(a.st_mode) || S_ISBLK(b.st_mode)) {
    return S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode) && a.st_rdev == b.st_rdev;
  }
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Reads descriptor `name` of the fdinfo directory `dir` into `info` (whose
// access mode stays O_RDWR when not given, so that an unknown holder
// counts). The kernel puts "flags:" and "ino:" among the first lines, so
// one small read has them; whatever follows (an epoll's or inotify's
// lists) is not needed. False with errno set, and `info` as it was, when it
// cannot be read.
bool readFdInfo(int dir, const char* name, FdInfo& info) {
  int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[256];
  ssize_t got = read(fd, text, sizeof text);
  int saved = errno;
  close(fd);
  if (got < 0) {
    errno = saved;
    return false;
  }
  parseFdInfo(std::string_view(text, static_cast<size_t>(got)), info);
  return true;
}

// Reads the first line of the file at `path` into `out` (at most `size` - 1
// bytes, without its newline). False when it cannot be read or is empty.
bool firstLine(const char* path, char* out, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t got = read(fd, out, size - 1);
  close(fd);
  if (got <= 0) return false;
  size_t length = static_cast<size_t>(got);
  out[length] = '\0';
  if (char* newline = std::strchr(out, '\n')) *newline = '\0';
  return out[0] != '\0';
}

// True when `dev` is the device of a mounted devtmpfs, by the "major:minor"
// field of /proc/self/mountinfo.
bool onDevtmpfs(dev_t dev) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 9, "devtmpfs ") != 0) continue;
    std::istringstream fields(line);
    std::string id, parent, numbers;
    fields >> id >> parent >> numbers;
    unsigned major = 0, minor = 0;
    if (std::sscanf(numbers.c_str(), "%u:%u", &major, &minor) == 2 && major == major(dev) &&
        minor == minor(dev)) {
      return true;
    }
  }
  return false;
}

// Removes the hidden temporary images of `base` in `dir` that a run whose
// process is gone left (it was killed while making the image).
void sweepStaleImages(const std::string& dir, const std::string& base) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  const std::string prefix = "." + base + ".qd-";
  while (dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".tmp") != 0) {
      continue;
    }
    std::string pid = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    if (!isNumber(pid.c_str()) || pid.size() > 9) continue;
    if (kill(static_cast<pid_t>(std::stol(pid)), 0) == 0 || errno != ESRCH) continue;
    unlinkat(dirfd(d), name.c_str(), 0);
  }
  closedir(d);
}

// fsync of directory `dir`; false with errno set when it failed.
bool syncDirectory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool synced = fsync(fd) == 0;
  int saved = errno;
  close(fd);
  errno = saved;
  return synced;
}

// A new image on the file `fd`, unnamed (O_TMPFILE) or under the hidden
// temporary name `temp`, until giveName() links it under `path`.
class UnnamedImage final : public NewImage {
 public:
  UnnamedImage(int fd, uint64_t bytes, std::string path, std::string dir, std::string temp)
      : file_(fat::FileDevice::adopt(fd, bytes, false)),
        fd_(fd),
        path_(std::move(path)),
        dir_(std::move(dir)),
        temp_(std::move(temp)) {}
  // The hidden temporary name is ours alone (made with O_EXCL).
  ~UnnamedImage() override {
    if (!temp_.empty()) unlink(temp_.c_str());
  }
  UnnamedImage(const UnnamedImage&) = delete;
  UnnamedImage& operator=(const UnnamedImage&) = delete;

  bool read(uint64_t offset, std::span<uint8_t> out) override { return file_->read(offset, out); }
  bool write(uint64_t offset, std::span<const uint8_t> data) override {
    return file_->write(offset, data);
  }
  // Until the image has its name, no cut can keep any of it, so no order
  // of its writes needs a flush to hold it.
  bool flush() override { return !named_ || file_->flush(); }
  uint64_t size() const override { return file_->size(); }

  bool giveName() override {
    if (named_) return true;
    // Everything in the image is on the medium before its name is.
    if (!file_->flush()) return false;
    // linkat and link never replace: an image someone made meanwhile is
    // kept, and this one stays unnamed.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    bool linked = temp_.empty() ? linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(),
                                         AT_SYMLINK_FOLLOW) == 0
                                : link(temp_.c_str(), path_.c_str()) == 0;
    if (!linked && !temp_.empty() && (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS)) {
      linked = renameIntoPlace();
    }
    if (!linked) return false;
    named_ = true;
    if (!temp_.empty()) {
      unlink(temp_.c_str());
      temp_.clear();
    }
    // The image's name must be on the medium before what it holds counts
    // as kept.
    return syncDirectory(dir_);
  }
  bool named() const override { return named_; }

 private:
  // For a medium that links no files (the exFAT FUSE driver): the hidden
  // image is renamed onto its name, never replacing one, or where the
  // medium refuses that too, once the name is seen free. False with errno
  // set (EEXIST when the name is taken).
  bool renameIntoPlace() {
    if (renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
      struct stat taken;
      if (lstat(path_.c_str(), &taken) == 0) {
        errno = EEXIST;
        return false;
      }
      if (errno != ENOENT || ::rename(temp_.c_str(), path_.c_str()) != 0) return false;
    }
    temp_.clear();
    return true;
  }

  std::unique_ptr<fat::FileDevice> file_;
  int fd_;  // file_'s
  std::string path_;
  std::string dir_;
  std::string temp_;  // the hidden temporary name, "" for an unnamed file
  bool named_ = false;
};

// A loop device together with the image behind it, held under the same
// lock as the device: the image is the volume, whichever of its names (the
// image, this device, another loop device over it) another holder uses.
class LoopBackedDevice final : public fat::BlockDevice {
 public:
  LoopBackedDevice(std::unique_ptr<fat::FileDevice> device, int backing)
      : device_(std::move(device)), backing_(backing) {}
  ~LoopBackedDevice() override { close(backing_); }
  LoopBackedDevice(const LoopBackedDevice&) = delete;
  LoopBackedDevice& operator=(const LoopBackedDevice&) = delete;

  bool read(uint64_t offset, std::span<uint8_t> out) override { return device_->read(offset, out); }
  bool write(uint64_t offset, std::span<const uint8_t> data) override {
    return device_->write(offset, data);
  }
  bool flush() override { return device_->flush(); }
  uint64_t size() const override { return device_->size(); }

 private:
  std::unique_ptr<fat::FileDevice> device_;
  int backing_;
};

// The image behind the loop device `fd`, opened for reading or writing;
// -1 when `fd` is no loop device or its image cannot be reached from here
// (another mount namespace, a file not ours to open, one deleted since).
int openLoopBacking(int fd, const struct stat& node, bool write) {
  struct loop_info64 info {};
  if (ioctl(fd, LOOP_GET_STATUS64, &info) != 0) return -1;
  std::ifstream in("/sys/dev/block/" + std::to_string(major(node.st_rdev)) + ":" +
                   std::to_string(minor(node.st_rdev)) + "/loop/backing_file");
  std::string path;
  if (!std::getline(in, path) || path.empty()) return -1;
  int backing = ::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (backing < 0) return -1;
  // The name may have been given to another file since the device took it.
  struct stat st {};
  if (fstat(backing, &st) != 0 || st.st_ino != info.lo_inode ||
      static_cast<uint64_t>(st.st_dev) != info.lo_device) {
    close(backing);
    return -1;
  }
  return backing;
}

// Formats the new image `image` as a floppy of `sizeKb` KB, labelled
// `label` unless that is empty. False when a write failed.
bool formatImage(fat::BlockDevice& image, uint32_t sizeKb, const std::string& label) {
  // DOS took the volume serial from the date and time of the format; the
  // nanoseconds keep the images of one series (made within a second) apart.
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const uint32_t serial =
      static_cast<uint32_t>(now.tv_sec) * 0x10001u ^ static_cast<uint32_t>(now.tv_nsec);
  return label.empty() ? fat::formatFloppy(image, sizeKb, serial, nullptr)
                       : fat::formatFloppy(image, sizeKb, serial, label,
                                           fat::dosStampFromUnix(now.tv_sec), nullptr);
}

// Makes the image at `path` (which does not exist), formatted and locked,
// with no name yet: it gets its name once what is first put in it is on
// the medium (NewImage), so that a kill never leaves a half-made image,
// nor anything at all where the file system takes unnamed files.
Medium makeImage(const std::string& path, uint32_t sizeKb, const std::string& label) {
  const std::string dir = posix::parentOf(path);
  std::string temp;
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return cannotOpen();
    sweepStaleImages(dir, posix::lastComponent(path));
    temp = (dir == "." && path.find('/') == std::string::npos ? "" : dir + "/") + "." +
           posix::lastComponent(path) + ".qd-" + std::to_string(getpid()) + ".tmp";
    unlink(temp.c_str());
    fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return cannotOpen();
  }
  const uint64_t bytes = uint64_t{sizeKb} * 1024;
  auto image = std::make_unique<UnnamedImage>(fd, bytes, path, dir, temp);
  struct stat st {};
  if (!lockWhole(fd, true) || ftruncate(fd, static_cast<off_t>(bytes)) != 0 ||
      fstat(fd, &st) != 0) {
    int saved = errno;
    image.reset();
    errno = saved;
    return cannotOpen();
  }
  if (!formatImage(*image, sizeKb, label)) {
    image.reset();
    errno = EIO;
    return cannotOpen();
  }
  Medium made;
  made.device = std::move(image);
  made.dev = st.st_dev;
  made.ino = st.st_ino;
  made.made = true;
  made.writable = true;
  return made;
}

}  // namespace

bool heldByAnotherProcess(int fd, bool anyMode) {
  struct stat target {};
  if (fstat(fd, &target) != 0) return false;
  const bool device = S_ISBLK(target.st_mode);
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  const pid_t self = getpid();
  // Since Linux 6.2 the size of a process's fd directory is the number of
  // descriptors it holds: a process with none (every kernel thread) then
  // costs one stat. Where the sizes are not given, our own (which holds
  // `fd`) reads 0, and every process is listed.
  struct stat own {};
  const bool sized = ::stat("/proc/self/fd", &own) == 0 && own.st_size > 0;
  bool held = false;
  while (!held) {
    dirent* process = readdir(proc);
    if (process == nullptr) break;
    if (!isNumber(process->d_name) || std::strtol(process->d_name, nullptr, 10) == self) continue;
    char path[sizeof "/proc//fdinfo" + 2 * sizeof process->d_name];
    if (sized) {
      std::snprintf(path, sizeof path, "/proc/%s/fd", process->d_name);
      struct stat fdDir {};
      if (::stat(path, &fdDir) == 0 && fdDir.st_size == 0) continue;
    }
    // The fdinfo directory lists the same descriptors as the fd directory,
    // and it refuses at once a process whose descriptors we may not read
    // (their links refuse us just the same): such a process costs one open.
    std::snprintf(path, sizeof path, "/proc/%s/fdinfo", process->d_name);
    DIR* fds = opendir(path);
    if (fds == nullptr) continue;  // gone, or not ours to see
    while (dirent* entry = readdir(fds)) {
      if (!isNumber(entry->d_name)) continue;
      FdInfo info;
      if (!readFdInfo(dirfd(fds), entry->d_name, info)) {
        // A refusal holds for every descriptor of the process, and its
        // links refuse us as well; a descriptor closed meanwhile is gone.
        // Otherwise (no descriptor left to read it with) its link decides.
        if (errno == EACCES || errno == EPERM) break;
        if (errno == ENOENT) continue;
      }
      // The inode number rules out nearly every descriptor without asking
      // its file system (a hung network mount would hang the stat).
      if (info.ino != 0 && !device && info.ino != target.st_ino) continue;
      std::snprintf(path, sizeof path, "/proc/%s/fd/%s", process->d_name, entry->d_name);
      struct stat other {};
      if (::stat(path, &other) != 0) continue;
      if (!sameFile(target, other)) continue;
      if (anyMode || info.accessMode != O_RDONLY) {
        held = true;
        break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return held;
}

bool backsLoopDevice(int fd) {
  struct stat image {};
  if (fstat(fd, &image) != 0 || !S_ISREG(image.st_mode)) return false;
  DIR* block = opendir("/sys/block");
  if (block == nullptr) return false;
  bool backs = false;
  while (dirent* entry = readdir(block)) {
    if (std::strncmp(entry->d_name, "loop", 4) != 0) continue;
    // Only a bound loop device has its loop/ attributes: an unbound one
    // costs one failed open.
    char path[sizeof "/sys/block//loop/backing_file" + sizeof entry->d_name];
    std::snprintf(path, sizeof path, "/sys/block/%s/loop/backing_file", entry->d_name);
    char backing[PATH_MAX + 1];
    if (!firstLine(path, backing, sizeof backing)) continue;
    struct stat other {};
    if (::stat(backing, &other) == 0 && sameFile(image, other)) {
      backs = true;
      break;
    }
  }
  closedir(block);
  return backs;
}

bool inDeviceFileSystem(const std::string& dir) {
  char resolved[PATH_MAX];
  if (realpath(dir.c_str(), resolved) == nullptr) {
    // A directory that is not there is judged by how it is written.
    return dir == "/dev" || dir.rfind("/dev/", 0) == 0;
  }
  std::string real = resolved;
  if (real == "/dev" || real.rfind("/dev/", 0) == 0) return true;
  struct stat st {};
  return ::stat(resolved, &st) == 0 && onDevtmpfs(st.st_dev);
}

Medium openMediumAt(const std::string& path, uint32_t sizeKb, const std::string& label, bool write,
                    bool makeMissing) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return errno == ENOTDIR ? problem(MediumProblem::kNoDirectory) : cannotOpen();
    const std::string dir = posix::parentOf(path);
    // A device that is not plugged in must not become an image in memory.
    if (inDeviceFileSystem(dir)) return problem(MediumProblem::kNoDevice);
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0) return cannotOpen();  // a link that leads nowhere
    struct stat parent {};
    if (::stat(dir.c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode)) {
      return problem(MediumProblem::kNoDirectory);
    }
    if (!write || !makeMissing) return problem(MediumProblem::kMissing);
    return makeImage(path, sizeKb, label);
  }
  bool block = S_ISBLK(st.st_mode);
  if (!block && !S_ISREG(st.st_mode)) {
    return problem(MediumProblem::kCannotOpen, "neither an image nor a device");
  }
  // O_EXCL on a block device fails while the system holds it (mounted, or
  // another exclusive opener).
  int fd = ::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | (block ? O_EXCL : 0));
  if (fd < 0) return errno == EBUSY ? problem(MediumProblem::kInUse) : cannotOpen();
  auto refuse = [fd](MediumProblem why) {
    close(fd);
    return problem(why);
  };
  if (!lockWhole(fd, write)) return refuse(MediumProblem::kInUse);
  // Holders that take no lock: a program with the file open for writing (a
  // FUSE mount of the image, whose mount names no image), any holder at all
  // when we are to write, a loop device over the image, a mount of it.
  if (heldByAnotherProcess(fd, write)) return refuse(MediumProblem::kInUse);
  if (!block && (backsLoopDevice(fd) || fat::imageIsMounted(path))) {
    return refuse(MediumProblem::kInUse);
  }
  uint64_t bytes = 0;
  if (block) {
    // A write-protected device opens for writing all the same and fails
    // each write later, deep in a copy: it is refused here, as an image
    // that cannot be written is refused by its open.
    int readOnly = 0;
    if (write && ioctl(fd, BLKROGET, &readOnly) == 0 && readOnly != 0) {
      close(fd);
      Medium refused = problem(MediumProblem::kCannotOpen, "the medium is write-protected");
      refused.error = EROFS;
      return refused;
    }
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
      int saved = errno;
      close(fd);
      errno = saved;
      return cannotOpen();
    }
  } else {
    if (fstat(fd, &st) != 0) {
      int saved = errno;
      close(fd);
      errno = saved;
      return cannotOpen();
    }
    bytes = static_cast<uint64_t>(st.st_size);
  }
  // A loop device is its image: another run or program on the image, or on
  // another loop device over it, holds this volume too.
  int backing = block ? openLoopBacking(fd, st, write) : -1;
  if (backing >= 0 && (!lockWhole(backing, write) || heldByAnotherProcess(backing, write))) {
    close(backing);
    return refuse(MediumProblem::kInUse);
  }
  Medium opened;
  std::unique_ptr<fat::FileDevice> file = fat::FileDevice::adopt(fd, bytes, block);
  if (backing >= 0) {
    opened.device = std::make_unique<LoopBackedDevice>(std::move(file), backing);
  } else {
    opened.device = std::move(file);
  }
  opened.dev = st.st_dev;
  opened.ino = st.st_ino;
  opened.writable = write;
  return opened;
}

}  // namespace qd
