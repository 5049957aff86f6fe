// The transfer of one file: the copy through a buffer of whole destination
// clusters under a temporary name, the source's last-write time and
// permission bits on the copy, and its free-space figure. The copy joins a
// batch (transfer/batch.h), whose commit names it, completes its line and,
// in the mover build, deletes its source.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "run/reports.h"
#include "run/run.h"
#include "transfer/batch.h"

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

// copyFile, commitBatch and transferFile return 0 (done), 1 (failed after
// its message) or kDiskFull (run/reports.h): the destination disk has no
// room for the file in progress (its temporary copy is removed, its entry
// stays in the copy list, "\nDisk in drive %s is full.\n" is on standard
// output).

// True when `kept` is `wanted` as a medium holds it: cut down to a whole
// number of 10^k nanoseconds (k from 0 to 9, as Linux file systems keep
// times) or of 2 seconds (as FAT keeps them).
bool stampHeld(const Stamp& wanted, const Stamp& kept);

// Copies the entry at `position` of the copy list to the destination under
// a temporary name: begins the per-file line (at once when `batch` is
// empty), copies the source to its end (more bytes than its admitted size,
// or a size or time that changed, is "\nError reading file.\n"), stamps the
// copy and reads the time back (a time that does not hold is "\nError
// writing file.\n"), gives it the source's permission bits, closes it, reads
// the free space and adds it to `batch`. A target name taken before the copy
// starts is "\nError writing file.\n". Returns 0; kDiskFull; or 1 after its
// message ("\nCould not open source file.\n", "\nError reading file.\n",
// "\nError writing file.\n", "\nError closing file.\n", the out-of-memory
// report or the drive-information error). On every result but 0 the
// temporary copy is removed and the source is untouched, and `batch` was
// committed first, so that the lines of the copies before this one come
// before its line and its message.
uint16_t copyFile(Run& run, uint16_t position, CopyBatch& batch);

// One file on its own: copyFile, then commitBatch of that copy. Returns as
// they do.
uint16_t transferFile(Run& run, uint16_t position);

}  // namespace qd
