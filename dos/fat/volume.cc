#include "dos/fat/volume.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace qd::fat {

namespace {

// A FAT window: a multiple of 3 bytes (whole FAT12 pairs), of 4 (FAT32
// entries) and of every sector size, so no entry straddles two windows.
constexpr uint32_t kWindowBytes = 3 * 32768;
constexpr size_t kMaxWindows = 16;
// Directories kept in memory at once, in bytes; one that is in use by a
// writer stays regardless.
constexpr size_t kDirCacheBytes = 4u << 20;
// Data is written in runs of up to this many bytes.
constexpr size_t kRunBytes = 256u << 10;

constexpr RawName kDotName = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
constexpr RawName kDotDotName = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

bool foldEqual(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::span<uint8_t, kDirEntrySize> slotSpan(std::vector<uint8_t>& bytes, uint32_t slot) {
  return std::span<uint8_t, kDirEntrySize>(bytes.data() + size_t{slot} * kDirEntrySize,
                                           kDirEntrySize);
}

}  // namespace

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

bool isTemporaryName(std::string_view name) {
  if (name.size() != 12 || name.substr(0, 4) != "~TMP" || name.substr(8) != ".$$$") return false;
  for (char c : name.substr(4, 4)) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

struct Volume::Impl {
  // One parsed directory entry, with where it lies.
  struct Parsed {
    Entry entry;
    std::u16string longName;  // empty when the entry has none
    RawName raw{};
  };

  struct Window {
    uint64_t base = 0;  // byte offset within one FAT copy
    std::vector<uint8_t> bytes;
    size_t dirtyLo = SIZE_MAX, dirtyHi = 0;  // changed byte range
    uint64_t lastUse = 0;
  };

  struct Dir {
    uint32_t first = 0;              // 0: the fixed root
    std::vector<uint32_t> clusters;  // empty for the fixed root
    std::vector<uint8_t> bytes;      // every slot, as on the medium (plus reservations)
    uint32_t end = 0;                // first slot of the free tail
    uint64_t lastUse = 0;
    uint32_t pins = 0;  // live writers with slots reserved here
    bool parsedValid = false;
    std::vector<Parsed> parsed;
    uint32_t slots() const { return static_cast<uint32_t>(bytes.size() / kDirEntrySize); }
  };

  Impl(Volume& v, BlockDevice& d) : volume(v), device(d) {}

  Volume& volume;
  BlockDevice& device;
  Bpb bpb;
  uint32_t bps = 0;
  uint32_t clusterBytes = 0;
  uint32_t maxCluster = 0;  // highest valid cluster number
  uint64_t fatCopyBytes = 0;
  uint32_t freeClusters = 0;
  uint32_t rover = 2;  // where the search for a free cluster goes on
  Error lastError = Error::kNone;
  uint64_t epoch = 0;      // device flushes so far
  bool unflushed = false;  // a write was issued since the last device flush
  uint64_t useClock = 0;
  bool fsInfoUnknown = false;  // FSInfo set to "unknown" on the medium
  bool fatChanged = false;
  uint32_t tempCounter = 0;
  std::vector<Window> windows;
  std::vector<std::unique_ptr<Dir>> dirs;
  std::vector<FileWriter*> writers;
  std::vector<uint8_t> runData;  // data not yet written, for the medium at runOffset
  uint64_t runOffset = 0;
  FileWriter* runOwner = nullptr;

  bool fail(Error e) {
    lastError = e;
    return false;
  }

  // ---- Geometry ----

  uint64_t sectorOffset(uint64_t sector) const { return sector * bps; }
  uint64_t clusterOffset(uint32_t cluster) const {
    return sectorOffset(bpb.firstDataSector + uint64_t{cluster - 2} * bpb.sectorsPerCluster);
  }
  bool validCluster(uint32_t c) const { return c >= 2 && c <= maxCluster; }
  uint32_t rootFirst() const { return bpb.type == FatType::kFat32 ? bpb.rootCluster : 0; }

  bool writeDevice(uint64_t offset, std::span<const uint8_t> data) {
    unflushed = true;
    if (!device.write(offset, data)) return fail(Error::kIoError);
    return true;
  }
  bool readDevice(uint64_t offset, std::span<uint8_t> out) {
    if (!device.read(offset, out)) return fail(Error::kIoError);
    return true;
  }

  // ---- FAT ----

  uint32_t entriesPerWindow() const {
    switch (bpb.type) {
      case FatType::kFat12:
        return kWindowBytes / 3 * 2;
      case FatType::kFat16:
        return kWindowBytes / 2;
      case FatType::kFat32:
        break;
    }
    return kWindowBytes / 4;
  }

  uint64_t fatCopyOffset(uint32_t copy) const {
    return sectorOffset(bpb.reservedSectors + uint64_t{copy} * bpb.fatSectors);
  }

  Window* window(uint32_t cluster) {
    uint64_t base = uint64_t{cluster / entriesPerWindow()} * kWindowBytes;
    for (Window& w : windows) {
      if (w.base == base) {
        w.lastUse = ++useClock;
        return &w;
      }
    }
    if (windows.size() >= kMaxWindows) {
      auto victim = std::min_element(windows.begin(), windows.end(),
                                     [](auto& a, auto& b) { return a.lastUse < b.lastUse; });
      // Writing a window out early is harmless: FAT changes may reach the
      // medium at any time before the flush that precedes the entry that
      // refers to them.
      if (!writeWindow(*victim)) return nullptr;
      windows.erase(victim);
    }
    Window w;
    w.base = base;
    w.lastUse = ++useClock;
    w.bytes.resize(static_cast<size_t>(std::min<uint64_t>(kWindowBytes, fatCopyBytes - base)));
    if (!readDevice(fatCopyOffset(bpb.activeFat) + base, w.bytes)) return nullptr;
    windows.push_back(std::move(w));
    return &windows.back();
  }

  // The FAT entry of `cluster`; nullopt when the FAT cannot be read.
  std::optional<uint32_t> getFat(uint32_t cluster) {
    Window* w = window(cluster);
    if (!w) return std::nullopt;
    return fatGet(bpb.type, w->bytes, cluster % entriesPerWindow());
  }

  bool setFat(uint32_t cluster, uint32_t value) {
    Window* w = window(cluster);
    if (!w) return false;
    uint32_t local = cluster % entriesPerWindow();
    fatSet(bpb.type, w->bytes, local, value);
    size_t at = static_cast<size_t>(fatEntryOffset(bpb.type, local));
    w->dirtyLo = std::min(w->dirtyLo, at);
    w->dirtyHi = std::max(w->dirtyHi, at + (bpb.type == FatType::kFat32 ? 4 : 2));
    fatChanged = true;
    return true;
  }

  // Writes a window's changed sectors to every FAT copy, one write per copy.
  bool writeWindow(Window& w) {
    if (w.dirtyLo >= w.dirtyHi) return true;
    if (!markFsInfoUnknown()) return false;
    size_t lo = w.dirtyLo / bps * bps;
    size_t hi = std::min(w.bytes.size(), (w.dirtyHi + bps - 1) / bps * bps);
    std::span<const uint8_t> run(w.bytes.data() + lo, hi - lo);
    for (uint32_t copy = 0; copy < bpb.fatCount; ++copy) {
      if (!bpb.mirrored && copy != bpb.activeFat) continue;
      if (!writeDevice(fatCopyOffset(copy) + w.base + lo, run)) return false;
    }
    w.dirtyLo = SIZE_MAX;
    w.dirtyHi = 0;
    return true;
  }

  bool writeFat() {
    for (Window& w : windows) {
      if (!writeWindow(w)) return false;
    }
    return true;
  }

  bool flushDevice() {
    if (!writeFat()) return false;
    // Nothing written since the last flush: the medium already has it all.
    if (!unflushed) return true;
    if (!device.flush()) return fail(Error::kIoError);
    unflushed = false;
    ++epoch;
    return true;
  }

  // FSInfo is only a hint, but a stale count there is a finding for a
  // checker; so it reads "unknown" from before the first FAT change until
  // close() writes the counted figure.
  bool markFsInfoUnknown() {
    if (fsInfoUnknown || bpb.type != FatType::kFat32 || bpb.fsInfoSector == 0) return true;
    fsInfoUnknown = true;
    if (!writeFsInfo(0xFFFFFFFF, 0xFFFFFFFF)) return false;
    if (!device.flush()) return fail(Error::kIoError);
    unflushed = false;
    ++epoch;
    return true;
  }

  bool writeFsInfo(uint32_t free, uint32_t next) {
    std::vector<uint8_t> sector(bps);
    if (!readDevice(sectorOffset(bpb.fsInfoSector), sector)) return false;
    if (get32(&sector[0]) != 0x41615252 || get32(&sector[484]) != 0x61417272) return true;
    put32(&sector[488], free);
    put32(&sector[492], next);
    return writeDevice(sectorOffset(bpb.fsInfoSector), sector);
  }

  bool countFree() {
    uint32_t count = 0;
    for (uint32_t c = 2; c <= maxCluster; ++c) {
      std::optional<uint32_t> v = getFat(c);
      if (!v) return false;
      if (*v == 0) ++count;
    }
    freeClusters = count;
    return true;
  }

  // A free cluster, taken (marked end of chain); `hint` is tried first.
  // 0 when none is left or the FAT cannot be read.
  uint32_t allocate(uint32_t hint) {
    if (freeClusters == 0) {
      fail(Error::kDiskFull);
      return 0;
    }
    if (validCluster(hint)) {
      std::optional<uint32_t> v = getFat(hint);
      if (!v) return 0;
      if (*v == 0) return take(hint);
    }
    uint32_t span = maxCluster - 1;
    for (uint32_t i = 0; i < span; ++i) {
      uint32_t c = rover;
      rover = rover >= maxCluster ? 2 : rover + 1;
      std::optional<uint32_t> v = getFat(c);
      if (!v) return 0;
      if (*v == 0) return take(c);
    }
    // The count said there was one; the FAT says otherwise.
    freeClusters = 0;
    fail(Error::kDiskFull);
    return 0;
  }

  uint32_t take(uint32_t c) {
    if (!setFat(c, fatEndOfChain(bpb.type))) return 0;
    --freeClusters;
    rover = c >= maxCluster ? 2 : c + 1;
    return c;
  }

  bool release(uint32_t c) {
    if (!setFat(c, 0)) return false;
    ++freeClusters;
    return true;
  }

  // The clusters of the chain from `first`, which must end (end-of-chain
  // mark) within `limit` clusters. False (kCorrupt) for a chain that leaves
  // the volume, meets a free or bad cluster, or runs past `limit`.
  bool chain(uint32_t first, uint32_t limit, std::vector<uint32_t>& out) {
    out.clear();
    uint32_t c = first;
    while (true) {
      if (!validCluster(c) || out.size() >= limit) return fail(Error::kCorrupt);
      out.push_back(c);
      std::optional<uint32_t> next = getFat(c);
      if (!next) return false;
      if (fatIsEndOfChain(bpb.type, *next)) return true;
      c = *next;
    }
  }

  // Frees a chain that is known to be valid.
  bool freeChain(const std::vector<uint32_t>& clusters) {
    for (uint32_t c : clusters) {
      if (!release(c)) return false;
    }
    return true;
  }

  uint32_t clustersFor(uint64_t bytes) const {
    return static_cast<uint32_t>((bytes + clusterBytes - 1) / clusterBytes);
  }

  // ---- Directories ----

  uint32_t maxDirClusters() const {
    return std::max<uint32_t>(1, kMaxDirEntries * kDirEntrySize / clusterBytes);
  }

  // Reads clusters into `out`, one read per run of adjacent clusters.
  bool readClusters(const std::vector<uint32_t>& clusters, uint8_t* out) {
    size_t i = 0;
    while (i < clusters.size()) {
      size_t j = i + 1;
      while (j < clusters.size() && clusters[j] == clusters[j - 1] + 1) ++j;
      std::span<uint8_t> run(out + i * clusterBytes, (j - i) * clusterBytes);
      if (!readDevice(clusterOffset(clusters[i]), run)) return false;
      i = j;
    }
    return true;
  }

  Dir* loadDir(uint32_t first) {
    if (first == 0 && bpb.type == FatType::kFat32) first = bpb.rootCluster;
    for (auto& d : dirs) {
      if (d->first == first) {
        d->lastUse = ++useClock;
        return d.get();
      }
    }
    auto d = std::make_unique<Dir>();
    d->first = first;
    if (first == 0) {
      d->bytes.resize(size_t{bpb.rootEntries} * kDirEntrySize);
      std::vector<uint8_t> raw(size_t{bpb.rootDirSectors} * bps);
      if (!readDevice(sectorOffset(bpb.firstRootSector), raw)) return nullptr;
      std::memcpy(d->bytes.data(), raw.data(), d->bytes.size());
    } else {
      if (!chain(first, maxDirClusters(), d->clusters)) return nullptr;
      d->bytes.resize(d->clusters.size() * clusterBytes);
      if (!readClusters(d->clusters, d->bytes.data())) return nullptr;
    }
    // Everything after the end mark is free: it is kept as zeros here so
    // that any sector written later carries no stale entries past it.
    d->end = d->slots();
    for (uint32_t s = 0; s < d->slots(); ++s) {
      if (d->bytes[size_t{s} * kDirEntrySize] == kEntryEnd) {
        d->end = s;
        std::fill(d->bytes.begin() + static_cast<ptrdiff_t>(size_t{s} * kDirEntrySize),
                  d->bytes.end(), 0);
        break;
      }
    }
    d->lastUse = ++useClock;
    evictDirs(d->bytes.size());
    dirs.push_back(std::move(d));
    return dirs.back().get();
  }

  void evictDirs(size_t incoming) {
    while (true) {
      size_t total = incoming;
      for (auto& d : dirs) total += d->bytes.size();
      if (total <= kDirCacheBytes) return;
      auto victim = dirs.end();
      for (auto it = dirs.begin(); it != dirs.end(); ++it) {
        if ((*it)->pins == 0 && (victim == dirs.end() || (*it)->lastUse < (*victim)->lastUse)) {
          victim = it;
        }
      }
      if (victim == dirs.end()) return;
      dirs.erase(victim);
    }
  }

  void touched(Dir& d) { d.parsedValid = false; }

  // Byte offset on the medium of byte `at` of directory `d`.
  uint64_t dirByteOffset(const Dir& d, size_t at) const {
    if (d.first == 0) return sectorOffset(bpb.firstRootSector) + at;
    return clusterOffset(d.clusters[at / clusterBytes]) + at % clusterBytes;
  }

  // Writes the sectors that hold slots [from, to), one write per run of
  // sectors adjacent on the medium.
  bool writeSlots(Dir& d, uint32_t from, uint32_t to) {
    size_t lo = size_t{from} * kDirEntrySize / bps * bps;
    size_t hi = (size_t{to} * kDirEntrySize + bps - 1) / bps * bps;
    hi = std::min(hi, d.bytes.size());
    size_t start = lo;
    while (start < hi) {
      size_t stop = start + bps;
      while (stop < hi && dirByteOffset(d, stop) == dirByteOffset(d, stop - bps) + bps) {
        stop += bps;
      }
      std::span<const uint8_t> run(d.bytes.data() + start, stop - start);
      if (!writeDevice(dirByteOffset(d, start), run)) return false;
      start = stop;
    }
    return true;
  }

  const std::vector<Parsed>& parse(Dir& d) {
    if (d.parsedValid) return d.parsed;
    d.parsed.clear();
    std::array<char16_t, kMaxLongEntries * kLongEntryChars> units{};
    uint32_t longCount = 0;  // entries of the long name being gathered
    uint32_t expect = 0;     // order of the next long-name entry, 0: none
    uint8_t sum = 0;
    for (uint32_t s = 0; s < d.end; ++s) {
      auto bytes = slotSpan(d.bytes, s);
      uint8_t first = bytes[0];
      uint8_t attr = bytes[11];
      if (first == kEntryDeleted) {
        expect = 0;
        continue;
      }
      if ((attr & 0x3F) == kAttrLongName) {
        LongEntry le = decodeLongEntry(bytes);
        uint32_t order = le.order & 0x1F;
        if (le.order & 0x40) {
          if (order == 0 || order > kMaxLongEntries) {
            expect = 0;
            continue;
          }
          longCount = order;
          sum = le.checksum;
          units.fill(0xFFFF);
        } else if (expect == 0 || order != expect || le.checksum != sum) {
          expect = 0;
          continue;
        }
        std::copy(le.chars.begin(), le.chars.end(), units.begin() + (order - 1) * kLongEntryChars);
        expect = order - 1;
        if (expect == 0) expect = 0x100;  // complete: the short entry comes next
        continue;
      }
      bool complete = expect == 0x100;
      expect = 0;
      ShortEntry se = decodeShortEntry(bytes);
      if (se.name == kDotName || se.name == kDotDotName) continue;
      if ((attr & kAttrVolumeId) != 0) continue;
      Parsed p;
      p.raw = se.name;
      p.entry.shortName = shortNameFromRaw(se.name);
      if (complete && longNameChecksum(se.name) == sum) {
        std::u16string name(units.begin(), units.begin() + longCount * kLongEntryChars);
        size_t stop = name.find(u'\0');
        if (stop != std::u16string::npos) name.resize(stop);
        if (!name.empty()) {
          p.longName = name;
          p.entry.ref.slotCount = static_cast<uint16_t>(longCount + 1);
        }
      }
      if (p.longName.empty()) p.entry.ref.slotCount = 1;
      p.entry.name =
          p.longName.empty() ? shownShortName(se.name, se.caseFlags) : utf8FromLongName(p.longName);
      p.entry.attributes = attr;
      p.entry.size = se.size;
      p.entry.dosTime = se.writeTime;
      p.entry.dosDate = se.writeDate;
      p.entry.firstCluster =
          bpb.type == FatType::kFat32 ? se.firstCluster : se.firstCluster & 0xFFFF;
      p.entry.ref.dirCluster = d.first;
      p.entry.ref.slot = s;
      d.parsed.push_back(std::move(p));
    }
    d.parsedValid = true;
    return d.parsed;
  }

  static bool nameMatches(const Parsed& p, std::u16string_view wantLong, std::string_view upper) {
    if (!p.longName.empty() && foldEqual(p.longName, wantLong)) return true;
    return asciiUpper(p.entry.shortName) == upper;
  }

  // The entry of `d` named `name` (long name or alias, any ASCII case).
  const Parsed* find(Dir& d, std::string_view name) {
    std::u16string wantLong = longNameFromUtf8(name);
    std::string upper = asciiUpper(name);
    for (const Parsed& p : parse(d)) {
      if (nameMatches(p, wantLong, upper)) return &p;
    }
    return nullptr;
  }

  Entry rootEntry() const {
    Entry e;
    e.name = "\\";
    e.shortName = "\\";
    e.attributes = kAttrDirectory;
    e.firstCluster = rootFirst();
    return e;
  }

  // The directory at `path`; nullptr (kNotFound, kCorrupt, kIoError) when
  // it cannot be reached.
  Dir* resolveDir(std::string_view path) {
    std::optional<Entry> e = lookup(path);
    if (!e) return nullptr;
    if (!e->isDirectory()) {
      fail(Error::kNotFound);
      return nullptr;
    }
    return loadDir(e->firstCluster);
  }

  std::optional<Entry> lookup(std::string_view path) {
    std::vector<Entry> stack{rootEntry()};
    for (std::string_view part : splitPath(path)) {
      if (part == ".") continue;
      if (part == "..") {
        if (stack.size() > 1) stack.pop_back();
        continue;
      }
      if (!stack.back().isDirectory()) {
        fail(Error::kNotFound);
        return std::nullopt;
      }
      Dir* d = loadDir(stack.back().firstCluster);
      if (!d) return std::nullopt;
      const Parsed* p = find(*d, part);
      if (!p) {
        fail(Error::kNotFound);
        return std::nullopt;
      }
      stack.push_back(p->entry);
    }
    return stack.back();
  }

  // Slots of `d` that live writers hold (their long-name slots read as
  // deleted until the commit).
  std::vector<bool> reservedSlots(const Dir& d) const {
    std::vector<bool> held(d.slots(), false);
    for (const FileWriter* w : writers) {
      if (w->dirCluster_ != d.first) continue;
      for (uint32_t i = 0; i < w->slotCount_ && w->firstSlot_ + i < d.slots(); ++i) {
        held[w->firstSlot_ + i] = true;
      }
    }
    return held;
  }

  static bool slotFree(const Dir& d, const std::vector<bool>& held, uint32_t s) {
    if (held[s]) return false;
    uint8_t first = d.bytes[size_t{s} * kDirEntrySize];
    return s >= d.end || first == kEntryDeleted || first == kEntryEnd;
  }

  // Finds `count` free slots for one name, inside one sector when the name
  // fits in one; grows a cluster directory when it has none. Marks the
  // slots skipped past the end mark as deleted and sets `markFrom` to the
  // first of them (the first slot when none was skipped): they must reach
  // the medium with the name. Returns the first slot.
  std::optional<uint32_t> reserveSlots(Dir& d, uint32_t count, uint32_t& markFrom) {
    uint32_t perSector = bps / kDirEntrySize;
    while (true) {
      uint32_t run = 0;
      std::vector<bool> held = reservedSlots(d);
      for (uint32_t s = 0; s < d.slots(); ++s) {
        if (count <= perSector && s % perSector == 0) run = 0;
        run = slotFree(d, held, s) ? run + 1 : 0;
        if (run == count) {
          uint32_t first = s + 1 - count;
          markFrom = first;
          if (s + 1 > d.end) {
            markFrom = std::min(first, d.end);
            // The slots between the old end and this run become deleted
            // entries; the end moves behind the run.
            for (uint32_t k = d.end; k < first; ++k)
              d.bytes[size_t{k} * kDirEntrySize] = kEntryDeleted;
            d.end = s + 1;
          }
          touched(d);
          return first;
        }
      }
      if (d.first == 0) {
        fail(Error::kDirectoryFull);
        return std::nullopt;
      }
      if (!growDir(d)) return std::nullopt;
    }
  }

  // Adds a zeroed cluster to directory `d`: zeros and end-of-chain mark,
  // a flush, then the link (see the order in volume.h).
  bool growDir(Dir& d) {
    if (d.clusters.size() >= maxDirClusters()) return fail(Error::kDirectoryFull);
    uint32_t c = allocate(d.clusters.back() + 1);
    if (c == 0) return false;
    std::vector<uint8_t> zeros(clusterBytes, 0);
    if (!writeDevice(clusterOffset(c), zeros) || !flushDevice()) {
      release(c);
      return false;
    }
    if (!setFat(d.clusters.back(), c)) return false;
    d.clusters.push_back(c);
    d.bytes.resize(d.bytes.size() + clusterBytes, 0);
    touched(d);
    return true;
  }

  // A temporary name that no entry of `d` has (reserved ones included).
  std::optional<RawName> freshTempName(Dir& d) {
    for (uint32_t tries = 0; tries <= 0xFFFF; ++tries) {
      char text[16];
      std::snprintf(text, sizeof text, "~TMP%04X.$$$", (tempCounter++) & 0xFFFF);
      RawName raw = *rawFromShortName(text);
      if (!shortTaken(d, raw, UINT32_MAX)) return raw;
    }
    fail(Error::kDirectoryFull);
    return std::nullopt;
  }

  // True when some entry of `d` other than the one at `exceptSlot` has
  // 8.3 name `raw` (reserved temporary entries included).
  bool shortTaken(Dir& d, const RawName& raw, uint32_t exceptSlot) {
    for (uint32_t s = 0; s < d.end; ++s) {
      if (s == exceptSlot) continue;
      const uint8_t* b = d.bytes.data() + size_t{s} * kDirEntrySize;
      if (b[0] == kEntryDeleted || (b[11] & 0x3F) == kAttrLongName) continue;
      if (std::memcmp(b, raw.data(), 11) == 0) return true;
    }
    return false;
  }

  bool pendingNameTaken(uint32_t dirFirst, std::string_view name) {
    std::u16string wantLong = longNameFromUtf8(name);
    for (FileWriter* w : writers) {
      if (w->dirCluster_ != dirFirst) continue;
      if (w->state_ != FileWriter::State::kWriting && w->state_ != FileWriter::State::kFinished) {
        continue;
      }
      if (foldEqual(longNameFromUtf8(w->finalName_), wantLong)) return true;
    }
    return false;
  }

  void writeShort(Dir& d, uint32_t slot, const ShortEntry& se) {
    encodeShortEntry(se, slotSpan(d.bytes, slot));
    touched(d);
  }

  // Lays the long-name entries and the short entry of a name into slots
  // [first, first + count).
  void layName(Dir& d, uint32_t first, uint16_t count, std::u16string_view longName,
               const ShortEntry& se) {
    uint8_t sum = longNameChecksum(se.name);
    for (uint32_t i = 0; i + 1 < count; ++i) {
      LongEntry le = makeLongEntry(longName, count - 2 - i, sum);
      encodeLongEntry(le, slotSpan(d.bytes, first + i));
    }
    writeShort(d, first + count - 1, se);
  }

  // Marks slots [first, first + count) deleted.
  void clearSlots(Dir& d, uint32_t first, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      auto b = slotSpan(d.bytes, first + i);
      std::fill(b.begin(), b.end(), 0);
      b[0] = kEntryDeleted;
    }
    touched(d);
  }

  // The final form of a name: its 8.3 form, or its long form and an alias.
  // False (kInvalidName) for names that cannot be stored.
  bool nameForms(std::string_view name, std::u16string& longName, CasedShortName& shortName) {
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("\\/") != std::string_view::npos) {
      return fail(Error::kInvalidName);
    }
    if (std::optional<CasedShortName> cased = casedShortName(name)) {
      longName.clear();
      shortName = *cased;
      return true;
    }
    longName = longNameFromUtf8(name);
    if (longName.empty()) return fail(Error::kInvalidName);
    return true;
  }

