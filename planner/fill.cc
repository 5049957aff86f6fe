#include "planner/fill.h"

#include <algorithm>
#include <new>
#include <vector>

namespace qd {

uint16_t isPicked(const Run& run, uint16_t cell, uint16_t position) {
  uint16_t c = cell;
  for (;;) {
    if (run.sameAs[c] != 0) c = static_cast<uint16_t>(run.sameAs[c] - 1);
    uint16_t pick = run.lastPick[c];
    if (pick == 0) return 0;
    if (pick == position) return 1;
    c = static_cast<uint16_t>(c - run.copyList[pick - 1u].clusters);
  }
}

namespace {

uint16_t clustersAt(const Run& run, uint32_t position) {
  return run.copyList[position - 1].clusters;
}

// The entries that fit, taken by cluster count: positions low to high
// (1-based, inclusive) all take `clusters`. Groups ascend with the list.
struct Group {
  uint16_t clusters;
  uint16_t low;
  uint16_t high;
  uint16_t size() const { return static_cast<uint16_t>(high - low + 1); }
};

struct Groups {
  std::vector<Group> list;
  std::vector<uint16_t> byPosition;  // group of each position, from `first` on
  uint32_t first = 0;
  uint16_t of(uint32_t position) const { return byPosition[position - first]; }
};

Groups groupPositions(const Run& run, uint32_t lowest, uint32_t k) {
  Groups groups;
  groups.first = lowest;
  groups.byPosition.resize(k - lowest + 1);
  for (uint32_t p = lowest; p <= k; ++p) {
    uint16_t x = clustersAt(run, p);
    if (groups.list.empty() || groups.list.back().clusters != x) {
      groups.list.push_back({x, static_cast<uint16_t>(p), static_cast<uint16_t>(p)});
    }
    groups.list.back().high = static_cast<uint16_t>(p);
    groups.byPosition[p - lowest] = static_cast<uint16_t>(groups.list.size() - 1);
  }
  return groups;
}

// A top-down sum cell and the position its sum starts from.
struct SumCell {
  uint32_t cell;
  uint32_t position;
};

// Every selection holds, of each group, a top run of its positions: a cell
// adds to the selection of its remaining cell the highest position of the
// group that selection does not hold, seeds hold a group's highest position,
// and a top-down sum holds whole groups above its starting position. So the
// question "is this position in the selection of cell r" is answered by how
// many of its group the selection holds, and one group is tried at once.
//
// The count of group g in the selection of cell r, read from the nearest
// entry of g along the chain: that entry is the lowest of the run.
class ChainCounts {
 public:
  ChainCounts(const Run& run, const Groups& groups) : run_(run), groups_(groups) {}
  uint16_t count(uint16_t cell, uint16_t g) const {
    uint16_t c = cell;
    for (;;) {
      if (run_.sameAs[c] != 0) c = static_cast<uint16_t>(run_.sameAs[c] - 1);
      uint16_t pick = run_.lastPick[c];
      if (pick == 0) return 0;
      if (groups_.of(pick) == g) return static_cast<uint16_t>(groups_.list[g].high - pick + 1);
      c = static_cast<uint16_t>(c - clustersAt(run_, pick));
    }
  }
  void seedSingle(uint32_t, uint16_t) {}
  void seedSum(uint32_t, uint32_t) {}
  void inherit(uint32_t) {}
  void adopt(uint32_t, uint16_t, uint16_t, uint16_t) {}

 private:
  const Run& run_;
  const Groups& groups_;
};

// The counts of every group for the cells the main pass can still ask
// about: a cell asks only of cells at most the largest cluster count below
// it, so a ring of that many rows holds them.
class DenseCounts {
 public:
  DenseCounts(const Groups& groups, size_t rows)
      : groups_(groups), width_(groups.list.size()), rows_(rows), counts_(rows * width_) {}
  uint16_t count(uint16_t cell, uint16_t g) const { return row(cell)[g]; }
  void seedSingle(uint32_t cell, uint16_t g) {
    uint16_t* r = row(cell);
    std::fill(r, r + width_, uint16_t{0});
    r[g] = 1;
  }
  void seedSum(uint32_t cell, uint32_t position) {
    uint16_t* r = row(cell);
    uint16_t g = groups_.of(position);
    std::fill(r, r + g, uint16_t{0});
    r[g] = static_cast<uint16_t>(groups_.list[g].high - position + 1);
    for (size_t above = g + 1u; above < width_; ++above) r[above] = groups_.list[above].size();
  }
  void inherit(uint32_t cell) { std::copy_n(row(cell - 1), width_, row(cell)); }
  void adopt(uint32_t cell, uint16_t from, uint16_t g, uint16_t had) {
    std::copy_n(row(from), width_, row(cell));
    row(cell)[g] = static_cast<uint16_t>(had + 1);
  }

