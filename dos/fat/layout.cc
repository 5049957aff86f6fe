/*
 * Translates between FAT's little-endian bytes and plain structs, assembling each wider field from
 * single bytes so that host byte order and alignment play no part. Reading a boot sector is the
 * one validating path: raw fields come first, then checks ordered so that each later division,
 * subtraction or narrowing is already known to be in range, then the derived region starts and
 * cluster count. FAT entry access shares one offset calculation, and the reader and writer mask
 * the bits that belong to an entry. Spans are indexed unchecked elsewhere, so callers supply the
 * room; only the time conversions depend on outside state, the process time zone.
 */
#include "dos/fat/layout.h"

#include <cstring>
#include <ctime>

namespace qd::fat {

namespace {

uint16_t get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
// Each byte is widened before its shift: a top byte of 0x80 or more, shifted by 24 as a plain int,
// would reach the sign bit.
uint32_t get32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
// Keeps only the low 16 bits of v and drops the rest silently. put32 relies on this when it passes
// the whole value for its low half.
void put16(std::span<uint8_t> b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::span<uint8_t> b, size_t at, uint32_t v) {
  put16(b, at, v);
  put16(b, at + 2, v >> 16);
}

// v & (v - 1) clears the lowest set bit, so 768 (0x300) leaves 0x200 and fails. Zero needs its own
// test because it would pass.
bool isPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

std::optional<Bpb> invalid(std::string* why, const char* reason) {
  if (why) *why = reason;
  return std::nullopt;
}

}  // namespace

// The signature alone decides nothing, since encodeBpb ends a volume's boot sector with the same
// two bytes. That sector has zeros from 446 to 509, so all four type bytes are 0 and the answer is
// false.
bool holdsPartitionTable(std::span<const uint8_t> s) {
  if (s.size() < 512 || s[510] != 0x55 || s[511] != 0xAA) return false;
  // Four entries of 16 bytes from offset 446: a boot flag (0x00 or 0x80)
  // and a type byte that is not 0 in each used one.
  for (size_t at = 446; at < 510; at += 16) {
    if ((s[at] == 0x00 || s[at] == 0x80) && s[at + 4] != 0) return true;
  }
  return false;
}

FatType fatTypeFor(uint32_t clusterCount) {
  if (clusterCount < 4085) return FatType::kFat12;
  if (clusterCount < 65525) return FatType::kFat16;
  return FatType::kFat32;
}

// The highest byte read is below offset 90, so the one length check covers all the reads. `*why`
// is written only on failure.
std::optional<Bpb> parseBpb(std::span<const uint8_t> s, uint64_t deviceSize, std::string* why) {
  if (s.size() < 512) return invalid(why, "boot sector too short");
  Bpb b;
  b.bytesPerSector = get16(s, 11);
  b.sectorsPerCluster = s[13];
  b.reservedSectors = get16(s, 14);
  b.fatCount = s[16];
  b.rootEntries = get16(s, 17);
  uint32_t total16 = get16(s, 19);
  b.media = s[21];
  uint32_t fat16 = get16(s, 22);
  b.sectorsPerTrack = get16(s, 24);
  b.heads = get16(s, 26);
  b.hiddenSectors = get32(s, 28);
  uint32_t total32 = get32(s, 32);
  if (s[0] != 0xEB && s[0] != 0xE9) return invalid(why, "no boot sector jump");
  // The lower bound also excludes 0, which matters because the sector size is a divisor further
  // down.
  if (b.bytesPerSector < 512 || b.bytesPerSector > 4096 || !isPowerOfTwo(b.bytesPerSector)) {
    return invalid(why, "bad sector size");
  }
  // A cluster size of 0 sectors fails the power-of-two test, so the division that counts clusters
  // cannot divide by zero. 32 sectors of 4096 bytes make 131072 and are refused.
  if (!isPowerOfTwo(b.sectorsPerCluster) ||
      uint32_t{b.sectorsPerCluster} * b.bytesPerSector > 65536) {
    return invalid(why, "bad cluster size");
  }
  if (b.reservedSectors == 0) return invalid(why, "no reserved sector");
  if (b.fatCount == 0 || b.fatCount > 4) return invalid(why, "bad FAT count");
  if (b.media != 0xF0 && b.media < 0xF8) return invalid(why, "bad media byte");
  // A nonzero 16-bit count wins; the 32-bit field counts only when the short one is 0.
  b.totalSectors = total16 != 0 ? total16 : total32;
  if (b.totalSectors == 0) return invalid(why, "no sectors");
  if (uint64_t{b.totalSectors} * b.bytesPerSector > deviceSize) {
    return invalid(why, "volume larger than its medium");
  }
  // The layout has to be settled before the cluster count is known, because it decides where the
  // remaining fields lie. A zero 16-bit FAT size is the sign of FAT32.
  bool fat32Layout = fat16 == 0;
  if (fat32Layout) {
    b.fatSectors = get32(s, 36);
    b.extFlags = get16(s, 40);
    if (get16(s, 42) != 0) return invalid(why, "unknown FAT32 version");
    b.rootCluster = get32(s, 44);
    b.fsInfoSector = get16(s, 48);
    b.backupBootSector = get16(s, 50);
    if (b.rootEntries != 0) return invalid(why, "FAT32 with a fixed root");
  } else {
    b.fatSectors = fat16;
    if (b.rootEntries == 0) return invalid(why, "no root directory");
  }
  size_t ext = fat32Layout ? 64 : 36;
  b.driveNumber = s[ext];
  // 0x29 announces volume id, label and type text, 0x28 the id alone. With any other byte these
  // fields stay zero.
  if (s[ext + 2] == 0x29 || s[ext + 2] == 0x28) {
    b.volumeId = get32(s, ext + 3);
    if (s[ext + 2] == 0x29) {
      std::memcpy(b.label.data(), s.data() + ext + 7, 11);
      std::memcpy(b.fsTypeText.data(), s.data() + ext + 18, 8);
    }
  }
  if (b.fatSectors == 0) return invalid(why, "empty FAT");
  // Rounds up to whole sectors: 224 entries take 7168 bytes, and (7168 + 511) / 512 gives 14. On
  // FAT32 the result is 0, as rootEntries is 0 there.
  b.rootDirSectors = static_cast<uint32_t>(
      (uint64_t{b.rootEntries} * kDirEntrySize + b.bytesPerSector - 1) / b.bytesPerSector);
  // Computed in 64 bits because FAT count times FAT size can exceed 32. With 1 reserved sector and
  // two FATs of 9, the root starts at 19 and, after its 14 sectors, the data at 33.
  uint64_t firstRoot = uint64_t{b.reservedSectors} + uint64_t{b.fatCount} * b.fatSectors;
  uint64_t firstData = firstRoot + b.rootDirSectors;
  // Once past this test both starts are below a 32-bit total, so the narrowing loses nothing and
  // the subtraction for the cluster count cannot go below zero.
  if (firstData >= b.totalSectors) return invalid(why, "no data area");
  b.firstRootSector = static_cast<uint32_t>(firstRoot);
  b.firstDataSector = static_cast<uint32_t>(firstData);
  // Sectors at the end that do not fill a cluster are left out of the count.
  uint64_t clusters = (b.totalSectors - firstData) / b.sectorsPerCluster;
  if (clusters == 0) return invalid(why, "no data cluster");
  // The highest cluster number is the count plus 1, here at most 0x0FFFFFF5, which keeps real
  // clusters below the bad-cluster mark 0x0FFFFFF7.
  if (clusters > 0x0FFFFFF4) return invalid(why, "too many clusters");
  b.clusterCount = static_cast<uint32_t>(clusters);
  b.type = fatTypeFor(b.clusterCount);
  // A FAT32 layout of fewer clusters than FAT32 calls for is still FAT32
  // (mkfs.fat makes one when asked, and the common systems read it so): its
  // FAT32 fields, checked below, say so. The other way round, a FAT16 size
  // field with more clusters than FAT16 can number, stays refused.
  if (fat32Layout) b.type = FatType::kFat32;
  if ((b.type == FatType::kFat32) != fat32Layout) {
    return invalid(why, "cluster count does not fit the FAT type");
  }
  // Cluster numbers start at 2, so the FAT has two entries more than there are clusters. For 2847
  // clusters, 2849 FAT12 entries need 4274 bytes, which fit in 9 sectors of 512 (4608 bytes).
  if (fatBytesFor(b.type, uint64_t{b.clusterCount} + 2) >
      uint64_t{b.fatSectors} * b.bytesPerSector) {
    return invalid(why, "FAT too small for the clusters");
  }
  if (b.type == FatType::kFat32) {
    if (b.rootCluster < 2 || b.rootCluster > b.clusterCount + 1) {
      return invalid(why, "root cluster out of range");
    }
    // The FSInfo sector must lie before the first FAT. Both 0 and 0xFFFF mean there is none, and
    // the line after this check folds them into 0 so that users of the Bpb test one value.
    if (b.fsInfoSector != 0 && b.fsInfoSector != 0xFFFF && b.fsInfoSector >= b.reservedSectors) {
      return invalid(why, "FSInfo sector out of range");
    }
    if (b.fsInfoSector == 0xFFFF) b.fsInfoSector = 0;
    // Bit 7 turns mirroring off, and only then do the low four bits name the FAT to read: 0x83
    // selects copy 3. FAT12 and FAT16 keep the defaults, mirrored with copy 0.
    b.mirrored = (b.extFlags & 0x80) == 0;
    b.activeFat = b.mirrored ? 0 : (b.extFlags & 0x0F);
    if (b.activeFat >= b.fatCount) return invalid(why, "active FAT out of range");
  }
  return b;
}

// Trusts its input: nothing is validated, and the layout follows b.type, not the cluster count.
// The derived figures are not stored; parseBpb works them out again.
void encodeBpb(const Bpb& b, std::span<uint8_t> s) {
  bool fat32 = b.type == FatType::kFat32;
  std::memset(s.data(), 0, 512);
  s[0] = 0xEB;
  // The jump lands 2 bytes plus this distance into the sector, which must be where the boot code
  // starts: 2 + 0x3C = 62 = 36 + 26, or on FAT32 2 + 0x58 = 90 = 64 + 26.
  s[1] = fat32 ? 0x58 : 0x3C;
  s[2] = 0x90;
  std::memcpy(s.data() + 3, "MSDOS5.0", 8);
  put16(s, 11, b.bytesPerSector);
  s[13] = b.sectorsPerCluster;
  put16(s, 14, b.reservedSectors);
  s[16] = b.fatCount;
  put16(s, 17, b.rootEntries);
  // The total goes into exactly one of its two fields: 2880 sectors into this one, 0x10000 or more
  // into the 32-bit one at offset 32.
  put16(s, 19, b.totalSectors < 0x10000 ? b.totalSectors : 0);
  s[21] = b.media;
  // The 0 written for FAT32 is what parseBpb recognises the layout by.
  put16(s, 22, fat32 ? 0 : b.fatSectors);
  put16(s, 24, b.sectorsPerTrack);
  put16(s, 26, b.heads);
  put32(s, 28, b.hiddenSectors);
  put32(s, 32, b.totalSectors < 0x10000 ? 0 : b.totalSectors);
  size_t ext = 36;
  if (fat32) {
    put32(s, 36, b.fatSectors);
    put16(s, 40, b.extFlags);
    put16(s, 42, 0);
    put32(s, 44, b.rootCluster);
    put16(s, 48, b.fsInfoSector);
    put16(s, 50, b.backupBootSector);
    ext = 64;
  }
  s[ext] = b.driveNumber;
  s[ext + 2] = 0x29;
  put32(s, ext + 3, b.volumeId);
  std::memcpy(s.data() + ext + 7, b.label.data(), 11);
  std::memcpy(s.data() + ext + 18, b.fsTypeText.data(), 8);
  // Boot code of a disk that holds no system: hand over to the next boot
  // device, as a BIOS does on int 18h, and stop there if it returns.
  size_t code = ext + 26;
  s[code] = 0xCD;
  s[code + 1] = 0x18;
  // The distance 0xFE is -2, so this jump goes back to itself.
  s[code + 2] = 0xEB;
  s[code + 3] = 0xFE;
  s[510] = 0x55;
  s[511] = 0xAA;
}

// The mark has every usable bit of an entry set, 28 of them on FAT32, and the other reserved
// values are counted down from it.
uint32_t fatEndOfChain(FatType type) {
  switch (type) {
    case FatType::kFat12:
      return 0xFFF;
    case FatType::kFat16:
      return 0xFFFF;
    case FatType::kFat32:
      break;
  }
  return 0x0FFFFFFF;
}

uint32_t fatBadCluster(FatType type) { return fatEndOfChain(type) - 8; }

// The top eight values all end a chain, 0xFF8 to 0xFFF on FAT12. The value must be masked as
// fatGet does it; stray top bits on FAT32 would make an ordinary link look like an end.
bool fatIsEndOfChain(FatType type, uint32_t value) { return value >= fatEndOfChain(type) - 7; }

// A FAT12 entry takes one and a half bytes, so its offset is rounded down: cluster 3 starts in
// byte 4, sharing it with cluster 2.
uint64_t fatEntryOffset(FatType type, uint32_t cluster) {
  switch (type) {
    case FatType::kFat12:
      return uint64_t{cluster} + cluster / 2;
    case FatType::kFat16:
      return uint64_t{cluster} * 2;
    case FatType::kFat32:
      break;
  }
  return uint64_t{cluster} * 4;
}

uint64_t fatBytesFor(FatType type, uint64_t entries) {
  switch (type) {
    case FatType::kFat12:
      return (entries * 3 + 1) / 2;
    case FatType::kFat16:
      return entries * 2;
    case FatType::kFat32:
      break;
  }
  return entries * 4;
}

// FAT12 reads two bytes for either parity. For cluster 3, bytes 0x61 0x45 form 0x4561, and the
// shift by 4 leaves 0x456; an even cluster takes the low 12 bits.
uint32_t fatGet(FatType type, std::span<const uint8_t> fat, uint32_t cluster) {
  size_t at = static_cast<size_t>(fatEntryOffset(type, cluster));
  switch (type) {
    case FatType::kFat12: {
      uint32_t pair = static_cast<uint32_t>(fat[at] | (fat[at + 1] << 8));
      return (cluster & 1) ? pair >> 4 : pair & 0xFFF;
    }
    case FatType::kFat16:
      return get16(fat, at);
    case FatType::kFat32:
      break;
  }
  return get32(fat, at) & 0x0FFFFFFF;
}

// Bits of value beyond the entry's width are dropped. FAT12 and FAT32 update in place, so the span
// must already hold the current FAT contents, or the kept bits will be wrong.
void fatSet(FatType type, std::span<uint8_t> fat, uint32_t cluster, uint32_t value) {
  size_t at = static_cast<size_t>(fatEntryOffset(type, cluster));
  switch (type) {
    case FatType::kFat12:
      // An odd entry has its low four bits in the upper half of the first byte: 0x456 puts 6 there
      // and 0x45 in the next byte.
      if (cluster & 1) {
        fat[at] = static_cast<uint8_t>((fat[at] & 0x0F) | ((value & 0x0F) << 4));
        fat[at + 1] = static_cast<uint8_t>(value >> 4);
      } else {
        fat[at] = static_cast<uint8_t>(value);
        fat[at + 1] = static_cast<uint8_t>((fat[at + 1] & 0xF0) | ((value >> 8) & 0x0F));
      }
      return;
    case FatType::kFat16:
      put16(fat, at, value & 0xFFFF);
      return;
    case FatType::kFat32:
      break;
  }
  put32(fat, at, (get32(fat, at) & 0xF0000000) | (value & 0x0FFFFFFF));
}

// Rotates the 8-bit sum right by one before adding each byte, so the order of the characters
// counts, as do padding spaces. A sum of 0x01 rotates to 0x80.
uint8_t longNameChecksum(std::span<const uint8_t, 11> shortName) {
  uint8_t sum = 0;
  for (uint8_t c : shortName) {
    sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + c);
  }
  return sum;
}

