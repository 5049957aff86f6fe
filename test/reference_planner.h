// A deliberately plain transcription of the fill selector, kept for tests and
// benchmarks as the reference that the planner must match table for table.
#pragma once

#include <cstdint>
#include <vector>

namespace qd {

struct ReferenceTables {
  std::vector<uint16_t> fitCount, lastPick, bestFill, sameAs;
};

// Plans `clusters` (ascending, every count at least 1; position p is
// clusters[p - 1]) onto `avail` free clusters, step by step as specified.
ReferenceTables referencePlan(const std::vector<uint16_t>& clusters, uint16_t avail);

// The 1-based positions the walk from cell `avail` transfers, in order.
std::vector<uint16_t> referenceWalk(const ReferenceTables& tables,
                                    const std::vector<uint16_t>& clusters, uint16_t avail);

}  // namespace qd
