// Formatting of new floppy images.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dos/fat/block_device.h"
#include "dos/fat/layout.h"

namespace qd::fat {

// True for the floppy sizes that formatFloppy() knows: 160, 180, 320, 360,
// 720, 1200, 1440 and 2880 KB.
bool isFloppySize(uint32_t kilobytes);
// The standard BPB of a floppy of `kilobytes` KB (1440: 512-byte sectors, 1
// sector per cluster, 2 FATs of 9 sectors, 224 root entries, 2880 sectors,
// media 0xF0); nullopt for a size that is not a standard floppy.
std::optional<Bpb> floppyBpb(uint32_t kilobytes);
// Writes an empty FAT12 volume of that size onto the start of `device`
// (boot sector, both FATs, an empty root directory; the data area is left
// alone) with volume serial `volumeId`; the caller flushes (a new image is
// flushed once, when it is whole, before it is named). False when the size is
// not a standard floppy, the device is too small, or a write fails, with
// the reason in `*why` when given.
bool formatFloppy(BlockDevice& device, uint32_t kilobytes, uint32_t volumeId, std::string* why);
// formatFloppy() with volume label `label` (at most 11 characters, padded
// with spaces; upper case as DOS kept labels), in the boot sector and as the
// root directory's label entry, stamped `stamp`. False as formatFloppy(),
// and for a label that is empty, longer than 11 characters or holds a
// character that no label may hold.
bool formatFloppy(BlockDevice& device, uint32_t kilobytes, uint32_t volumeId,
                  std::string_view label, DosStamp stamp, std::string* why);

// The label of disk `number` of a series: "DISK 01", "DISK 02", ...,
// "DISK 999999"; numbers beyond that keep their last six digits.
std::string seriesLabel(uint32_t number);

// A BPB for a hard-disk style volume of `bytes` bytes (512-byte sectors,
// `sectorsPerCluster` a power of two up to 128) of FAT type `type`: 512 root
// entries on FAT12/16, FSInfo and a backup boot sector on FAT32. nullopt
// when that type cannot have that many clusters.
std::optional<Bpb> volumeBpb(uint64_t bytes, uint32_t sectorsPerCluster, FatType type);
// Writes an empty volume of `bpb` (as volumeBpb() or floppyBpb() made it)
// onto `device`: boot sector (and its FAT32 backup and FSInfo), zeroed FATs
// with their two reserved entries, an empty root directory; the caller
// flushes. False when the device is too small or a write fails.
bool formatVolume(BlockDevice& device, const Bpb& bpb, std::string* why);

}  // namespace qd::fat
