// The batch of copies that one commit makes safe, and the per-file lines
// that tell the user what is on the disk.
//
// Durability costs a sync per step, not per file. The copies of a batch are
// written, stamped and closed under temporary names (unnamed files where the
// medium allows); the commit then
//   1. syncs the destination volume: every copy's data, time and mode are on
//      the medium before any of them takes its target name, and a write
//      error since the batch's first write fails the whole batch, whoever
//      else synced the volume meanwhile (the layer holds a descriptor of the
//      volume from before that write);
//   2. names each copy, never replacing anything;
//   3. syncs the whole volume again: the names are on the medium, and so are
//      the allocation maps that they took (a directory's own sync leaves
//      those behind on ext2 and ext4 without a journal, and a cut there
//      loses the names of moved files);
//   4. completes each copy's per-file line with the disk's free space after
//      it, and in the mover build deletes its source, if its name still names
//      the very file that was copied.
// Whatever must be on the medium before a source goes belongs between steps
// 3 and 4: the catalog's lines of the copies named (catalog/catalog.h) are
// appended and synced there. A kill at any moment therefore leaves every source of the batch
// in place (or its copy complete under its target name), never a partial
// file under a target name, and never a completed line for a file that is
// not on the disk; what it loses is at most the batch in progress.
//
// Lines: only one line can stand open on the screen, so a copy's line
// ("NAME (size)   ") is begun at once only when it is the first of its
// batch, and otherwise at the commit; it is completed ("C: N bytes free")
// only at the commit, or ended by the message of the failure that kept the
// file off the disk. The screen shows a batch's lines at most 2 seconds
// after its first copy began (plus one copy and the syncs); a file that
// would take a batch past its byte bound begins a batch of its own, so a
// large copy shows its line while it runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "run/run.h"

namespace qd {

// The per-file line of a copy: its beginning, and whether that is on the
// screen already.
struct FileLine {
  std::string begun;  // "%-45s(%6lu)   " with the source path and size
  bool shown = false;
};

// Shows the beginning of `line` unless it is shown.
void showLine(Run& run, FileLine& line);

// A copy written under its temporary name, waiting for its commit.
struct PendingCopy {
  uint16_t position;                  // of its entry in the copy list
  std::string tempPath;               // where the copy stands now
  std::string target;                 // the name it takes at the commit
  std::unique_ptr<SourceRef> source;  // what the mover deletes afterwards
  FileLine line;
  uint64_t freeAfter = 0;  // bytes free on the disk once its data was written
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
//   holds the directories of its sources and its unnamed copies open, so
//   the layer's descriptors may end it earlier (Dos::descriptorsShort);
// - 64 MiB: the first sync of a batch writes at most that much, a few
//   seconds even on slow flash, while large files still share their syncs;
// - 2 seconds since the batch's first copy: on a slow medium the work a
//   kill can lose, and the time the screen waits for its lines, stay that
//   short whatever the file sizes.
struct CopyBatch {
  static constexpr size_t kMaxFiles = 1024;
  static constexpr uint64_t kMaxBytes = 64ull << 20;
  static constexpr uint64_t kMaxMillis = 2000;

  // True when the batch must be committed before another copy joins it.
  bool full(uint64_t nowMillis) const;
  // True when a copy of `size` bytes would take a batch that holds copies
  // past its byte bound: it begins a batch of its own.
  bool overflowedBy(uint32_t size) const;

  std::vector<PendingCopy> copies;
  uint64_t bytes = 0;
  uint64_t startedMillis = 0;
};

// True when the copy of `size` bytes is to wait for `batch` to be committed:
// it would take the batch past its byte bound, or the descriptors that the
// waiting copies hold leave too few for it.
bool commitBefore(Run& run, const CopyBatch& batch, uint32_t size);

// Commits every copy of `batch` as the header says, in its order, and
// empties it. A copy whose target name appeared meanwhile (or that cannot
// be named) is removed, its source kept, with "\nError writing file.\n" on
// its line; a source whose name no longer names the file that was copied is
// kept, with "\nError reading file.\n" after its completed line; the others
// are committed all the same. With a catalog, the lines of the copies named
// are appended and synced before any source is deleted; a catalog that
// cannot be written is "Catalog %s cannot be written.\n" after the lines, and
// no source is deleted. When the disk has no room for a copy's name,
// that copy and the ones after it are removed and their entries' COPIED bits
// cleared, and its line ends with the disk-full line. A failed sync names
// nothing more and deletes nothing, with "\nError writing file.\n" on the
// first copy's line. Returns 0; kDiskFull when a copy could not be named for
// lack of room; 1 after its messages when any step failed.
uint16_t commitBatch(Run& run, CopyBatch& batch);

}  // namespace qd
