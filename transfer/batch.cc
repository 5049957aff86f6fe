#include "transfer/batch.h"

#include <utility>

#include "catalog/catalog.h"
#include "run/reports.h"
#include "run/targets.h"

namespace qd {

namespace {

constexpr const char* kReadError = "\nError reading file.\n";
constexpr const char* kWriteError = "\nError writing file.\n";

// What became of one copy at its naming.
enum class Named : uint8_t { kYes, kRefused, kNoRoom, kNotTried };

// A sync failed: whatever was not named yet never will be, no source goes,
// and the line that stands open says why.
uint16_t failSync(Run& run, std::vector<PendingCopy>& copies, const std::vector<Named>& named) {
  for (size_t i = 0; i < copies.size(); ++i) {
    if (named[i] == Named::kNotTried) run.dos.remove(copies[i].tempPath);
  }
  showLine(run, copies.front().line);
  printErr(run.dos, "%s", kWriteError);
  return 1;
}

// Names each copy in order. The first that finds no room ends the naming:
// it and the copies after it go back to the copy list, for the next disk.
std::vector<Named> nameCopies(Run& run, std::vector<PendingCopy>& copies) {
  std::vector<Named> named(copies.size(), Named::kNotTried);
  for (size_t i = 0; i < copies.size(); ++i) {
    PendingCopy& c = copies[i];
    IoResult renamed = run.dos.rename(c.tempPath, c.target);
    if (renamed == IoResult::kOk) {
      named[i] = Named::kYes;
      continue;
    }
    run.dos.remove(c.tempPath);
    if (renamed != IoResult::kFull) {
      named[i] = Named::kRefused;
      continue;
    }
    for (size_t j = i; j < copies.size(); ++j) {
      if (j > i) run.dos.remove(copies[j].tempPath);
      named[j] = Named::kNoRoom;
      CopyEntry& entry = run.copyList[copies[j].position];
      entry.flags = static_cast<uint8_t>(entry.flags & ~COPIED);
    }
    break;
  }
  return named;
}

// How much less the disk holds free than the copies' own figures say: what
// giving the names took (a directory block, say), so that every line shows
// the disk's free space after its file.
uint64_t namingCost(Run& run, const std::vector<PendingCopy>& copies,
                    const std::vector<Named>& named) {
  size_t last = copies.size();
  for (size_t i = 0; i < copies.size(); ++i) {
    if (named[i] == Named::kYes) last = i;
  }
  if (last == copies.size()) return 0;
  DiskFreeInfo now = run.dos.diskFree(driveNumberOf(run), run.destPath);
  if (now.sectorsPerCluster == kDriveQueryFailed) return 0;
  run.diskFree = now;
  const uint64_t after = freeBytes(now);
  return copies[last].freeAfter > after ? copies[last].freeAfter - after : 0;
}

// Appends and syncs the catalog lines of the copies named: for the mover
// they must be on the medium before any of their sources goes. False when
// the catalog cannot be written.
bool recordInCatalog(Run& run, const std::vector<PendingCopy>& copies,
                     const std::vector<Named>& named) {
  if (run.catalog == nullptr) return true;
  bool hashed = true;
  for (size_t i = 0; i < copies.size(); ++i) {
    if (named[i] != Named::kYes) continue;
    const PendingCopy& c = copies[i];
    // The name as the disk stores it (settled before the disk was planned),
    // which a FAT disk may have changed from the one asked for.
    const uint16_t arg = run.copyList[c.position].argIndex;
    const bool settled = arg < run.storedTargets.size() && !run.storedTargets[arg].empty();
    run.catalog->add(run.diskNumber, settled ? run.storedTargets[arg] : c.target, c.size, c.stamp,
                     c.sha256);
    hashed = hashed && !c.sha256.empty();
  }
  return hashed && run.catalog->commit();
}

}  // namespace

void showLine(Run& run, FileLine& line) {
  if (line.shown) return;
  printOut(run.dos, "%s", line.begun.c_str());
  line.shown = true;
}

bool CopyBatch::full(uint64_t nowMillis) const {
  return copies.size() >= kMaxFiles || bytes >= kMaxBytes ||
         (!copies.empty() && nowMillis - startedMillis >= kMaxMillis);
}

bool CopyBatch::overflowedBy(uint32_t size) const {
  return !copies.empty() && bytes + size > kMaxBytes;
}

bool commitBefore(Run& run, const CopyBatch& batch, uint32_t size) {
  if (batch.copies.empty()) return false;
  return batch.overflowedBy(size) || run.dos.descriptorsShort();
}

uint16_t commitBatch(Run& run, CopyBatch& batch) {
  Dos& dos = run.dos;
  std::vector<PendingCopy> copies = std::move(batch.copies);
  batch = CopyBatch();
  if (copies.empty()) return 0;

  std::vector<Named> named(copies.size(), Named::kNotTried);
  if (dos.syncVolume(run.destPath) != 0) return failSync(run, copies, named);
  named = nameCopies(run, copies);
  bool anyNamed = false;
  for (Named n : named) anyNamed |= n == Named::kYes;
  // The names, and the blocks and inodes that they took, reach the medium
  // before any line says so and before any source goes.
  if (anyNamed && dos.syncVolume(run.destPath) != 0) return failSync(run, copies, named);

  const bool recorded = !anyNamed || recordInCatalog(run, copies, named);
  const uint64_t cost = namingCost(run, copies, named);
  uint16_t result = 0;
  for (size_t i = 0; i < copies.size(); ++i) {
    PendingCopy& c = copies[i];
    showLine(run, c.line);
    if (named[i] == Named::kNoRoom) {
      reportDiskFull(run);
      if (result == 0) result = kDiskFull;
      break;
    }
    if (named[i] == Named::kRefused) {
      printErr(dos, "%s", kWriteError);
      result = 1;
      continue;
    }
    const uint64_t figure = c.freeAfter > cost ? c.freeAfter - cost : 0;
    printOut(dos, "%s%7lu bytes free\n", run.destDrive.c_str(), static_cast<unsigned long>(figure));
    if (recorded && c.source && dos.removeSource(*c.source) == RemoveResult::kChanged) {
      printErr(dos, "%s", kReadError);
      result = 1;
    }
  }
  if (!recorded) {
    run.catalog->reportFailure(dos);
    return 1;
  }
  return result;
}

}  // namespace qd
