// The device as the parts of a volume see it: the geometry from the boot
// sector, reads and writes that note that the next flush has work to do,
// device flushes counted, and the error of the last failure. Reads and
// writes return false (kIoError) when the device fails. What is written
// where, and when a flush comes, is left to the FAT table (fat_table.h),
// the directories (directory.h), the files (file_io.h) and the volume.
#pragma once

#include <cstdint>
#include <span>

#include "dos/fat/block_device.h"
#include "dos/fat/layout.h"
#include "dos/fat/volume.h"

namespace qd::fat {

struct Medium {
  explicit Medium(BlockDevice& d) : device(d) {}

  BlockDevice& device;
  Bpb bpb;
  uint32_t bps = 0;
  uint32_t clusterBytes = 0;
  uint32_t maxCluster = 0;  // highest valid cluster number
  Error lastError = Error::kNone;
  uint64_t epoch = 0;      // device flushes so far
  bool unflushed = false;  // a write was issued since the last device flush
  uint64_t useClock = 0;   // for the least-recently-used choices of the caches

  void setGeometry(const Bpb& parsed) {
    bpb = parsed;
    bps = bpb.bytesPerSector;
    clusterBytes = bps * bpb.sectorsPerCluster;
    maxCluster = bpb.clusterCount + 1;
  }

  bool fail(Error e) {
    lastError = e;
    return false;
  }
  uint64_t tick() { return ++useClock; }

  uint64_t sectorOffset(uint64_t sector) const { return sector * bps; }
  uint64_t clusterOffset(uint32_t cluster) const {
    return sectorOffset(bpb.firstDataSector + uint64_t{cluster - 2} * bpb.sectorsPerCluster);
  }
  bool validCluster(uint32_t c) const { return c >= 2 && c <= maxCluster; }
  // First cluster of the root directory; 0 for the fixed root of FAT12/16.
  uint32_t rootFirst() const { return bpb.type == FatType::kFat32 ? bpb.rootCluster : 0; }
  uint32_t clustersFor(uint64_t bytes) const {
    return static_cast<uint32_t>((bytes + clusterBytes - 1) / clusterBytes);
  }

  bool write(uint64_t offset, std::span<const uint8_t> data) {
    unflushed = true;
    if (!device.write(offset, data)) return fail(Error::kIoError);
    return true;
  }
  bool read(uint64_t offset, std::span<uint8_t> out) {
    if (!device.read(offset, out)) return fail(Error::kIoError);
    return true;
  }
  // Flushes the device, whether or not anything was written.
  bool sync() {
    if (!device.flush()) return fail(Error::kIoError);
    unflushed = false;
    ++epoch;
    return true;
  }
};

}  // namespace qd::fat
