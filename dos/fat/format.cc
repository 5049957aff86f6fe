/*
 * Lays empty FAT volumes onto a block device. A BPB is worked out first, from a table for the
 * standard floppies or by calculation for other sizes, and formatVolume() then writes the
 * structures it describes. The floppy functions join the two steps, and the labelled one adds a
 * root entry afterwards. Sizes and labels are checked before the first write, so a refusal on
 * those grounds leaves the device untouched, while a failed write can leave it partly formatted.
 * Nothing here flushes the device.
 */
#include "dos/fat/format.h"

#include <algorithm>
#include <array>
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

// Lets a caller set the reason and return false in one statement; `why` may be null.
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
  // The root follows the FATs and the data follows the root. For 1440 KB: 224 entries of 32 bytes
  // fill 14 sectors, the root starts at 1 + 2 * 9 = 19, the data at 33, and 2880 - 33 leaves 2847
  // clusters. The entry counts in the table all fill whole sectors, so the division loses nothing.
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
  return formatVolume(device, *bpb, why);
}

namespace {

// Characters a volume label may hold: what a short name may, and the space.
bool labelChar(char c) {
  if (c == ' ') return true;
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  // Lower case is refused, not converted, so the caller has to pass capitals.
  return std::string_view("\"*+,./:;<=>?[\\]|").find(c) == std::string_view::npos &&
         !(c >= 'a' && c <= 'z');
}

}  // namespace

bool formatFloppy(BlockDevice& device, uint32_t kilobytes, uint32_t volumeId,
                  std::string_view label, DosStamp stamp, std::string* why) {
  // Refusing a leading space also refuses a label made of spaces alone.
  if (label.empty() || label.size() > 11 || label.front() == ' ' ||
      !std::all_of(label.begin(), label.end(), labelChar)) {
    return failed(why, "not a valid volume label");
  }
  std::optional<Bpb> bpb = floppyBpb(kilobytes);
  if (!bpb) return failed(why, "not a standard floppy size");
  bpb->volumeId = volumeId;
  bpb->label.fill(' ');
  std::copy(label.begin(), label.end(), bpb->label.begin());
  if (!formatVolume(device, *bpb, why)) return false;
  // The label entry takes the root's first slot, as FORMAT /V left it.
  ShortEntry entry;
  std::copy(bpb->label.begin(), bpb->label.end(), entry.name.begin());
  entry.attributes = kAttrVolumeId;
  entry.writeTime = stamp.time;
  entry.writeDate = stamp.date;
  std::array<uint8_t, kDirEntrySize> bytes{};
  encodeShortEntry(entry, bytes);
  uint64_t at = uint64_t{bpb->firstRootSector} * bpb->bytesPerSector;
  // A failure here comes after the volume is complete: the label is then in the boot sector, but
  // its root entry may be missing.
  if (!device.write(at, bytes)) return failed(why, "cannot write the medium");
  return true;
}

// "DISK " takes 5 of the 11 characters a label may have, which leaves 6 digits. From 1000000 on,
// the number is cut to its last six digits and padded to that width, so 1000001 gives "DISK
// 000001" and not "DISK 01", the label of disk 1.
std::string seriesLabel(uint32_t number) {
  const size_t width = number >= 1000000 ? 6 : 2;
  std::string digits = std::to_string(number % 1000000);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return "DISK " + digits;
}

