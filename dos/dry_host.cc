/*
 * Plays through a copy run without writing anything: sources yield zeros, targets only count
 * bytes, and the resulting names live in maps laid over the host's files. A new temporary file
 * shares one record between its map entry and its open target; writing fills the record, and
 * renaming turns it into a status that later queries find. Asking for a key stands for a disk
 * change: it drops these records, and from disk 2 on the destination directory holds only what the
 * plan has put there.
 */
#include "dos/dry_host.h"

#include <algorithm>
#include <cstring>

#include "dos/services.h"

namespace qd {

// What a temporary file took: its size, time and bits, for the name it gets.
struct DryHost::Made {
  uint64_t size = 0;
  Stamp stamp;
  // The owner's write bit is set, so a file whose permissions are never changed does not come out
  // read-only in rename.
  uint16_t permissions = 0600;
};

namespace {

// A source whose bytes are never read: the plan needs its size and time
// only, and a plan of gigabytes must not take as long as copying them.
class ZeroSource : public File {
 public:
  // The size is taken once, here. Reads rely on it alone, and the real file is kept only to be
  // closed.
  explicit ZeroSource(std::unique_ptr<File> real) : real_(std::move(real)) {
    haveInfo_ = real_->info(info_);
  }
  bool setBuffer(uint32_t size) override { return size <= 0x7FFF; }
  uint32_t read(void* buffer, uint32_t itemSize, uint32_t count) override {
    // A source of unknown size reads as empty. The test of itemSize also keeps the division below
    // from dividing by zero.
    if (itemSize == 0 || !haveInfo_) return 0;
    uint64_t left = info_.size - std::min(info_.size, position_);
    // Only whole items are delivered: 10 bytes left in items of 4 give 2 items, and the position
    // stops 2 bytes short of the end.
    uint32_t items = static_cast<uint32_t>(std::min<uint64_t>(count, left / itemSize));
    std::memset(buffer, 0, size_t{items} * itemSize);
    position_ += uint64_t{items} * itemSize;
    return items;
  }
  uint32_t write(const void*, uint32_t, uint32_t) override { return 0; }
  int flush() override { return 0; }
  int sync() override { return 0; }
  bool info(OpenFileInfo& out) override {
    out = info_;
    return haveInfo_;
  }
  int setStamp(const Stamp&) override { return -1; }
  int setPermissions(uint16_t) override { return -1; }
  int close() override { return real_->close(); }
  IoResult error() const override { return IoResult::kOk; }
  std::unique_ptr<SourceRef> sourceRef() override { return std::make_unique<SourceRef>(); }

 private:
  std::unique_ptr<File> real_;
  OpenFileInfo info_;
  bool haveInfo_ = false;
  uint64_t position_ = 0;
};

// A copy that keeps nothing but what its name will stand for.
class NullTarget : public File {
 public:
  // The record is shared with temps_, so rename sees what is written here, and it stays alive if
  // temps_ drops it while the file is open.
  explicit NullTarget(std::shared_ptr<DryHost::Made> made) : made_(std::move(made)) {}
  bool setBuffer(uint32_t size) override { return size <= 0x7FFF; }
  uint32_t read(void*, uint32_t, uint32_t) override { return 0; }
  uint32_t write(const void*, uint32_t itemSize, uint32_t count) override {
    // Widened before the multiplication, which could otherwise wrap at 32 bits.
    made_->size += uint64_t{itemSize} * count;
    return count;
  }
  int flush() override { return 0; }
  int sync() override { return 0; }
  bool info(OpenFileInfo& out) override {
    out.size = made_->size;
    out.stamp = made_->stamp;
    out.permissions = made_->permissions;
    return true;
  }
  int setStamp(const Stamp& stamp) override {
    made_->stamp = stamp;
    return 0;
  }
  int setPermissions(uint16_t bits) override {
    made_->permissions = bits;
    return 0;
  }
  int close() override { return 0; }
  IoResult error() const override { return IoResult::kOk; }
  std::unique_ptr<SourceRef> sourceRef() override { return nullptr; }

