// Fuzzes the FAT layer on hostile images. Input: the first bytes of an
// image; the medium is as large as its boot sector says (up to 64 MiB),
// zeros past the input. Every directory is listed, every entry looked up by
// both its names and read; then a file is written and committed, one is
// removed and a directory made. Any access outside the medium, and any
// write to the boot sector or to a reserved sector other than FSInfo,
// aborts.
// An input shorter than a boot sector is instead a recipe of writes on a
// valid volume of an odd geometry that it chooses (sector size, a fixed
// root that ends inside a sector, cluster size, FAT32 with few clusters):
// files of names and sizes it gives, some abandoned, some removed, a
// directory. A write that changes the bytes behind the root's last entry,
// or a file that does not read back, aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dos/fat/file_io.h"
#include "dos/fat/format.h"
#include "dos/fat/layout.h"
#include "dos/fat/volume.h"

namespace {

using namespace qd::fat;

constexpr uint64_t kMaxMedium = 64ull << 20;
constexpr uint64_t kPage = 4096;

// The input, then zeros; written pages kept aside.
class FuzzDevice : public BlockDevice {
 public:
  FuzzDevice(const uint8_t* data, size_t size, uint64_t mediumSize)
      : input_(data, data + size), size_(mediumSize) {}

  bool read(uint64_t offset, std::span<uint8_t> out) override {
    if (!rangeInside(offset, out.size(), size_)) std::abort();
    for (size_t i = 0; i < out.size();) {
      uint64_t at = offset + i;
      uint64_t page = at / kPage;
      size_t within = static_cast<size_t>(at % kPage);
      size_t n = std::min<size_t>(out.size() - i, kPage - within);
      auto it = pages_.find(page);
      if (it != pages_.end()) {
        std::memcpy(out.data() + i, it->second.data() + within, n);
      } else {
        copyInput(at, out.data() + i, n);
      }
      i += n;
    }
    return true;
  }

  bool write(uint64_t offset, std::span<const uint8_t> data) override {
    if (!rangeInside(offset, data.size(), size_)) std::abort();
    if (!allowed(offset, data.size())) std::abort();
    for (size_t i = 0; i < data.size();) {
      uint64_t at = offset + i;
      uint64_t page = at / kPage;
      size_t within = static_cast<size_t>(at % kPage);
      size_t n = std::min<size_t>(data.size() - i, kPage - within);
      auto [it, fresh] = pages_.try_emplace(page);
      if (fresh) {
        it->second.resize(kPage);
        copyInput(page * kPage, it->second.data(), kPage);
      }
      std::memcpy(it->second.data() + within, data.data() + i, n);
      i += n;
    }
    return true;
  }

  bool flush() override { return true; }
  uint64_t size() const override { return size_; }

  std::optional<Bpb> bpb;

 private:
  // The input's bytes at [at, at + n), zeros past its end.
  void copyInput(uint64_t at, uint8_t* out, size_t n) const {
    size_t have =
        at < input_.size() ? std::min<size_t>(n, input_.size() - static_cast<size_t>(at)) : 0;
    if (have) std::memcpy(out, input_.data() + at, have);
    std::memset(out + have, 0, n - have);
  }

  // Writes go to the FATs, the root, the data area or FSInfo, nowhere else.
  bool allowed(uint64_t offset, size_t length) const {
    if (!bpb || length == 0) return length == 0;
    uint64_t sector = bpb->bytesPerSector;
    uint64_t firstSector = offset / sector;
    uint64_t lastSector = (offset + length - 1) / sector;
    if (bpb->fsInfoSector != 0 && firstSector == bpb->fsInfoSector &&
        lastSector == bpb->fsInfoSector) {
      return true;
    }
    return firstSector >= bpb->reservedSectors && lastSector < bpb->totalSectors;
  }

