/*
 * Keeps one drive in memory as a map from normalized key to node and answers the host calls from
 * it, logging much of what was asked or done. A path becomes a key through keyOf; insert and
 * forget then keep the node map and the creation-order list in step. A stream stores its key, so a
 * file changed or removed underneath it shows at its next call. When disks are modelled, their
 * files sit among the other nodes, free space is computed from them, and readKey moves them to
 * finishedDisks before putIn brings in the next disk.
 */
#include "dos/fake_dos.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dos/services.h"

namespace qd {

// Identifies a source for a later removal: removeSource compares inode, size and stamp with the
// node now under the key, so a file altered or replaced since is left alone.
struct FakeSourceRef : SourceRef {
  std::string key;
  uint64_t inode = 0;
  uint64_t size = 0;
  Stamp stamp;
};

// Looks its node up again when a call needs it, because a node pointer kept across calls would
// dangle once the file is renamed or removed.
class FakeFile : public File {
 public:
  FakeFile(FakeDos* dos, std::string key, FakeDos::StreamFaults faults)
      : dos_(dos), key_(std::move(key)), faults_(faults) {
    dos_->openStreams_.insert(key_);
  }
  ~FakeFile() override {
    if (!closed_) dos_->openStreams_.erase(key_);
  }

  bool setBuffer(uint32_t size) override {
    dos_->log.push_back("setbuf " + key_ + " " + std::to_string(size));
    return size <= 0x7FFF && !faults_.failSetBuffer;
  }

  // Copies whole items only: with 10 bytes left and 4-byte items it returns 2 and leaves 2 bytes
  // unread. Reads and writes advance the same counter that shortAt is matched against, and a call
  // that finds no node counts too.
  uint32_t read(void* buffer, uint32_t itemSize, uint32_t count) override {
    FakeDos::Node* node = nodeOrNull();
    ++calls_;
    if (node == nullptr || itemSize == 0) return 0;
    const std::string content = node->data + faults_.extraBytes;
    uint64_t available = content.size() > position_ ? content.size() - position_ : 0;
    uint32_t items = static_cast<uint32_t>(std::min<uint64_t>(count, available / itemSize));
    if (calls_ == faults_.shortAt && items > 0) --items;
    std::memcpy(buffer, content.data() + position_, size_t{items} * itemSize);
    position_ += size_t{items} * itemSize;
    dos_->log.push_back("read " + key_ + " " + std::to_string(itemSize) + "x" +
                        std::to_string(count));
    // The node is not used after this point, so the hook may change or remove the file.
    if (dos_->afterRead) dos_->afterRead(key_);
    return items;
  }

  // Appends at the end of the file, with no position of its own. A write that is cut still stores
  // the items that fit and returns their number.
  uint32_t write(const void* buffer, uint32_t itemSize, uint32_t count) override {
    FakeDos::Node* node = nodeOrNull();
    ++calls_;
    if (node == nullptr || itemSize == 0) return 0;
    uint32_t items = count;
    if (calls_ == faults_.shortAt && items > 0) {
      --items;
      error_ = faults_.failure;
    }
    if (dos_->inDiskDir(key_)) {
      // The disk takes only what fits in its free clusters.
      uint32_t cluster =
          uint32_t{dos_->currentDisk_.bytesPerSector} * dos_->currentDisk_.sectorsPerCluster;
      // The file's own clusters count as room, so the slack in its last one can be filled. With
      // 512-byte clusters, 3 free and 700 bytes stored, it owns 2, room is 5 * 512 = 2560 and 1860
      // more bytes fit.
      uint64_t ownBefore = (node->data.size() + cluster - 1) / cluster;
      uint64_t room = (dos_->freeClustersNow() + ownBefore) * cluster;
      uint64_t fit = room > node->data.size() ? (room - node->data.size()) / itemSize : 0;
      if (fit < items) {
        items = static_cast<uint32_t>(fit);
        error_ = IoResult::kFull;
      }
    }
    node->data.append(static_cast<const char*>(buffer), size_t{items} * itemSize);
    // stat answers from the status and info from the data, so the two sizes must be kept equal.
    node->status.size = static_cast<uint32_t>(node->data.size());
    dos_->log.push_back("write " + key_ + " " + std::to_string(size_t{items} * itemSize));
    return items;
  }

