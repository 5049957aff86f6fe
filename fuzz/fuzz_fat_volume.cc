// Fuzzes the FAT layer on hostile images. Input: the first bytes of an
// image; the medium is as large as its boot sector says (up to 64 MiB),
// zeros past the input. Every directory is listed, every entry looked up by
// both its names and read; then a file is written and committed, one is
// removed and a directory made. Any access outside the medium, and any
// write to the boot sector or to a reserved sector other than FSInfo,
// aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dos/fat/file_io.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512 || size > (2u << 20)) return 0;
  std::optional<Bpb> bpb = parseBpb(std::span<const uint8_t>(data, 512), kMaxMedium, nullptr);
  uint64_t medium = size;
  if (bpb) medium = std::max<uint64_t>(size, uint64_t{bpb->totalSectors} * bpb->bytesPerSector);
  FuzzDevice dev(data, size, medium);
  dev.bpb = parseBpb(std::span<const uint8_t>(data, 512), medium, nullptr);
  auto vol = Volume::open(dev, nullptr);
  if (!vol) return 0;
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
  (void)vol->close();
  return 0;
}
