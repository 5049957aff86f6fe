#include "dos/posix_dos.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dos/services.h"

namespace qd {

namespace {

// What the signal handler needs, kept where a handler may touch it.
// The files a signal removes: every temporary copy not yet renamed onto its
// target, a whole batch of them at most (and the few a caller registers).
// Their paths are packed into one arena, emptied whenever no slot is in use;
// pages never written cost no memory.
constexpr size_t kCleanupSlots = 4096;
constexpr size_t kCleanupArena = size_t{8} << 20;
struct CleanupSlot {
  volatile sig_atomic_t used;
  uint32_t offset;  // of the path in gCleanupArena
};
CleanupSlot gCleanup[kCleanupSlots];
char gCleanupArena[kCleanupArena];
size_t gArenaUsed = 0;  // these three are the program's own: the handler reads none
size_t gSlotsUsed = 0;
size_t gSlotHint = 0;
struct termios gSavedTerminal;
volatile sig_atomic_t gTerminalRaw = 0;

extern "C" void onTerminatingSignal(int) {
  for (CleanupSlot& slot : gCleanup) {
    if (slot.used) unlink(gCleanupArena + slot.offset);
  }
  if (gTerminalRaw) tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
  _exit(1);
}

// Holds back the signals whose handler removes the temporary file; the old
// mask goes to `previous`.
void holdTerminatingSignals(sigset_t& previous) {
  sigset_t terminating;
  sigemptyset(&terminating);
  sigaddset(&terminating, SIGINT);
  sigaddset(&terminating, SIGTERM);
  sigaddset(&terminating, SIGHUP);
  sigaddset(&terminating, SIGQUIT);
  sigprocmask(SIG_BLOCK, &terminating, &previous);
}

// Registers `host` for removal by a signal; the slot, or -1 when none is
// free or the path is too long. The caller holds the signals back.
int registerCleanup(const std::string& host) {
  if (gSlotsUsed == 0) gArenaUsed = 0;
  if (gSlotsUsed == kCleanupSlots || kCleanupArena - gArenaUsed <= host.size()) return -1;
  size_t i = gSlotHint;
  while (gCleanup[i].used) i = (i + 1) % kCleanupSlots;
  std::memcpy(gCleanupArena + gArenaUsed, host.c_str(), host.size() + 1);
  gCleanup[i].offset = static_cast<uint32_t>(gArenaUsed);
  gCleanup[i].used = 1;
  gArenaUsed += host.size() + 1;
  ++gSlotsUsed;
  gSlotHint = (i + 1) % kCleanupSlots;
  return static_cast<int>(i);
}

// The store that frees the slot is a single one: the handler sees the slot
// used or not, never half-released.
void releaseCleanup(int slot) {
  if (slot < 0 || !gCleanup[slot].used) return;
  gCleanup[slot].used = 0;
  --gSlotsUsed;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nothing sensible is left to do with lost output
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string parentOf(const std::string& host) {
  size_t slash = host.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return host.substr(0, slash);
}

std::string lastComponent(const std::string& host) {
  size_t slash = host.rfind('/');
  return slash == std::string::npos ? host : host.substr(slash + 1);
}

FileStatus statusOf(const struct stat& st, const std::string& name) {
  FileStatus status;
  if (S_ISDIR(st.st_mode)) {
    status.kind = EntryKind::kDirectory;
  } else if (S_ISREG(st.st_mode)) {
    status.kind = EntryKind::kRegular;
  } else {
    status.kind = EntryKind::kDevice;
  }
  status.size = static_cast<uint32_t>(st.st_size);
  status.tooLarge = static_cast<uint64_t>(st.st_size) > 0xFFFFFFFFu;
  status.readOnly = (st.st_mode & S_IWUSR) == 0;
  status.hidden = !name.empty() && name[0] == '.';
  return status;
}

// Hidden and system bits of the attribute other DOS layers and Samba keep.
void applyDosAttributes(const std::string& host, FileStatus& status) {
  char value[64];
  ssize_t n = getxattr(host.c_str(), "user.DOSATTRIB", value, sizeof(value) - 1);
  if (n <= 0) return;
  value[n] = '\0';
  unsigned long bits = 0;
  if (n > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
    bits = std::strtoul(value + 2, nullptr, 16);
  } else {
    return;
  }
  if (bits & 0x02) status.hidden = true;
  if (bits & 0x04) status.system = true;
}

FileStatus deviceStatus() {
  FileStatus status;
  status.kind = EntryKind::kDevice;
  return status;
}

// The nearest existing directory at or above `host`.
std::string nearestExisting(std::string host) {
  struct stat st;
  while (::stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (host == "/" || host == ".") return host;
    host = parentOf(host);
  }
  return host;
}

IoResult ioResultOf(int error) {
  return error == ENOSPC || error == EDQUOT ? IoResult::kFull : IoResult::kFailed;
}

}  // namespace

// A directory that sources were opened in, held open while a handle on one
// of them lives.
struct SourceDirectory {
  explicit SourceDirectory(int descriptor) : fd(descriptor) {}
  ~SourceDirectory() { ::close(fd); }
  SourceDirectory(const SourceDirectory&) = delete;
  SourceDirectory& operator=(const SourceDirectory&) = delete;
  int fd;
};

namespace {

struct PosixSourceRef : SourceRef {
  std::shared_ptr<SourceDirectory> directory;
  std::string name;  // as opened within `directory`
  std::string host;  // the host path, for the listings kept of the directory
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec mtime = {};
};

class PosixFile : public File {
 public:
  // `opened`, when given, is the status read as the file was opened; it
  // answers the first `info`. `source`, when given, is the handle that
  // `sourceRef` hands out.
  explicit PosixFile(FILE* stream, const struct stat* opened = nullptr,
                     std::unique_ptr<PosixSourceRef> source = nullptr)
      : stream_(stream), source_(std::move(source)) {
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
    if (size == 0) return std::setvbuf(stream_, nullptr, _IONBF, 0) == 0;
    return std::setvbuf(stream_, nullptr, _IOFBF, size) == 0;
  }
  uint32_t read(void* buffer, uint32_t itemSize, uint32_t count) override {
    return static_cast<uint32_t>(std::fread(buffer, itemSize, count, stream_));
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
    while (fsync(fileno(stream_)) != 0) {
      if (errno != EINTR) return failed(errno);
    }
    return 0;
  }
  bool info(OpenFileInfo& out) override {
    struct stat st = opened_;
    if (!haveOpened_ && fstat(fileno(stream_), &st) != 0) return false;
    haveOpened_ = false;
    out.size = static_cast<uint64_t>(st.st_size);
    out.stamp = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    out.permissions = static_cast<uint16_t>(st.st_mode & 0777);
    return true;
  }
  int setStamp(const Stamp& stamp) override {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(stamp.seconds);
    times[1].tv_nsec = static_cast<long>(stamp.nanoseconds);
    return futimens(fileno(stream_), times) == 0 ? 0 : failed(errno);
  }
  int setPermissions(uint16_t bits) override {
    if (fchmod(fileno(stream_), static_cast<mode_t>(bits & 0777)) == 0) return 0;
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
      ssize_t n = ::write(fileno(stream_), data + done, bytes - done);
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
  struct stat opened_ = {};
  bool haveOpened_ = false;
  IoResult error_ = IoResult::kOk;
  std::unique_ptr<PosixSourceRef> source_;
};

}  // namespace

PosixDos::PosixDos() : outIsTerminal_(isatty(STDOUT_FILENO) == 1), pid_(getpid()) {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = onTerminatingSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  sigaction(SIGQUIT, &action, nullptr);
  // A closed output pipe must not kill a run in the middle of a copy.
  signal(SIGPIPE, SIG_IGN);
  // A batch of copies holds the directory of each of its sources open until
  // they are deleted: sources from many directories need more descriptors
  // than the usual soft limit.
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

PosixDos::~PosixDos() {
  releaseStatDirectories();
  flushOut();
}

bool PosixDos::hostPath(const std::string& dosPath, std::string& host, struct stat* found,
                        bool lastAsGiven) {
  std::string path = dosPath;
  if (path.size() >= 2 && path[1] == ':') {
    if (path[0] != 'C' && path[0] != 'c') return false;
    path.erase(0, 2);
  }
  std::replace(path.begin(), path.end(), '\\', '/');
  host = resolveCase(path, found, lastAsGiven);
  return true;
}

bool PosixDos::hostDirectory(const std::string& dosPath, std::string& host) {
  auto known = hostDirs_.find(dosPath);
  if (known != hostDirs_.end()) {
    host = known->second;
    return true;
  }
  if (!hostPath(dosPath, host)) return false;
  hostDirs_.emplace(dosPath, host);
  return true;
}

std::string PosixDos::resolveCase(const std::string& path, struct stat* found, bool lastAsGiven) {
  lastFound_ = false;
  lastMissing_ = false;
  lastListed_.reset();
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return lastAsGiven ? trimmed : resolveIn("", trimmed, found);
  std::string dir = slash == 0 ? "/" : trimmed.substr(0, slash);
  // Most paths of a run share a few directories: each is resolved once.
  auto known = resolvedDirs_.find(dir);
  if (known == resolvedDirs_.end()) {
    known = resolvedDirs_.emplace(dir, resolveComponents(dir)).first;
  }
  if (lastAsGiven)
    return joinPath(known->second == "." ? "" : known->second, trimmed.substr(slash + 1));
  return resolveIn(known->second, trimmed.substr(slash + 1), found);
}

std::string PosixDos::resolveComponents(const std::string& path) {
  std::string current = !path.empty() && path[0] == '/' ? "/" : "";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    current = resolveIn(current, component, nullptr);
    lastMissing_ = false;
  }
  return current.empty() ? "." : current;
}

std::string PosixDos::resolveIn(const std::string& hostDir, const std::string& component,
                                struct stat* found) {
  std::string dir = hostDir == "." ? "" : hostDir;
  if (component.empty()) return dir.empty() ? "." : dir;
  std::string exact = joinPath(dir, component);
  struct stat st;
  if (component == "." || component == "..") return exact;
  if (found != nullptr) {
    // The status read by this directory's listing since the last prompt
    // (dropped for every name the run made or removed since) answers at once.
    auto listed = listedStatus_.find(exact);
    if (listed != listedStatus_.end()) {
      lastListed_ = listed->second;
      return exact;
    }
  }
  const int held = found != nullptr && !dir.empty() ? statDirectory(dir) : -1;
  const int statted = held >= 0 ? fstatat(held, component.c_str(), found, 0)
                                : ::stat(exact.c_str(), found != nullptr ? found : &st);
  if (statted == 0) {
    lastFound_ = found != nullptr;
    return exact;
  }
  Listing* names = listing(dir.empty() ? "." : dir);
  if (names != nullptr) {
    auto it = names->byUpper.find(upperCased(component));
    if (it != names->byUpper.end() && !it->second.empty()) {
      return joinPath(dir, it->second.front());
    }
  }
  // Not there: what is created takes the case it is given.
  lastMissing_ = true;
  return exact;
}

int PosixDos::statDirectory(const std::string& hostDir) {
  // The first query only notes the directory: one named file needs no
  // descriptor, many in the same directory are read by name within it.
  constexpr size_t kNoted = 4096;
  constexpr int kHeld = 32;
  auto known = statDirs_.find(hostDir);
  if (known == statDirs_.end()) {
    if (statDirs_.size() < kNoted) statDirs_.emplace(hostDir, kNotedOnce);
    return -1;
  }
  if (known->second == kNotedOnce) {
    known->second =
        heldStatDirs_ < kHeld ? open(hostDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    if (known->second >= 0) ++heldStatDirs_;
  }
  return known->second;
}

void PosixDos::releaseStatDirectories() {
  for (auto& [dir, fd] : statDirs_) {
    if (fd >= 0) ::close(fd);
  }
  statDirs_.clear();
  heldStatDirs_ = 0;
}

PosixDos::Listing* PosixDos::listing(const std::string& hostDir) {
  auto found = listings_.find(hostDir);
  if (found != listings_.end()) return &found->second;
  DIR* dir = opendir(hostDir.c_str());
  if (dir == nullptr) return nullptr;
  Listing entries;
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.byUpper[upperCased(name)].push_back(name);
    entries.names.push_back(std::move(name));
  }
  closedir(dir);
  return &(listings_[hostDir] = std::move(entries));
}

void PosixDos::added(const std::string& host) {
  listedStatus_.erase(host);
  auto it = listings_.find(parentOf(host));
  if (it == listings_.end()) return;
  // Only the look-up by upper-cased name is kept up to date: a listing
  // asked for by name order is always read afresh.
  std::string name = lastComponent(host);
  it->second.byUpper[upperCased(name)].push_back(name);
}

void PosixDos::erased(const std::string& host) {
  listedStatus_.erase(host);
  auto it = listings_.find(parentOf(host));
  if (it == listings_.end()) return;
  std::string name = lastComponent(host);
  std::erase(it->second.byUpper[upperCased(name)], name);
}

std::optional<FileStatus> PosixDos::stat(const std::string& path) { return status(path, true); }

std::optional<FileStatus> PosixDos::statKindAndSize(const std::string& path) {
  return status(path, false);
}

std::optional<FileStatus> PosixDos::status(const std::string& path, bool attributes) {
  std::string host;
  struct stat st;
  if (!hostPath(path, host, &st)) return std::nullopt;
  std::string name = lastComponent(host);
  if (isDeviceName(name)) return deviceStatus();
  if (lastListed_) return lastListed_;
  if (lastMissing_ || (!lastFound_ && ::stat(host.c_str(), &st) != 0)) return std::nullopt;
  FileStatus status = statusOf(st, name);
  // The attribute costs a call of its own per file, and only the hidden and
  // system bits come from it.
  if (attributes) applyDosAttributes(host, status);
  return status;
}

bool PosixDos::listDirectory(const std::string& dir, std::vector<DirEntry>& out) {
  std::string host;
  if (!hostPath(dir, host)) return false;
  listings_.erase(host);
  Listing* names = listing(host);
  if (names == nullptr) return false;
  // Each entry is read by its name within the directory, sparing the walk
  // of the whole path per entry.
  int fd = open(host.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // Paths are formed as the look-ups form them, so that a status read here
  // is found again by its path.
  const std::string base = host == "." ? "" : host;
  for (const std::string& name : names->names) {
    std::string full = joinPath(base, name);
    if (isDeviceName(name)) {
      out.push_back({name, deviceStatus()});
      continue;
    }
    struct stat st;
    int read = fd >= 0 ? fstatat(fd, name.c_str(), &st, 0) : ::stat(full.c_str(), &st);
    if (read != 0) continue;  // a dangling link names nothing
    FileStatus status = statusOf(st, name);
    applyDosAttributes(full, status);
    out.push_back({name, status});
    // The arguments expanded from this listing are asked about next.
    listedStatus_[full] = status;
  }
  if (fd >= 0) ::close(fd);
  return true;
}

bool PosixDos::entryExists(const std::string& path) {
  std::string host;
  if (!hostPath(path, host, nullptr, true)) return false;
  std::string name = lastComponent(host);
  if (isDeviceName(name)) return true;
  // The directory's names as listed since the last prompt, kept up to date
  // with what the run made and removed, answer for a name they hold in no
  // case: the copy's rename refuses a name that appeared since. Names beyond
  // ASCII are left to the medium, which may fold their case by rules of its
  // own.
  bool ascii = std::all_of(name.begin(), name.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && !name.empty() && name != "." && name != "..") {
    Listing* names = listing(parentOf(host));
    if (names != nullptr) {
      auto it = names->byUpper.find(upperCased(name));
      if (it == names->byUpper.end() || it->second.empty()) return false;
    }
  }
  if (!hostPath(path, host)) return false;
  // lstat: a link that leads nowhere still holds the name.
  struct stat st;
  return ::lstat(host.c_str(), &st) == 0;
}

int PosixDos::makeDirectory(const std::string& path) {
  // A name taken in another case is taken: the logic would find that entry.
  std::string host;
  if (entryExists(path) || !hostPath(path, host, nullptr, true)) return -1;
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  if (::mkdir(host.c_str(), 0777) != 0) return -1;
  added(host);
  return 0;
}

std::string PosixDos::mediumMount(uint8_t drive, const std::string& dirPath) {
  std::string host;
  if (drive != 3 || !hostDirectory(dirPath, host)) return {};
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

DiskFreeInfo PosixDos::diskFree(uint8_t drive, const std::string& dirPath) {
  DiskFreeInfo failed;
  failed.sectorsPerCluster = kDriveQueryFailed;
  std::string host;
  if (drive != 3 || !hostDirectory(dirPath, host)) return failed;
  struct statvfs vfs;
  if (statvfs(host.c_str(), &vfs) != 0 && statvfs(nearestExisting(host).c_str(), &vfs) != 0) {
    return failed;
  }
  uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  return presentVolume(unit, vfs.f_bavail, vfs.f_blocks);
}

void* PosixDos::heapAlloc(size_t bytes) { return std::calloc(bytes == 0 ? 1 : bytes, 1); }

void PosixDos::heapFree(void* block) { std::free(block); }

std::shared_ptr<SourceDirectory> PosixDos::sourceDirectory(const std::string& hostDir) {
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

std::unique_ptr<File> PosixDos::openRead(const std::string& path) {
  // Opened without blocking, so that a FIFO put in a file's place cannot hang
  // the run; anything but a regular file is refused. The name as it came is
  // tried first, which spares the look-up for nearly every source. The file
  // is opened by its name within its directory, the same pair by which the
  // mover deletes it.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  std::string host;
  if (!hostPath(path, host, nullptr, true) || isDeviceName(lastComponent(host))) return nullptr;
  std::shared_ptr<SourceDirectory> dir = sourceDirectory(parentOf(host));
  int fd = dir ? openat(dir->fd, lastComponent(host).c_str(), flags) : -1;
  if (fd < 0 && (errno == ENOENT || !dir)) {
    if (!hostPath(path, host) || isDeviceName(lastComponent(host))) return nullptr;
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
  fcntl(fd, F_SETFL, 0);  // clears O_NONBLOCK, the only status flag set
  FILE* stream = fdopen(fd, "rb");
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
  return std::make_unique<PosixFile>(stream, &st, std::move(source));
}

std::unique_ptr<File> PosixDos::createTemp(const std::string& dir, const std::string&,
                                           std::string& path, IoResult& result) {
  result = IoResult::kFailed;
  std::string hostDir;
  if (!hostDirectory(dir, hostDir)) return nullptr;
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
    added(host);
    path = dir + name;
    tempHosts_[path] = {host, slot};
    result = IoResult::kOk;
    return std::make_unique<PosixFile>(stream);
  }
  return nullptr;
}

IoResult PosixDos::rename(const std::string& from, const std::string& to) {
  std::string hostFrom, hostTo;
  auto temp = tempHosts_.find(from);
  int slot = -1;
  if (temp != tempHosts_.end()) {
    hostFrom = temp->second.host;
    slot = temp->second.slot;
  } else if (!hostPath(from, hostFrom)) {
    return IoResult::kFailed;
  }
  if (!hostPath(to, hostTo, nullptr, true)) return IoResult::kFailed;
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
  erased(hostFrom);
  added(hostTo);
  return IoResult::kOk;
}

int PosixDos::remove(const std::string& path) {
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
    erased(host);
    return 0;
  }
  if (!hostPath(path, host)) return -1;
  struct stat st;
  if (::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  if ((st.st_mode & S_IWUSR) == 0) return -1;  // DOS refuses to delete a read-only file
  if (unlink(host.c_str()) != 0) return -1;
  erased(host);
  return 0;
}

RemoveResult PosixDos::removeSource(const SourceRef& ref) {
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
  erased(source->host);
  return RemoveResult::kRemoved;
}

int PosixDos::syncDirectory(const std::string& dir) {
  std::string host;
  if (!hostDirectory(dir, host)) return -1;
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

int PosixDos::syncVolume(const std::string& dir) {
  std::string host;
  if (!hostDirectory(dir, host)) return -1;
  int fd = open(nearestExisting(host).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = syncfs(fd);
  ::close(fd);
  return result == 0 ? 0 : -1;
}

void PosixDos::setCleanupPath(const std::string& path) {
  if (path.empty()) {
    for (CleanupSlot& slot : gCleanup) slot.used = 0;
    gSlotsUsed = 0;
    for (auto& [dosPath, temp] : tempHosts_) temp.slot = -1;
    return;
  }
  std::string host;
  auto temp = tempHosts_.find(path);
  if (temp != tempHosts_.end()) return;  // registered when it was made
  if (!hostPath(path, host)) return;
  sigset_t previous;
  holdTerminatingSignals(previous);
  registerCleanup(host);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

int PosixDos::readKey() {
  // Another disk may be in the drive after the key, and no directory held
  // here may keep the user from taking one out.
  lastSourceDir_.reset();
  listings_.clear();
  listedStatus_.clear();
  releaseStatDirectories();
  resolvedDirs_.clear();
  hostDirs_.clear();
  flushOut();
  unsigned char key = 0;
  ssize_t n;
  bool terminal = isatty(STDIN_FILENO) == 1;
  if (terminal && tcgetattr(STDIN_FILENO, &gSavedTerminal) == 0) {
    struct termios raw = gSavedTerminal;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
    raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    gTerminalRaw = 1;
    // TCSAFLUSH drops what was typed before the prompt: a key pressed during
    // the copy must not answer it before any disk is swapped.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
    tcflush(STDIN_FILENO, TCIFLUSH);
    do {
      n = ::read(STDIN_FILENO, &key, 1);
    } while (n < 0 && errno == EINTR);
    tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
    gTerminalRaw = 0;
  } else {
    do {
      n = ::read(STDIN_FILENO, &key, 1);
    } while (n < 0 && errno == EINTR);
  }
  // End of input or a lost terminal ends the run as Ctrl-C does.
  return n == 1 ? key : 3;
}

void PosixDos::writeOut(std::string_view text) {
  if (outIsTerminal_) {
    writeAll(STDOUT_FILENO, text);
    return;
  }
  outBuffer_.append(text);
  if (outBuffer_.size() >= 65536) flushOut();
}

void PosixDos::writeErr(std::string_view text) { writeAll(STDERR_FILENO, text); }

void PosixDos::flushOut() {
  writeAll(STDOUT_FILENO, outBuffer_);
  outBuffer_.clear();
}

}  // namespace qd