  int flush() override {
    dos_->log.push_back("flush " + key_);
    return faults_.failFlush ? failed() : 0;
  }
  int sync() override {
    dos_->log.push_back("sync " + key_);
    return faults_.failSync ? failed() : 0;
  }
  bool info(OpenFileInfo& out) override {
    FakeDos::Node* node = nodeOrNull();
    if (node == nullptr) return false;
    out.size = node->data.size();
    out.stamp = node->stamp;
    out.permissions = node->permissions;
    return true;
  }
  int setStamp(const Stamp& stamp) override {
    FakeDos::Node* node = nodeOrNull();
    dos_->log.push_back("stamp " + key_);
    if (node == nullptr || faults_.failStamp) return failed();
    node->stamp = faults_.stampKept ? *faults_.stampKept : stamp;
    return 0;
  }
  int setPermissions(uint16_t bits) override {
    FakeDos::Node* node = nodeOrNull();
    char octal[8];
    std::snprintf(octal, sizeof(octal), "%03o", static_cast<unsigned>(bits));
    dos_->log.push_back("chmod " + key_ + " " + octal);
    if (node == nullptr || faults_.failPermissions) return failed();
    node->permissions = bits;
    node->status.readOnly = (bits & 0200) == 0;
    return 0;
  }
  int close() override {
    dos_->log.push_back("close " + key_);
    closed_ = true;
    dos_->openStreams_.erase(key_);
    return faults_.failClose ? failed() : 0;
  }
  IoResult error() const override { return error_; }
  std::unique_ptr<SourceRef> sourceRef() override {
    FakeDos::Node* node = nodeOrNull();
    if (!forReading_ || node == nullptr) return nullptr;
    auto ref = std::make_unique<FakeSourceRef>();
    ref->key = key_;
    ref->inode = node->inode;
    // Size and stamp come from the opening, so a change made to either during the copy makes
    // removeSource answer kChanged.
    ref->size = opened_.size;
    ref->stamp = opened_.stamp;
    return ref;
  }
  // Marks the stream as a source, remembering what it was when opened.
  void openedForReading() {
    forReading_ = true;
    info(opened_);
  }

