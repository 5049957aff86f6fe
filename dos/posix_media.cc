#include "dos/posix_media.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "dos/services.h"

namespace qd::posix {

std::string mediumMount(HostPaths& paths, uint8_t drive, const std::string& dirPath) {
  std::string host;
  if (drive != 3 || !paths.hostDirectory(dirPath, host)) return {};
  char canonical[PATH_MAX];
  if (realpath(nearestExisting(host).c_str(), canonical) == nullptr) return {};
  std::string path = canonical;
  struct stat here;
  if (::stat(path.c_str(), &here) != 0) return {};
  // The mount point is the topmost directory on the same device: its parent
  // lies on another one.
  while (path != "/") {
    std::string parent = parentOf(path);
    struct stat above;
    if (::stat(parent.c_str(), &above) != 0) return {};
    if (above.st_dev != here.st_dev) return path;
    path = parent;
  }
  return path;
}

DiskFreeInfo diskFree(HostPaths& paths, uint8_t drive, const std::string& dirPath) {
  DiskFreeInfo failed;
  failed.sectorsPerCluster = kDriveQueryFailed;
  std::string host;
  if (drive != 3 || !paths.hostDirectory(dirPath, host)) return failed;
  struct statvfs vfs;
  if (statvfs(host.c_str(), &vfs) != 0 && statvfs(nearestExisting(host).c_str(), &vfs) != 0) {
    return failed;
  }
  uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  return presentVolume(unit, vfs.f_bavail, vfs.f_blocks);
}

void settleFreedRoom(HostPaths& paths, uint8_t drive, const std::string& dirPath) {
  std::string host;
  if (drive != 3 || !paths.hostDirectory(dirPath, host)) return;
  const std::string existing = nearestExisting(host);
  struct statfs fs;
  if (statfs(existing.c_str(), &fs) != 0 || fs.f_type != BTRFS_SUPER_MAGIC) return;
  // btrfs frees a deleted file's extents when its transaction commits, up
  // to half a minute later: a stick cleared just before the run would be
  // planned with the room it had before.
  int fd = open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  syncfs(fd);
  close(fd);
}

}  // namespace qd::posix