 private:
  uint16_t* row(uint32_t cell) { return counts_.data() + (cell % rows_) * width_; }
  const uint16_t* row(uint32_t cell) const { return counts_.data() + (cell % rows_) * width_; }
  const Groups& groups_;
  size_t width_;
  size_t rows_;
  std::vector<uint16_t> counts_;
};

// The counts are kept per cell while they take at most this many cells
// (4 MiB); wider lists, with many sizes spread far apart, have short chains,
// and their counts are read along them.
constexpr size_t kDenseCountCells = size_t{64} * 32767;

template <typename Counts>
void mainPass(Run& run, const Groups& groups, const std::vector<SumCell>& sums, Counts& counts,
              uint16_t smallest, uint16_t avail) {
  size_t nextSum = 0;
  for (uint32_t c = smallest; c <= avail; ++c) {
    if (run.lastPick[c] != 0) {
      while (nextSum < sums.size() && sums[nextSum].cell < c) ++nextSum;
      if (nextSum < sums.size() && sums[nextSum].cell == c) {
        counts.seedSum(c, sums[nextSum].position);
      } else {
        counts.seedSingle(c, groups.of(run.lastPick[c]));
      }
      continue;
    }
    run.sameAs[c] = run.sameAs[c - 1] != 0 ? run.sameAs[c - 1] : static_cast<uint16_t>(c);
    uint16_t pick = run.lastPick[c - 1];
    uint16_t fill = run.bestFill[c - 1];
    counts.inherit(c);
    // Of one group every candidate has the same total; the first one the
    // selection of the remaining cell lacks is the highest it lacks.
    for (int32_t g = groups.of(run.fitCount[c]); g >= 0; --g) {
      const Group& group = groups.list[static_cast<size_t>(g)];
      uint16_t r = static_cast<uint16_t>(c - group.clusters);
      uint16_t total = static_cast<uint16_t>(group.clusters + run.bestFill[r]);
      if (total <= fill) continue;
      uint16_t had = counts.count(r, static_cast<uint16_t>(g));
      if (had >= group.size()) continue;
      fill = total;
      pick = static_cast<uint16_t>(group.high - had);
      run.sameAs[c] = 0;
      counts.adopt(c, r, static_cast<uint16_t>(g), had);
      if (fill == c) break;
    }
    run.lastPick[c] = pick;
    run.bestFill[c] = fill;
  }
}

// Sets up the main pass and runs it; false when its working memory, all
// taken before the pass starts, cannot be had.
bool planMainPass(Run& run, uint32_t lowest, uint32_t k, const std::vector<SumCell>& sums,
                  uint16_t smallest, CountStrategy strategy) {
  const uint16_t avail = run.diskFree.availClusters;
  try {
    Groups groups = groupPositions(run, lowest, k);
    size_t rows = size_t{clustersAt(run, k)} + 1;
    bool dense = rows * groups.list.size() <= kDenseCountCells;
    if (strategy != CountStrategy::kAuto) dense = strategy == CountStrategy::kDense;
    if (dense) {
      DenseCounts counts(groups, rows);
      mainPass(run, groups, sums, counts, smallest, avail);
    } else {
      ChainCounts counts(run, groups);
      mainPass(run, groups, sums, counts, smallest, avail);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

uint16_t buildPlan(Run& run, CountStrategy strategy) {
  const uint16_t avail = run.diskFree.availClusters;
  const uint16_t cells = static_cast<uint16_t>(avail + 1);
  const uint32_t k = run.fitCount[avail];
  const uint32_t lowest = run.firstFilled + 1u;

  run.lastPick = zeroAlloc<uint16_t>(run.dos, cells, 2);
  if (run.lastPick) run.bestFill = zeroAlloc<uint16_t>(run.dos, cells, 2);
  if (run.bestFill) run.sameAs = zeroAlloc<uint16_t>(run.dos, cells, 2);
  if (!run.sameAs) {
    reportNoMemory(run);
    return 1;
  }

  if (k >= lowest) {
    const uint16_t smallest = clustersAt(run, lowest);
    for (uint32_t p = lowest; p <= k; ++p) {
      uint16_t x = clustersAt(run, p);
      run.lastPick[x] = static_cast<uint16_t>(p);
      run.bestFill[x] = x;
    }
    uint32_t s = 0;
    bool exceeded = false;
    std::vector<SumCell> sums;
    sums.reserve(k - lowest + 1);
    for (uint32_t p = k; p >= lowest; --p) {
      s += clustersAt(run, p);
      if (s > avail) {
        exceeded = true;
        break;
      }
      run.lastPick[s] = static_cast<uint16_t>(p);
      run.bestFill[s] = static_cast<uint16_t>(s);
      sums.push_back({s, p});
    }
    if (!exceeded) {
      for (uint32_t c = s + 1; c <= avail; ++c) {
        run.lastPick[c] = run.lastPick[s];
        run.bestFill[c] = static_cast<uint16_t>(s);
        run.sameAs[c] = static_cast<uint16_t>(s + 1);
      }
    } else if (!planMainPass(run, lowest, k, sums, smallest, strategy)) {
      reportNoMemory(run);
      return 1;
    }
  }

  return 0;
}

uint16_t planFill(Run& run) {
  if (buildPlan(run) != 0) return 1;
  run.bestFill.reset();
  run.fitCount.reset();
  printOut(run.dos, "\r                        \n");
  return 0;
}

}  // namespace qd
