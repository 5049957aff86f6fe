// The fill selector: a dynamic programme over cells 0 to availClusters that
// leaves, in `lastPick` and `sameAs`, one selection of files per cell. A
// cell's selection is read by the chain rule (see `isPicked`). It is not an
// exact subset-sum search: each cell extends the one selection stored for
// the remaining space.
#pragma once

#include <cstdint>

#include "driver/run.h"

namespace qd {

// Plans the disk measured by `prepareDisk`: fills `lastPick`, `bestFill` and
// `sameAs`, releases `bestFill` and `fitCount`, and prints
// "\r                        \n". Empty files (below `firstFilled`) take no
// part. Returns 0, or 1 after the out-of-memory report when a table cannot
// be allocated.
uint16_t planFill(Run& run);

// How the main pass learns how much of a group a selection holds: from
// counts kept per cell for the cells it can still ask about, or along the
// chains. Both give the same tables; kAuto keeps counts when they are small.
enum class CountStrategy { kAuto, kDense, kChain };

// The passes of `planFill` without its release and its line: leaves all
// three tables, `bestFill` included, for inspection. Returns 0, or 1 after
// the out-of-memory report.
uint16_t buildPlan(Run& run, CountStrategy strategy = CountStrategy::kAuto);

// 1 when the entry at 1-based `position` is in the selection of `cell` read
// by the chain rule, else 0. The chain rule: if sameAs[c] is not 0 move once
// to cell sameAs[c] - 1; if lastPick there is 0 the selection ends; else that
// entry is next, and the cell is lowered by its clusters.
uint16_t isPicked(const Run& run, uint16_t cell, uint16_t position);

}  // namespace qd
