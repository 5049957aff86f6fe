// The destination disk's capacity: the new-disk prompt, the free-space query
// and report, every entry's cluster count and the `fitCount` table.
#pragma once

#include <cstdint>

#include "driver/run.h"

namespace qd {

// Starts a disk cycle: from the second cycle on asks for a new disk, reads
// and reports the free space, sets `clusterBytes`, every entry's `clusters`,
// `firstFilled` and `fitCount`. Returns 0 when at least one file can be
// placed; 1 after its message on Ctrl-C or end of input at the prompt, a
// failed query, a refused table or when nothing fits.
uint16_t prepareDisk(Run& run);

// Syncs the destination volume, prints the new-disk prompt and waits for one
// key. Returns 0 for any key but Ctrl-C; 1 after "^C\n" for Ctrl-C (and for
// end of input, which the key read reports as Ctrl-C).
uint16_t promptNewDisk(Run& run);

// "\n%s: error reading drive information" on the standard error stream.
void reportDriveInfoError(Run& run);
// "Disk in drive %s has %lu bytes free.\n" on standard output.
void reportFreeSpace(Run& run);
// "%s: Not enough space to copy a file.\n" on the standard error stream.
void reportNoSpace(Run& run);

// Bytes free by `info`: availClusters x bytesPerSector x sectorsPerCluster,
// multiplied in that order in unsigned 32-bit arithmetic.
uint32_t freeBytes(const DiskFreeInfo& info);

// Drive number of the free-space query for `destDrive` (A is 1), in 8 bits.
uint8_t driveNumberOf(const Run& run);

// Clusters a file of `size` bytes takes with clusters of `clusterBytes`
// bytes (above 0): the size rounded up, saturated at 65,535.
uint16_t clustersFor(uint32_t size, uint32_t clusterBytes);

}  // namespace qd
