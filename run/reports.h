// Reports that several subsystems print: an exhausted heap, a failed
// free-space query and a full disk. Each prints its text and returns
// nothing; the caller passes its failure up. Beside them, the step result
// of a full disk (kDiskFull) and the byte figure of a free-space record.
#pragma once

#include <cstdint>

#include "run/run.h"

namespace qd {

// The shared report of an exhausted heap: "\n", then "%s: Not enough
// memory\n" with the program name, on the standard error stream.
void reportNoMemory(Run& run);

// "\n%s: error reading drive information" on the standard error stream.
void reportDriveInfoError(Run& run);

// The result, besides 0 (done) and 1 (failed after its message), of a step
// that found the destination disk without room: the disk is finished, the
// entries not placed stay in the copy list, and the next disk is asked for.
inline constexpr uint16_t kDiskFull = 2;

// "\nDisk in drive %s is full.\n" on standard output, with `destDrive`.
void reportDiskFull(Run& run);

// Bytes free by `info`: availClusters x bytesPerSector x sectorsPerCluster,
// in 64 bits, so that no volume's figure is cut.
uint64_t freeBytes(const DiskFreeInfo& info);

}  // namespace qd