  bool makeAliasFor(Dir& d, std::string_view name, uint32_t exceptSlot, RawName& out) {
    std::optional<RawName> alias =
        fat::makeAlias(name, [&](const RawName& raw) { return shortTaken(d, raw, exceptSlot); });
    if (!alias) return fail(Error::kDirectoryFull);
    out = *alias;
    return true;
  }

  static std::pair<std::string_view, std::string_view> splitLast(std::string_view path) {
    size_t cut = path.find_last_of("\\/");
    while (cut != std::string_view::npos && cut + 1 == path.size()) {
      path = path.substr(0, cut);
      cut = path.find_last_of("\\/");
    }
    if (cut == std::string_view::npos) return {std::string_view(), path};
    return {path.substr(0, cut), path.substr(cut + 1)};
  }

  // ---- Writers ----

  std::unique_ptr<FileWriter> createTemp(std::string_view dirPath, std::string_view finalName) {
    std::u16string longName;
    CasedShortName shortName;
    if (!nameForms(finalName, longName, shortName)) return nullptr;
    Dir* d = resolveDir(dirPath);
    if (!d) return nullptr;
    if (find(*d, finalName) || pendingNameTaken(d->first, finalName)) {
      fail(Error::kExists);
      return nullptr;
    }
    uint16_t count = static_cast<uint16_t>(longName.empty() ? 1 : longEntryCount(longName) + 1);
    std::optional<RawName> temp = freshTempName(*d);
    if (!temp) return nullptr;
    uint32_t markFrom = 0;
    std::optional<uint32_t> first = reserveSlots(*d, count, markFrom);
    if (!first) return nullptr;
    std::unique_ptr<FileWriter> w(new FileWriter(volume));
    w->markFrom_ = markFrom;
    w->dirCluster_ = d->first;
    w->finalName_ = std::string(finalName);
    w->longName_ = longName;
    w->shortName_ = shortName;
    w->firstSlot_ = *first;
    w->slotCount_ = count;
    w->tempName_ = *temp;
    // The temporary entry is laid into the slots now, so that no other name
    // takes them; it refers to nothing, so it may reach the medium early.
    clearSlots(*d, *first, count);
    ShortEntry se;
    se.name = w->tempName_;
    se.attributes = kAttrHidden | kAttrArchive;
    writeShort(*d, *first + count - 1, se);
    ++d->pins;
    writers.push_back(w.get());
    return w;
  }

