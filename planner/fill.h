// The fill selector: a dynamic programme over cells 0 to availClusters that
// leaves, in `lastPick` and `sameAs`, one selection of files per cell. A
// cell's selection is read by the chain rule (see `isPicked`). It is not an
// exact subset-sum search: each cell extends the one selection stored for
// the remaining space.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/run.h"

namespace qd {

// Plans the disk measured by `prepareDisk`: fills `lastPick`, `bestFill` and
// `sameAs`, releases `bestFill` and `fitCount`, and prints
// "\r                        \n". Empty files (below `firstFilled`) take no
// part. Returns 0, or 1 after the out-of-memory report when a table cannot
// be allocated.
uint16_t planFill(Run& run);

// The bytes the main pass may take for the counts it keeps per cell: 4 MiB,
// a packed field per group of few clusters in every cell. With the bit sets
// and links below, its working memory stays under 4.2 MiB.
inline constexpr size_t kCountBudget = size_t{4} << 20;

// The passes of `planFill` without its release and its line: leaves all
// three tables, `bestFill` included, for inspection. `countBudget` bounds the
// bytes of per-cell counts; 0 has every count read along the links. Every
// budget gives the same tables. Returns 0, or 1 after the out-of-memory
// report.
//
// Time, with n fitting entries, D distinct cluster counts among them, C =
// availClusters + 1 cells and m the most distinct counts that fit together
// (m(m+1)/2 <= availClusters; 255 at 32,766):
//   O(n + C) for the groups, seeds, sums and bit sets;
//   per cell of the main pass, at most min(D, C/64 + 1) words of two bit sets
//     (the counts x against the exactly filled cells c - x), and one field
//     read for each count x whose group the remaining cell already holds
//     whole; a pair (remaining cell, whole group) is met at one cell only, so
//     these reads number at most m·C over the pass;
//   per exactly filled cell, one copy of its row of fields (all rows together
//     are at most `countBudget` bytes).
// That is at most C·(min(D, C/64 + 1) + m + 1) steps plus the row copies:
// about 33 million word steps at 32,767 cells, every input included. Groups
// of more than availClusters / 2 clusters need no count. A group of at most
// that many clusters without a field (only when the fields of those groups
// pass the budget: more than about a thousand such counts at 32,766 cells) is
// counted along the links, at most one step per entry of such groups in the
// selection read, and they are the groups of the most clusters.
uint16_t buildPlan(Run& run, size_t countBudget = kCountBudget);

// 1 when the entry at 1-based `position` is in the selection of `cell` read
// by the chain rule, else 0. The chain rule: if sameAs[c] is not 0 move once
// to cell sameAs[c] - 1; if lastPick there is 0 the selection ends; else that
// entry is next, and the cell is lowered by its clusters.
uint16_t isPicked(const Run& run, uint16_t cell, uint16_t position);

}  // namespace qd
