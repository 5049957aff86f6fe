// The file allocation table of a volume: its entries read and changed
// through a few cached windows, the changed sectors written to every copy
// at a flush, chains followed and checked, free clusters taken, given back
// and counted, and the FAT32 FSInfo hint. Operations return false (or 0,
// or nullopt) on failure with the reason in the medium's lastError:
// kIoError, kDiskFull, kCorrupt. What the clusters hold is left to the
// directories and files; when a chain may be named, to the volume.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "dos/fat/medium.h"

namespace qd::fat {

class FatTable {
 public:
  explicit FatTable(Medium& medium) : m_(medium) {}

  // Reads every entry to count the free clusters, and takes FSInfo's
  // next-free hint as where the search for a free cluster starts when it
  // is valid (its free count is never trusted). False when the FAT cannot
  // be read.
  bool open();
  // Free data clusters, counted at open and kept up to date.
  uint32_t freeClusters() const { return freeClusters_; }

  // The FAT entry of `cluster`; nullopt when the FAT cannot be read.
  std::optional<uint32_t> get(uint32_t cluster);
  // Sets the entry of `cluster` in the cached window; it reaches every FAT
  // copy at the next flush (or earlier, when its window is let go).
  bool set(uint32_t cluster, uint32_t value);

  // A free cluster, taken (marked end of chain); `hint` is tried first.
  // 0 when none is left (kDiskFull) or the FAT cannot be read.
  uint32_t allocate(uint32_t hint);
  // Marks `cluster` free.
  bool release(uint32_t cluster);
  // The clusters of the chain from `first`, which must end (end-of-chain
  // mark) within `limit` clusters. False (kCorrupt) for a chain that leaves
  // the volume, meets a free or bad cluster, or runs past `limit`.
  bool chain(uint32_t first, uint32_t limit, std::vector<uint32_t>& out);
  // Frees a chain that is known to be valid.
  bool freeChain(const std::vector<uint32_t>& clusters);

  // Makes `hook` run before any FAT sector is written (at a flush, or when
  // a window is let go early); a false from it fails the write.
  void setBeforeWrite(std::function<bool()> hook) { beforeWrite_ = std::move(hook); }

  // Writes the changed FAT sectors to every copy, then flushes the device
  // unless nothing was written since the last flush.
  bool flush();
  // Whole flushes so far: after one, the FAT as it was then is on the
  // medium (a device flush between FAT writes does not count).
  uint64_t flushes() const { return flushes_; }
  // On FAT32, once FSInfo was set to "unknown": the counted free clusters
  // and next-free hint written to it and flushed. Call after flush().
  bool writeCountedFsInfo();

 private:
  struct Window {
    uint64_t base = 0;  // byte offset within one FAT copy
    std::vector<uint8_t> bytes;
    size_t dirtyLo = SIZE_MAX, dirtyHi = 0;  // changed byte range
    uint64_t lastUse = 0;
  };

  uint32_t entriesPerWindow() const;
  uint64_t copyOffset(uint32_t copy) const;
  Window* window(uint32_t cluster);
  bool writeWindow(Window& w);
  bool countFree(uint32_t& count);
  bool markFsInfoUnknown();
  bool writeFsInfo(uint32_t free, uint32_t next);
  uint32_t take(uint32_t c);

  Medium& m_;
  uint64_t copyBytes_ = 0;
  uint32_t freeClusters_ = 0;
  uint32_t rover_ = 2;          // where the search for a free cluster goes on
  bool fsInfoUnknown_ = false;  // FSInfo set to "unknown" on the medium
  std::vector<Window> windows_;
  std::function<bool()> beforeWrite_;
  uint64_t flushes_ = 0;
};

}  // namespace qd::fat