  std::vector<uint8_t> input_;
  uint64_t size_;
  std::map<uint64_t, std::vector<uint8_t>> pages_;
};

struct Budget {
  size_t entries = 0;
  size_t bytes = 0;
};

void walk(Volume& vol, const std::string& dir, int depth, Budget& budget,
          std::vector<Entry>& files) {
  std::vector<Entry> entries;
  if (depth > 6 || !vol.list(dir, entries)) return;
  for (const Entry& e : entries) {
    if (++budget.entries > 2000) return;
    std::string path = dir.empty() ? e.name : dir + "\\" + e.name;
    std::string alias = dir.empty() ? e.shortName : dir + "\\" + e.shortName;
    (void)vol.lookup(path);
    (void)vol.lookup(alias);
    if (e.isDirectory()) {
      walk(vol, path, depth + 1, budget, files);
      continue;
    }
    files.push_back(e);
    if (budget.bytes > (4u << 20)) continue;
    auto reader = vol.openRead(path);
    if (!reader) continue;
    std::vector<uint8_t> buffer(8192);
    size_t total = 0;
    while (size_t got = reader->read(buffer)) {
      total += got;
      if (total > reader->size()) std::abort();
    }
    if (!reader->failed() && total != reader->size()) std::abort();
    budget.bytes += total;
  }
}

// The recipe's bytes, one at a time, 0 once they run out.
struct Recipe {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t next() { return at < size ? data[at++] : 0; }
  bool done() const { return at >= size; }
};

// A volume of the geometry that the recipe's first bytes choose, formatted
// onto `dev`; nullopt when the choice makes no valid volume.
std::optional<Bpb> oddVolume(Recipe& r, MemoryDevice*& dev, std::unique_ptr<MemoryDevice>& own) {
  uint16_t bytesPerSector = static_cast<uint16_t>(512u << (r.next() % 4));
  uint8_t sectorsPerCluster = static_cast<uint8_t>(1u << (r.next() % 4));
  bool fat32 = r.next() % 4 == 0;
  uint16_t rootEntries = fat32 ? 0 : static_cast<uint16_t>(1 + (r.next() | (r.next() << 8)) % 700);
  uint32_t totalSectors = static_cast<uint32_t>(300u + r.next() * 8u);
  Bpb b;
  b.bytesPerSector = bytesPerSector;
  b.sectorsPerCluster = sectorsPerCluster;
  b.reservedSectors = fat32 ? 8 : 1;
  b.fatCount = static_cast<uint8_t>(1 + r.next() % 2);
  b.rootEntries = rootEntries;
  b.totalSectors = totalSectors;
  b.media = 0xF8;
  uint64_t clusters = totalSectors / sectorsPerCluster + 2;
  b.fatSectors = static_cast<uint32_t>(
      (fatBytesFor(fat32 ? FatType::kFat32 : FatType::kFat16, clusters) + bytesPerSector - 1) /
      bytesPerSector);
  b.type = fat32 ? FatType::kFat32 : FatType::kFat12;
  if (fat32) {
    b.rootCluster = 2;
    b.fsInfoSector = 1;
    b.backupBootSector = 6;
  }
  std::vector<uint8_t> boot(bytesPerSector, 0);
  encodeBpb(b, boot);
  uint64_t bytes = uint64_t{totalSectors} * bytesPerSector;
  std::optional<Bpb> parsed = parseBpb(boot, bytes, nullptr);
  if (!parsed) return std::nullopt;
  own = std::make_unique<MemoryDevice>(bytes);
  dev = own.get();
  if (!formatVolume(*dev, *parsed, nullptr)) return std::nullopt;
  return parsed;
}

// The bytes of the fixed root's last sector past its entries.
std::vector<uint8_t> rootTail(MemoryDevice& dev, const Bpb& b) {
  if (b.type == FatType::kFat32) return {};
  uint64_t start = uint64_t{b.firstRootSector} * b.bytesPerSector;
  uint64_t used = uint64_t{b.rootEntries} * kDirEntrySize;
  uint64_t whole = uint64_t{b.rootDirSectors} * b.bytesPerSector;
  return std::vector<uint8_t>(dev.bytes().begin() + static_cast<ptrdiff_t>(start + used),
                              dev.bytes().begin() + static_cast<ptrdiff_t>(start + whole));
}

void writeOnOddGeometry(const uint8_t* data, size_t size) {
  Recipe r{data, size};
  MemoryDevice* dev = nullptr;
  std::unique_ptr<MemoryDevice> own;
  std::optional<Bpb> bpb = oddVolume(r, dev, own);
  if (!bpb) return;
  // What lies behind the root is not the volume's: mark it, and watch it.
  std::vector<uint8_t> tail = rootTail(*dev, *bpb);
  std::fill(tail.begin(), tail.end(), 0xA5);
  if (!tail.empty()) {
    uint64_t at = uint64_t{bpb->firstRootSector} * bpb->bytesPerSector +
                  uint64_t{bpb->rootEntries} * kDirEntrySize;
    if (!dev->write(at, tail)) std::abort();
  }
  auto vol = Volume::open(*dev, nullptr);
  if (!vol) std::abort();
  std::map<std::string, std::vector<uint8_t>> written;
  std::string lastDir;
  for (int i = 0; i < 64 && !r.done(); ++i) {
    uint8_t op = r.next();
    std::string name;
    size_t length = 1 + r.next() % 40;
    for (size_t k = 0; k < length; ++k) name.push_back(static_cast<char>(0x20 + r.next() % 0x5F));
    if (op % 8 == 7) {
      if (vol->makeDirectory(name)) lastDir = name;
      continue;
    }
    std::string dir = op % 8 == 6 ? lastDir : std::string();
    auto w = vol->createTemp(dir, name);
    if (!w) continue;
    std::vector<uint8_t> bytes(size_t{r.next()} * 97, static_cast<uint8_t>(i));
    bool ok = w->write(bytes) && w->finish(0, 0x21, 0);
    if (!ok || op % 8 == 5) {
      w->abandon();
      continue;
    }
    if (!vol->flush() || !w->commit() || !vol->flush()) continue;
    std::string path = dir.empty() ? w->committed()->name : dir + "\\" + w->committed()->name;
    written[path] = bytes;
    if (op % 8 == 4 && vol->remove(*w->committed())) written.erase(path);
  }
  (void)vol->removeLeftovers();
  if (!vol->close()) std::abort();
  if (rootTail(*dev, *bpb) != tail) std::abort();
  auto again = Volume::open(*dev, nullptr);
  if (!again) std::abort();
  for (const auto& [name, bytes] : written) {
    auto reader = again->openRead(name);
    if (!reader) std::abort();
    std::vector<uint8_t> back(reader->size());
    if (reader->read(back) != back.size() || back != bytes) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512) {
    writeOnOddGeometry(data, size);
    return 0;
  }
  if (size > (2u << 20)) return 0;
  std::optional<Bpb> bpb = parseBpb(std::span<const uint8_t>(data, 512), kMaxMedium, nullptr);
  uint64_t medium = size;
  if (bpb) medium = std::max<uint64_t>(size, uint64_t{bpb->totalSectors} * bpb->bytesPerSector);
  FuzzDevice dev(data, size, medium);
  dev.bpb = parseBpb(std::span<const uint8_t>(data, 512), medium, nullptr);
  auto vol = Volume::open(dev, nullptr);
  if (!vol) {
    // A medium refused as a volume is looked at for a partition table.
    holdsPartitionTable(std::span<const uint8_t>(data, 512));
    return 0;
  }
  if (vol->freeClusters() > vol->totalClusters()) std::abort();
  Budget budget;
  std::vector<Entry> files;
  walk(*vol, "", 0, budget, files);

  uint32_t freeBefore = vol->freeClusters();
  auto w = vol->createTemp("", "a new file written here.txt");
  if (w) {
    std::vector<uint8_t> bytes(3000, 0x42);
    if (w->write(bytes) && w->finish(0, 0x21, 0) && vol->flush() && w->commit() && vol->flush()) {
      auto back = vol->openRead("A NEW FILE WRITTEN HERE.TXT");
      std::vector<uint8_t> got(3000);
      if (!back || back->read(got) != got.size() || got != bytes) std::abort();
    } else {
      w->abandon();
    }
  }
  if (vol->freeClusters() > freeBefore) std::abort();
  if (!files.empty()) (void)vol->remove(files.front());
  (void)vol->makeDirectory("FUZZDIR");
  (void)vol->createTemp("FUZZDIR", "inner.txt");
  (void)vol->removeStaleTemporaries("");
  (void)vol->removeLeftovers();
  (void)vol->close();
  return 0;
}
