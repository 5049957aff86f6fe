/*
 * Works out paths and drive facts from the run's destination fields alone.
 */
#include "run/targets.h"

namespace qd {

std::string targetPathOf(const Run& run, const std::string& sourcePath) {
  PathParts parts = splitPath(sourcePath);
  return run.destPath + upperCased(parts.name + parts.ext);
}

uint8_t driveNumberOf(const Run& run) {
  // 'A' is 65, so "C:" gives 67 - 64 = 3.
  return static_cast<uint8_t>(static_cast<uint8_t>(run.destDrive[0]) - 64);
}

bool destIsWholeDrive(const Run& run) {
  return !run.destMount.empty() && run.destMount == run.destDrive;
}

}  // namespace qd
