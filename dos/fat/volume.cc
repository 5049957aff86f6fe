#include "dos/fat/volume.h"

#include <ctime>

#include "dos/fat/directory.h"
#include "dos/fat/fat_table.h"
#include "dos/fat/file_io.h"
#include "dos/fat/medium.h"

namespace qd::fat {

const char* errorName(Error error) {
  switch (error) {
    case Error::kNone:
      return "none";
    case Error::kDirectoryFull:
      return "directory full";
    case Error::kDiskFull:
      return "disk full";
    case Error::kIoError:
      return "I/O error";
    case Error::kNotFound:
      return "not found";
    case Error::kExists:
      return "exists";
    case Error::kInvalidName:
      return "invalid name";
    case Error::kCorrupt:
      return "corrupt";
    case Error::kChanged:
      return "changed";
    case Error::kState:
      return "out of order";
  }
  return "?";
}

// The parts of a volume, and the operations that change more than one of
// them: these keep the order of writes described in volume.h.
struct Volume::Impl {
  Impl(Volume& v, BlockDevice& d)
      : volume(v), medium(d), fat(medium), dirs(medium, fat), data(medium, fat) {}

  Volume& volume;
  Medium medium;
  FatTable fat;
  Directories dirs;
  FileData data;

  bool fail(Error e) { return medium.fail(e); }

  // ---- Opening ----

  bool init(std::string* why) {
    auto reject = [&](const char* reason) {
      if (why) *why = reason;
      return false;
    };
    std::vector<uint8_t> boot(512);
    BlockDevice& device = medium.device;
    if (device.size() < 512 || !device.read(0, boot)) return reject("cannot read the boot sector");
    std::optional<Bpb> parsed = parseBpb(boot, device.size(), why);
    if (!parsed) return false;
    medium.setGeometry(*parsed);
    if (!fat.open()) return reject("cannot read the FAT");
    if (!dirs.load(medium.rootFirst())) return reject("the root directory cannot be read");
    return true;
  }

  // The directory sectors changed since the last flush, the FAT, then the
  // device's flush: a batch's temporary entries (step 3) or names (step 5)
  // go out a sector at a time, however many files share it.
  bool flush() { return dirs.writeUnwritten() && fat.flush(); }

  bool close() { return flush() && fat.writeCountedFsInfo(); }

  // ---- New files: steps 3, 5 and abandon ----

  // The final form of a name; false (kInvalidName) for names that cannot
  // be stored.
  bool forms(std::string_view name, std::u16string& longName, CasedShortName& shortName) {
    if (!nameForms(name, longName, shortName)) return fail(Error::kInvalidName);
    return true;
  }

  std::unique_ptr<FileWriter> createTemp(std::string_view dirPath, std::string_view finalName) {
    std::u16string longName;
    CasedShortName shortName;
    if (!forms(finalName, longName, shortName)) return nullptr;
    Dir* d = dirs.resolve(dirPath);
    if (!d) return nullptr;
    if (dirs.find(*d, finalName) || dirs.pendingNameTaken(d->first, finalName)) {
      fail(Error::kExists);
      return nullptr;
    }
    uint16_t count = static_cast<uint16_t>(longName.empty() ? 1 : longEntryCount(longName) + 1);
    Reservation* slots = dirs.reserve(*d, foldLong(longNameFromUtf8(finalName)), count);
    if (!slots) return nullptr;
    std::unique_ptr<FileWriter> w(new FileWriter(volume, data));
    w->slots_ = slots;
    w->finalName_ = std::string(finalName);
    w->longName_ = longName;
    w->shortName_ = shortName;
    return w;
  }