// Copies the fields without judging them: a deleted entry, an end mark or a long-name entry
// decodes just the same, so the caller has to tell them apart.
ShortEntry decodeShortEntry(std::span<const uint8_t, kDirEntrySize> b) {
  ShortEntry e;
  std::memcpy(e.name.data(), b.data(), 11);
  e.attributes = b[11];
  e.caseFlags = b[12];
  e.createTenths = b[13];
  e.createTime = get16(b, 14);
  e.createDate = get16(b, 16);
  e.accessDate = get16(b, 18);
  e.firstCluster = (static_cast<uint32_t>(get16(b, 20)) << 16) | get16(b, 26);
  e.writeTime = get16(b, 22);
  e.writeDate = get16(b, 24);
  e.size = get32(b, 28);
  return e;
}

// The fields cover all 32 bytes, so nothing of the buffer's former contents remains.
void encodeShortEntry(const ShortEntry& e, std::span<uint8_t, kDirEntrySize> b) {
  std::memcpy(b.data(), e.name.data(), 11);
  b[11] = e.attributes;
  b[12] = e.caseFlags;
  b[13] = e.createTenths;
  put16(b, 14, e.createTime);
  put16(b, 16, e.createDate);
  put16(b, 18, e.accessDate);
  put16(b, 20, e.firstCluster >> 16);
  put16(b, 22, e.writeTime);
  put16(b, 24, e.writeDate);
  put16(b, 26, e.firstCluster & 0xFFFF);
  put32(b, 28, e.size);
}