std::optional<Bpb> volumeBpb(uint64_t bytes, uint32_t sectorsPerCluster, FatType type) {
  // A power of two shares no bit with the number below it: 8 & 7 is 0, but 6 & 5 is 4.
  if (sectorsPerCluster == 0 || sectorsPerCluster > 128 ||
      (sectorsPerCluster & (sectorsPerCluster - 1)) != 0) {
    return std::nullopt;
  }
  // A partial sector at the end is left out of the volume.
  uint64_t sectors = bytes / 512;
  if (sectors > 0xFFFFFFFF) return std::nullopt;
  Bpb b;
  b.bytesPerSector = 512;
  b.sectorsPerCluster = static_cast<uint8_t>(sectorsPerCluster);
  b.fatCount = 2;
  b.totalSectors = static_cast<uint32_t>(sectors);
  b.media = 0xF8;
  b.sectorsPerTrack = 63;
  b.heads = 255;
  b.driveNumber = 0x80;
  b.type = type;
  std::memcpy(b.label.data(), "NO NAME    ", 11);
  bool fat32 = type == FatType::kFat32;
  b.reservedSectors = fat32 ? 32 : 1;
  b.rootEntries = fat32 ? 0 : 512;
  if (fat32) {
    b.rootCluster = 2;
    b.fsInfoSector = 1;
    b.backupBootSector = 6;
  }
  std::memcpy(b.fsTypeText.data(),
              fat32                     ? "FAT32   "
              : type == FatType::kFat16 ? "FAT16   "
                                        : "FAT12   ",
              8);
  b.rootDirSectors = b.rootEntries * kDirEntrySize / 512;
  // The FAT must cover the clusters that remain once it is placed: grow it
  // until it does.
  uint32_t fatSectors = 1;
  // For 64 MiB of FAT16 with 4 sectors per cluster, one FAT sector would leave 32759 clusters,
  // which need 128 sectors. With 128 there are 32695 clusters, which still need 128, and the loop
  // ends. A larger FAT never leaves more clusters, so the first need found is enough for the
  // second pass.
  while (true) {
    uint64_t overhead = b.reservedSectors + uint64_t{b.fatCount} * fatSectors + b.rootDirSectors;
    if (overhead >= sectors) return std::nullopt;
    uint64_t clusters = (sectors - overhead) / sectorsPerCluster;
    // Two entries are added because clusters are numbered from 2 and entries 0 and 1 stand for
    // none.
    uint64_t need = (fatBytesFor(type, clusters + 2) + 511) / 512;
    if (need <= fatSectors) {
      b.fatSectors = fatSectors;
      b.firstRootSector =
          static_cast<uint32_t>(b.reservedSectors + uint64_t{b.fatCount} * fatSectors);
      b.firstDataSector = b.firstRootSector + b.rootDirSectors;
      b.clusterCount = static_cast<uint32_t>(clusters);
      break;
    }
    fatSectors = static_cast<uint32_t>(need);
  }
  // The cluster count has to agree with the type asked for; 8 MiB in 2 KiB clusters gives about
  // 4000, too few for FAT32.
  if (fatTypeFor(b.clusterCount) != type) return std::nullopt;
  return b;
}

bool formatVolume(BlockDevice& device, const Bpb& bpb, std::string* why) {
  uint64_t sectorBytes = bpb.bytesPerSector;
  if (device.size() < uint64_t{bpb.totalSectors} * sectorBytes) {
    return failed(why, "medium too small for that volume");
  }
  bool fat32 = bpb.type == FatType::kFat32;
  // Reserved sectors, FATs and fixed root: zeros first, in large writes.
  uint64_t headBytes = uint64_t{bpb.firstDataSector} * sectorBytes;
  // On FAT32 the root directory is the first data cluster, which has to be zeroed too for the
  // directory to read as empty.
  if (fat32) headBytes += uint64_t{bpb.sectorsPerCluster} * sectorBytes;
  std::vector<uint8_t> zeros(1u << 20, 0);
  for (uint64_t at = 0; at < headBytes; at += zeros.size()) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), headBytes - at));
    if (!device.write(at, std::span<const uint8_t>(zeros.data(), n))) {
      return failed(why, "cannot write the medium");
    }
  }
  std::vector<uint8_t> boot(sectorBytes, 0);
  encodeBpb(bpb, boot);
  // From here on, `ok` stops further writes after the first failure, and the result is reported
  // once at the end. The zeros had to go out first, since they cover these same sectors.
  bool ok = device.write(0, boot);
  if (fat32) {
    std::vector<uint8_t> info(sectorBytes, 0);
    auto put32 = [&](size_t at, uint32_t v) {
      for (size_t i = 0; i < 4; ++i) info[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put32(0, 0x41615252);
    put32(484, 0x61417272);
    // One cluster fewer is free because the root holds cluster 2; the search for free clusters can
    // therefore start at 3.
    put32(488, bpb.clusterCount - 1);
    put32(492, 3);
    put32(508, 0xAA550000);
    ok = ok && device.write(bpb.fsInfoSector * sectorBytes, info);
    if (bpb.backupBootSector != 0) {
      ok = ok && device.write(bpb.backupBootSector * sectorBytes, boot) &&
           device.write((bpb.backupBootSector + 1u) * sectorBytes, info);
    }
  }
  // One sector per FAT copy is enough, as the entries set here lie at its start and the remaining
  // sectors are already zero.
  std::vector<uint8_t> firstFat(sectorBytes, 0);
  // The media byte replaces the low eight bits of the end mark, so a 1440 KB floppy gets 0xFF0 in
  // entry 0.
  uint32_t reserved0 = (fatEndOfChain(bpb.type) & ~0xFFu) | bpb.media;
  fatSet(bpb.type, firstFat, 0, reserved0);
  fatSet(bpb.type, firstFat, 1, fatEndOfChain(bpb.type));
  // Marks the root as a chain of a single cluster.
  if (fat32) fatSet(bpb.type, firstFat, 2, fatEndOfChain(bpb.type));
  for (uint32_t copy = 0; copy < bpb.fatCount; ++copy) {
    uint64_t at = (bpb.reservedSectors + uint64_t{copy} * bpb.fatSectors) * sectorBytes;
    ok = ok && device.write(at, firstFat);
  }
  if (!ok) return failed(why, "cannot write the medium");
  return true;
}

}  // namespace qd::fat