  bool writerFail(FileWriter& w, Error e) {
    w.error_ = e;
    lastError = e;
    return false;
  }

  // Data goes through one buffer of the volume, written as one run while
  // it lands on adjacent bytes of the medium.
  bool writeRun() {
    FileWriter* owner = runOwner;
    runOwner = nullptr;
    if (runData.empty()) return true;
    bool ok = writeDevice(runOffset, runData);
    runData.clear();
    if (!ok && owner) return writerFail(*owner, Error::kIoError);
    return ok;
  }

  bool appendRun(FileWriter& w, uint64_t offset, std::span<const uint8_t> bytes) {
    if (runOwner != &w || offset != runOffset + runData.size() || runData.size() >= kRunBytes) {
      if (!writeRun()) return writerFail(w, Error::kIoError);
      runOwner = &w;
      runOffset = offset;
      if (runData.capacity() == 0) runData.reserve(kRunBytes + 65536);
    }
    runData.insert(runData.end(), bytes.begin(), bytes.end());
    return true;
  }

  bool write(FileWriter& w, std::span<const uint8_t> data) {
    if (w.state_ != FileWriter::State::kWriting) return writerFail(w, Error::kState);
    if (data.size() > 0xFFFFFFFFu - w.size_) return writerFail(w, Error::kDiskFull);
    while (!data.empty()) {
      if (w.size_ % clusterBytes == 0) {
        uint32_t c = allocate(w.lastCluster_ ? w.lastCluster_ + 1 : 0);
        if (c == 0) return writerFail(w, lastError);
        if (w.lastCluster_ != 0 && !setFat(w.lastCluster_, c)) return writerFail(w, lastError);
        if (w.firstCluster_ == 0) w.firstCluster_ = c;
        ++w.clusterCount_;
        w.lastCluster_ = c;
      }
      size_t within = static_cast<size_t>(w.size_ % clusterBytes);
      size_t take = std::min(clusterBytes - within, data.size());
      if (!appendRun(w, clusterOffset(w.lastCluster_) + within, data.first(take))) return false;
      w.size_ += take;
      data = data.subspan(take);
    }
    return true;
  }