namespace {
// Byte offsets of the 13 UTF-16 units inside a long-name entry.
constexpr std::array<uint8_t, kLongEntryChars> kLongCharAt = {1,  3,  5,  7,  9,  14, 16,
                                                              18, 20, 22, 24, 28, 30};
}  // namespace

LongEntry decodeLongEntry(std::span<const uint8_t, kDirEntrySize> b) {
  LongEntry e;
  e.order = b[0];
  e.checksum = b[13];
  for (size_t i = 0; i < kLongEntryChars; ++i) e.chars[i] = get16(b, kLongCharAt[i]);
  return e;
}

// The zero fill matters for bytes 12, 26 and 27, which no later line writes.
void encodeLongEntry(const LongEntry& e, std::span<uint8_t, kDirEntrySize> b) {
  std::memset(b.data(), 0, kDirEntrySize);
  b[0] = e.order;
  b[11] = kAttrLongName;
  b[13] = e.checksum;
  for (size_t i = 0; i < kLongEntryChars; ++i) put16(b, kLongCharAt[i], e.chars[i]);
}

// Rounds up: 13 units take one entry, 14 take two, 255 take 20. An empty name gives 0.
uint32_t longEntryCount(std::u16string_view name) {
  return static_cast<uint32_t>((name.size() + kLongEntryChars - 1) / kLongEntryChars);
}

