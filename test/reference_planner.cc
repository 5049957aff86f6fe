/*
 * Fills tables over every capacity from 0 to `avail` clusters, then reads one selection back.
 * referencePlan seeds single files and sums of the largest ones, returns early when all that fit
 * singly also fit together, and otherwise solves the remaining cells upwards, each from smaller
 * ones. referenceWalk subtracts pick after pick.
 */
#include "test/reference_planner.h"

#include <cstddef>

namespace qd {

using std::size_t;

namespace {

// Follows the picks behind `cell`, so that no file is used twice.
bool picked(const ReferenceTables& t, const std::vector<uint16_t>& clusters, uint16_t cell,
            uint16_t position) {
  uint16_t c = cell;
  while (true) {
    if (t.sameAs[c] != 0) c = static_cast<uint16_t>(t.sameAs[c] - 1);
    if (t.lastPick[c] == 0) return false;
    if (t.lastPick[c] == position) return true;
    c = static_cast<uint16_t>(c - clusters[t.lastPick[c] - 1u]);
  }
}

}  // namespace

ReferenceTables referencePlan(const std::vector<uint16_t>& clusters, uint16_t avail) {
  ReferenceTables t;
  size_t cells = size_t{avail} + 1;
  t.fitCount.assign(cells, 0);
  t.lastPick.assign(cells, 0);
  t.bestFill.assign(cells, 0);
  t.sameAs.assign(cells, 0);
  size_t fitting = 0;
  for (size_t c = 0; c < cells; ++c) {
    while (fitting < clusters.size() && clusters[fitting] <= c) ++fitting;
    t.fitCount[c] = static_cast<uint16_t>(fitting);
  }
  uint16_t k = t.fitCount[avail];
  if (k == 0) return t;
  for (uint16_t p = 1; p <= k; ++p) {
    // Of equal sizes the highest position keeps the cell: sizes 3, 3 leave position 2 in cell 3.
    t.lastPick[clusters[p - 1u]] = p;
    t.bestFill[clusters[p - 1u]] = clusters[p - 1u];
  }
  // Wider than 16 bits, as the sum may pass 65,535 before the check.
  unsigned s = 0;
  for (uint16_t p = k; p >= 1; --p) {
    s += clusters[p - 1u];
    if (s > avail) break;
    t.lastPick[s] = p;
    t.bestFill[s] = static_cast<uint16_t>(s);
  }
  if (s <= avail) {
    for (unsigned c = s + 1; c <= avail; ++c) {
      t.lastPick[c] = t.lastPick[s];
      t.bestFill[c] = static_cast<uint16_t>(s);
      t.sameAs[c] = static_cast<uint16_t>(s + 1);
    }
    return t;
  }
  for (unsigned c = clusters[0]; c <= avail; ++c) {
    if (t.lastPick[c] != 0) continue;
    // Holds the cell to use instead plus 1, since 0 means none: with sizes 2 and 5, cell 3 stores
    // 3 for cell 2.
    t.sameAs[c] = t.sameAs[c - 1] != 0 ? t.sameAs[c - 1] : static_cast<uint16_t>(c);
    uint16_t pick = t.lastPick[c - 1];
    uint16_t fill = t.bestFill[c - 1];
    for (uint16_t p = t.fitCount[c]; p >= 1; --p) {
      uint16_t x = clusters[p - 1u];
      uint16_t r = static_cast<uint16_t>(c - x);
      unsigned total = x + t.bestFill[r];
      if (total > fill && !picked(t, clusters, r, p)) {
        fill = static_cast<uint16_t>(total);
        pick = p;
        t.sameAs[c] = 0;
        if (fill == c) break;
      }
    }
    t.lastPick[c] = pick;
    t.bestFill[c] = fill;
  }
  return t;
}

std::vector<uint16_t> referenceWalk(const ReferenceTables& t, const std::vector<uint16_t>& clusters,
                                    uint16_t avail) {
  std::vector<uint16_t> order;
  uint16_t c = avail;
  while (c != 0) {
    // The redirect comes first, because a copied pick must be subtracted from the cell that made
    // it.
    if (t.sameAs[c] != 0) c = static_cast<uint16_t>(t.sameAs[c] - 1);
    if (t.lastPick[c] == 0) break;
    order.push_back(t.lastPick[c]);
    c = static_cast<uint16_t>(c - clusters[t.lastPick[c] - 1u]);
  }
  return order;
}

}  // namespace qd
