#include "planner/capacity.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "candidates/copy_list.h"
#include "run/reports.h"
#include "run/targets.h"

namespace qd {

uint16_t clustersFor(uint32_t size, uint32_t clusterBytes) {
  // A count cut to 16 bits would make a huge file look small (or empty) and
  // overfill the disk; saturated, it never fits a plannable disk.
  uint32_t clusters = size / clusterBytes + (size % clusterBytes != 0 ? 1 : 0);
  return clusters > 0xFFFF ? uint16_t{0xFFFF} : static_cast<uint16_t>(clusters);
}

void reportFreeSpace(Run& run) {
  printOut(run.dos, "Disk in drive %s has %llu bytes free.\n", run.destDrive.c_str(),
           static_cast<unsigned long long>(freeBytes(run.diskFree)));
}

void reportNoSpace(Run& run) {
  printErr(run.dos, "%s: Not enough space to copy a file.\n", run.variant.programName);
}

namespace {

uint16_t askForDisk(Run& run) {
  // The user may take the disk out as soon as the prompt shows.
  run.dos.letGoMedia();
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

bool hasMediumOfItsOwn(const std::string& mount) { return !mount.empty() && mount != "/"; }

}  // namespace

uint16_t promptNewDisk(Run& run) {
  // The user takes the disk out at the prompt, so what was written to it
  // must be on the medium before the prompt shows.
  run.dos.syncVolume(run.destPath);
  return askForDisk(run);
}

bool diskInDrive(Run& run) {
  if (!hasMediumOfItsOwn(run.destMount)) return true;
  return run.dos.mediumMount(driveNumberOf(run), run.destPath) == run.destMount;
}

void refuseExistingTargets(Run& run) {
  auto targetAt = [&run](size_t p) {
    return targetPathOf(run, run.argVector[run.copyList[p].argIndex]);
  };
  // Names as the disk will store them: two that it stores alike are one
  // name, and the later one would fail at its copy. Settled once, so that
  // a later disk costs the same however many files wait.
  std::vector<size_t> alike;
  if (run.storedTargets.size() != run.argVector.size()) {
    run.storedTargets.assign(run.argVector.size(), std::string());
    std::unordered_set<std::string> planned;
    planned.reserve(run.copyCount);
    for (size_t p = 0; p < run.copyCount; ++p) {
      std::string& stored = run.storedTargets[run.copyList[p].argIndex];
      stored = run.dos.settleName(targetAt(p));
      if (!planned.insert(upperCased(stored)).second) alike.push_back(p);
    }
  }
  // One question for the whole list: a fresh disk answers it without a name
  // being looked up, however many files wait.
  std::vector<size_t> existing = run.dos.existingAmong(
      run.destPath, run.copyCount,
      [&run](size_t p) { return run.storedTargets[run.copyList[p].argIndex]; });
  std::vector<size_t> taken;
  std::set_union(existing.begin(), existing.end(), alike.begin(), alike.end(),
                 std::back_inserter(taken));
  // Removing from the back keeps the indexes of those not yet removed; the
  // messages still come in list order.
  for (size_t p : taken) {
    printErr(run.dos, "File %s already exists; removing from copy list.\n",
             shownName(targetAt(p)).c_str());
  }
  for (auto p = taken.rbegin(); p != taken.rend(); ++p) {
    removeEntry(run, static_cast<uint16_t>(*p));
    --run.copyCount;
  }
}

namespace {

// The destination directory on the disk now in the drive: made, with its
// missing parents, when it existed on the first disk or this disk is an
// image the run has just made, and it is not there. False when the disk has
// no room for it.
bool makeDestination(Run& run) {
  if (run.copyCount == 0 || run.destPath.empty()) return true;
  if (!run.destExisted && run.dos.diskOrigin(driveNumberOf(run)) != DiskOrigin::kMadeNow) {
    return true;
  }
  std::optional<FileStatus> dest = run.dos.stat(run.destPath);
  // A directory that cannot be made for another reason shows when its first
  // copy cannot be opened.
  return dest || makeDirectories(run.dos, run.destPath) != Dos::kNoRoom;
}

// Whether the FAT disk now in the drive holds entries of its own (its
// volume label aside). A host medium cannot be told so plainly (a fresh
// file system has lost+found), and is taken as fresh.
bool cameInUsed(Run& run) {
  if (!destIsWholeDrive(run)) return false;
  std::vector<DirEntry> entries;
  return run.dos.listDirectory(run.destDrive + "\\", entries) && !entries.empty();
}

// The first disk is taken as it is; every later one is asked for (unless
// the last was passed over, and its successor is in the drive already),
// checked and given the destination directory the first one had.
uint16_t takeDisk(Run& run) {
  if (run.diskNumber == 1) {
    run.destMount = run.dos.mediumMount(driveNumberOf(run), run.destPath);
    run.diskCameInUsed = cameInUsed(run);
    // A fresh image cannot hold the destination yet: it is made there as
    // on every later disk.
    makeDestination(run);
    std::optional<FileStatus> dest = run.dos.stat(run.destPath);
    run.destExisted = run.destPath.empty() || (dest && dest->kind == EntryKind::kDirectory);
    refuseExistingTargets(run);
    return 0;
  }
  if (!run.diskPassed && promptNewDisk(run) != 0) return 1;
  run.diskPassed = false;
  // The bare mount point lies on the root volume: what was written there
  // would be hidden by the next mount, and the mover would have deleted it.
  while (!diskInDrive(run)) {
    printErr(run.dos, "There is no disk in drive %s\n", run.destDrive.c_str());
    if (askForDisk(run) != 0) return 1;
  }
  run.diskCameInUsed = cameInUsed(run);
  refuseExistingTargets(run);
  // A disk without room for the directory (no free inode or entry) is full,
  // like one that fills early.
  if (!makeDestination(run)) {
    reportDiskFull(run);
    return kDiskFull;
  }
  return 0;
}

}  // namespace

bool passOverDisk(Run& run) {
  std::string passed = run.dos.passDisk(driveNumberOf(run));
  if (passed.empty()) return false;
  // A host path keeps its case; only what a terminal cannot show is masked.
  for (char& c : passed) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  printOut(run.dos, "%s in drive %s can take none of the files: going on with the next image.\n",
           passed.c_str(), run.destDrive.c_str());
  return true;
}

namespace {

constexpr uint16_t kNothingFits = 2;

// Reads and reports the free space of the disk in the drive and sets every
// entry's clusters, `firstFilled` and `fitCount`. Returns 0, 1 after its
// message, or kNothingFits (without a message).
uint16_t planDisk(Run& run);

}  // namespace

uint16_t prepareDisk(Run& run) {
  ++run.diskNumber;
  uint16_t taken = takeDisk(run);
  if (taken != 0) return taken;
  for (;;) {
    uint16_t planned = planDisk(run);
    if (planned != kNothingFits) return planned;
    // An image of a series that existed may be full from an earlier run
    // that was stopped: the same command goes on with the next image.
    if (!passOverDisk(run)) break;
    run.fitCount.reset();
    run.diskCameInUsed = cameInUsed(run);
    refuseExistingTargets(run);
    makeDestination(run);
  }
  reportNoSpace(run);
  return 1;
}

namespace {

uint16_t planDisk(Run& run) {
  if (run.copyCount == 0) return 0;

  // What a killed run left on the disk would otherwise be counted as used,
  // and a disk it filled would take nothing.
  run.dos.sweepLeftovers(run.destPath);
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

  if (run.fitCount[info.availClusters] == 0 && firstFilled == 0) return kNothingFits;
  return 0;
}

}  // namespace

}  // namespace qd
