// The state of one run, shared by every subsystem: the build-variant values,
// the arguments, the destination, the copy list, the destination disk's
// figures and the per-disk tables. Operations of each subsystem take it by
// reference; only the entry point creates one. The helpers that several
// subsystems share live beside it (run/reports.h, run/targets.h); nothing in
// this room knows the driver, the candidates, the planner or the transfer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "dos/services.h"

namespace qd {

class Catalog;

// The four values that tell the mover build from the copier build.
struct Variant {
  const char* programName;  // "QUENDRAL" or "QUISTRAL"
  const char* bannerNoun;   // "Mover" or "Copier"
  const char* usageVerb;    // "move" or "copy"
  bool deletesSource;       // the mover deletes each source once its copy is safe
};

inline constexpr Variant kMoverVariant{"QUENDRAL", "Mover", "move", true};
inline constexpr Variant kCopierVariant{"QUISTRAL", "Copier", "copy", false};

// Bit of `CopyEntry::flags`: transferred during the current disk cycle.
inline constexpr uint8_t COPIED = 0x01;

// One candidate file. On a DOS heap a record takes the nine bytes of these
// fields; `kCopyEntryBytes` is that record size.
struct CopyEntry {
  uint32_t size;      // bytes, as the status query reported at admission
  uint16_t clusters;  // clusters on the current destination disk
  uint16_t argIndex;  // position of the source argument in argVector
  uint8_t flags;      // COPIED
};
inline constexpr uint32_t kCopyEntryBytes = 9;

struct Run {
  Run(Dos& d, const Variant& v) : dos(d), variant(v) {}

  Dos& dos;
  Variant variant;

  // Position 0 is the program's own path. Arguments keep the case they were
  // typed in, so that each means the entry the user named; messages and
  // target names take them upper-cased.
  std::vector<std::string> argVector;
  uint16_t copyCount = 0;

  // "" or the destination as typed, ending in a backslash; shown upper-cased.
  std::string destPath;
  std::string destDrive;  // upper-case letter and colon
  // Where the destination's medium was mounted at the first disk (see
  // Dos::mediumMount), and whether the destination directory existed there.
  std::string destMount;
  bool destExisted = false;
  // The last disk was passed over (planner/capacity.h): its successor is in
  // the drive already, and the next cycle asks for no disk.
  bool diskPassed = false;
  // The disk now in the drive, a FAT drive's, held entries of its own when
  // it came in: one that then takes no file is finished as full, not the
  // end of the run.
  bool diskCameInUsed = false;
  // Each source's target as the destination drive stores it
  // (Dos::settleName()), by argument index: settled at the first disk that
  // checks targets, since the stored form is the same on every disk and the
  // names two files would store alike were refused then.
  std::vector<std::string> storedTargets;

  HeapArray<CopyEntry> copyList;

  DiskFreeInfo diskFree;
  // A FAT destination's free space at the moment its disk filled during a
  // copy, taken before the copies waiting were committed: a move within
  // the one disk then deletes sources and frees room that the full disk did
  // not have. sectorsPerCluster is kDriveQueryFailed when not taken.
  DiskFreeInfo freeWhenFull{0, 0, 0, kDriveQueryFailed};
  int16_t diskNumber = 0;     // disk cycles begun
  uint32_t clusterBytes = 0;  // true bytes per cluster of the destination
  // Entries at positions below this index are empty files: they take no
  // cluster and are kept out of the tables.
  uint16_t firstFilled = 0;

  // Where each file placed is recorded (catalog/catalog.h); nullptr when no
  // catalog was asked for.
  Catalog* catalog = nullptr;

  HeapArray<uint16_t> fitCount;
  HeapArray<uint16_t> lastPick;
  HeapArray<uint16_t> bestFill;
  HeapArray<uint16_t> sameAs;
};

}  // namespace qd