  bool finish(FileWriter& w, uint16_t dosTime, uint16_t dosDate, uint8_t attributes) {
    if (w.state_ != FileWriter::State::kWriting) return data.fail(w, Error::kState);
    if (!data.end(w)) return false;
    w.dosTime_ = dosTime;
    w.dosDate_ = dosDate;
    w.attributes_ = static_cast<uint8_t>(
        (attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem)) | kAttrArchive);
    const Reservation& r = *w.slots_;
    Dir* d = dirs.load(r.dirCluster);
    if (!d) return data.fail(w, medium.lastError);
    // The temporary entry still names nothing: only its times change.
    ShortEntry se = dirs.shortAt(*d, r.shortSlot());
    se.writeTime = se.createTime = dosTime;
    se.writeDate = se.createDate = se.accessDate = dosDate;
    dirs.writeShort(*d, r.shortSlot(), se);
    dirs.writeLater(*d, r.markFrom, r.firstSlot + r.slotCount);
    w.finishEpoch_ = medium.epoch;
    w.state_ = FileWriter::State::kFinished;
    return true;
  }

  bool commit(FileWriter& w) {
    if (w.state_ != FileWriter::State::kFinished) return data.fail(w, Error::kState);
    // The entry may name the chain only once data and FAT are flushed.
    if (medium.epoch == w.finishEpoch_ && !flush()) return data.fail(w, medium.lastError);
    const Reservation& r = *w.slots_;
    Dir* d = dirs.load(r.dirCluster);
    if (!d) return data.fail(w, medium.lastError);
    if (dirs.find(*d, w.finalName_)) return data.fail(w, Error::kExists);
    ShortEntry se;
    if (w.longName_.empty()) {
      se.name = w.shortName_.raw;
      se.caseFlags = w.shortName_.caseFlags;
    } else if (!dirs.makeAliasFor(*d, w.finalName_, r.shortSlot(), se.name)) {
      return data.fail(w, medium.lastError);
    }
    se.attributes = w.attributes_;
    se.writeTime = se.createTime = w.dosTime_;
    se.writeDate = se.createDate = se.accessDate = w.dosDate_;
    se.firstCluster = w.firstCluster_;
    se.size = static_cast<uint32_t>(w.size_);
    // The sector that holds the whole name goes out at the next flush
    // (step 6), with the names of the batch's other files that share it.
    // From here on the sector may reach the medium at any time: the chain
    // it names is flushed.
    dirs.layName(*d, r.firstSlot, r.slotCount, w.longName_, se);
    dirs.writeLater(*d, r.firstSlot, r.firstSlot + r.slotCount);
    w.state_ = FileWriter::State::kCommitted;
    uint32_t shortSlot = r.shortSlot();
    release(w);
    const std::map<uint32_t, Parsed>& parsed = dirs.parse(*d);
    if (auto it = parsed.find(shortSlot); it != parsed.end()) w.committed_ = it->second.entry;
    return true;
  }

  void release(FileWriter& w) {
    dirs.release(w.slots_);
    w.slots_ = nullptr;
  }

  void abandon(FileWriter& w) {
    if (w.state_ != FileWriter::State::kWriting && w.state_ != FileWriter::State::kFinished) return;
    w.state_ = FileWriter::State::kAbandoned;
    data.drop(w);
    const Reservation& r = *w.slots_;
    if (Dir* d = dirs.load(r.dirCluster)) {
      dirs.clearSlots(*d, r.firstSlot, r.slotCount);
      // The temporary entry may be on the medium even before finish(): a
      // neighbour's write carries its sector.
      dirs.writeSlots(*d, r.firstSlot, r.firstSlot + r.slotCount);
    }
    // The temporary entry never named these clusters: they can go at once.
    uint32_t c = w.firstCluster_;
    for (uint32_t i = 0; i < w.clusterCount_ && medium.validCluster(c); ++i) {
      std::optional<uint32_t> next = fat.get(c);
      if (!next || !fat.release(c)) break;
      c = *next;
    }
    release(w);
  }

  // ---- Other changes ----

