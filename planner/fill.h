// The fill selector: a dynamic programme over cells 0 to availClusters that
// leaves, in `lastPick` and `sameAs`, one selection of files per cell. A
// cell's selection is read by the chain rule (see `isPicked`). It is not an
// exact subset-sum search: each cell extends the one selection stored for
// the remaining space.
#pragma once

#include <cstddef>
#include <cstdint>

#include "run/run.h"

namespace qd {

// Plans the disk measured by `prepareDisk`: fills `lastPick`, `bestFill` and
// `sameAs`, releases `bestFill` and `fitCount`, and prints
// "\r                        \n". Empty files (below `firstFilled`) take no
// part. Returns 0, or 1 after the out-of-memory report when a table cannot
// be allocated.
uint16_t planFill(Run& run);

// The bytes the main pass may take for the counts it keeps per cell, packed
// fields and trie together: 4 MiB.
inline constexpr size_t kCountBudget = size_t{4} << 20;

// The passes of `planFill` without its release and its line: leaves all
// three tables, `bestFill` included, for inspection. `countBudget` bounds the
// bytes of per-cell counts: the groups that get no field are counted in a
// trie, which is always kept whole, so a budget below the trie's size (0,
// say) has every group counted there. Every budget gives the same tables.
// Returns 0, or 1 after the out-of-memory report.
//
// Time. With n fitting entries, D distinct cluster counts among them (a
// group each), C = availClusters + 1 cells, m the most groups that can be
// whole in one selection (distinct counts summing to at most availClusters:
// m(m+1)/2 <= availClusters, 255 at 32,766), and K the groups counted in the
// trie (0 when the fields hold every group of at most availClusters / 2
// clusters; at most D), the main pass costs, besides O(n + C) for the groups,
// seeds, sums and bit sets:
//   - per cell, at most min(D, C/64 + 1) word steps of two bit sets, which
//     yield the cluster counts x whose remaining cell c - x is filled exactly;
//   - per such x whose group that cell's selection already holds whole, one
//     field read, or at most ceil(log4 K) trie reads; each pair (remaining
//     cell, whole group) is met at one cell only, so at most m·C of them;
//   - per exactly filled cell, one count and one extension: a row copy (all
//     rows together at most `countBudget` bytes) and a trie path of
//     ceil(log4 K) nodes.
// So at most C·(min(D, C/64 + 1) + m·(1 + log4 K) + log4 K) + n steps,
// whatever the sizes. The fields go to the groups that can be whole lightest
// first (clusters × entries), so in practice the whole ones are read from
// fields; the slowest inputs found at 7,281 entries and 32,766 cells (m·C
// field reads, or full word scans when every count is even) plan in about
// 12 ms (bench/planner_bench).
//
// Memory, besides the three tables: the fields and the trie within
// `countBudget` (the trie alone is at most C·7 nodes of 16 bytes, 3.7 MB),
// and under 400 KB of bit sets and look-ups.
uint16_t buildPlan(Run& run, size_t countBudget = kCountBudget);

// 1 when the entry at 1-based `position` is in the selection of `cell` read
// by the chain rule, else 0. The chain rule: if sameAs[c] is not 0 move once
// to cell sameAs[c] - 1; if lastPick there is 0 the selection ends; else that
// entry is next, and the cell is lowered by its clusters.
uint16_t isPicked(const Run& run, uint16_t cell, uint16_t position);

}  // namespace qd
