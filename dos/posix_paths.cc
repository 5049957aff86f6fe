#include "dos/posix_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "dos/services.h"

namespace qd::posix {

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

// The nearest existing directory at or above `host`.
std::string nearestExisting(std::string host) {
  struct stat st;
  while (::stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (host == "/" || host == ".") return host;
    host = parentOf(host);
  }
  return host;
}

namespace {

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

}  // namespace

HostPaths::~HostPaths() { releaseStatDirectories(); }

bool HostPaths::hostPath(const std::string& dosPath, std::string& host, struct stat* found,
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

bool HostPaths::hostDirectory(const std::string& dosPath, std::string& host) {
  auto known = hostDirs_.find(dosPath);
  if (known != hostDirs_.end()) {
    host = known->second;
    return true;
  }
  if (!hostPath(dosPath, host)) return false;
  hostDirs_.emplace(dosPath, host);
  return true;
}

std::string HostPaths::resolveCase(const std::string& path, struct stat* found, bool lastAsGiven) {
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

std::string HostPaths::resolveComponents(const std::string& path) {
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

std::string HostPaths::resolveIn(const std::string& hostDir, const std::string& component,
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

int HostPaths::statDirectory(const std::string& hostDir) {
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

void HostPaths::releaseStatDirectories() {
  for (auto& [dir, fd] : statDirs_) {
    if (fd >= 0) ::close(fd);
  }
  statDirs_.clear();
  heldStatDirs_ = 0;
}

HostPaths::Listing* HostPaths::listing(const std::string& hostDir) {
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

std::vector<std::string> HostPaths::namesStartingWith(const std::string& hostDir,
                                                      const std::string& prefix) {
  std::vector<std::string> found;
  Listing* names = listing(hostDir);
  if (names == nullptr) return found;
  const std::string upper = upperCased(prefix);
  for (const auto& [key, spelled] : names->byUpper) {
    if (key.compare(0, upper.size(), upper) != 0) continue;
    for (const std::string& name : spelled) {
      if (name.compare(0, prefix.size(), prefix) == 0) found.push_back(name);
    }
  }
  return found;
}

void HostPaths::added(const std::string& host) {
  listedStatus_.erase(host);
  auto it = listings_.find(parentOf(host));
  if (it == listings_.end()) return;
  // Only the look-up by upper-cased name is kept up to date: a listing
  // asked for by name order is always read afresh.
  std::string name = lastComponent(host);
  it->second.byUpper[upperCased(name)].push_back(name);
}

void HostPaths::erased(const std::string& host) {
  listedStatus_.erase(host);
  auto it = listings_.find(parentOf(host));
  if (it == listings_.end()) return;
  std::string name = lastComponent(host);
  std::erase(it->second.byUpper[upperCased(name)], name);
}

std::optional<FileStatus> HostPaths::status(const std::string& path, bool attributes) {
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

bool HostPaths::listDirectory(const std::string& dir, std::vector<DirEntry>& out) {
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

bool HostPaths::entryExists(const std::string& path) {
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

int HostPaths::makeDirectory(const std::string& path) {
  // A name taken in another case is taken: the logic would find that entry.
  std::string host;
  if (entryExists(path) || !hostPath(path, host, nullptr, true)) return -1;
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  if (::mkdir(host.c_str(), 0777) != 0) {
    return errno == ENOSPC || errno == EDQUOT ? Dos::kNoRoom : -1;
  }
  added(host);
  return 0;
}

void HostPaths::forget() {
  listings_.clear();
  listedStatus_.clear();
  releaseStatDirectories();
  resolvedDirs_.clear();
  hostDirs_.clear();
}

}  // namespace qd::posix