LongEntry makeLongEntry(std::u16string_view name, uint32_t index, uint8_t checksum) {
  LongEntry e;
  e.order = static_cast<uint8_t>(index + 1);
  if (index + 1 == longEntryCount(name)) e.order |= 0x40;
  e.checksum = checksum;
  for (size_t k = 0; k < kLongEntryChars; ++k) {
    size_t at = size_t{index} * kLongEntryChars + k;
    // The terminator is stored only if there is room: a name of exactly 13 units fills its entry
    // and has neither terminator nor padding.
    e.chars[k] = at < name.size() ? name[at] : at == name.size() ? u'\0' : u'\xFFFF';
  }
  return e;
}

// Only the year and the upper end of the seconds are clamped. The other parts must be in range
// already, as a larger value would spill into the neighbouring bit field.
DosStamp encodeDosStamp(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1980) return DosStamp{0, static_cast<uint16_t>((1 << 5) | 1)};
  if (year > 2107) {
    return DosStamp{static_cast<uint16_t>((23 << 11) | (59 << 5) | 29),
                    static_cast<uint16_t>((127 << 9) | (12 << 5) | 31)};
  }
  // A leap second of 60 would be stored as 30, which unixFromDosStamp refuses.
  if (second > 59) second = 59;
  DosStamp s;
  s.time = static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
  s.date = static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
  return s;
}

