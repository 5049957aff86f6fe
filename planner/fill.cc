#include "planner/fill.h"

#include <algorithm>
#include <bit>
#include <new>
#include <vector>

#include "run/reports.h"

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

// Every selection holds, of each group, a top run of its positions: a cell
// adds to the selection of its remaining cell the highest position of the
// group that selection does not hold, seeds hold a group's highest position,
// and a top-down sum holds whole groups above its starting position. So the
// question "is this position in the selection of cell r" is answered by how
// many of its group the selection holds, and one group is tried at once.
//
// Only a remaining cell that is itself filled exactly can give a candidate a
// total above the fill the cell inherits (any other remaining cell reuses the
// selection of the exactly filled cell b below it, and cell b + x was already
// filled exactly, or its group was whole in that selection). Such a total is
// the cell itself, so the first group that passes ends the scan. The scan
// therefore looks only at the cluster counts x whose remaining cell c - x is
// filled exactly, 64 counts at a time, from the largest down.
//
// How many of group g the selection of an exactly filled cell holds. A group
// of more than avail / 2 clusters is never asked about a selection that could
// hold it (the remaining cell is smaller than the group's count), so it is
// never counted. The others have either a packed field in a row kept per
// cell, read with one load, or a key in a trie of fan-out 4 kept per cell,
// shared with the parent cell and copied along one path where the selection
// adds such a group, read in at most log4 of their number loads.
//
// The fields go first to the groups that can be whole in a selection that is
// asked about (x * (size + 1) <= avail), lightest first: a whole group is
// what makes a candidate fail, and only those groups are asked about more
// than once per cell. The rest are asked only where a candidate is adopted.
class SelectionCounts {
 public:
  SelectionCounts(const Groups& groups, uint16_t avail, size_t budget)
      : cells_(size_t{avail} + 1), slot_(groups.list.size()) {
    std::vector<uint16_t> order;
    for (size_t g = 0; g < groups.list.size(); ++g) {
      if (2u * groups.list[g].clusters <= avail) order.push_back(static_cast<uint16_t>(g));
    }
    auto weight = [&](uint16_t g) {
      const Group& group = groups.list[g];
      uint32_t w = uint32_t{group.clusters} * (group.size() + 1u);
      return w <= avail ? w : avail + 1u + group.clusters;
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](uint16_t a, uint16_t b) { return weight(a) < weight(b); });
    // The rows and the trie share the budget; where the trie alone passes
    // it, every group without a field is in the trie and the rows are empty.
    size_t rowBudget = budget;
    for (;;) {
      uint32_t keys = assignSlots(groups, order, avail, rowBudget / 8 / cells_ * 64);
      depth_ = keys == 0 ? 0 : std::max(1, static_cast<int>(std::bit_width(keys - 1u) + 1) / 2);
      size_t trieBytes = cells_ * static_cast<size_t>(depth_) * sizeof(Node);
      if (rowBudget == 0 || cells_ * rowWords_ * 8 + trieBytes <= budget) break;
      rowBudget = trieBytes < budget ? budget - trieBytes : 0;
    }
    rows_.assign(cells_ * rowWords_, 0);
    if (depth_ != 0) {
      root_.assign(cells_, 0);
      // Node 0 is the empty subtree; each cell adds at most one path.
      nodes_.assign(1 + cells_ * static_cast<size_t>(depth_), Node{});
    }
  }

  uint16_t count(uint16_t cell, uint16_t g) const {
    const Slot& s = slot_[g];
    if (s.kind == kField) {
      return static_cast<uint16_t>((rows_[cell * rowWords_ + s.at] >> s.shift) & s.mask);
    }
    if (s.kind == kNone) return 0;
    uint32_t n = root_[cell];
    for (int level = depth_ - 1; level > 0 && n != 0; --level) {
      n = nodes_[n].child[(s.at >> (2 * level)) & 3];
    }
    return n == 0 ? 0 : static_cast<uint16_t>(nodes_[n].child[s.at & 3]);
  }

  // The selection of `cell` is that of `parent` with one more entry of `g`.
  void extend(uint16_t cell, uint16_t parent, uint16_t g) {
    std::copy_n(rows_.begin() + ptrdiff_t(parent * rowWords_), rowWords_,
                rows_.begin() + ptrdiff_t(cell * rowWords_));
    const Slot& s = slot_[g];
    if (s.kind == kField) rows_[cell * rowWords_ + s.at] += uint64_t{1} << s.shift;
    if (root_.empty()) return;
    if (s.kind != kTrie) {
      root_[cell] = root_[parent];
      return;
    }
    // Copy the path to the group's key; the lowest node holds counts.
    uint32_t from = root_[parent];
    uint32_t n = next_++;
    root_[cell] = n;
    for (int level = depth_ - 1;; --level) {
      nodes_[n] = nodes_[from];
      uint32_t b = (s.at >> (2 * level)) & 3;
      if (level == 0) {
        ++nodes_[n].child[b];
        return;
      }
      from = nodes_[n].child[b];
      nodes_[n].child[b] = next_;
      n = next_++;
    }
  }

 private:
  // Gives fields, in `order`, to the groups while they fit `maxBits` a row,
  // and trie keys to the rest; returns the number of keys.
  uint32_t assignSlots(const Groups& groups, const std::vector<uint16_t>& order, uint16_t avail,
                       size_t maxBits) {
    size_t bit = 0;
    uint32_t keys = 0;
    for (uint16_t g : order) {
      const Group& group = groups.list[g];
      uint32_t most = std::min<uint32_t>(group.size(), avail / group.clusters);
      uint32_t width = static_cast<uint32_t>(std::bit_width(most));
      // A field never straddles two words, so it is read with one shift.
      size_t at = bit % 64 + width > 64 ? (bit / 64 + 1) * 64 : bit;
      if (keys == 0 && at + width <= maxBits) {
        slot_[g] = {static_cast<uint32_t>(at / 64), static_cast<uint16_t>((1u << width) - 1),
                    static_cast<uint8_t>(at % 64), kField};
        bit = at + width;
      } else {
        slot_[g] = {keys++, 0, 0, kTrie};
      }
    }
    rowWords_ = (bit + 63) / 64;
    return keys;
  }

  enum Kind : uint8_t { kNone, kField, kTrie };
  struct Slot {
    uint32_t at = 0;  // word of the field in a row, or key in the trie
    uint16_t mask = 0;
    uint8_t shift = 0;
    Kind kind = kNone;
  };
  struct Node {
    uint32_t child[4] = {0, 0, 0, 0};  // subtrees, or counts in the lowest level
  };
  size_t cells_;
  std::vector<Slot> slot_;  // per group
  size_t rowWords_ = 0;
  std::vector<uint64_t> rows_;
  int depth_ = 0;
  std::vector<uint32_t> root_;
  std::vector<Node> nodes_;
  uint32_t next_ = 1;
};