 private:
  std::shared_ptr<DryHost::Made> made_;
};

}  // namespace

// The form under which made_ and directories_ are indexed: a:/x.txt and A:\X.TXT become the same
// name. temps_ is indexed by the exact path that createTemp gave out instead.
std::string DryHost::key(const std::string& path) {
  std::string k = upperCased(path);
  std::replace(k.begin(), k.end(), '/', '\\');
  return k;
}

bool DryHost::inEmptyDestination(const std::string& path) const {
  if (disk_ < 2) return false;
  std::string k = key(path);
  std::string dir = key(dest_);
  if (k.size() <= dir.size() || k.compare(0, dir.size(), dir) != 0) return false;
  std::string rest = k.substr(dir.size());
  // An entry of the directory itself, not of one below it; with the
  // current directory as the destination, a path without a drive or folder.
  return rest.find('\\') == std::string::npos && rest.find(':') == std::string::npos;
}

DiskFreeInfo DryHost::emptyLike(const DiskFreeInfo& first) {
  DiskFreeInfo empty = first;
  uint32_t clusters = first.totalClusters;
  uint32_t sectors = first.sectorsPerCluster;
  // Halving the clusters while doubling their sectors keeps the capacity, apart from an odd
  // cluster dropped by the division: 60000 clusters of 8 sectors become 30000 of 16. The sums are
  // 32 bits wide so that an oversized cluster can be noticed before it is narrowed.
  while (clusters > 32766) {
    clusters /= 2;
    sectors *= 2;
  }
  // A cluster too large to count in sectors cannot be planned; leaving the
  // figures as the first disk had them keeps the plan whole.
  if (sectors >= kDriveQueryFailed) return first;
  empty.availClusters = static_cast<uint16_t>(clusters);
  empty.totalClusters = static_cast<uint16_t>(clusters);
  empty.sectorsPerCluster = static_cast<uint16_t>(sectors);
  return empty;
}

DiskFreeInfo DryHost::diskFree(uint8_t drive, const std::string& dirPath) {
  if (disk_ == 1) {
    DiskFreeInfo info = host_.diskFree(drive, dirPath);
    // Only the first successful answer is kept as the model for later disks; a failed query leaves
    // the place open for a later one.
    if (!first_ && info.sectorsPerCluster != kDriveQueryFailed) first_ = info;
    return info;
  }
  if (!first_) return host_.diskFree(drive, dirPath);
  return emptyLike(*first_);
}

std::optional<FileStatus> DryHost::stat(const std::string& path) {
  std::string k = key(path);
  // The plan's own names come before the test for an empty destination, which would otherwise hide
  // files just made on the current disk.
  auto made = made_.find(k);
  if (made != made_.end()) return made->second;
  if (directories_.count(k))
    return FileStatus{EntryKind::kDirectory, 0, false, false, false, false};
  if (inEmptyDestination(path)) return std::nullopt;
  return host_.stat(path);
}

std::optional<FileStatus> DryHost::statKindAndSize(const std::string& path) {
  std::string k = key(path);
  // Repeats the tests of stat so that a name the host must answer for reaches the host as this
  // narrower query.
  if (made_.count(k) || directories_.count(k) || inEmptyDestination(path)) return stat(path);
  return host_.statKindAndSize(path);
}

bool DryHost::listDirectory(const std::string& dir, std::vector<DirEntry>& out) {
  out.clear();
  std::string prefix = key(dir);
  // Without the separator, SUB would also match SUBWAY\X.TXT. A bare drive and the empty current
  // directory are left as they are.
  if (!prefix.empty() && prefix.back() != '\\' && prefix.back() != ':') prefix += '\\';
  bool empty =
      disk_ >= 2 &&
      key(dir.empty() || dir.back() == '\\' || dir.back() == '/' ? dir : dir + "\\") == key(dest_);
  if (!empty && !host_.listDirectory(dir, out)) return false;
  for (const auto& [k, status] : made_) {
    if (k.compare(0, prefix.size(), prefix) != 0) continue;
    std::string name = k.substr(prefix.size());
    // A backslash in the remainder marks an entry of a deeper directory. Names come out in upper
    // case, as key stored them.
    if (name.find('\\') == std::string::npos) out.push_back({name, status});
  }
  return true;
}

int DryHost::makeDirectory(const std::string& path) {
  if (stat(path)) return -1;
  directories_.insert(key(path));
  return 0;
}

std::unique_ptr<File> DryHost::openRead(const std::string& path) {
  // The host file is really opened, so a source that the host cannot open fails in the plan too.
  std::unique_ptr<File> real = host_.openRead(path);
  if (!real) return nullptr;
  return std::make_unique<ZeroSource>(std::move(real));
}

std::unique_ptr<File> DryHost::createTemp(const std::string& dir, const std::string&,
                                          std::string& path, IoResult& result) {
  // The counter is not reset by readKey, so names do not repeat from one disk to the next. The
  // directory is joined as it stands and must bring its own separator.
  path = dir + "QD-PLAN." + std::to_string(++counter_);
  auto made = std::make_shared<Made>();
  temps_[path] = made;
  result = IoResult::kOk;
  return std::make_unique<NullTarget>(made);
}

IoResult DryHost::rename(const std::string& from, const std::string& to) {
  auto temp = temps_.find(from);
  if (temp == temps_.end()) return IoResult::kFailed;
  // stat looks at planned names as well as the host's, so either kind blocks the new name.
  if (stat(to)) return IoResult::kExists;
  FileStatus status;
  status.size = static_cast<uint32_t>(temp->second->size);
  status.readOnly = (temp->second->permissions & 0200) == 0;
  made_[key(to)] = status;
  // Erased last, because the iterator is read up to this point.
  temps_.erase(temp);
  return IoResult::kOk;
}

int DryHost::remove(const std::string& path) {
  // Temporary files are looked up by exact path, planned ones by key. A file known only to the
  // host is in neither map, so it stays and the answer is -1.
  if (temps_.erase(path) != 0) return 0;
  return made_.erase(key(path)) != 0 ? 0 : -1;
}

int DryHost::readKey() {
  // No key is awaited; Enter is returned at once. The records go because they describe the disk
  // just taken out, while first_ stays as the model for the next one.
  ++disk_;
  made_.clear();
  directories_.clear();
  temps_.clear();
  return '\r';
}

}  // namespace qd
