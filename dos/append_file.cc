/*
 * Appends text durably to a host file and works out names for where files went. An AppendFile owns
 * its descriptor from open to destruction, and its sync covers the directory entry as well when
 * the file is new. The volume functions go from a mount point to a device number, then to the link
 * in /dev/disk that leads to that device.
 */
#include "dos/append_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "dos/fat/mount_info.h"
#include "dos/posix_paths.h"

namespace qd {

std::unique_ptr<AppendFile> AppendFile::open(const std::string& path, std::string* why) {
  bool created = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // O_EXCL lets only the run that really made the file set created, which later decides whether
    // the directory needs syncing.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    created = fd >= 0;
    // Another run made it meanwhile: append to theirs.
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) {
    if (why) *why = std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (why) *why = "not a regular file";
    ::close(fd);
    return nullptr;
  }
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<AppendFile>(new AppendFile(fd, posix::parentOf(path), created));
}

AppendFile::~AppendFile() { ::close(fd_); }

bool AppendFile::write(std::string_view text) {
  while (!text.empty()) {
    // A write may take only part of the text, so the loop drops what was taken and goes on with
    // the rest.
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool AppendFile::sync() {
  if (::fdatasync(fd_) != 0) return false;
  if (!created_) return true;
  int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool synced = ::fsync(dir) == 0;
  ::close(dir);
  // Cleared only on success, so a failed directory sync is tried again by the next call.
  if (synced) created_ = false;
  return synced;
}

bool mountedDevice(std::istream& mountinfo, const std::string& mountPoint, dev_t& device) {
  std::string line;
  bool found = false;
  while (std::getline(mountinfo, line)) {
    // The kernel escapes a space in the mount point as \040: compared as
    // written, /media/usb stick would never be found.
    std::optional<fat::MountInfoLine> mount = fat::parseMountInfoLine(line);
    if (!mount || mount->mountPoint != mountPoint) continue;
    // The loop runs on after a match, since a later line is the mount on top: with 0:50 and then
    // 8:17 at one place, 8:17 is the answer.
    device = makedev(mount->major, mount->minor);
    found = true;
  }
  return found;
}

namespace {

std::string linkNaming(const char* dir, dev_t device) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return "";
  std::string name;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    std::string path = std::string(dir) + "/" + e->d_name;
    // stat follows the link to its block device, whose own number is st_rdev; st_dev would give
    // the file system that holds the node.
    if (::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device) {
      name = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return name;
}

}  // namespace

std::string volumeIdentity(const std::string& mountPoint) {
  dev_t device = 0;
  std::ifstream mountinfo("/proc/self/mountinfo");
  if (!mountedDevice(mountinfo, mountPoint, device)) return "";
  std::string uuid = linkNaming("/dev/disk/by-uuid", device);
  if (!uuid.empty()) return "UUID=" + uuid;
  std::string label = linkNaming("/dev/disk/by-label", device);
  if (!label.empty()) return "LABEL=" + label;
  return "";
}

std::string workingDirectory() {
  // With a null buffer and size 0, the C library allocates the result itself, hence the free
  // below.
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return "";
  std::string dir = cwd;
  std::free(cwd);
  return dir;
}

std::string hostAbsolutePath(const std::string& dosPath, const std::string& workingDir) {
  std::string path = dosPath;
  // The drive letter is dropped even without a backslash after it: "C:OUT\A.TXT" becomes
  // "OUT/A.TXT" and is then taken from workingDir.
  if (path.size() >= 2 && path[1] == ':') path.erase(0, 2);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (!path.empty() && path[0] == '/') return path;
  if (workingDir.empty()) return path;
  std::string base = workingDir;
  if (base.back() != '/') base += '/';
  return base + path;
}

}  // namespace qd