// The cluster counts of the groups, and the exactly filled cells so far, as
// bit sets: the cluster counts x for which cell c - x is filled exactly are
// the counts whose bit meets the bit of c - x.
class Candidates {
 public:
  Candidates(const Groups& groups, uint16_t avail)
      : avail_(avail),
        counts_(size_t{avail} / 64 + 1),
        exact_(size_t{avail} / 64 + 3),
        groupOf_(size_t{avail} + 1) {
    for (size_t g = 0; g < groups.list.size(); ++g) {
      uint16_t x = groups.list[g].clusters;
      counts_[x / 64] |= uint64_t{1} << (x % 64);
      groupOf_[x] = static_cast<uint16_t>(g);
    }
    for (size_t w = 0; w < counts_.size(); ++w)
      if (counts_[w] != 0) nonEmpty_.push_back(static_cast<uint16_t>(w));
  }

  // Cell `cell` is filled exactly; kept reversed (bit avail - cell), so that
  // the cells c - x for consecutive x are consecutive bits.
  void markExact(uint32_t cell) {
    uint32_t bit = avail_ - cell;
    exact_[bit / 64] |= uint64_t{1} << (bit % 64);
  }

  // Calls `tryGroup(g, x)` for each group whose remaining cell c - x is filled
  // exactly, largest x first, until it returns true; false when none does.
  template <typename Try>
  bool scan(uint32_t c, Try&& tryGroup) {
    const uint32_t top = (c - 1) / 64;
    while (reachable_ < nonEmpty_.size() && nonEmpty_[reachable_] <= top) ++reachable_;
    // Bit b of word w of the counts stands for x = 64w + b, whose remaining
    // cell has bit avail - c + 64w + b; counts x >= c meet cell 0 or the
    // padding, both never set.
    const uint32_t base = avail_ - c;
    const uint32_t shift = base % 64;
    for (size_t j = reachable_; j-- > 0;) {
      const uint32_t w = nonEmpty_[j];
      const size_t at = base / 64 + w;
      uint64_t exact = exact_[at] >> shift;
      if (shift != 0) exact |= exact_[at + 1] << (64 - shift);
      for (uint64_t m = counts_[w] & exact; m != 0;) {
        uint32_t b = 63u - static_cast<uint32_t>(std::countl_zero(m));
        uint32_t x = 64 * w + b;
        if (tryGroup(groupOf_[x], static_cast<uint16_t>(x))) return true;
        m &= ~(uint64_t{1} << b);
      }
    }
    return false;
  }

