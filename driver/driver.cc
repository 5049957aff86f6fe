#include "driver/driver.h"

#include <ctime>
#include <optional>

#include "candidates/copy_list.h"
#include "candidates/destination.h"
#include "catalog/catalog.h"
#include "driver/plan.h"
#include "planner/capacity.h"
#include "planner/fill.h"
#include "run/reports.h"
#include "run/targets.h"
#include "transfer/transfer.h"

namespace qd {

void printBanner(Run& run) {
  printOut(run.dos, "\n%s  Spacewise File %s  Version %s  %s\n", run.variant.programName,
           run.variant.bannerNoun, "1.00", "Jun 24 1991");
  printOut(run.dos, "Free software: use, change and pass it on as you wish.\n\n");
}

void printUsage(Run& run) {
  const Variant& v = run.variant;
  printOut(run.dos, "\nUsage:  %s <source> [<destination>]\n\n", v.programName);
  printOut(run.dos, "<source> may be one or more files, separated by spaces.\n\n");
  printOut(run.dos, "%s will choose which files to %s ", v.programName, v.usageVerb);
  printOut(run.dos, "in order to waste the least amount of\nspace on the destination ");
  printOut(run.dos, "drive.\n\nPlease direct any questions, comments, or suggestions ");
  printOut(run.dos, "to:\n\n");
  printOut(run.dos, "\t\tthe maintainers of %s,\n", v.programName);
  printOut(run.dos, "\t\tthrough the issue tracker of its source tree.\n");
}

namespace {

// Copies one entry into the batch, marks it COPIED and commits the batch
// once it is full (before the copy, when the copy would not fit it). Returns
// as copyFile and commitBatch do.
uint16_t placeEntry(Run& run, uint16_t position, CopyBatch& batch) {
  if (commitBefore(run, batch, run.copyList[position].size)) {
    uint16_t committed = commitBatch(run, batch);
    if (committed != 0) return committed;
  }
  uint16_t copied = copyFile(run, position, batch);
  if (copied != 0) return copied;
  run.copyList[position].flags |= COPIED;
  if (!batch.full(run.dos.clockMillis())) return 0;
  return commitBatch(run, batch);
}

// After a disk ended full: when the disk still has room for the file that
// did not fit, what was full is a directory (a FAT root holds a fixed
// number of entries, and a long name takes several), which the user can
// only learn here.
void reportFullDirectory(Run& run, uint16_t failed) {
  // Only a FAT drive, whose medium is the drive itself, tells a full
  // directory from a full disk this way: a host file system may run out of
  // inodes or metadata blocks instead.
  if (!destIsWholeDrive(run)) return;
  DiskFreeInfo now = run.freeWhenFull;
  if (now.sectorsPerCluster == kDriveQueryFailed) {
    now = run.dos.diskFree(driveNumberOf(run), run.destPath);
  }
  if (now.sectorsPerCluster == kDriveQueryFailed || now.availClusters == 0) return;
  if (failed < run.copyCount && run.copyList[failed].clusters > now.availClusters) return;
  printOut(run.dos,
           "The directory is full although drive %s has %llu bytes free: a subdirectory holds "
           "any number of files.\n",
           run.destDrive.c_str(), static_cast<unsigned long long>(freeBytes(now)));
}

bool anyCopied(const Run& run) {
  for (uint16_t i = 0; i < run.copyCount; ++i) {
    if (run.copyList[i].flags & COPIED) return true;
  }
  return false;
}

}  // namespace

std::vector<uint16_t> selectionOrder(const Run& run) {
  std::vector<uint16_t> order;
  uint16_t cell = run.diskFree.availClusters;
  while (cell != 0) {
    if (run.sameAs[cell] != 0) cell = static_cast<uint16_t>(run.sameAs[cell] - 1);
    uint16_t pick = run.lastPick[cell];
    if (pick == 0) break;
    uint16_t position = static_cast<uint16_t>(pick - 1);
    order.push_back(position);
    cell = static_cast<uint16_t>(cell - run.copyList[position].clusters);
  }
  // Empty files take no cluster, so they are kept out of the tables and go
  // onto the first disk after its planned files.
  for (uint16_t position = 0; position < run.firstFilled; ++position) order.push_back(position);
  return order;
}

uint16_t walkSelection(Run& run) {
  CopyBatch batch;
  uint16_t outcome = 0;
  uint16_t last = 0xFFFF;  // the entry placed last, or being placed
  run.freeWhenFull = DiskFreeInfo{0, 0, 0, kDriveQueryFailed};
  for (uint16_t position : selectionOrder(run)) {
    last = position;
    outcome = placeEntry(run, position, batch);
    if (outcome != 0) break;
  }
  // What was copied is committed before the run goes on, the next disk is
  // asked for or the run ends on a failure: the disk may be taken out then.
  uint16_t committed = commitBatch(run, batch);
  if (outcome == 0) outcome = committed;
  if (committed == 1) outcome = 1;
  if (outcome != kDiskFull) return outcome;
  // A batch that failed at its commit for room leaves no one entry to blame.
  reportFullDirectory(run, committed == kDiskFull ? uint16_t{0xFFFF} : last);
  // A disk that took nothing would be asked for again and again; an image
  // of a series that an earlier run filled is passed over instead.
  if (anyCopied(run)) return 0;
  if (passOverDisk(run)) {
    run.diskPassed = true;
    return 0;
  }
  // A disk that held files of its own may be full of them; a fresh one that
  // takes nothing would leave the same file on the next one too.
  if (run.diskCameInUsed) return 0;
  reportNoSpace(run);
  return 1;
}

namespace {

// The run's header line in the catalog, before anything is copied: a
// catalog that cannot be written ends the run at once.
bool beginCatalog(Run& run, const std::vector<std::string>& hostArgs) {
  if (run.catalog == nullptr) return true;
  std::string destination = run.destPath.empty() ? std::string(".") : shownName(run.destPath);
  if (run.catalog->begin(static_cast<int64_t>(std::time(nullptr)), run.variant.programName,
                         hostArgs, destination)) {
    return true;
  }
  run.catalog->reportFailure(run.dos);
  return false;
}

int runJob(Run& run, const std::vector<std::string>& hostArgs) {
  // The last of several arguments is the destination unless it is a file:
  // its drive may open for writing at once rather than be read first and
  // opened again, and is told when the destination is settled.
  if (run.argVector.size() > 2) run.dos.setDestination(run.argVector.back());
  if (resolveDestination(run) != 0) return 1;
  run.dos.setDestination(run.destDrive);
  if (!beginCatalog(run, hostArgs)) return 1;
  if (buildCopyList(run) != 0) return 1;
  sortCopyList(run, 0, static_cast<uint16_t>(run.copyCount - 1));
  while (run.copyCount != 0) {
    uint16_t prepared = prepareDisk(run);
    // A disk that could not even take the destination directory is
    // finished; the next one is asked for.
    if (prepared == kDiskFull) continue;
    if (prepared != 0) return 1;
    // Every entry left was refused on this disk: like a source refused at
    // admission, that leaves the exit code as it is.
    if (run.copyCount == 0) break;
    if (planFill(run) != 0) return 1;
    if (walkSelection(run) != 0) return 1;
    dropCopied(run);
  }
  return 0;
}

}  // namespace

HelpRequest helpRequested(Run& run, const std::vector<std::string>& hostArgs) {
  if (hostArgs.size() != 2) return HelpRequest::kNone;
  const std::string& arg = hostArgs[1];
  bool help = arg == "--help" || arg == "-h" || arg == "/?";
  if (!help && arg != "--version") return HelpRequest::kNone;
  // A file of that name is a source like any other.
  if (run.dos.entryExists(arg)) return HelpRequest::kNone;
  return help ? HelpRequest::kUsage : HelpRequest::kVersion;
}

std::optional<int> takeArguments(Run& run, const std::vector<std::string>& hostArgs) {
  std::vector<std::string> args = expandArguments(run.dos, hostArgs);
  // Positions and counts are 16-bit: a longer list cannot be held.
  if (args.size() > 0xFFFF) {
    run.dos.writeErr("Abnormal program termination\r\n");
    return 3;
  }
  run.argVector = std::move(args);
  run.copyCount = static_cast<uint16_t>(run.argVector.size());

  printBanner(run);
  if (run.argVector.size() <= 1) {
    printUsage(run);
    return 0;
  }
  return std::nullopt;
}

int runProgram(Run& run, const std::vector<std::string>& hostArgs, Rehearsal* rehearsal) {
  if (rehearsal != nullptr && planRequested(run, hostArgs)) {
    std::vector<std::string> rest(hostArgs);
    rest.erase(rest.begin() + 1);
    Run plan(rehearsal->dos(), run.variant);
    return runPlan(plan, *rehearsal, rest);
  }
  // Asked before the expansion: "/?" is a pattern too.
  HelpRequest request = helpRequested(run, hostArgs);
  if (request != HelpRequest::kNone) {
    printBanner(run);
    if (request == HelpRequest::kUsage) printUsage(run);
    return 0;
  }
  if (std::optional<int> ended = takeArguments(run, hostArgs)) return *ended;
  int code = runJob(run, hostArgs);
  // The disk may be taken out as soon as the program ends.
  if (run.diskNumber > 0) run.dos.syncVolume(run.destPath);
  return code;
}

}  // namespace qd
