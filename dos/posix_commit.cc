#include "dos/posix_commit.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "dos/posix_signals.h"
#include "dos/posix_streams.h"

namespace qd::posix {

CopyCommit::CopyCommit(HostPaths& paths) : paths_(paths), pid_(getpid()) {}

std::unique_ptr<File> CopyCommit::createTemp(const std::string& dir, std::string& path,
                                             IoResult& result) {
  result = IoResult::kFailed;
  std::string hostDir;
  if (!paths_.hostDirectory(dir, hostDir)) return nullptr;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name =
        ".qd-" + std::to_string(pid_) + "-" + std::to_string(++tempCounter_) + ".tmp";
    std::string host = joinPath(hostDir, name);
    // A signal between creating the file and registering it would leave it
    // behind: both happen with the terminating signals held back.
    sigset_t previous;
    holdTerminatingSignals(previous);
    int slot = registerCleanup(host);
    int fd = -1;
    int openError = ENAMETOOLONG;
    if (slot >= 0) {
      fd = open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
      openError = errno;
      if (fd < 0) releaseCleanup(slot);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0 && openError == EEXIST) continue;
    if (fd < 0) {
      result = ioResultOf(openError);
      return nullptr;
    }
    FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) {
      ::close(fd);
      unlink(host.c_str());
      releaseCleanup(slot);
      return nullptr;
    }
    paths_.added(host);
    path = dir + name;
    tempHosts_[path] = {host, slot};
    result = IoResult::kOk;
    return openStream(stream);
  }
  return nullptr;
}

IoResult CopyCommit::rename(const std::string& from, const std::string& to) {
  std::string hostFrom, hostTo;
  auto temp = tempHosts_.find(from);
  int slot = -1;
  if (temp != tempHosts_.end()) {
    hostFrom = temp->second.host;
    slot = temp->second.slot;
  } else if (!paths_.hostPath(from, hostFrom)) {
    return IoResult::kFailed;
  }
  if (!paths_.hostPath(to, hostTo, nullptr, true)) return IoResult::kFailed;
  // The kernel refuses the name as the medium compares names, case folding
  // included, with nothing between the check and the rename.
  if (renameat2(AT_FDCWD, hostFrom.c_str(), AT_FDCWD, hostTo.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return IoResult::kExists;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return ioResultOf(errno);
    // A file system that takes no flags still refuses to link onto a name.
    if (link(hostFrom.c_str(), hostTo.c_str()) != 0) {
      return errno == EEXIST ? IoResult::kExists : ioResultOf(errno);
    }
    unlink(hostFrom.c_str());
  }
  releaseCleanup(slot);
  tempHosts_.erase(from);
  paths_.erased(hostFrom);
  paths_.added(hostTo);
  return IoResult::kOk;
}

int CopyCommit::remove(const std::string& path) {
  std::string host;
  auto temp = tempHosts_.find(path);
  if (temp != tempHosts_.end()) {
    // Our own temporary file goes whatever its mode: the refusal below
    // protects the user's read-only files, not what the run wrote.
    host = temp->second.host;
    int slot = temp->second.slot;
    tempHosts_.erase(temp);
    int removed = unlink(host.c_str());
    releaseCleanup(slot);
    if (removed != 0) return -1;
    paths_.erased(host);
    return 0;
  }
  if (!paths_.hostPath(path, host)) return -1;
  struct stat st;
  if (::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  if ((st.st_mode & S_IWUSR) == 0) return -1;  // DOS refuses to delete a read-only file
  if (unlink(host.c_str()) != 0) return -1;
  paths_.erased(host);
  return 0;
}

RemoveResult CopyCommit::removeSource(const SourceRef& ref) {
  const auto* source = dynamic_cast<const PosixSourceRef*>(&ref);
  if (source == nullptr || !source->directory) return RemoveResult::kChanged;
  const int dirFd = source->directory->fd;
  const char* name = source->name.c_str();
  struct stat st;
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return RemoveResult::kChanged;
  // A link given as the source is deleted itself, as long as it still leads
  // to the file that was copied.
  if (S_ISLNK(st.st_mode) && fstatat(dirFd, name, &st, 0) != 0) return RemoveResult::kChanged;
  if (st.st_dev != source->device || st.st_ino != source->inode || st.st_size != source->size ||
      st.st_mtim.tv_sec != source->mtime.tv_sec || st.st_mtim.tv_nsec != source->mtime.tv_nsec) {
    return RemoveResult::kChanged;
  }
  if ((st.st_mode & S_IWUSR) == 0) return RemoveResult::kKept;  // read-only, as DOS refuses it
  if (unlinkat(dirFd, name, 0) != 0) return RemoveResult::kKept;
  paths_.erased(source->host);
  return RemoveResult::kRemoved;
}

int CopyCommit::syncDirectory(const std::string& dir) {
  std::string host;
  if (!paths_.hostDirectory(dir, host)) return -1;
  int fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = 0;
  while (fsync(fd) != 0) {
    if (errno != EINTR) {
      result = -1;
      break;
    }
  }
  ::close(fd);
  return result;
}

int CopyCommit::syncVolume(const std::string& dir) {
  std::string host;
  if (!paths_.hostDirectory(dir, host)) return -1;
  int fd = open(nearestExisting(host).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = syncfs(fd);
  ::close(fd);
  return result == 0 ? 0 : -1;
}

void CopyCommit::setCleanupPath(const std::string& path) {
  if (path.empty()) {
    releaseAllCleanups();
    for (auto& [dosPath, temp] : tempHosts_) temp.slot = -1;
    return;
  }
  std::string host;
  auto temp = tempHosts_.find(path);
  if (temp != tempHosts_.end()) return;  // registered when it was made
  if (!paths_.hostPath(path, host)) return;
  sigset_t previous;
  holdTerminatingSignals(previous);
  registerCleanup(host);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace qd::posix
