// Reports that several subsystems print: an exhausted heap, a failed
// free-space query, and the byte figure of a free-space record. Each prints
// its text and returns nothing; the caller passes its failure up.
#pragma once

#include <cstdint>

#include "run/run.h"

namespace qd {

// The shared report of an exhausted heap: "\n", then "%s: Not enough
// memory\n" with the program name, on the standard error stream.
void reportNoMemory(Run& run);

// "\n%s: error reading drive information" on the standard error stream.
void reportDriveInfoError(Run& run);

// Bytes free by `info`: availClusters x bytesPerSector x sectorsPerCluster,
// in 64 bits, so that no volume's figure is cut.
uint64_t freeBytes(const DiskFreeInfo& info);

}  // namespace qd
