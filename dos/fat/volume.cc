#include "dos/fat/volume.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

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
      : volume(v), medium(d), fat(medium), dirs(medium, fat), data(medium, fat) {
    fat.setBeforeWrite([this] { return recordsFirst(); });
  }

  Volume& volume;
  Medium medium;
  FatTable fat;
  Directories dirs;
  FileData data;
  std::vector<FileWriter*> writers;         // live: writing or finished, not yet committed
  bool recordsUnwritten = false;            // a record laid since the last one went out
  std::optional<uint64_t> recordWrittenAt;  // epoch of the last record written
  bool inRecords = false;

  bool fail(Error e) { return medium.fail(e); }

  // ---- Records of the clusters in flight ----

  static TempRecord recordOf(const FileWriter& w) {
    return TempRecord{w.firstCluster_, w.clusterCount_, w.contiguous_};
  }

  // Lays `record` into the writer's temporary entry; its sector goes out
  // before the next FAT write (recordsFirst()) or at the next flush.
  bool writeRecord(FileWriter& w, const TempRecord& record) {
    const Reservation& r = *w.slots_;
    Dir* d = dirs.load(r.dirCluster);
    if (!d) return false;
    ShortEntry se = dirs.shortAt(*d, r.shortSlot());
    markTemporary(se, record);
    dirs.writeShort(*d, r.shortSlot(), se);
    dirs.writeLater(*d, r.markFrom, r.firstSlot + r.slotCount);
    w.recorded_ = record;
    recordsUnwritten = true;
    return true;
  }

  // Runs before any FAT sector is written: every live file's temporary
  // entry records the clusters it holds, and that is on the medium first.
  // Whatever part of the FAT a cut then keeps, the clusters it shows taken
  // for a file of ours are named by a record that the next run finds.
  bool recordsFirst() {
    if (inRecords) return true;
    inRecords = true;
    bool ok = true;
    for (FileWriter* w : writers) {
      TempRecord want = recordOf(*w);
      if (ok && want.count != 0 && !(want == w->recorded_)) ok = writeRecord(*w, want);
    }
    if (ok && recordsUnwritten) {
      // With them go the other directory sectors waiting for the flush,
      // all of which may reach the medium early.
      ok = dirs.writeUnwritten();
      recordWrittenAt = medium.epoch;
      recordsUnwritten = false;
    }
    if (ok && recordWrittenAt && *recordWrittenAt == medium.epoch) ok = medium.sync();
    inRecords = false;
    return ok;
  }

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
    takeAsideNames(*d);
    Reservation* slots = dirs.reserve(*d, foldedStoredName(finalName), count);
    if (!slots) return nullptr;
    std::unique_ptr<FileWriter> w(new FileWriter(volume, data));
    writers.push_back(w.get());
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
    // The temporary entry still names nothing: it records the whole chain.
    if (!writeRecord(w, recordOf(w))) return data.fail(w, medium.lastError);
    w.finishEpoch_ = fat.flushes();
    w.state_ = FileWriter::State::kFinished;
    return true;
  }

  bool commit(FileWriter& w) {
    if (w.state_ != FileWriter::State::kFinished) return data.fail(w, Error::kState);
    // The entry may name the chain only once data and FAT are flushed.
    // A sync that came between (a record's, say) is not enough: only a whole
    // flush puts every FAT sector out.
    if (fat.flushes() == w.finishEpoch_ && !flush()) return data.fail(w, medium.lastError);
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
    std::erase(writers, &w);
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

  // ---- Names set aside ----

  // Names set aside for directories that could not be reached when they
  // were set aside (one the run makes later), by the path given.
  std::map<std::string, std::vector<std::u16string>> asideByPath;

  bool setAsideName(std::string_view dirPath, std::string_view name) {
    std::u16string folded = foldedStoredName(name);
    if (folded.empty()) return fail(Error::kInvalidName);
    Error before = medium.lastError;
    if (Dir* d = dirs.resolve(dirPath)) {
      dirs.setAside(d->first, std::move(folded));
    } else {
      medium.lastError = before;
      asideByPath[asciiUpper(dirPath)].push_back(std::move(folded));
    }
    return true;
  }

  // Hands the names set aside by path to `d` where the path now leads to it.
  void takeAsideNames(Dir& d) {
    uint32_t first = d.first;
    for (auto it = asideByPath.begin(); it != asideByPath.end();) {
      std::optional<Entry> e = dirs.lookup(it->first);
      uint32_t cluster = e && e->isDirectory() ? e->firstCluster : UINT32_MAX;
      if (cluster == 0 && medium.bpb.type == FatType::kFat32) cluster = medium.bpb.rootCluster;
      if (cluster != first) {
        ++it;
        continue;
      }
      for (std::u16string& name : it->second) dirs.setAside(first, std::move(name));
      it = asideByPath.erase(it);
    }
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
    takeAsideNames(*parent);
    uint16_t count = static_cast<uint16_t>(longName.empty() ? 1 : longEntryCount(longName) + 1);
    // The parent stays in memory while its new slots are only there.
    ++parent->pins;
    bool ok = makeDirectoryIn(*parent, name, longName, shortName, count);
    --parent->pins;
    return ok;
  }

  // The new directory's cluster ("." and ".." and zeros) and its FAT
  // entry, a flush, then its entry in the parent. Until then the parent's
  // slots hold a temporary entry of ours that records the cluster, on the
  // medium before the FAT entry (see recordsFirst()): a cut between leaves
  // a cluster that the next run takes back.
  bool makeDirectoryIn(Dir& parentDir, std::string_view name, std::u16string_view longName,
                       const CasedShortName& shortName, uint16_t count) {
    uint32_t parentFirst = parentDir.first;
    Reservation* r = dirs.reserve(parentDir, foldedStoredName(name), count);
    if (!r) return false;
    auto undo = [&](uint32_t cluster) {
      if (cluster != 0) fat.release(cluster);
      if (Dir* d = dirs.load(parentFirst)) {
        dirs.clearSlots(*d, r->firstSlot, r->slotCount);
        dirs.writeSlots(*d, r->firstSlot, r->firstSlot + r->slotCount);
      }
      dirs.release(r);
      return false;
    };
    DosStamp now = dosStampFromUnix(static_cast<int64_t>(std::time(nullptr)));
    uint32_t c = fat.allocate(0);
    if (c == 0) return undo(0);
    ShortEntry temp = dirs.shortAt(parentDir, r->shortSlot());
    markTemporary(temp, TempRecord{c, 1, true});
    dirs.writeShort(parentDir, r->shortSlot(), temp);
    if (!dirs.writeSlots(parentDir, r->markFrom, r->firstSlot + r->slotCount)) return undo(c);
    recordWrittenAt = medium.epoch;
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
    if (!medium.write(medium.clusterOffset(c), cluster) || !fat.flush()) return undo(c);
    ShortEntry se = dot;
    if (longName.empty()) {
      se.name = shortName.raw;
      se.caseFlags = shortName.caseFlags;
    } else if (!dirs.makeAliasFor(parentDir, name, r->shortSlot(), se.name)) {
      return undo(c);
    }
    uint32_t firstSlot = r->firstSlot;
    dirs.release(r);
    dirs.layName(parentDir, firstSlot, count, longName, se);
    return dirs.writeSlots(parentDir, firstSlot, firstSlot + count) && fat.flush();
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
    std::optional<RawName> temp;
    if (sound) temp = dirs.freshTempName(*d);
    dirs.clearSlots(*d, first, expected.ref.slotCount);
    if (temp) {
      // Until the freed chain is on the medium, a temporary entry of ours
      // records it in the file's place: a cut in between leaves clusters
      // that the next run takes back, not lost ones that none may.
      ShortEntry se;
      se.name = *temp;
      se.attributes = kAttrHidden | kAttrArchive;
      markTemporary(se, TempRecord{clusters.front(), need, false});
      dirs.writeShort(*d, expected.ref.slot, se);
    }
    if (!dirs.writeSlots(*d, first, expected.ref.slot + 1)) return false;
    if (!sound) return true;
    if (!fat.flush() || !fat.freeChain(clusters)) return false;
    if (!temp) return true;
    // The flush may have brought other directories in, and this one out.
    if (!fat.flush() || !(d = dirs.load(expected.ref.dirCluster))) return false;
    dirs.clearSlots(*d, expected.ref.slot, 1);
    return dirs.writeSlots(*d, expected.ref.slot, expected.ref.slot + 1);
  }

  // ---- What a cut-off run of ours left ----

  // A temporary entry of ours that no live writer holds.
  struct Stale {
    EntryRef ref;
    TempRecord record;
  };

  // The stale temporary entries of ours in `d`.
  void staleIn(Dir& d, std::vector<Stale>& out) {
    for (const auto& [slot, p] : dirs.parse(d)) {
      if (!isTemporaryName(p.entry.shortName) || dirs.reservedAt(d.first, slot)) continue;
      if (std::optional<TempRecord> record = temporaryRecord(dirs.shortAt(d, slot))) {
        out.push_back({p.entry.ref, *record});
      }
    }
  }

  // Every directory of the volume, from the root down, by first cluster;
  // `visit` sees each once (false from it stops the walk). A directory that
  // cannot be read is passed over: what it holds stays as it is.
  template <typename Visit>
  bool walkDirectories(Visit visit) {
    std::vector<uint32_t> queue{medium.rootFirst()};
    std::set<uint32_t> seen;
    while (!queue.empty()) {
      uint32_t first = queue.back();
      queue.pop_back();
      Dir* d = dirs.load(first);
      if (!d || !seen.insert(d->first).second) continue;
      if (!visit(*d)) return false;
      d = dirs.load(first);
      if (!d) continue;
      for (const auto& [slot, p] : dirs.parse(*d)) {
        if (p.entry.isDirectory() && medium.validCluster(p.entry.firstCluster)) {
          queue.push_back(p.entry.firstCluster);
        }
      }
    }
    return true;
  }

  // Marks in `owned` the clusters of the chain from `first`, as far as it
  // goes through clusters in use that are not marked yet.
  bool markChain(uint32_t first, std::vector<bool>& owned) {
    for (uint32_t c = first, steps = 0;
         medium.validCluster(c) && !owned[c] && steps <= medium.maxCluster; ++steps) {
      std::optional<uint32_t> next = fat.get(c);
      if (!next) return false;
      if (*next == 0) break;
      owned[c] = true;
      if (fatIsEndOfChain(medium.bpb.type, *next)) break;
      c = *next;
    }
    return true;
  }

  // The clusters that some entry of the volume, or a live writer, holds.
  bool ownedClusters(std::vector<bool>& owned) {
    owned.assign(size_t{medium.maxCluster} + 1, false);
    bool ok = walkDirectories([&](Dir& d) {
      for (uint32_t c : d.clusters) owned[c] = true;
      for (const auto& [slot, p] : dirs.parse(d)) {
        if (!markChain(p.entry.firstCluster, owned)) return false;
      }
      return true;
    });
    for (FileWriter* w : writers) ok = ok && markChain(w->firstCluster_, owned);
    return ok;
  }

  // Takes back the clusters that the stale entries record and that nothing
  // owns, then removes the entries: first the clusters, flushed, so that a
  // cut between leaves the records that name them.
  bool removeStale(const std::vector<Stale>& stale) {
    if (stale.empty()) return true;
    bool anyClusters =
        std::any_of(stale.begin(), stale.end(), [](const Stale& s) { return s.record.count != 0; });
    std::vector<bool> owned;
    if (anyClusters && !ownedClusters(owned)) return false;
    uint32_t bad = fatBadCluster(medium.bpb.type);
    for (const Stale& s : stale) {
      const TempRecord& r = s.record;
      if (r.contiguous) {
        // Every cluster of the run was free when the run took it.
        for (uint64_t c = r.first; c < uint64_t{r.first} + r.count && c <= medium.maxCluster; ++c) {
          uint32_t cluster = static_cast<uint32_t>(c);
          if (!medium.validCluster(cluster) || owned[cluster]) continue;
          std::optional<uint32_t> v = fat.get(cluster);
          if (!v) return false;
          if (*v == 0 || *v == bad) continue;
          if (!fat.release(cluster)) return false;
          owned[cluster] = true;
        }
        continue;
      }
      uint32_t c = r.first;
      for (uint32_t i = 0; i < r.count && medium.validCluster(c) && !owned[c]; ++i) {
        std::optional<uint32_t> next = fat.get(c);
        if (!next) return false;
        if (*next == 0 || *next == bad) break;
        if (!fat.release(c)) return false;
        owned[c] = true;
        if (fatIsEndOfChain(medium.bpb.type, *next)) break;
        c = *next;
      }
    }
    if (!fat.flush()) return false;
    for (const Stale& s : stale) {
      Dir* d = dirs.load(s.ref.dirCluster);
      if (!d) return false;
      uint32_t first = s.ref.slot + 1 - s.ref.slotCount;
      dirs.clearSlots(*d, first, s.ref.slotCount);
      if (!dirs.writeSlots(*d, first, s.ref.slot + 1)) return false;
    }
    return fat.flush();
  }

  bool removeStaleTemporaries(std::string_view dirPath) {
    Dir* d = dirs.resolve(dirPath);
    if (!d) return false;
    std::vector<Stale> stale;
    staleIn(*d, stale);
    return removeStale(stale);
  }

  bool removeLeftovers() {
    std::vector<Stale> stale;
    walkDirectories([&](Dir& d) {
      staleIn(d, stale);
      return true;
    });
    return removeStale(stale);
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
bool Volume::setAsideName(std::string_view dirPath, std::string_view name) {
  return impl_->setAsideName(dirPath, name);
}
bool Volume::removeStaleTemporaries(std::string_view dirPath) {
  return impl_->removeStaleTemporaries(dirPath);
}
bool Volume::removeLeftovers() { return impl_->removeLeftovers(); }

// The steps of a writer that name its file are the volume's.
FileWriter::~FileWriter() { abandon(); }
bool FileWriter::finish(uint16_t dosTime, uint16_t dosDate, uint8_t attributes) {
  return volume_.impl_->finish(*this, dosTime, dosDate, attributes);
}
bool FileWriter::commit() { return volume_.impl_->commit(*this); }
void FileWriter::abandon() { volume_.impl_->abandon(*this); }

}  // namespace qd::fat
