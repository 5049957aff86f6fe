// The on-disk layout of a FAT volume as pure functions over byte spans: the
// boot sector and its BIOS parameter block, FAT entries, directory entries,
// long-name entries and their checksum, and DOS dates and times. Nothing
// here touches a device; what names may be and how they are formed (8.3
// validity, aliases, UTF-8 and UTF-16) is in names.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qd::fat {

inline constexpr uint8_t kAttrReadOnly = 0x01;
inline constexpr uint8_t kAttrHidden = 0x02;
inline constexpr uint8_t kAttrSystem = 0x04;
inline constexpr uint8_t kAttrVolumeId = 0x08;
inline constexpr uint8_t kAttrDirectory = 0x10;
inline constexpr uint8_t kAttrArchive = 0x20;
// The attribute byte that marks a long-name entry.
inline constexpr uint8_t kAttrLongName = 0x0F;

inline constexpr uint32_t kDirEntrySize = 32;
// First name byte of a deleted entry, and of the entry that ends a directory.
inline constexpr uint8_t kEntryDeleted = 0xE5;
inline constexpr uint8_t kEntryEnd = 0x00;
// Characters of a long name held by one long-name entry, and the most
// entries (and UTF-16 units) one name may take.
inline constexpr uint32_t kLongEntryChars = 13;
inline constexpr uint32_t kMaxLongEntries = 20;
inline constexpr uint32_t kMaxLongNameUnits = 255;
// No directory may hold more entries than this (its size stays under 2 MiB).
inline constexpr uint32_t kMaxDirEntries = 65536;

enum class FatType : uint8_t { kFat12, kFat16, kFat32 };

// The boot sector's parameters, with the figures derived from them.
struct Bpb {
  uint16_t bytesPerSector = 0;
  uint8_t sectorsPerCluster = 0;
  uint16_t reservedSectors = 0;
  uint8_t fatCount = 0;
  uint16_t rootEntries = 0;  // 0 on FAT32
  uint32_t totalSectors = 0;
  uint8_t media = 0;
  uint32_t fatSectors = 0;  // sectors of one FAT copy
  uint16_t sectorsPerTrack = 0;
  uint16_t heads = 0;
  uint32_t hiddenSectors = 0;
  // FAT32 only.
  uint16_t extFlags = 0;
  uint32_t rootCluster = 0;
  uint16_t fsInfoSector = 0;
  uint16_t backupBootSector = 0;
  // Extended boot record.
  uint8_t driveNumber = 0;
  uint32_t volumeId = 0;
  std::array<uint8_t, 11> label{};
  std::array<uint8_t, 8> fsTypeText{};

  // Derived by parseBpb (or by the formatter).
  FatType type = FatType::kFat12;
  uint32_t rootDirSectors = 0;   // sectors of the fixed root (0 on FAT32)
  uint32_t firstRootSector = 0;  // fixed root's first sector (FAT12/16)
  uint32_t firstDataSector = 0;  // sector of cluster 2
  uint32_t clusterCount = 0;     // data clusters: valid numbers are 2 .. clusterCount + 1
  uint32_t activeFat = 0;        // FAT copy to read (FAT32 with mirroring off)
  bool mirrored = true;          // every copy is written
};

// Decodes a boot sector (at least 512 bytes) and validates every count
// against itself and against a medium of `deviceSize` bytes: sector size a
// power of two from 512 to 4096, cluster size a power of two, at least one
// FAT, the FATs large enough for every cluster, the regions inside the
// medium, FAT32 root cluster and FSInfo sector in range. nullopt when
// invalid, with the reason in `*why` when given.
std::optional<Bpb> parseBpb(std::span<const uint8_t> sector, uint64_t deviceSize, std::string* why);
// True when `sector`, the first of a medium, carries a partition table
// (its signature and at least one used entry): the volume, if any, is in
// one of the partitions, not at the medium's start.
bool holdsPartitionTable(std::span<const uint8_t> sector);
// Writes the boot sector of `bpb` (jump, OEM name, BPB, extended record,
// signature) into `sector` (at least 512 bytes, the rest left alone).
void encodeBpb(const Bpb& bpb, std::span<uint8_t> sector);
// The FAT type that a volume of `clusterCount` data clusters has.
FatType fatTypeFor(uint32_t clusterCount);

