/*
 * Formats the shared failure and full-disk messages from the run's names, and computes free space
 * in bytes.
 */
#include "run/reports.h"

namespace qd {

void reportNoMemory(Run& run) {
  printErr(run.dos, "\n");
  reportNotEnoughMemory(run.dos, run.variant.programName);
}

void reportDriveInfoError(Run& run) {
  printErr(run.dos, "\n%s: error reading drive information", run.variant.programName);
}

void reportDiskFull(Run& run) {
  printOut(run.dos, "\nDisk in drive %s is full.\n", run.destDrive.c_str());
}

uint64_t freeBytes(const DiskFreeInfo& info) {
  // Widening the first factor makes both multiplications 64-bit; widening the finished product
  // would be too late.
  return uint64_t{info.availClusters} * info.bytesPerSector * info.sectorsPerCluster;
}

}  // namespace qd
