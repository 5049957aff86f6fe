// The transfer of one file: the copy through a buffer of whole destination
// clusters, the source's last-write time on the copy, the free-space report,
// and in the mover build the deletion of the source once the copy is safe.
#pragma once

#include <cstdint>

#include "driver/run.h"

namespace qd {

// The copy buffer and stream buffer sizes for a transfer.
struct BufferSizing {
  uint16_t clustersPerBuffer;
  uint16_t streamBufferSize;
};

// Sizes the buffers from the free heap count and the cluster size: the
// reserve for two stream buffers, whole clusters up to 65,536 bytes (one
// cluster when clusters are larger), stream buffers of whole clusters up to
// 0x7FFF bytes or 0.
BufferSizing sizeBuffers(uint32_t freeHeap, uint32_t clusterBytes);

// Copies the entry at `position` of the copy list to the destination under a
// temporary name, renames it onto its target path once it is flushed,
// stamped, synced and closed, reports the free space, and with
// `deletesSource` deletes the source. Returns 0, or 1 after its message
// ("\nCould not open source file.\n", "\nError reading file.\n", "\nError
// writing file.\n", "\nError closing file.\n", the out-of-memory report or
// the drive-information error); on every failure no file stands under the
// target name that was not there before, and the source is kept.
uint16_t transferFile(Run& run, uint16_t position);

}  // namespace qd