  bool makeDirectory(std::string_view path) {
    auto [parentPath, name] = splitLast(path);
    std::u16string longName;
    CasedShortName shortName;
    if (!forms(name, longName, shortName)) return false;
    Dir* parent = dirs.resolve(parentPath);
    if (!parent) return false;
    uint32_t parentFirst = parent->first;
    if (dirs.find(*parent, name) || dirs.pendingNameTaken(parentFirst, name)) {
      return fail(Error::kExists);
    }
    uint16_t count = static_cast<uint16_t>(longName.empty() ? 1 : longEntryCount(longName) + 1);
    // The parent stays in memory while its new slots are only there.
    ++parent->pins;
    bool ok = makeDirectoryIn(*parent, name, longName, shortName, count);
    --parent->pins;
    return ok;
  }

  // The new directory's cluster ("." and ".." and zeros) and its FAT
  // entry, a flush, then its entry in the parent.
  bool makeDirectoryIn(Dir& parentDir, std::string_view name, std::u16string_view longName,
                       const CasedShortName& shortName, uint16_t count) {
    uint32_t parentFirst = parentDir.first;
    uint32_t markFrom = 0;
    std::optional<uint32_t> first = dirs.reserveSlots(parentDir, count, markFrom);
    if (!first) return false;
    dirs.clearSlots(parentDir, *first, count);
    DosStamp now = dosStampFromUnix(static_cast<int64_t>(std::time(nullptr)));
    uint32_t c = fat.allocate(0);
    if (c == 0) return false;
    std::vector<uint8_t> cluster(medium.clusterBytes, 0);
    ShortEntry dot;
    dot.name = kDotName;
    dot.attributes = kAttrDirectory;
    dot.firstCluster = c;
    dot.writeTime = dot.createTime = now.time;
    dot.writeDate = dot.createDate = dot.accessDate = now.date;
    encodeShortEntry(dot, std::span<uint8_t, kDirEntrySize>(cluster.data(), kDirEntrySize));
    ShortEntry dotdot = dot;
    dotdot.name = kDotDotName;
    dotdot.firstCluster = parentFirst == medium.rootFirst() ? 0 : parentFirst;
    encodeShortEntry(dotdot, std::span<uint8_t, kDirEntrySize>(cluster.data() + 32, kDirEntrySize));
    if (!medium.write(medium.clusterOffset(c), cluster) || !fat.flush()) {
      fat.release(c);
      return false;
    }
    ShortEntry se = dot;
    if (longName.empty()) {
      se.name = shortName.raw;
      se.caseFlags = shortName.caseFlags;
    } else if (!dirs.makeAliasFor(parentDir, name, UINT32_MAX, se.name)) {
      fat.release(c);
      return false;
    }
    dirs.layName(parentDir, *first, count, longName, se);
    return dirs.writeSlots(parentDir, markFrom, *first + count) && fat.flush();
  }

  // The entry's slots marked deleted, a flush, then its chain freed.
  bool remove(const Entry& expected) {
    if (expected.isDirectory()) return fail(Error::kState);
    Dir* d = dirs.load(expected.ref.dirCluster);
    if (!d) return false;
    const Parsed* found = nullptr;
    const std::map<uint32_t, Parsed>& parsed = dirs.parse(*d);
    if (auto it = parsed.find(expected.ref.slot);
        it != parsed.end() && it->second.entry.ref == expected.ref) {
      found = &it->second;
    }
    if (!found || found->entry.shortName != expected.shortName ||
        found->entry.firstCluster != expected.firstCluster || found->entry.size != expected.size ||
        found->entry.dosTime != expected.dosTime || found->entry.dosDate != expected.dosDate ||
        found->entry.isDirectory()) {
      return fail(Error::kChanged);
    }
    // Only a chain that is sound is freed; any other is left as lost
    // clusters rather than risk freeing clusters of another file.
    std::vector<uint32_t> clusters;
    uint32_t need = medium.clustersFor(expected.size);
    bool sound = expected.firstCluster != 0 && expected.size != 0 &&
                 fat.chain(expected.firstCluster, need, clusters) && clusters.size() == need;
    uint32_t first = expected.ref.slot + 1 - expected.ref.slotCount;
    dirs.clearSlots(*d, first, expected.ref.slotCount);
    if (!dirs.writeSlots(*d, first, expected.ref.slot + 1)) return false;
    if (!sound) return true;
    return fat.flush() && fat.freeChain(clusters);
  }

