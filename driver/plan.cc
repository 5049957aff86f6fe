#include "driver/plan.h"

#include "candidates/copy_list.h"
#include "candidates/destination.h"
#include "driver/driver.h"
#include "planner/capacity.h"
#include "planner/fill.h"
#include "run/reports.h"
#include "run/targets.h"

namespace qd {

bool planRequested(Run& run, const std::vector<std::string>& hostArgs) {
  return hostArgs.size() >= 2 && hostArgs[1] == "--plan" && !run.dos.entryExists(hostArgs[1]);
}

namespace {

struct PlannedFile {
  std::string shown;
  uint32_t size;
  uint16_t clusters;
};

struct PlannedDisk {
  int number = 0;
  std::vector<PlannedFile> files;
  uint64_t bytes = 0;
  uint32_t used = 0;
  uint32_t free = 0;
  uint64_t waste = 0;  // free bytes of the disk that hold no file data
};

void printIntro(Run& run, Rehearsal& rehearsal) {
  printOut(run.dos, "Plan only: nothing is written, deleted or asked.\n");
  FatDrive* fat = rehearsal.fatDrive(run.destDrive.empty() ? 'C' : run.destDrive[0]);
  if (fat != nullptr && fat->map().isSeries()) {
    printOut(run.dos,
             "Disks after the first: the images of the series, a fresh %u KB floppy for each "
             "one that does not exist yet.\n",
             static_cast<unsigned>(fat->map().sizeKb));
    return;
  }
  printOut(run.dos,
           "Disks after the first: empty disks like the first, with its geometry and its "
           "total space.\n");
  if (fat == nullptr) {
    printOut(run.dos,
             "A disk may take fewer files than planned: its file system needs room of its own "
             "for them.\n");
  }
}

// "Image %s can take none of the files: passed over." for each medium the
// run's steps passed over since the last disk.
void printPassed(Run& run, Rehearsal& rehearsal) {
  for (std::string& passed : rehearsal.takePassed()) {
    for (char& c : passed) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    printOut(run.dos, "\nImage %s can take none of the files: passed over.\n", passed.c_str());
  }
}

void printDiskHead(Run& run, Rehearsal& rehearsal) {
  FatDrive* fat = rehearsal.fatDrive(run.destDrive[0]);
  std::string medium = fat != nullptr ? ", image " + fat->mediumPath() : std::string();
  printOut(run.dos, "\nDisk %d%s: %llu bytes free, %u clusters of %lu bytes.\n", run.diskNumber,
           medium.c_str(), static_cast<unsigned long long>(freeBytes(run.diskFree)),
           static_cast<unsigned>(run.diskFree.availClusters),
           static_cast<unsigned long>(run.clusterBytes));
}

void printTable(Run& run, const std::vector<PlannedDisk>& disks) {
  printOut(run.dos, "\nDisk  Files        Bytes   Used   Free        Waste\n");
  for (const PlannedDisk& d : disks) {
    printOut(run.dos, "%4d  %5u  %11llu  %5u  %5u  %11llu\n", d.number,
             static_cast<unsigned>(d.files.size()), static_cast<unsigned long long>(d.bytes),
             static_cast<unsigned>(d.used), static_cast<unsigned>(d.free),
             static_cast<unsigned long long>(d.waste));
  }
}

// A later disk that cannot take the destination directory (no free entry
// or inode): the run finishes it as full and goes on with the next one, and
// so does the plan. Its row shows its free space, all of it waste.
PlannedDisk fullDisk(Run& run, Rehearsal& rehearsal) {
  FatDrive* fat = rehearsal.fatDrive(run.destDrive[0]);
  std::string medium = fat != nullptr ? ", image " + fat->mediumPath() : std::string();
  printOut(run.dos, "\nDisk %d%s: no room for the destination directory.\n", run.diskNumber,
           medium.c_str());
  printOut(run.dos, "  (none of the files)\n");
  PlannedDisk disk;
  disk.number = run.diskNumber;
  DiskFreeInfo info = run.dos.diskFree(driveNumberOf(run), run.destPath);
  if (info.sectorsPerCluster != kDriveQueryFailed) {
    disk.free = info.availClusters;
    disk.waste = freeBytes(info);
  }
  return disk;
}

// Plans one disk whose selection planFill has just made: walks it as the
// run would and notes what landed, in the order it landed.
uint16_t planDisk(Run& run, PlannedDisk& disk) {
  const std::vector<uint16_t> order = selectionOrder(run);
  const uint16_t outcome = walkSelection(run);
  for (uint16_t position : order) {
    const CopyEntry& entry = run.copyList[position];
    if (!(entry.flags & COPIED)) continue;
    disk.files.push_back({shownName(run.argVector[entry.argIndex]), entry.size, entry.clusters});
    disk.bytes += entry.size;
    disk.used += entry.clusters;
  }
  return outcome;
}

}  // namespace

int runPlan(Run& run, Rehearsal& rehearsal, const std::vector<std::string>& hostArgs) {
  if (std::optional<int> ended = takeArguments(run, hostArgs)) return *ended;
  if (resolveDestination(run) != 0) return 1;
  rehearsal.host().setDestination(run.destPath);
  if (buildCopyList(run) != 0) return 1;
  sortCopyList(run, 0, static_cast<uint16_t>(run.copyCount - 1));
  printIntro(run, rehearsal);

  std::vector<PlannedDisk> disks;
  bool finished = true;
  while (run.copyCount != 0) {
    // The run's own steps print what a run shows (prompts, per-file lines);
    // the plan shows its own lines instead. Their messages on the standard
    // error stream (refusals, why a disk takes nothing) still show.
    rehearsal.host().setQuiet(true);
    uint16_t prepared = prepareDisk(run);
    if (prepared == 0 && run.copyCount != 0) prepared = planFill(run);
    rehearsal.host().setQuiet(false);
    printPassed(run, rehearsal);
    if (prepared == kDiskFull) {
      disks.push_back(fullDisk(run, rehearsal));
      continue;
    }
    if (prepared != 0) {
      finished = false;
      break;
    }
    if (run.copyCount == 0) break;
    printDiskHead(run, rehearsal);
    // The walk queries the free space afresh after each file.
    const uint16_t avail = run.diskFree.availClusters;
    PlannedDisk disk;
    disk.number = run.diskNumber;
    rehearsal.host().setQuiet(true);
    const uint16_t walked = planDisk(run, disk);
    rehearsal.host().setQuiet(false);
    printPassed(run, rehearsal);
    for (const PlannedFile& f : disk.files) {
      printOut(run.dos, "  %-45s(%10lu)  %5u clusters\n", f.shown.c_str(),
               static_cast<unsigned long>(f.size), static_cast<unsigned>(f.clusters));
    }
    // A used disk, or an image of a series that an earlier run filled, may
    // take none: the run goes on with the next one, and so does the plan.
    if (disk.files.empty()) printOut(run.dos, "  (none of the files)\n");
    disk.free = avail >= disk.used ? avail - disk.used : 0;
    uint64_t room = uint64_t{avail} * run.clusterBytes;
    disk.waste = room >= disk.bytes ? room - disk.bytes : 0;
    disks.push_back(std::move(disk));
    dropCopied(run);
    if (walked != 0) {
      finished = false;
      break;
    }
  }
  printTable(run, disks);
  unsigned needed = 0;
  for (const PlannedDisk& d : disks) needed += d.files.empty() ? 0 : 1;
  printOut(run.dos, "\nDisks needed: %u.  Files that fit on no disk: %u.\n", needed,
           static_cast<unsigned>(run.copyCount));
  return finished && run.copyCount == 0 ? 0 : 1;
}

}  // namespace qd