 private:
  FakeDos::Node* nodeOrNull() {
    auto it = dos_->nodes_.find(key_);
    return it == dos_->nodes_.end() ? nullptr : &it->second;
  }
  int failed() {
    if (error_ == IoResult::kOk) error_ = faults_.failure;
    return -1;
  }
  FakeDos* dos_;
  std::string key_;
  FakeDos::StreamFaults faults_;
  size_t position_ = 0;
  int calls_ = 0;
  bool closed_ = false;
  bool forReading_ = false;
  OpenFileInfo opened_;
  IoResult error_ = IoResult::kOk;
};

FakeDos::FakeDos() = default;

FakeDos::~FakeDos() {
  for (auto& [block, size] : live_) std::free(block);
}

// Reduces the spellings of one path to one key: "c:/dir/a.txt/", "C:\DIR\A.TXT" and "dir\a.txt"
// all give DIR\A.TXT. There is no current directory, so a relative path is taken from the root.
// For another drive it returns false and leaves key untouched.
bool FakeDos::keyOf(const std::string& path, std::string& key) {
  std::string p = path;
  if (p.size() >= 2 && p[1] == ':') {
    if (p[0] != 'C' && p[0] != 'c') return false;
    p.erase(0, 2);
  }
  std::replace(p.begin(), p.end(), '/', '\\');
  upperCase(p);
  while (!p.empty() && p.front() == '\\') p.erase(0, 1);
  while (!p.empty() && p.back() == '\\') p.pop_back();
  key = p;
  return true;
}

void FakeDos::insert(const std::string& key, Node node) {
  // Numbers start at 1, so 0 can mean none yet. A renamed node arrives with its number and keeps
  // it.
  if (node.inode == 0) node.inode = ++nextInode_;
  if (!nodes_.count(key)) order_.push_back(key);
  nodes_[key] = std::move(node);
}

// Both containers must lose the key together, because listDirectory looks up keys of order_ with
// nodes_.at, which throws for a missing one.
void FakeDos::forget(const std::string& key) {
  nodes_.erase(key);
  std::erase(order_, key);
}

void FakeDos::addFile(const std::string& path, std::string data, Stamp stamp, bool readOnly) {
  std::string key;
  keyOf(path, key);
  Node node{path, {}, std::move(data), stamp};
  node.status.size = static_cast<uint32_t>(node.data.size());
  node.status.readOnly = readOnly;
  node.permissions = readOnly ? 0444 : 0644;
  node.status.hidden = !splitPath(path).name.empty() && splitPath(path).name[0] == '.';
  insert(key, std::move(node));
}

void FakeDos::addDirectory(const std::string& path) {
  std::string key;
  keyOf(path, key);
  Node node{path, {}, {}, {}};
  node.status.kind = EntryKind::kDirectory;
  insert(key, std::move(node));
}

void FakeDos::addDevice(const std::string& path) {
  std::string key;
  keyOf(path, key);
  Node node{path, {}, {}, {}};
  node.status.kind = EntryKind::kDevice;
  insert(key, std::move(node));
}

// The link gets a key in links_ but no node, so stat finds nothing there while entryExists and
// rename treat the name as taken.
void FakeDos::addDanglingLink(const std::string& path) {
  std::string key;
  keyOf(path, key);
  links_.insert(key);
}

std::pair<std::string, FakeDos::Node> FakeDos::diskFile(const std::string& path, std::string data) {
  std::string key;
  keyOf(path, key);
  Node node{path, {}, std::move(data), {1000, 0}};
  node.status.size = static_cast<uint32_t>(node.data.size());
  return {key, std::move(node)};
}

// Makes the disk current and mixes its files into the drive. The lacking directory goes first, so
// files the disk itself brings under that key survive.
void FakeDos::putIn(const Disk& disk) {
  currentDisk_ = disk;
  if (!disk.lacking.empty()) {
    std::vector<std::string> gone;
    for (const auto& [key, node] : nodes_) {
      // The added backslash keeps a sibling apart: lacking OUT takes OUT\A but not OUT2.
      if (key == disk.lacking || key.starts_with(disk.lacking + "\\")) gone.push_back(key);
    }
    for (const std::string& key : gone) forget(key);
  }
  for (const auto& [key, node] : disk.files) insert(key, node);
  for (const std::string& key : disk.links) links_.insert(key);
  // From here on the contents live in nodes_ and links_; a copy kept here would make files deleted
  // since then reappear in allDisks and finishedDisks.
  currentDisk_.files.clear();
  currentDisk_.links.clear();
}

FakeDos::Node* FakeDos::find(const std::string& path) {
  std::string key;
  if (!keyOf(path, key)) return nullptr;
  auto it = nodes_.find(key);
  return it == nodes_.end() ? nullptr : &it->second;
}

// Puts the first disk in at once, so the list must not be empty. The rest wait in reverse order,
// which lets pop_back take them in the order given.
void FakeDos::useDisks(const std::string& dir, std::vector<Disk> disks) {
  keyOf(dir, diskDirKey_);
  std::reverse(disks.begin(), disks.end());
  pendingDisks_ = std::move(disks);
  disksInUse_ = true;
  putIn(pendingDisks_.back());
  pendingDisks_.pop_back();
}

std::vector<FakeDos::Disk> FakeDos::allDisks() const {
  std::vector<Disk> all = finishedDisks;
  Disk now = currentDisk_;
  for (const auto& [key, node] : nodes_) {
    if (inDiskDir(key)) now.files[key] = node;
  }
  all.push_back(now);
  return all;
}

bool FakeDos::inDiskDir(const std::string& key) const {
  if (!disksInUse_) return false;
  size_t slash = key.rfind('\\');
  std::string parent = slash == std::string::npos ? "" : key.substr(0, slash);
  return parent == diskDirKey_ && nodes_.count(key) &&
         nodes_.at(key).status.kind == EntryKind::kRegular;
}

bool FakeDos::inDiskDirName(const std::string& key) const {
  size_t slash = key.rfind('\\');
  return disksInUse_ && (slash == std::string::npos ? "" : key.substr(0, slash)) == diskDirKey_;
}

uint32_t FakeDos::usedClusters() const {
  uint32_t cluster = uint32_t{currentDisk_.bytesPerSector} * currentDisk_.sectorsPerCluster;
  uint64_t used = 0;
  for (const auto& [key, node] : nodes_) {
    // Rounded up: 513 bytes in 512-byte clusters take 2, an empty file takes none.
    if (inDiskDir(key)) used += (node.data.size() + cluster - 1) / cluster;
  }
  return static_cast<uint32_t>(used);
}

uint32_t FakeDos::freeClustersNow() const {
  uint32_t used = usedClusters();
  return currentDisk_.clusters > used ? currentDisk_.clusters - used : 0;
}

DiskFreeInfo FakeDos::diskFree(uint8_t drive, const std::string& dirPath) {
  freeQueries.emplace_back(drive, dirPath);
  log.push_back("diskfree " + std::to_string(drive));
  if (!freeAnswers.empty()) {
    DiskFreeInfo answer = freeAnswers.front();
    // The last answer stays in the queue, so while any is scripted the modelled disk is not asked.
    if (freeAnswers.size() > 1) freeAnswers.pop_front();
    return answer;
  }
  // Drives count from 1 here, so 3 is C:, while currentDrive counts from 0 and gives 2 for it.
  if (disksInUse_ && drive == 3) {
    DiskFreeInfo info;
    // Capped to the 16-bit field; a bare cast would turn 65,536 free clusters into 0.
    info.availClusters = static_cast<uint16_t>(std::min<uint32_t>(freeClustersNow(), 0xFFFF));
    info.totalClusters = static_cast<uint16_t>(std::min<uint32_t>(currentDisk_.clusters, 0xFFFF));
    info.bytesPerSector = currentDisk_.bytesPerSector;
    info.sectorsPerCluster = currentDisk_.sectorsPerCluster;
    return info;
  }
  DiskFreeInfo failed;
  failed.sectorsPerCluster = kDriveQueryFailed;
  return failed;
}

std::optional<FileStatus> FakeDos::stat(const std::string& path) {
  std::string key;
  if (!keyOf(path, key)) return std::nullopt;
  if (key.empty()) return FileStatus{EntryKind::kDirectory, 0, false, false, false};
  auto it = nodes_.find(key);
  if (it == nodes_.end()) return std::nullopt;
  return it->second.status;
}

bool FakeDos::listDirectory(const std::string& dir, std::vector<DirEntry>& entries) {
  std::string key;
  if (!keyOf(dir, key)) return false;
  if (!key.empty()) {
    auto it = nodes_.find(key);
    if (it == nodes_.end() || it->second.status.kind != EntryKind::kDirectory) return false;
  }
  std::string prefix = key.empty() ? "" : key + "\\";
  // Walks order_ rather than the sorted map, so entries come in creation order. Listing OUT, the
  // key OUT\A.TXT leaves A.TXT and is taken, while OUT\S\B leaves S\B and is skipped.
  for (const std::string& k : order_) {
    if (k.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = k.substr(prefix.size());
    if (rest.empty() || rest.find('\\') != std::string::npos) continue;
    const Node& node = nodes_.at(k);
    PathParts parts = splitPath(node.name);
    entries.push_back({parts.name + parts.ext, node.status});
  }
  return true;
}

bool FakeDos::entryExists(const std::string& path) {
  std::string key;
  if (!keyOf(path, key)) return false;
  return key.empty() || nodes_.count(key) != 0 || links_.count(key) != 0;
}

int FakeDos::makeDirectory(const std::string& path) {
  std::string key;
  if (!keyOf(path, key) || key.empty() || entryExists(path)) return -1;
  size_t slash = key.rfind('\\');
  if (slash != std::string::npos) {
    auto parent = nodes_.find(key.substr(0, slash));
    if (parent == nodes_.end() || parent->second.status.kind != EntryKind::kDirectory) return -1;
  }
  if (disksInUse_ && currentDisk_.noRoom) {
    log.push_back("mkdir-full " + key);
    return kNoRoom;
  }
  log.push_back("mkdir " + key);
  addDirectory(path);
  return 0;
}

std::string FakeDos::mediumMount(uint8_t drive, const std::string& dirPath) {
  log.push_back("mount " + dirPath);
  if (drive != 3) return {};
  return disksInUse_ && !currentDisk_.bare ? "/DISK" : "/";
}

void* FakeDos::heapAlloc(size_t bytes) {
  ++allocations;
  if (refuseAllocation.count(allocations)) return nullptr;
  // At least one byte is asked for, so a zero-sized request still gets a distinct block to key
  // live_ by; it is recorded as 0 bytes.
  void* block = std::calloc(bytes == 0 ? 1 : bytes, 1);
  live_[block] = bytes;
  liveBytes_ += bytes;
  peakLiveBytes = std::max(peakLiveBytes, liveBytes_);
  return block;
}

void FakeDos::heapFree(void* block) {
  auto it = live_.find(block);
  if (it == live_.end()) std::abort();  // not ours: a double release
  liveBytes_ -= it->second;
  live_.erase(it);
  std::free(block);
}

std::unique_ptr<File> FakeDos::openRead(const std::string& path) {
  std::string key;
  log.push_back("open-read " + path);
  if (!keyOf(path, key)) return nullptr;
  auto it = nodes_.find(key);
  // Looked up by normalized key, so a test enters DIR\A.TXT. Counting first keeps operator[] from
  // adding an empty entry.
  StreamFaults faults = readFaults.count(key) ? readFaults[key] : StreamFaults{};
  if (it == nodes_.end() || it->second.status.kind != EntryKind::kRegular || faults.failOpen)
    return nullptr;
  auto file = std::make_unique<FakeFile>(this, key, faults);
  file->openedForReading();
  return file;
}

// Ignores the wanted name and numbers its files instead. The directory is joined as it stands, so
// it needs its own trailing separator: "C:\OUT\" gives "C:\OUT\.TMP1".
std::unique_ptr<File> FakeDos::createTemp(const std::string& dir, const std::string&,
                                          std::string& path, IoResult& result) {
  std::string dirKey;
  log.push_back("create-in " + dir);
  result = IoResult::kFailed;
  if (!keyOf(dir, dirKey) || writeFaults.failOpen) return nullptr;
  if (!dirKey.empty()) {
    auto it = nodes_.find(dirKey);
    if (it == nodes_.end() || it->second.status.kind != EntryKind::kDirectory) return nullptr;
  }
  if (disksInUse_ && dirKey == diskDirKey_ && currentDisk_.entries != 0) {
    size_t held = 0;
    for (const auto& [k, node] : nodes_) held += inDiskDir(k) ? 1 : 0;
    if (held >= currentDisk_.entries) {
      log.push_back("create-full " + dirKey);
      result = IoResult::kFull;
      return nullptr;
    }
  }
  path = dir + ".TMP" + std::to_string(++tempCounter_);
  std::string key;
  keyOf(path, key);
  Node node{path, {}, {}, {}};
  node.permissions = 0600;
  insert(key, std::move(node));
  // Lets remove delete the file even when read-only, and descriptorsShort count it until it is
  // renamed or removed.
  temps_.insert(key);
  log.push_back("create " + key);
  cleanupPath = path;
  result = IoResult::kOk;
  return std::make_unique<FakeFile>(this, key, writeFaults);
}

IoResult FakeDos::rename(const std::string& from, const std::string& to) {
  std::string a, b;
  if (!keyOf(from, a) || !keyOf(to, b) || !nodes_.count(a)) return IoResult::kFailed;
  // Runs before the target is looked at, so a file the hook creates there leads to kExists.
  if (beforeRename) {
    IoResult injected = beforeRename(from, to);
    if (injected != IoResult::kOk) {
      log.push_back("rename-failed " + a + " " + b);
      return injected;
    }
  }
  if (nodes_.count(b) || links_.count(b)) {
    log.push_back("rename-refused " + a + " " + b);
    return IoResult::kExists;
  }
  log.push_back("rename " + a + " " + b);
  if (cleanupPath == from) cleanupPath.clear();
  // Copied before forget destroys the original. The inode goes with it, so a renamed file keeps
  // its identity.
  Node node = nodes_[a];
  node.name = to;
  forget(a);
  temps_.erase(a);
  insert(b, std::move(node));
  return IoResult::kOk;
}

int FakeDos::remove(const std::string& path) {
  std::string key;
  if (!keyOf(path, key)) return -1;
  auto it = nodes_.find(key);
  // A temporary file may have been made read-only by setPermissions before its rename, so it can
  // still be removed; other read-only files cannot.
  if (it == nodes_.end() || it->second.status.kind != EntryKind::kRegular ||
      (it->second.status.readOnly && !temps_.count(key))) {
    log.push_back("remove-refused " + key);
    return -1;
  }
  log.push_back("remove " + key);
  if (cleanupPath == path) cleanupPath.clear();
  removed.push_back(key);
  temps_.erase(key);
  forget(key);
  return 0;
}

RemoveResult FakeDos::removeSource(const SourceRef& ref) {
  const auto* source = dynamic_cast<const FakeSourceRef*>(&ref);
  if (source == nullptr) return RemoveResult::kChanged;
  // Runs before the lookup, so whatever the hook does to the source is seen by the comparison.
  if (beforeRemoveSource) beforeRemoveSource(source->key);
  auto it = nodes_.find(source->key);
  // The inode tells apart a file that was deleted and made again with the same size and stamp.
  if (it == nodes_.end() || it->second.inode != source->inode ||
      it->second.data.size() != source->size || !(it->second.stamp == source->stamp)) {
    log.push_back("removesource-changed " + source->key);
    return RemoveResult::kChanged;
  }
  if (it->second.status.readOnly) {
    log.push_back("removesource-kept " + source->key);
    return RemoveResult::kKept;
  }
  log.push_back("removesource " + source->key);
  removed.push_back(source->key);
  forget(source->key);
  return RemoveResult::kRemoved;
}

int FakeDos::syncDirectory(const std::string& dir) {
  std::string key;
  keyOf(dir, key);
  log.push_back("syncdir " + key);
  return failDirectorySync ? -1 : 0;
}

int FakeDos::syncVolume(const std::string& dir) {
  std::string key;
  keyOf(dir, key);
  log.push_back("syncvol " + key);
  ++volumeSyncs;
  return failVolumeSync || failVolumeSyncs.count(volumeSyncs) ? -1 : 0;
}

int FakeDos::readKey() {
  log.push_back("key");
  // With no keys left it answers Ctrl-C, which leaves the disk where it is.
  if (keys.empty()) return 3;
  int key = keys.front();
  keys.pop_front();
  if (key != 3 && disksInUse_ && !pendingDisks_.empty()) {
    // The full disk comes out with its files; the next one goes in.
    Disk full = currentDisk_;
    std::vector<std::string> taken;
    for (const auto& [k, node] : nodes_) {
      if (inDiskDir(k)) {
        full.files[k] = node;
        taken.push_back(k);
      }
    }
    // Must happen before putIn, or the old disk's files would take room on the next one.
    for (const std::string& k : taken) forget(k);
    for (const std::string& k : links_) {
      if (inDiskDirName(k)) full.links.push_back(k);
    }
    std::erase_if(links_, [&](const std::string& k) { return inDiskDirName(k); });
    finishedDisks.push_back(std::move(full));
    putIn(pendingDisks_.back());
    pendingDisks_.pop_back();
  }
  return key;
}

void FakeDos::writeOut(std::string_view text) {
  out += text;
  transcript += text;
}

void FakeDos::writeErr(std::string_view text) {
  err += text;
  transcript += text;
}

std::vector<std::string> FakeDos::liveStreams() const {
  return {openStreams_.begin(), openStreams_.end()};
}

}  // namespace qd