  bool removeStaleTemporaries(std::string_view dirPath) {
    Dir* d = dirs.resolve(dirPath);
    if (!d) return false;
    std::vector<Entry> stale;
    for (const auto& [slot, p] : dirs.parse(*d)) {
      if (!isTemporaryName(p.entry.shortName) || (p.entry.attributes & kAttrHidden) == 0) continue;
      if (!dirs.reservedAt(d->first, p.entry.ref.slot)) stale.push_back(p.entry);
    }
    for (const Entry& e : stale) {
      if (e.firstCluster == 0) {
        // An empty temporary entry names nothing: its slots go alone.
        Dir* again = dirs.load(e.ref.dirCluster);
        if (!again) return false;
        dirs.clearSlots(*again, e.ref.slot + 1 - e.ref.slotCount, e.ref.slotCount);
        if (!dirs.writeSlots(*again, e.ref.slot + 1 - e.ref.slotCount, e.ref.slot + 1)) {
          return false;
        }
      } else if (!remove(e)) {
        return false;
      }
    }
    return true;
  }

  bool list(std::string_view dirPath, std::vector<Entry>& out) {
    Dir* d = dirs.resolve(dirPath);
    if (!d) return false;
    out.clear();
    for (const auto& [slot, p] : dirs.parse(*d)) out.push_back(p.entry);
    return true;
  }

  std::unique_ptr<FileReader> openRead(std::string_view path) {
    std::optional<Entry> e = dirs.lookup(path);
    if (!e) return nullptr;
    return data.open(*e);
  }
};

Volume::Volume(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Volume::~Volume() = default;

std::unique_ptr<Volume> Volume::open(BlockDevice& device, std::string* why) {
  std::unique_ptr<Volume> v(new Volume(nullptr));
  v->impl_ = std::make_unique<Impl>(*v, device);
  if (!v->impl_->init(why)) return nullptr;
  return v;
}

uint32_t Volume::bytesPerSector() const { return impl_->medium.bps; }
uint32_t Volume::sectorsPerCluster() const { return impl_->medium.bpb.sectorsPerCluster; }
uint32_t Volume::bytesPerCluster() const { return impl_->medium.clusterBytes; }
uint32_t Volume::totalClusters() const { return impl_->medium.bpb.clusterCount; }
uint32_t Volume::freeClusters() const { return impl_->fat.freeClusters(); }
FatType Volume::fatType() const { return impl_->medium.bpb.type; }
const Bpb& Volume::bpb() const { return impl_->medium.bpb; }
Error Volume::lastError() const { return impl_->medium.lastError; }

std::optional<Entry> Volume::lookup(std::string_view path) { return impl_->dirs.lookup(path); }
bool Volume::list(std::string_view dirPath, std::vector<Entry>& out) {
  return impl_->list(dirPath, out);
}
bool Volume::makeDirectory(std::string_view path) { return impl_->makeDirectory(path); }
std::unique_ptr<FileWriter> Volume::createTemp(std::string_view dirPath,
                                               std::string_view finalName) {
  return impl_->createTemp(dirPath, finalName);
}
bool Volume::flush() { return impl_->flush(); }
bool Volume::close() { return impl_->close(); }
std::unique_ptr<FileReader> Volume::openRead(std::string_view path) {
  return impl_->openRead(path);
}
bool Volume::remove(const Entry& expected) { return impl_->remove(expected); }
bool Volume::removeStaleTemporaries(std::string_view dirPath) {
  return impl_->removeStaleTemporaries(dirPath);
}

// The steps of a writer that name its file are the volume's.
FileWriter::~FileWriter() { abandon(); }
bool FileWriter::finish(uint16_t dosTime, uint16_t dosDate, uint8_t attributes) {
  return volume_.impl_->finish(*this, dosTime, dosDate, attributes);
}
bool FileWriter::commit() { return volume_.impl_->commit(*this); }
void FileWriter::abandon() { volume_.impl_->abandon(*this); }

}  // namespace qd::fat
