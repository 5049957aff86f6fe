#include "dos/posix_commit.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>

#include "dos/posix_signals.h"
#include "dos/posix_streams.h"

namespace qd::posix {

namespace {

// The boot id without its dashes: 32 hex digits, or "" when it cannot be read.
std::string bootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id, line;
  if (!std::getline(in, line)) return {};
  for (char c : line) {
    if (std::isxdigit(static_cast<unsigned char>(c))) id += c;
  }
  return id.size() == 32 ? id : std::string();
}

// The machine's id: the 32 hex digits of /etc/machine-id, or else the host
// name in hex (so that it holds no dash); "" when neither can be had.
std::string machineId() {
  std::ifstream in("/etc/machine-id");
  std::string line;
  if (std::getline(in, line) && line.size() == 32 &&
      std::all_of(line.begin(), line.end(),
                  [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return line;
  }
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) != 0) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (const char* c = host; *c != '\0'; ++c) {
    id += kHex[static_cast<unsigned char>(*c) >> 4];
    id += kHex[static_cast<unsigned char>(*c) & 0xF];
  }
  return id;
}

bool allHex(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c));
  });
}

// The number of the process's pid namespace ("pid:[4026531836]"), or "".
std::string pidNamespace() {
  char link[64];
  ssize_t n = readlink("/proc/self/ns/pid", link, sizeof(link) - 1);
  if (n <= 0) return {};
  std::string text(link, static_cast<size_t>(n));
  size_t open = text.find('['), close = text.find(']');
  if (open == std::string::npos || close == std::string::npos || close <= open + 1) return {};
  std::string number = text.substr(open + 1, close - open - 1);
  bool digits = std::all_of(number.begin(), number.end(),
                            [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  return digits ? number : std::string();
}

bool allDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

// Removes a temporary name, again while the call is interrupted or the
// medium is busy.
bool unlinkTemporary(const std::string& host) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (unlink(host.c_str()) == 0 || errno == ENOENT) return true;
    if (errno != EINTR && errno != EBUSY) return false;
  }
  return false;
}

}  // namespace

CopyCommit::CopyCommit(HostPaths& paths)
    : paths_(paths),
      unnamedPossible_(access("/proc/self/fd", X_OK) == 0),
      machine_(machineId()),
      boot_(bootId()),
      pidSpace_(pidNamespace()),
      pid_(getpid()) {
  if (pidSpace_.empty()) boot_.clear();
}

CopyCommit::~CopyCommit() {
  for (auto& [path, temp] : temps_) {
    if (temp.fd >= 0) ::close(temp.fd);
  }
  releaseVolumes();
}

namespace {

// True for an ext2, ext3 or ext4 volume (open at `fd`, on `device`) that has
// no journal: jbd2 lists every journal it runs under /proc/fs/jbd2, by the
// name of the volume's block device.
bool unjournalledExt(int fd, dev_t device) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0 || fs.f_type != 0xEF53) return false;
  const std::string sys = "/sys/dev/block/" + std::to_string(major(device)) + ":" +
                          std::to_string(minor(device)) + "/uevent";
  std::ifstream in(sys);
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.rfind("DEVNAME=", 0) == 0) name = line.substr(8);
  }
  if (name.empty()) return true;  // unknown: taken as the careful case
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  DIR* journals = opendir("/proc/fs/jbd2");
  if (journals == nullptr) return true;
  bool found = false;
  while (struct dirent* e = readdir(journals)) {
    found |= std::string(e->d_name).rfind(name + "-", 0) == 0;
  }
  closedir(journals);
  return !found;
}

}  // namespace

