#include "dos/fat/format.h"

#include <cstring>
#include <vector>

namespace qd::fat {

namespace {

struct FloppyGeometry {
  uint32_t kilobytes;
  uint8_t sectorsPerCluster;
  uint16_t rootEntries;
  uint8_t media;
  uint16_t fatSectors;
  uint16_t sectorsPerTrack;
  uint16_t heads;
};

// The BPBs that these disk sizes were always formatted with.
constexpr FloppyGeometry kFloppies[] = {
    {160, 1, 64, 0xFE, 1, 8, 1},    {180, 1, 64, 0xFC, 2, 9, 1},    {320, 2, 112, 0xFF, 1, 8, 2},
    {360, 2, 112, 0xFD, 2, 9, 2},   {720, 2, 112, 0xF9, 3, 9, 2},   {1200, 1, 224, 0xF9, 7, 15, 2},
    {1440, 1, 224, 0xF0, 9, 18, 2}, {2880, 2, 240, 0xF0, 9, 36, 2},
};

const FloppyGeometry* findFloppy(uint32_t kilobytes) {
  for (const auto& g : kFloppies) {
    if (g.kilobytes == kilobytes) return &g;
  }
  return nullptr;
}

bool failed(std::string* why, const char* reason) {
  if (why) *why = reason;
  return false;
}

}  // namespace

bool isFloppySize(uint32_t kilobytes) { return findFloppy(kilobytes) != nullptr; }

std::optional<Bpb> floppyBpb(uint32_t kilobytes) {
  const FloppyGeometry* g = findFloppy(kilobytes);
  if (g == nullptr) return std::nullopt;
  Bpb b;
  b.bytesPerSector = 512;
  b.sectorsPerCluster = g->sectorsPerCluster;
  b.reservedSectors = 1;
  b.fatCount = 2;
  b.rootEntries = g->rootEntries;
  b.totalSectors = kilobytes * 2;
  b.media = g->media;
  b.fatSectors = g->fatSectors;
  b.sectorsPerTrack = g->sectorsPerTrack;
  b.heads = g->heads;
  b.driveNumber = 0;
  std::memcpy(b.label.data(), "NO NAME    ", 11);
  std::memcpy(b.fsTypeText.data(), "FAT12   ", 8);
  b.type = FatType::kFat12;
  b.rootDirSectors = b.rootEntries * kDirEntrySize / b.bytesPerSector;
  b.firstRootSector = b.reservedSectors + b.fatCount * b.fatSectors;
  b.firstDataSector = b.firstRootSector + b.rootDirSectors;
  b.clusterCount = (b.totalSectors - b.firstDataSector) / b.sectorsPerCluster;
  return b;
}

bool formatFloppy(BlockDevice& device, uint32_t kilobytes, uint32_t volumeId, std::string* why) {
  std::optional<Bpb> bpb = floppyBpb(kilobytes);
  if (!bpb) return failed(why, "not a standard floppy size");
  bpb->volumeId = volumeId;
  if (device.size() < uint64_t{bpb->totalSectors} * bpb->bytesPerSector) {
    return failed(why, "medium too small for that floppy");
  }
  // Boot sector, both FATs and the root directory are one contiguous run,
  // written at once.
  std::vector<uint8_t> head(size_t{bpb->firstDataSector} * bpb->bytesPerSector, 0);
  encodeBpb(*bpb, head);
  for (uint32_t copy = 0; copy < bpb->fatCount; ++copy) {
    size_t at = (bpb->reservedSectors + size_t{copy} * bpb->fatSectors) * bpb->bytesPerSector;
    std::span<uint8_t> fat(head.data() + at, size_t{bpb->fatSectors} * bpb->bytesPerSector);
    fatSet(FatType::kFat12, fat, 0, 0xF00u | bpb->media);
    fatSet(FatType::kFat12, fat, 1, 0xFFF);
  }
  if (!device.write(0, head) || !device.flush()) return failed(why, "cannot write the medium");
  return true;
}

}  // namespace qd::fat