DosStamp dosStampFromUnix(int64_t seconds) {
  // Far beyond either bound the local-time conversion may fail; the clamp
  // gives the same answer there.
  if (seconds < -(int64_t{1} << 40)) return encodeDosStamp(1970, 1, 1, 0, 0, 0);
  if (seconds > (int64_t{1} << 40)) return encodeDosStamp(2200, 1, 1, 0, 0, 0);
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  // When the conversion fails, the sign of the input picks the bound to clamp to.
  if (localtime_r(&t, &tm) == nullptr)
    return encodeDosStamp(seconds < 0 ? 1970 : 2200, 1, 1, 0, 0, 0);
  return encodeDosStamp(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec);
}

std::optional<int64_t> unixFromDosStamp(DosStamp stamp) {
  int year = 1980 + (stamp.date >> 9);
  int month = (stamp.date >> 5) & 0x0F;
  int day = stamp.date & 0x1F;
  int hour = stamp.time >> 11;
  int minute = (stamp.time >> 5) & 0x3F;
  int second = (stamp.time & 0x1F) * 2;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The order matters: the month is checked before it indexes kDays. Everything is checked before
  // mktime, which would otherwise normalise April 31 to May 1 instead of failing.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 ||
      second > 58) {
    return std::nullopt;
  }
  // The century rule is needed, since 2100 lies within the stamp's years and has no February 29.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 lets mktime work out whether summer time applies; 0 would shift summer stamps by an hour.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  return static_cast<int64_t>(t);
}

}  // namespace qd::fat
