#include "dos/posix_dos.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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
char gCleanupPath[4096];
volatile sig_atomic_t gHaveCleanup = 0;
struct termios gSavedTerminal;
volatile sig_atomic_t gTerminalRaw = 0;

extern "C" void onTerminatingSignal(int) {
  if (gHaveCleanup) unlink(gCleanupPath);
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

class PosixFile : public File {
 public:
  // `opened`, when given, is the status read as the file was opened; it
  // answers the first `info`.
  explicit PosixFile(FILE* stream, const struct stat* opened = nullptr) : stream_(stream) {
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
    return static_cast<uint32_t>(std::fwrite(buffer, itemSize, count, stream_));
  }
  int flush() override { return std::fflush(stream_) == 0 ? 0 : -1; }
  int sync() override {
    if (std::fflush(stream_) != 0) return -1;
    while (fsync(fileno(stream_)) != 0) {
      if (errno != EINTR) return -1;
    }
    return 0;
  }
  bool info(OpenFileInfo& out) override {
    struct stat st = opened_;
    if (!haveOpened_ && fstat(fileno(stream_), &st) != 0) return false;
    haveOpened_ = false;
    out.size = static_cast<uint64_t>(st.st_size);
    out.stamp = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    return true;
  }
  int setStamp(const Stamp& stamp) override {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(stamp.seconds);
    times[1].tv_nsec = static_cast<long>(stamp.nanoseconds);
    return futimens(fileno(stream_), times) == 0 ? 0 : -1;
  }
  int close() override {
    FILE* stream = stream_;
    stream_ = nullptr;
    return std::fclose(stream) == 0 ? 0 : -1;
  }

 private:
  FILE* stream_;
  struct stat opened_ = {};
  bool haveOpened_ = false;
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
}

PosixDos::~PosixDos() { flushOut(); }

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
  if (::stat(exact.c_str(), found != nullptr ? found : &st) == 0) {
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
  auto it = listings_.find(parentOf(host));
  if (it == listings_.end()) return;
  // Only the look-up by upper-cased name is kept up to date: a listing
  // asked for by name order is always read afresh.
  std::string name = lastComponent(host);
  it->second.byUpper[upperCased(name)].push_back(name);
}

void PosixDos::erased(const std::string& host) {
  auto it = listings_.find(parentOf(host));
  if (it == listings_.end()) return;
  std::string name = lastComponent(host);
  std::erase(it->second.byUpper[upperCased(name)], name);
}

std::optional<FileStatus> PosixDos::stat(const std::string& path) {
  std::string host;
  struct stat st;
  if (!hostPath(path, host, &st)) return std::nullopt;
  std::string name = lastComponent(host);
  if (isDeviceName(name)) return deviceStatus();
  if (lastMissing_ || (!lastFound_ && ::stat(host.c_str(), &st) != 0)) return std::nullopt;
  FileStatus status = statusOf(st, name);
  applyDosAttributes(host, status);
  return status;
}

bool PosixDos::listDirectory(const std::string& dir, std::vector<DirEntry>& out) {
  std::string host;
  if (!hostPath(dir, host)) return false;
  listings_.erase(host);
  Listing* names = listing(host);
  if (names == nullptr) return false;
  for (const std::string& name : names->names) {
    std::string full = joinPath(host, name);
    if (isDeviceName(name)) {
      out.push_back({name, deviceStatus()});
      continue;
    }
    struct stat st;
    if (::stat(full.c_str(), &st) != 0) continue;  // a dangling link names nothing
    FileStatus status = statusOf(st, name);
    applyDosAttributes(full, status);
    out.push_back({name, status});
  }
  return true;
}

bool PosixDos::entryExists(const std::string& path) {
  std::string host;
  if (!hostPath(path, host)) return false;
  if (isDeviceName(lastComponent(host))) return true;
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

std::unique_ptr<File> PosixDos::openRead(const std::string& path) {
  // Opened without blocking, so that a FIFO put in a file's place cannot hang
  // the run; anything but a regular file is refused. The name as it came is
  // tried first, which spares the look-up for nearly every source.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  std::string host;
  if (!hostPath(path, host, nullptr, true) || isDeviceName(lastComponent(host))) return nullptr;
  int fd = open(host.c_str(), flags);
  if (fd < 0 && errno == ENOENT) {
    if (!hostPath(path, host) || isDeviceName(lastComponent(host))) return nullptr;
    fd = open(host.c_str(), flags);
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
  return std::make_unique<PosixFile>(stream, &st);
}

std::unique_ptr<File> PosixDos::createTemp(const std::string& dir, std::string& path) {
  std::string hostDir;
  if (!hostDirectory(dir, hostDir)) return nullptr;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name =
        ".qd-" + std::to_string(pid_) + "-" + std::to_string(++tempCounter_) + ".tmp";
    std::string host = joinPath(hostDir, name);
    if (host.size() >= sizeof(gCleanupPath)) return nullptr;
    // A signal between creating the file and registering it would leave it
    // behind: both happen with the terminating signals held back.
    sigset_t previous;
    holdTerminatingSignals(previous);
    int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    int openError = errno;
    if (fd >= 0) {
      gHaveCleanup = 0;
      std::memcpy(gCleanupPath, host.c_str(), host.size() + 1);
      gHaveCleanup = 1;
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0 && openError == EEXIST) continue;
    if (fd < 0) return nullptr;
    FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) {
      ::close(fd);
      unlink(host.c_str());
      gHaveCleanup = 0;
      return nullptr;
    }
    added(host);
    path = dir + name;
    tempHosts_[path] = host;
    return std::make_unique<PosixFile>(stream);
  }
  return nullptr;
}

int PosixDos::rename(const std::string& from, const std::string& to) {
  std::string hostFrom, hostTo;
  auto temp = tempHosts_.find(from);
  if (temp != tempHosts_.end()) {
    hostFrom = temp->second;
  } else if (!hostPath(from, hostFrom)) {
    return -1;
  }
  if (!hostPath(to, hostTo)) return -1;
  if (::rename(hostFrom.c_str(), hostTo.c_str()) != 0) return -1;
  tempHosts_.erase(from);
  erased(hostFrom);
  erased(hostTo);
  added(hostTo);
  return 0;
}

int PosixDos::remove(const std::string& path) {
  std::string host;
  auto temp = tempHosts_.find(path);
  if (temp != tempHosts_.end()) {
    host = temp->second;
    tempHosts_.erase(temp);
  } else if (!hostPath(path, host)) {
    return -1;
  }
  struct stat st;
  if (::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  if ((st.st_mode & S_IWUSR) == 0) return -1;  // DOS refuses to delete a read-only file
  if (unlink(host.c_str()) != 0) return -1;
  erased(host);
  return 0;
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
  std::string host;
  if (!path.empty()) {
    auto temp = tempHosts_.find(path);
    if (temp != tempHosts_.end()) {
      host = temp->second;
    } else if (!hostPath(path, host)) {
      host.clear();
    }
  }
  if (host.empty() || host.size() >= sizeof(gCleanupPath)) {
    gHaveCleanup = 0;  // a single store: no mask needed
    return;
  }
  if (gHaveCleanup && host == gCleanupPath) return;
  // The handler must see either the old path or the new one, never a mix.
  sigset_t previous;
  holdTerminatingSignals(previous);
  gHaveCleanup = 0;
  std::memcpy(gCleanupPath, host.c_str(), host.size() + 1);
  gHaveCleanup = 1;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

int PosixDos::readKey() {
  // Another disk may be in the drive after the key.
  listings_.clear();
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