// Reserved FAT values, whatever the type: the end-of-chain mark written by
// this code and the bad-cluster mark.
uint32_t fatEndOfChain(FatType type);
uint32_t fatBadCluster(FatType type);
// True when `value` read from a FAT of `type` ends a chain (end-of-chain
// marks of any form).
bool fatIsEndOfChain(FatType type, uint32_t value);
// Byte offset of `cluster`'s entry within a FAT of `type`.
uint64_t fatEntryOffset(FatType type, uint32_t cluster);
// Bytes of one FAT that hold entries 0 .. `entries` - 1.
uint64_t fatBytesFor(FatType type, uint64_t entries);
// Reads `cluster`'s entry from `fat`, which holds a FAT from its first byte
// (FAT32: the low 28 bits). The caller sees that the entry lies inside.
uint32_t fatGet(FatType type, std::span<const uint8_t> fat, uint32_t cluster);
// Sets `cluster`'s entry, keeping the other half-byte of a FAT12 pair and
// the top four bits of a FAT32 entry.
void fatSet(FatType type, std::span<uint8_t> fat, uint32_t cluster, uint32_t value);

// The checksum of an 11-byte short name that each of its long-name entries
// carries.
uint8_t longNameChecksum(std::span<const uint8_t, 11> shortName);

using RawName = std::array<uint8_t, 11>;

// One short (8.3) directory entry.
struct ShortEntry {
  RawName name{};
  uint8_t attributes = 0;
  uint8_t caseFlags = 0;
  uint8_t createTenths = 0;
  uint16_t createTime = 0;
  uint16_t createDate = 0;
  uint16_t accessDate = 0;
  uint32_t firstCluster = 0;  // high and low words together
  uint16_t writeTime = 0;
  uint16_t writeDate = 0;
  uint32_t size = 0;
};
ShortEntry decodeShortEntry(std::span<const uint8_t, kDirEntrySize> bytes);
void encodeShortEntry(const ShortEntry& entry, std::span<uint8_t, kDirEntrySize> bytes);

// One long-name entry: its order byte (sequence number, 0x40 on the last),
// 13 UTF-16 units and the checksum of the short name it belongs to.
struct LongEntry {
  uint8_t order = 0;
  std::array<char16_t, kLongEntryChars> chars{};
  uint8_t checksum = 0;
};
LongEntry decodeLongEntry(std::span<const uint8_t, kDirEntrySize> bytes);
void encodeLongEntry(const LongEntry& entry, std::span<uint8_t, kDirEntrySize> bytes);
// Number of long-name entries that `name` takes (1 .. 20).
uint32_t longEntryCount(std::u16string_view name);
// Long-name entry `index` (0 = the one holding the first 13 units) of
// `name`, padded as stored (a 0x0000 after the last unit, then 0xFFFF).
LongEntry makeLongEntry(std::u16string_view name, uint32_t index, uint8_t checksum);

// DOS date and time: date = (year - 1980) << 9 | month << 5 | day,
// time = hour << 11 | minute << 5 | second / 2.
struct DosStamp {
  uint16_t time = 0;
  uint16_t date = 0;
  bool operator==(const DosStamp&) const = default;
};
// The stamp of a broken-down time, odd seconds rounded down to the even
// second below; times before 1980-01-01 become 1980-01-01 00:00:00 and times
// after 2107-12-31 23:59:58 become that moment.
DosStamp encodeDosStamp(int year, int month, int day, int hour, int minute, int second);
// The stamp of a POSIX time, in local time.
DosStamp dosStampFromUnix(int64_t seconds);
// The POSIX time of a stamp read as local time; nullopt when the stamp holds
// no valid date or time (month 0, minute 60, ...).
std::optional<int64_t> unixFromDosStamp(DosStamp stamp);

}  // namespace qd::fat