const CopyCommit::Volume* CopyCommit::holdVolume(const std::string& hostDir) {
  auto known = dirDevices_.find(hostDir);
  if (known == dirDevices_.end()) {
    struct stat st;
    if (::stat(hostDir.c_str(), &st) != 0) return nullptr;
    known = dirDevices_.emplace(hostDir, st.st_dev).first;
  }
  for (const Volume& v : volumes_) {
    if (v.device == known->second) return &v;
  }
  int fd = open(hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  volumes_.push_back({known->second, fd, unjournalled(fd, known->second)});
  return &volumes_.back();
}

// Asked once per volume and disk: a volume is let go after each commit and
// held again for the next batch, and whether it keeps a journal stays.
bool CopyCommit::unjournalled(int fd, dev_t device) {
  auto known = journals_.find(device);
  if (known != journals_.end()) return known->second;
  const bool without = unjournalledExt(fd, device);
  journals_.emplace(device, without);
  return without;
}

void CopyCommit::releaseVolumes() {
  for (const Volume& v : volumes_) ::close(v.fd);
  volumes_.clear();
  dirDevices_.clear();
  journals_.clear();
  noUnnamed_.clear();
  swept_.clear();
}

std::unique_ptr<File> CopyCommit::createTemp(const std::string& dir, std::string& path,
                                             IoResult& result) {
  result = IoResult::kFailed;
  std::string hostDir;
  if (!paths_.hostDirectory(dir, hostDir)) return nullptr;
  // Held before the copy's first write: the volume's next sync reports any
  // write error from here on, whoever else syncs it meanwhile.
  const Volume* volume = holdVolume(hostDir);
  if (volume == nullptr) {
    result = ioResultOf(errno);
    return nullptr;
  }
  const dev_t device = volume->device;
  sweep(hostDir);
  if (unnamedPossible_ && !volume->unjournalled && noUnnamed_.count(device) == 0) {
    std::unique_ptr<File> copy = createUnnamed(dir, hostDir, path, result);
    if (copy || result != IoResult::kOk) return copy;
    noUnnamed_.insert(device);
  }
  return createNamed(dir, hostDir, path, result);
}

std::unique_ptr<File> CopyCommit::createUnnamed(const std::string& dir, const std::string& hostDir,
                                                std::string& path, IoResult& result) {
  result = IoResult::kFailed;
  int fd = open(hostDir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    // Refused by the file system (or a kernel without unnamed files): the
    // caller makes a named one. kOk with no file says so.
    if (errno == EOPNOTSUPP || errno == EISDIR) result = IoResult::kOk;
    if (result != IoResult::kOk) result = ioResultOf(errno);
    return nullptr;
  }
  // A name by which rename and remove know the copy; the medium never shows
  // it.
  path = dir + ".qd-unnamed-" + std::to_string(++tempCounter_);
  temps_[path] = {"", -1, fd};
  ++unnamedHeld_;
  result = IoResult::kOk;
  // The descriptor outlives the stream: the copy is linked by it at the
  // commit, which closes it.
  return openStream(fd, true);
}

std::unique_ptr<File> CopyCommit::createNamed(const std::string& dir, const std::string& hostDir,
                                              std::string& path, IoResult& result) {
  result = IoResult::kFailed;
  // The name tells a later run whether the process that made it is gone:
  // of which machine it was (a network directory is shared by several), of
  // which boot, and which process of which pid namespace.
  std::string prefix = ".qd-" + std::to_string(pid_) + "-";
  if (!boot_.empty()) {
    prefix = ".qd-" + boot_ + "-" + pidSpace_ + "-" + std::to_string(pid_) + "-";
    if (!machine_.empty()) prefix.insert(4, machine_ + "-");
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix + std::to_string(++tempCounter_) + ".tmp";
    std::string host = joinPath(hostDir, name);
    // The name is registered before the file is made, so that no signal
    // finds the file there and not registered. A signal before the file is
    // made removes nothing (the name is ours alone, a leftover of a process
    // gone at most), so the signals need not be held back.
    int slot = registerCleanup(host);
    int fd = -1;
    int openError = ENAMETOOLONG;
    if (slot >= 0) {
      fd = open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
      openError = errno;
      if (fd < 0) releaseCleanup(slot);
    }
    if (fd < 0 && openError == EEXIST) continue;
    if (fd < 0) {
      result = ioResultOf(openError);
      return nullptr;
    }
    paths_.added(host);
    path = dir + name;
    temps_[path] = {host, slot, -1};
    result = IoResult::kOk;
    return openStream(fd, false);
  }
  return nullptr;
}

void CopyCommit::sweepDirectory(const std::string& dir) {
  std::string hostDir;
  if (paths_.hostDirectory(dir, hostDir)) sweep(hostDir);
}

void CopyCommit::sweep(const std::string& hostDir) {
  if (boot_.empty() || !swept_.insert(hostDir).second) return;
  for (const std::string& name : paths_.namesStartingWith(hostDir, ".qd-")) {
    if (!gone(name)) continue;
    std::string host = joinPath(hostDir, name);
    if (unlink(host.c_str()) == 0) paths_.erased(host);
  }
}

bool CopyCommit::gone(const std::string& name) const {
  // .qd-MACHINE-BOOT-NS-PID-N.tmp, or .qd-BOOT-NS-PID-N.tmp as runs made
  // them before they named the machine
  const std::string tail = ".tmp";
  if (name.size() <= 4 + tail.size() ||
      name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  std::vector<std::string> parts;
  std::string body = name.substr(4, name.size() - 4 - tail.size());
  size_t start = 0;
  while (true) {
    size_t dash = body.find('-', start);
    parts.push_back(body.substr(start, dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  if (parts.size() == 5) {
    // Of another machine, nothing can be told: its run may be writing.
    if (!allHex(parts[0]) || machine_.empty() || parts[0] != machine_) return false;
    parts.erase(parts.begin());
  }
  if (parts.size() != 4 || parts[0].size() != 32 || !allHex(parts[0]) || !allDigits(parts[1]) ||
      !allDigits(parts[2]) || !allDigits(parts[3])) {
    return false;
  }
  // Every process of an earlier boot is gone; of this boot, only a process
  // of this pid namespace can be asked after.
  if (parts[0] != boot_) return true;
  if (parts[1] != pidSpace_ || parts[2].size() > 9) return false;
  long pid = std::stol(parts[2]);
  if (pid == pid_) return false;
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool CopyCommit::linkUnnamed(int fd, const std::string& hostTo) {
  // By the descriptor itself where the process may (CAP_DAC_READ_SEARCH):
  // that spares the walk through /proc of every link. Refused (ENOENT),
  // it is not tried again in this run.
  if (linkByDescriptor_) {
    if (linkat(fd, "", AT_FDCWD, hostTo.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT) return false;
  }
  const std::string through = "/proc/self/fd/" + std::to_string(fd);
  if (linkat(AT_FDCWD, through.c_str(), AT_FDCWD, hostTo.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return false;
  }
  linkByDescriptor_ = false;
  return true;
}

IoResult CopyCommit::rename(const std::string& from, const std::string& to) {
  std::string hostFrom, hostTo;
  auto temp = temps_.find(from);
  int slot = -1;
  if (temp != temps_.end() && temp->second.fd >= 0) {
    if (!paths_.hostPath(to, hostTo, nullptr, true)) return IoResult::kFailed;
    // The link refuses a name that stands, as the medium compares names.
    if (!linkUnnamed(temp->second.fd, hostTo)) {
      return errno == EEXIST ? IoResult::kExists : ioResultOf(errno);
    }
    ::close(temp->second.fd);
    --unnamedHeld_;
    temps_.erase(temp);
    paths_.added(hostTo);
    return IoResult::kOk;
  }
  if (temp != temps_.end()) {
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
      if (errno == EEXIST) return IoResult::kExists;
      if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return ioResultOf(errno);
      // A medium with neither (the exFAT FUSE driver) takes a plain rename
      // once the name is seen free: only a name made in the instant between
      // could be replaced, where refusing would leave such media unusable.
      struct stat taken;
      if (lstat(hostTo.c_str(), &taken) == 0) return IoResult::kExists;
      if (errno != ENOENT) return ioResultOf(errno);
      if (::rename(hostFrom.c_str(), hostTo.c_str()) != 0) return ioResultOf(errno);
    } else if (!unlinkTemporary(hostFrom)) {
      // Two names for one copy: the new one is taken back (while it is
      // still the copy), and the copy has failed; the temporary name stays
      // registered for removal.
      struct stat ours, named;
      if (lstat(hostFrom.c_str(), &ours) == 0 && lstat(hostTo.c_str(), &named) == 0 &&
          ours.st_dev == named.st_dev && ours.st_ino == named.st_ino) {
        unlink(hostTo.c_str());
      }
      return IoResult::kFailed;
    }
  }
  releaseCleanup(slot);
  temps_.erase(from);
  paths_.erased(hostFrom);
  paths_.added(hostTo);
  return IoResult::kOk;
}

int CopyCommit::remove(const std::string& path) {
  std::string host;
  auto temp = temps_.find(path);
  if (temp != temps_.end() && temp->second.fd >= 0) {
    // An unnamed copy is gone with its last descriptor.
    ::close(temp->second.fd);
    --unnamedHeld_;
    temps_.erase(temp);
    return 0;
  }
  if (temp != temps_.end()) {
    // Our own temporary file goes whatever its mode: the refusal below
    // protects the user's read-only files, not what the run wrote.
    host = temp->second.host;
    int slot = temp->second.slot;
    temps_.erase(temp);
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

namespace {

int fsyncRetried(int fd) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

}  // namespace

int CopyCommit::syncThroughDaemon(int volumeFd, const std::string& hostDir, dev_t device) {
  // A FUSE daemon (an NTFS or exFAT stick, a network mount) hears of no
  // volume sync: what it wrote may still lie in its own medium's cache.
  // Only an fsync of each file and of the directory asks it to put them
  // there.
  struct statfs fs;
  if (fstatfs(volumeFd, &fs) != 0 || fs.f_type != FUSE_SUPER_MAGIC) return 0;
  for (const auto& [dosPath, temp] : temps_) {
    const bool own = temp.fd >= 0;
    int fd = own ? temp.fd : ::open(temp.host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    const int result = fstat(fd, &st) == 0 && st.st_dev != device ? 0 : fsyncRetried(fd);
    if (!own) ::close(fd);
    if (result != 0) return -1;
  }
  int fd = ::open(hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int result = fsyncRetried(fd);
  ::close(fd);
  return result;
}

int CopyCommit::syncVolume(const std::string& dir) {
  std::string host;
  if (!paths_.hostDirectory(dir, host)) return -1;
  const std::string existing = nearestExisting(host);
  // Through the descriptor held since the first copy, the sync reports
  // every write error since the last sync through it; one opened now would
  // miss an error that another process's sync was told of first.
  struct stat st;
  if (::stat(existing.c_str(), &st) == 0) {
    for (auto v = volumes_.begin(); v != volumes_.end(); ++v) {
      if (v->device != st.st_dev) continue;
      if (syncfs(v->fd) != 0) return -1;
      // The first sync's flush may precede the last metadata it wrote; the
      // second one's flush follows it.
      if (v->unjournalled && syncfs(v->fd) != 0) return -1;
      if (syncThroughDaemon(v->fd, existing, v->device) != 0) return -1;
      // With no copy waiting for its name, nothing is left for the held
      // descriptor to answer for: the next copy holds the volume afresh.
      // Let go now, so that the disk can be unmounted the moment a prompt
      // shows.
      if (temps_.empty()) {
        ::close(v->fd);
        volumes_.erase(v);
      }
      return 0;
    }
  }
  int fd = open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = syncfs(fd);
  struct stat opened;
  if (result == 0 && fstat(fd, &opened) == 0 && unjournalled(fd, opened.st_dev)) {
    result = syncfs(fd);
  }
  if (result == 0 && fstat(fd, &opened) == 0) {
    result = syncThroughDaemon(fd, existing, opened.st_dev);
  }
  ::close(fd);
  return result == 0 ? 0 : -1;
}

void CopyCommit::setCleanupPath(const std::string& path) {
  if (path.empty()) {
    releaseAllCleanups();
    for (auto& [dosPath, temp] : temps_) temp.slot = -1;
    return;
  }
  std::string host;
  auto temp = temps_.find(path);
  if (temp != temps_.end()) return;  // registered when it was made
  if (!paths_.hostPath(path, host)) return;
  registerCleanup(host);
}

}  // namespace qd::posix
