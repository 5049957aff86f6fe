// The transfer of files: the copy through a buffer of whole destination
// clusters under a temporary name, the source's last-write time and
// permission bits on the copy, the free-space report, and the commit that
// makes a batch of copies safe before the mover deletes their sources.
//
// Durability costs a sync per step, not per file. The copies of a batch are
// written, stamped and closed under temporary names; the commit then
//   1. syncs the destination volume: every copy's data, time and mode are on
//      the medium before any of them takes its target name;
//   2. renames each copy onto its target, never replacing anything;
//   3. syncs the destination directory: the new names are on the medium;
//   4. in the mover build, deletes each renamed copy's source, if its name
//      still names the very file that was copied.
// A kill at any moment therefore leaves every source of the batch in place
// (or its copy complete under its target name), and never a partial file
// under a target name; what it loses is at most the batch in progress.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "run/run.h"

namespace qd {

// The copy buffer and stream buffer sizes for a transfer.
struct BufferSizing {
  uint16_t clustersPerBuffer;
  uint16_t streamBufferSize;
  uint32_t bufferBytes;  // the copy buffer: clustersPerBuffer clusters, or a piece of one
};

// The largest cluster that a copy buffer holds whole; a larger one is
// copied in pieces of kLargeClusterPiece bytes (items of one byte), so that
// the buffer does not grow with the volume.
inline constexpr uint32_t kWholeClusterBound = uint32_t{1} << 20;
inline constexpr uint32_t kLargeClusterPiece = uint32_t{1} << 16;

// Sizes the buffers from the free heap count and the cluster size: the
// reserve for two stream buffers, whole clusters up to 65,536 bytes (one
// cluster when clusters are larger: the whole cluster up to
// kWholeClusterBound, else a piece of kLargeClusterPiece bytes), stream
// buffers of whole clusters up to 0x7FFF bytes or 0.
BufferSizing sizeBuffers(uint32_t freeHeap, uint32_t clusterBytes);

// Results of copyFile, commitBatch and transferFile besides 0 (done) and 1
// (failed after its message): the destination disk has no room for the
// file in progress (its temporary copy is removed, its entry stays in the
// copy list, "\nDisk in drive %s is full.\n" is on standard output).
inline constexpr uint16_t kDiskFull = 2;

// True when `kept` is `wanted` as a medium holds it: cut down to a whole
// number of 10^k nanoseconds (k from 0 to 9, as Linux file systems keep
// times) or of 2 seconds (as FAT keeps them).
bool stampHeld(const Stamp& wanted, const Stamp& kept);

// A copy written under its temporary name, waiting for its commit.
struct PendingCopy {
  uint16_t position;                  // of its entry in the copy list
  std::string tempPath;               // where the copy stands now
  std::string target;                 // the name it takes at the commit
  std::unique_ptr<SourceRef> source;  // what the mover deletes afterwards
  // For the catalog, when the run keeps one: the bytes written, the time the
  // copy holds and the SHA-256 of its bytes.
  uint32_t size = 0;
  Stamp stamp;
  std::string sha256;
};

// The copies waiting for one commit, bounded so that a kill or a slow
// medium loses little:
// - 1,024 files: each commit costs two journal commits on ext4 (about 15 ms
//   on a loop device), which a batch of small files must share to stay near
//   the cost of one copy and one sync of them all (batches of 256 small
//   files cost about 1.35 times that, of 1,024 about 1.2 times); a batch
//   holds the directories of its sources open, at most one descriptor
//   each, well within the limit that the POSIX layer raises;
// - 64 MiB: the first sync of a batch writes at most that much, a few
//   seconds even on slow flash, while large files still share their syncs;
// - 2 seconds since the batch's first copy: on a slow medium the work a
//   kill can lose stays that short whatever the file sizes.
struct CopyBatch {
  static constexpr size_t kMaxFiles = 1024;
  static constexpr uint64_t kMaxBytes = 64ull << 20;
  static constexpr uint64_t kMaxMillis = 2000;

  // True when the batch must be committed before another copy joins it.
  bool full(uint64_t nowMillis) const;

  std::vector<PendingCopy> copies;
  uint64_t bytes = 0;
  uint64_t startedMillis = 0;
};

// Copies the entry at `position` of the copy list to the destination under
// a temporary name: prints the per-file line, copies the source to its end
// (more bytes than its admitted size, or a size or time that changed, is
// "\nError reading file.\n"), stamps the copy and reads the time back (a
// time that does not hold is "\nError writing file.\n"), gives it the
// source's permission bits, closes it, reports the free space and adds it
// to `batch`. A target name taken before the copy starts is "\nError writing
// file.\n". Returns 0; kDiskFull; or 1 after its message ("\nCould not open
// source file.\n", "\nError reading file.\n", "\nError writing file.\n",
// "\nError closing file.\n", the out-of-memory report or the
// drive-information error). On every result but 0 the temporary copy is
// removed and the source is untouched.
uint16_t copyFile(Run& run, uint16_t position, CopyBatch& batch);

// Commits every copy of `batch` as the header says and empties it. A copy
// whose target name appeared meanwhile is removed, its source kept, with
// "\nError writing file.\n"; a source whose name no longer names the file
// that was copied is kept, with "\nError reading file.\n"; the others are
// committed all the same. With a catalog, the lines of the copies named are
// appended and synced before any source is deleted; a catalog that cannot be
// written is "Catalog %s cannot be written.\n", and no source is deleted.
// A copy that the directory has no room to name is
// removed and its entry's COPIED bit cleared. Returns 0; kDiskFull (after
// the disk-full line) when a copy could not be named for lack of room; 1
// after its messages when any step failed (a failed sync leaves every source
// in place).
uint16_t commitBatch(Run& run, CopyBatch& batch);

// One file on its own: copyFile, then commitBatch of that copy. Returns as
// they do.
uint16_t transferFile(Run& run, uint16_t position);

// "\nDisk in drive %s is full.\n" on standard output, with `destDrive`.
void reportDiskFull(Run& run);

}  // namespace qd
