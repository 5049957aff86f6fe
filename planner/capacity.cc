#include "planner/capacity.h"

namespace qd {

uint32_t freeBytes(const DiskFreeInfo& info) {
  uint32_t bytes = uint32_t{info.availClusters} * uint32_t{info.bytesPerSector};
  return bytes * uint32_t{info.sectorsPerCluster};
}

uint8_t driveNumberOf(const Run& run) {
  return static_cast<uint8_t>(static_cast<uint8_t>(run.destDrive[0]) - 64);
}

uint16_t clustersFor(uint32_t size, uint32_t clusterBytes) {
  // A count cut to 16 bits would make a huge file look small (or empty) and
  // overfill the disk; saturated, it never fits a plannable disk.
  uint32_t clusters = size / clusterBytes + (size % clusterBytes != 0 ? 1 : 0);
  return clusters > 0xFFFF ? uint16_t{0xFFFF} : static_cast<uint16_t>(clusters);
}

void reportDriveInfoError(Run& run) {
  printErr(run.dos, "\n%s: error reading drive information", run.variant.programName);
}

void reportFreeSpace(Run& run) {
  printOut(run.dos, "Disk in drive %s has %lu bytes free.\n", run.destDrive.c_str(),
           static_cast<unsigned long>(freeBytes(run.diskFree)));
}

void reportNoSpace(Run& run) {
  printErr(run.dos, "%s: Not enough space to copy a file.\n", run.variant.programName);
}

uint16_t promptNewDisk(Run& run) {
  // The user takes the disk out at the prompt, so what was written to it
  // must be on the medium before the prompt shows.
  run.dos.syncVolume(run.destPath);
  printOut(run.dos, "\nPlease insert a new disk in drive %s\n", run.destDrive.c_str());
  printOut(run.dos, "\aPress any key to continue.");
  run.dos.flushOut();
  if (run.dos.readKey() == 3) {
    printOut(run.dos, "^C\n");
    return 1;
  }
  printOut(run.dos, "\n\n");
  return 0;
}

uint16_t prepareDisk(Run& run) {
  ++run.diskNumber;
  if (run.diskNumber > 1 && promptNewDisk(run) != 0) return 1;

  run.diskFree = run.dos.diskFree(driveNumberOf(run), run.destPath);
  const DiskFreeInfo& info = run.diskFree;
  uint32_t clusterBytes = uint32_t{info.bytesPerSector} * info.sectorsPerCluster;
  // A geometry of zero bytes per cluster is as unreadable as a failed query,
  // and nothing could be divided by it.
  if (info.sectorsPerCluster == kDriveQueryFailed || clusterBytes == 0) {
    reportDriveInfoError(run);
    return 1;
  }
  reportFreeSpace(run);
  run.clusterBytes = clusterBytes;

  uint16_t firstFilled = 0;
  for (uint16_t i = 0; i < run.copyCount; ++i) {
    CopyEntry& entry = run.copyList[i];
    entry.clusters = clustersFor(entry.size, clusterBytes);
    if (entry.clusters == 0) firstFilled = static_cast<uint16_t>(i + 1);
  }
  run.firstFilled = firstFilled;

  uint16_t cells = static_cast<uint16_t>(info.availClusters + 1);
  run.fitCount = zeroAlloc<uint16_t>(run.dos, cells, 2);
  if (!run.fitCount) {
    reportNoMemory(run);
    return 1;
  }

  // Both cursors only move down. Empty files are below `firstFilled` and take
  // no part: with 0 clusters the descent over cells would never stop.
  int32_t cell = info.availClusters;
  for (int32_t entry = static_cast<int32_t>(run.copyCount) - 1; entry >= firstFilled; --entry) {
    while (cell >= 0 && run.copyList[static_cast<size_t>(entry)].clusters <= cell) {
      run.fitCount[static_cast<size_t>(cell)] = static_cast<uint16_t>(entry + 1);
      --cell;
    }
  }

  if (run.fitCount[info.availClusters] == 0 && firstFilled == 0) {
    reportNoSpace(run);
    return 1;
  }
  return 0;
}

}  // namespace qd
