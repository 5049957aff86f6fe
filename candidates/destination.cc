/*
 * Decides whether the last argument is a source or the destination, then derives the drive and the
 * closing separator from that choice.
 */
#include "candidates/destination.h"

namespace qd {

uint16_t resolveDestination(Run& run) {
  // The count comes in one higher than the last index: for two arguments it is 3, becomes 2 to
  // reach the last, and 1 once that is the destination.
  --run.copyCount;
  std::string& last = run.argVector[run.copyCount];
  std::optional<FileStatus> status = queryStatus(run.dos, last);
  bool lastIsSource = (status && status->kind == EntryKind::kRegular) || run.copyCount == 1;
  if (lastIsSource) {
    run.destPath.clear();
  } else {
    if (last.size() >= 79) {
      printErr(run.dos, "\nDestination path is too long.  Terminating.\n");
      return 1;
    }
    // Kept as typed: with `d` and `D` side by side, `D` means `D`.
    run.destPath = last;
    --run.copyCount;
  }

  PathParts parts = splitPath(run.destPath);
  if (parts.hasDrive) {
    run.destDrive = upperCased(parts.drive);
  } else {
    run.destDrive = std::string(1, static_cast<char>('A' + run.dos.currentDrive())) + ":";
  }
  if (!run.destPath.empty() && run.destPath.back() != '\\') run.destPath += '\\';
  return 0;
}

}  // namespace qd
