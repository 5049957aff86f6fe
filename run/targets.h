// Where a run's files go: the target path of a source argument, the drive
// number of the destination and whether its medium is the drive itself.
// Pure: none touches the disk.
#pragma once

#include <cstdint>
#include <string>

#include "run/run.h"

namespace qd {

// The target path of a source argument: `destPath`, then the argument's file
// name and extension upper-cased. Composed without any length limit.
std::string targetPathOf(const Run& run, const std::string& sourcePath);

// Drive number of the free-space query for `destDrive` (A is 1), in 8 bits.
uint8_t driveNumberOf(const Run& run);

// True when the destination's medium is the drive itself, as a FAT drive's
// is (its Dos::mediumMount is its letter): the disk holds nothing but what
// its directories show, and a full directory is told from a full disk.
bool destIsWholeDrive(const Run& run);

}  // namespace qd