 private:
  uint32_t avail_;
  std::vector<uint64_t> counts_;
  std::vector<uint64_t> exact_;
  std::vector<uint16_t> groupOf_;
  std::vector<uint16_t> nonEmpty_;  // words of `counts_` with a bit, ascending
  size_t reachable_ = 0;            // of them, those with a count below the cell
};

void mainPass(Run& run, const Groups& groups, SelectionCounts& counts, Candidates& candidates,
              uint16_t smallest, uint16_t avail) {
  for (uint32_t c = smallest; c <= avail; ++c) {
    const uint16_t cell = static_cast<uint16_t>(c);
    if (run.lastPick[c] != 0) {
      // A seed: a single entry, or a top-down sum that extends the sum below.
      uint16_t p = run.lastPick[c];
      counts.extend(cell, static_cast<uint16_t>(c - clustersAt(run, p)), groups.of(p));
      candidates.markExact(c);
      continue;
    }
    run.sameAs[c] = run.sameAs[c - 1] != 0 ? run.sameAs[c - 1] : cell;
    bool filled = candidates.scan(c, [&](uint16_t g, uint16_t x) {
      const Group& group = groups.list[g];
      uint16_t r = static_cast<uint16_t>(c - x);
      uint16_t had = counts.count(r, g);
      if (had >= group.size()) return false;
      run.lastPick[c] = static_cast<uint16_t>(group.high - had);
      run.bestFill[c] = cell;
      run.sameAs[c] = 0;
      counts.extend(cell, r, g);
      return true;
    });
    if (filled) {
      candidates.markExact(c);
    } else {
      run.lastPick[c] = run.lastPick[c - 1];
      run.bestFill[c] = run.bestFill[c - 1];
    }
  }
}

// Sets up the main pass and runs it; false when its working memory, all
// taken before the pass starts, cannot be had.
bool planMainPass(Run& run, uint32_t lowest, uint32_t k, uint16_t smallest, size_t countBudget) {
  const uint16_t avail = run.diskFree.availClusters;
  try {
    Groups groups = groupPositions(run, lowest, k);
    SelectionCounts counts(groups, avail, countBudget);
    Candidates candidates(groups, avail);
    mainPass(run, groups, counts, candidates, smallest, avail);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

uint16_t buildPlan(Run& run, size_t countBudget) {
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
    for (uint32_t p = k; p >= lowest; --p) {
      s += clustersAt(run, p);
      if (s > avail) {
        exceeded = true;
        break;
      }
      run.lastPick[s] = static_cast<uint16_t>(p);
      run.bestFill[s] = static_cast<uint16_t>(s);
    }
    if (!exceeded) {
      for (uint32_t c = s + 1; c <= avail; ++c) {
        run.lastPick[c] = run.lastPick[s];
        run.bestFill[c] = static_cast<uint16_t>(s);
        run.sameAs[c] = static_cast<uint16_t>(s + 1);
      }
    } else if (!planMainPass(run, lowest, k, smallest, countBudget)) {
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
