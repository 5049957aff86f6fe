// Settling the destination: whether the last argument names the destination
// directory, and the `destPath` and `destDrive` the rest of the run uses.
#pragma once

#include <cstdint>

#include "run/run.h"

namespace qd {

// Decides whether the last argument is the destination and sets `copyCount`
// to the number of source arguments, `destPath` (as typed, ending in a
// separator) and `destDrive` (upper-cased). Returns 0,
// or 1 after "\nDestination path is too long.  Terminating.\n" on the
// standard error stream when the destination has 79 characters or more.
uint16_t resolveDestination(Run& run);

}  // namespace qd