  bool finish(FileWriter& w, uint16_t dosTime, uint16_t dosDate, uint8_t attributes) {
    if (w.state_ != FileWriter::State::kWriting) return writerFail(w, Error::kState);
    // The rest of the last cluster is zeroed: no stale bytes behind the end.
    size_t tail = static_cast<size_t>(w.size_ % clusterBytes);
    if (tail != 0) {
      std::vector<uint8_t> zeros(clusterBytes - tail, 0);
      if (!appendRun(w, clusterOffset(w.lastCluster_) + tail, zeros)) return false;
    }
    if (runOwner == &w && !writeRun()) return false;
    w.dosTime_ = dosTime;
    w.dosDate_ = dosDate;
    w.attributes_ = static_cast<uint8_t>(
        (attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem)) | kAttrArchive);
    Dir* d = loadDir(w.dirCluster_);
    if (!d) return writerFail(w, lastError);
    ShortEntry se = decodeShortEntry(slotSpan(d->bytes, w.firstSlot_ + w.slotCount_ - 1));
    se.writeTime = se.createTime = dosTime;
    se.writeDate = se.createDate = se.accessDate = dosDate;
    writeShort(*d, w.firstSlot_ + w.slotCount_ - 1, se);
    if (!writeSlots(*d, w.markFrom_, w.firstSlot_ + w.slotCount_)) {
      return writerFail(w, lastError);
    }
    w.finishEpoch_ = epoch;
    w.state_ = FileWriter::State::kFinished;
    return true;
  }

  bool commit(FileWriter& w) {
    if (w.state_ != FileWriter::State::kFinished) return writerFail(w, Error::kState);
    // The entry may name the chain only once data and FAT are flushed.
    if (epoch == w.finishEpoch_ && !flushDevice()) return writerFail(w, lastError);
    Dir* d = loadDir(w.dirCluster_);
    if (!d) return writerFail(w, lastError);
    if (find(*d, w.finalName_)) return writerFail(w, Error::kExists);
    ShortEntry se;
    if (w.longName_.empty()) {
      se.name = w.shortName_.raw;
      se.caseFlags = w.shortName_.caseFlags;
    } else if (!makeAliasFor(*d, w.finalName_, w.firstSlot_ + w.slotCount_ - 1, se.name)) {
      return writerFail(w, lastError);
    }
    se.attributes = w.attributes_;
    se.writeTime = se.createTime = w.dosTime_;
    se.writeDate = se.createDate = se.accessDate = w.dosDate_;
    se.firstCluster = w.firstCluster_;
    se.size = static_cast<uint32_t>(w.size_);
    layName(*d, w.firstSlot_, w.slotCount_, w.longName_, se);
    if (!writeSlots(*d, w.firstSlot_, w.firstSlot_ + w.slotCount_)) {
      // Put the cache back as the medium most likely holds it.
      clearSlots(*d, w.firstSlot_, w.slotCount_);
      ShortEntry temp = se;
      temp.name = w.tempName_;
      temp.attributes = kAttrHidden | kAttrArchive;
      temp.firstCluster = 0;
      temp.size = 0;
      writeShort(*d, w.firstSlot_ + w.slotCount_ - 1, temp);
      return writerFail(w, lastError);
    }
    w.state_ = FileWriter::State::kCommitted;
    unpin(w);
    for (const Parsed& p : parse(*d)) {
      if (p.entry.ref.slot == w.firstSlot_ + w.slotCount_ - 1) w.committed_ = p.entry;
    }
    return true;
  }

  void unpin(FileWriter& w) {
    for (auto& d : dirs) {
      if (d->first == w.dirCluster_ && d->pins > 0) --d->pins;
    }
    std::erase(writers, &w);
  }

  void abandon(FileWriter& w) {
    if (w.state_ != FileWriter::State::kWriting && w.state_ != FileWriter::State::kFinished) return;
    w.state_ = FileWriter::State::kAbandoned;
    if (runOwner == &w) {
      runData.clear();
      runOwner = nullptr;
    }
    Dir* d = loadDir(w.dirCluster_);
    if (d) {
      clearSlots(*d, w.firstSlot_, w.slotCount_);
      // The temporary entry may be on the medium even before finish(): a
      // neighbour's write carries its sector.
      writeSlots(*d, w.firstSlot_, w.firstSlot_ + w.slotCount_);
    }
    // The temporary entry never named these clusters: they can go at once.
    uint32_t c = w.firstCluster_;
    for (uint32_t i = 0; i < w.clusterCount_ && validCluster(c); ++i) {
      std::optional<uint32_t> next = getFat(c);
      if (!next || !release(c)) break;
      c = *next;
    }
    unpin(w);
  }

  // ---- Other changes ----

  bool makeDirectory(std::string_view path) {
    auto [parentPath, name] = splitLast(path);
    std::u16string longName;
    CasedShortName shortName;
    if (!nameForms(name, longName, shortName)) return false;
    Dir* parent = resolveDir(parentPath);
    if (!parent) return false;
    uint32_t parentFirst = parent->first;
    if (find(*parent, name) || pendingNameTaken(parentFirst, name)) return fail(Error::kExists);
    uint16_t count = static_cast<uint16_t>(longName.empty() ? 1 : longEntryCount(longName) + 1);
    // The parent stays in memory while its new slots are only there.
    ++parent->pins;
    bool ok = makeDirectoryIn(*parent, name, longName, shortName, count);
    --parent->pins;
    return ok;
  }

  bool makeDirectoryIn(Dir& parentDir, std::string_view name, std::u16string_view longName,
                       const CasedShortName& shortName, uint16_t count) {
    uint32_t parentFirst = parentDir.first;
    uint32_t markFrom = 0;
    std::optional<uint32_t> first = reserveSlots(parentDir, count, markFrom);
    if (!first) return false;
    clearSlots(parentDir, *first, count);
    DosStamp now = dosStampFromUnix(static_cast<int64_t>(std::time(nullptr)));
    uint32_t c = allocate(0);
    if (c == 0) return false;
    std::vector<uint8_t> cluster(clusterBytes, 0);
    ShortEntry dot;
    dot.name = kDotName;
    dot.attributes = kAttrDirectory;
    dot.firstCluster = c;
    dot.writeTime = dot.createTime = now.time;
    dot.writeDate = dot.createDate = dot.accessDate = now.date;
    encodeShortEntry(dot, std::span<uint8_t, kDirEntrySize>(cluster.data(), kDirEntrySize));
    ShortEntry dotdot = dot;
    dotdot.name = kDotDotName;
    dotdot.firstCluster = parentFirst == rootFirst() ? 0 : parentFirst;
    encodeShortEntry(dotdot, std::span<uint8_t, kDirEntrySize>(cluster.data() + 32, kDirEntrySize));
    if (!writeDevice(clusterOffset(c), cluster) || !flushDevice()) {
      release(c);
      return false;
    }
    ShortEntry se = dot;
    if (longName.empty()) {
      se.name = shortName.raw;
      se.caseFlags = shortName.caseFlags;
    } else if (!makeAliasFor(parentDir, name, UINT32_MAX, se.name)) {
      release(c);
      return false;
    }
    layName(parentDir, *first, count, longName, se);
    return writeSlots(parentDir, markFrom, *first + count) && flushDevice();
  }

  bool remove(const Entry& expected) {
    if (expected.isDirectory()) return fail(Error::kState);
    Dir* d = loadDir(expected.ref.dirCluster);
    if (!d) return false;
    const Parsed* found = nullptr;
    for (const Parsed& p : parse(*d)) {
      if (p.entry.ref == expected.ref) found = &p;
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
    bool sound = expected.firstCluster != 0 && expected.size != 0 &&
                 chain(expected.firstCluster, clustersFor(expected.size), clusters) &&
                 clusters.size() == clustersFor(expected.size);
    uint32_t first = expected.ref.slot + 1 - expected.ref.slotCount;
    clearSlots(*d, first, expected.ref.slotCount);
    if (!writeSlots(*d, first, expected.ref.slot + 1)) return false;
    if (!sound) return true;
    return flushDevice() && freeChain(clusters);
  }

  bool removeStaleTemporaries(std::string_view dirPath) {
    Dir* d = resolveDir(dirPath);
    if (!d) return false;
    std::vector<Entry> stale;
    for (const Parsed& p : parse(*d)) {
      if (!isTemporaryName(p.entry.shortName) || (p.entry.attributes & kAttrHidden) == 0) continue;
      bool owned = false;
      for (FileWriter* w : writers) {
        if (w->dirCluster_ == d->first && w->firstSlot_ + w->slotCount_ - 1 == p.entry.ref.slot) {
          owned = true;
        }
      }
      if (!owned) stale.push_back(p.entry);
    }
    for (const Entry& e : stale) {
      if (e.firstCluster == 0) {
        Dir* again = loadDir(e.ref.dirCluster);
        if (!again) return false;
        clearSlots(*again, e.ref.slot + 1 - e.ref.slotCount, e.ref.slotCount);
        if (!writeSlots(*again, e.ref.slot + 1 - e.ref.slotCount, e.ref.slot + 1)) return false;
      } else if (!remove(e)) {
        return false;
      }
    }
    return true;
  }

  bool list(std::string_view dirPath, std::vector<Entry>& out) {
    Dir* d = resolveDir(dirPath);
    if (!d) return false;
    out.clear();
    for (const Parsed& p : parse(*d)) out.push_back(p.entry);
    return true;
  }

  // ---- Readers ----

  std::unique_ptr<FileReader> openRead(std::string_view path) {
    std::optional<Entry> e = lookup(path);
    if (!e) return nullptr;
    if (e->isDirectory()) {
      fail(Error::kNotFound);
      return nullptr;
    }
    if (e->size > 0) {
      std::vector<uint32_t> clusters;
      uint32_t need = clustersFor(e->size);
      if (!chain(e->firstCluster, need, clusters)) return nullptr;
      if (clusters.size() != need) {
        fail(Error::kCorrupt);
        return nullptr;
      }
    }
    return std::unique_ptr<FileReader>(new FileReader(volume, *e));
  }

  size_t read(FileReader& r, std::span<uint8_t> out) {
    if (r.failed_) return 0;
    uint64_t left = r.entry_.size - r.position_;
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, out.size()));
    size_t done = 0;
    while (done < want) {
      uint32_t index = static_cast<uint32_t>(r.position_ / clusterBytes);
      if (r.cluster_ == 0) {
        r.cluster_ = r.entry_.firstCluster;
        r.clusterIndex_ = 0;
      }
      while (r.clusterIndex_ < index) {
        std::optional<uint32_t> next = getFat(r.cluster_);
        if (!next || !validCluster(*next)) {
          r.failed_ = true;
          return done;
        }
        r.cluster_ = *next;
        ++r.clusterIndex_;
      }
      if (!validCluster(r.cluster_)) {
        r.failed_ = true;
        return done;
      }
      size_t within = static_cast<size_t>(r.position_ % clusterBytes);
      size_t take = std::min(want - done, clusterBytes - within);
      if (!readDevice(clusterOffset(r.cluster_) + within, out.subspan(done, take))) {
        r.failed_ = true;
        return done;
      }
      done += take;
      r.position_ += take;
    }
    return done;
  }

  // ---- Opening ----

  bool init(std::string* why) {
    auto reject = [&](const char* reason) {
      if (why) *why = reason;
      return false;
    };
    std::vector<uint8_t> boot(512);
    if (device.size() < 512 || !device.read(0, boot)) return reject("cannot read the boot sector");
    std::optional<Bpb> parsed = parseBpb(boot, device.size(), why);
    if (!parsed) return false;
    bpb = *parsed;
    bps = bpb.bytesPerSector;
    clusterBytes = bps * bpb.sectorsPerCluster;
    maxCluster = bpb.clusterCount + 1;
    fatCopyBytes = uint64_t{bpb.fatSectors} * bps;
    if (!countFree()) return reject("cannot read the FAT");
    if (bpb.type == FatType::kFat32 && bpb.fsInfoSector != 0) {
      std::vector<uint8_t> info(bps);
      if (device.read(sectorOffset(bpb.fsInfoSector), info) && get32(&info[0]) == 0x41615252 &&
          get32(&info[484]) == 0x61417272) {
        uint32_t next = get32(&info[492]);
        if (validCluster(next)) rover = next;
      }
    }
    if (!loadDir(rootFirst())) return reject("the root directory cannot be read");
    return true;
  }

  bool close() {
    if (!flushDevice()) return false;
    if (bpb.type != FatType::kFat32 || !fsInfoUnknown) return true;
    if (!writeFsInfo(freeClusters, rover) || !device.flush()) return fail(Error::kIoError);
    unflushed = false;
    ++epoch;
    fsInfoUnknown = false;
    return true;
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

uint32_t Volume::bytesPerSector() const { return impl_->bps; }
uint32_t Volume::sectorsPerCluster() const { return impl_->bpb.sectorsPerCluster; }
uint32_t Volume::bytesPerCluster() const { return impl_->clusterBytes; }
uint32_t Volume::totalClusters() const { return impl_->bpb.clusterCount; }
uint32_t Volume::freeClusters() const { return impl_->freeClusters; }
FatType Volume::fatType() const { return impl_->bpb.type; }
const Bpb& Volume::bpb() const { return impl_->bpb; }
Error Volume::lastError() const { return impl_->lastError; }

std::optional<Entry> Volume::lookup(std::string_view path) { return impl_->lookup(path); }
bool Volume::list(std::string_view dirPath, std::vector<Entry>& out) {
  return impl_->list(dirPath, out);
}
bool Volume::makeDirectory(std::string_view path) { return impl_->makeDirectory(path); }
std::unique_ptr<FileWriter> Volume::createTemp(std::string_view dirPath,
                                               std::string_view finalName) {
  return impl_->createTemp(dirPath, finalName);
}
bool Volume::flush() { return impl_->flushDevice(); }
bool Volume::close() { return impl_->close(); }
std::unique_ptr<FileReader> Volume::openRead(std::string_view path) {
  return impl_->openRead(path);
}
bool Volume::remove(const Entry& expected) { return impl_->remove(expected); }
bool Volume::removeStaleTemporaries(std::string_view dirPath) {
  return impl_->removeStaleTemporaries(dirPath);
}

FileWriter::~FileWriter() { abandon(); }
bool FileWriter::write(std::span<const uint8_t> data) { return volume_.impl_->write(*this, data); }
bool FileWriter::finish(uint16_t dosTime, uint16_t dosDate, uint8_t attributes) {
  return volume_.impl_->finish(*this, dosTime, dosDate, attributes);
}
bool FileWriter::commit() { return volume_.impl_->commit(*this); }
void FileWriter::abandon() { volume_.impl_->abandon(*this); }

size_t FileReader::read(std::span<uint8_t> out) { return volume_.impl_->read(*this, out); }

}  // namespace qd::fat
