// The copy list: the source files still to be placed, in ascending order of
// size from the sort on.
#pragma once

#include <cstdint>
#include <string>

#include "run/run.h"

namespace qd {

// Admits every source argument that is an existing regular file whose target
// neither exists (as an entry of any kind, a dangling link included) nor is
// the target of an entry admitted before it, each refusal with its message
// on the standard error stream, the name shown upper-cased with control
// characters as `?`. The arguments keep their typed case. Returns 0 after "\n"
// on standard output when at least one entry was admitted; 1 when the list
// cannot be allocated (after the out-of-memory report), an argument has 79
// characters or more (after "\nFilespec is too long.  Terminating.\n"), or
// nothing was admitted (no message of its own).
uint16_t buildCopyList(Run& run);

// Quicksort of positions first to last (inclusive, first <= last) into
// ascending order of size; equal sizes end where this partition leaves them.
void sortCopyList(Run& run, uint16_t first, uint16_t last);

// Exchanges the entries at positions a and b, all fields.
void swapEntries(Run& run, uint16_t a, uint16_t b);

// Moves every entry after position p down by one; `copyCount` is unchanged.
void removeEntry(Run& run, uint16_t p);

// Releases `lastPick` and `sameAs` and removes every entry marked COPIED,
// keeping the order of the others and lowering `copyCount`.
void dropCopied(Run& run);

}  // namespace qd
