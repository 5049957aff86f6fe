/*
 * Plans lists of file sizes on a fake disk and compares the resulting tables with hand-worked
 * values or a reference planner. `planClusters` turns cluster counts into byte sizes for
 * `planSizes`, which runs `prepareDisk`, then `buildPlan`, and copies the tables out before its
 * fake run ends. `prepareDisk` has to come first, since the planner works on the disk it measured.
 * The selection of the top cell is then read back as a walk of 1-based positions. The reference
 * comparisons repeat each list under several count budgets, which may change how counts are kept
 * but not the tables.
 */
#include "planner/fill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "planner/capacity.h"
#include "test/reference_planner.h"
#include "test/test_util.h"

namespace qd {
namespace {

// The four tables are indexed by cell, 0 to the free clusters inclusive, so a disk of 12 clusters
// gives 13 values each. `lastPick` and `walk` hold 1-based positions, with 0 in `lastPick` meaning
// no entry.
struct Plan {
  std::vector<uint16_t> fitCount, lastPick, bestFill, sameAs;
  std::vector<uint16_t> walk;  // positions in chain order from the top cell
  std::string out;
};

// Copies the values so that they outlive the run that owns the table and can be compared whole.
std::vector<uint16_t> toVector(const HeapArray<uint16_t>& table) {
  return std::vector<uint16_t>(table.data(), table.data() + table.size());
}

// Plans files of the given sizes in bytes (ascending) onto `avail` free
// clusters of 512 bytes.
Plan planSizes(const std::vector<uint32_t>& sizes, uint16_t avail,
               size_t countBudget = kCountBudget) {
  FakeRun f;
  f.setList(sizes);
  f.dos.freeAnswers = {freeInfo(avail)};
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void.
  EXPECT_EQ(prepareDisk(f.run), 0);
  Plan plan;
  // Taken before `buildPlan`, so it shows the counts as `prepareDisk` left them.
  plan.fitCount = toVector(f.run.fitCount);
  EXPECT_EQ(buildPlan(f.run, countBudget), 0);
  plan.lastPick = toVector(f.run.lastPick);
  plan.bestFill = toVector(f.run.bestFill);
  plan.sameAs = toVector(f.run.sameAs);
  // Applies the chain rule without calling `isPicked`. `sameAs` stores the target cell plus one,
  // so that 0 can mean the cell's own pick; it is followed once per step, and the target's own
  // `sameAs` is not read. The loop ends because each picked entry takes at least one cluster,
  // empty files being kept out of the tables.
  uint16_t c = avail;
  while (c != 0) {
    if (plan.sameAs[c] != 0) c = static_cast<uint16_t>(plan.sameAs[c] - 1);
    if (plan.lastPick[c] == 0) break;
    plan.walk.push_back(plan.lastPick[c]);
    c = static_cast<uint16_t>(c - f.run.copyList[plan.lastPick[c] - 1u].clusters);
  }
  return plan;
}

Plan planClusters(const std::vector<uint16_t>& clusters, uint16_t avail,
                  size_t countBudget = kCountBudget) {
  std::vector<uint32_t> sizes;
  for (uint16_t c : clusters) sizes.push_back(uint32_t{c} * 512);
  return planSizes(sizes, avail, countBudget);
}

TEST(PlanFill, WorkedExampleTables) {
  Plan p = planClusters({1, 3, 4, 4, 6}, 12);
  using V = std::vector<uint16_t>;
  //                 0  1  2  3  4  5  6  7  8  9 10 11 12
  EXPECT_EQ(p.fitCount, (V{0, 1, 1, 2, 4, 4, 5, 5, 5, 5, 5, 5, 5}));
  EXPECT_EQ(p.lastPick, (V{0, 1, 1, 2, 4, 4, 5, 5, 3, 5, 4, 5, 5}));
  // Cell 12 holds 11 although 1 + 3 + 4 + 4 makes 12. An exact fill has to add an entry to the
  // stored selection of the remaining cell, and each one is already used there: cell 11 holds the
  // 1, cell 9 the 3, cell 8 both 4s and cell 6 the 6. So cell 12 adopts cell 11.
  EXPECT_EQ(p.bestFill, (V{0, 1, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11}));
  EXPECT_EQ(p.sameAs, (V{0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12}));
  // From cell 12, sameAs 12 leads to cell 11, where position 5 takes 6 clusters. Cell 5 gives
  // position 4, which takes 4, and cell 1 gives position 1: 11 clusters in all.
  EXPECT_EQ(p.walk, (V{5, 4, 1}));
}

TEST(IsPicked, ReadsSelectionsByTheChainRule) {
  FakeRun f;
  f.setList({512, 3 * 512, 4 * 512, 4 * 512, 6 * 512});
  f.dos.freeAnswers = {freeInfo(12)};
  ASSERT_EQ(prepareDisk(f.run), 0);
  ASSERT_EQ(buildPlan(f.run), 0);
  struct Case {
    uint16_t cell, position, picked;
  };
  // Uses the worked example's tables. Cell 8 picks position 3 and drops to cell 4, which picks
  // position 4, so both files of 4 clusters are found. Cell 2 has no pick of its own and reads
  // cell 1. Cell 9 picks position 5, then position 2 from cell 3. Cell 0 is the empty selection.
  const Case cases[] = {{12, 5, 1}, {12, 4, 1}, {12, 1, 1}, {12, 2, 0}, {12, 3, 0}, {8, 3, 1},
                        {8, 4, 1},  {8, 5, 0},  {2, 1, 1},  {2, 2, 0},  {0, 1, 0},  {9, 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cell " << c.cell << " position " << c.position);
    EXPECT_EQ(isPicked(f.run, c.cell, c.position), c.picked);
  }
}

TEST(PlanFill, EdgeCases) {
  using V = std::vector<uint16_t>;
  struct Case {
    const char* name;
    V clusters;
    uint16_t avail;
    V walk;
    V lastPick, bestFill, sameAs;  // checked when given
  };
  // When everything fits, only some cells are filled: for 2, 3, 5 these are each file's own cell
  // and the sums taken from the largest down, 5, 8 and 10. Cell 7 stays 0 although 2 + 5 would
  // fill it. The cells above 10 point back to it, and the walk 10, 8, 5 gives positions 1, 2, 3.
  // With equal counts the later position is picked.
  const Case cases[] = {
      {"one candidate",
       {4},
       7,
       {1},
       {0, 0, 0, 0, 1, 1, 1, 1},
       {0, 0, 0, 0, 4, 4, 4, 4},
       {0, 0, 0, 0, 0, 5, 5, 5}},
      {"all fit",
       {2, 3, 5},
       12,
       {1, 2, 3},
       {0, 0, 1, 2, 0, 3, 0, 0, 2, 0, 1, 1, 1},
       {0, 0, 2, 3, 0, 5, 0, 0, 8, 0, 10, 10, 10},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11, 11}},
      {"all fit exactly", {2, 3, 5}, 10, {1, 2, 3}, {}, {}, {}},
      {"a candidate too large", {2, 3, 20}, 12, {1, 2}, {}, {}, {}},
      {"equal cluster counts",
       {4, 4},
       6,
       {2},
       {0, 0, 0, 0, 2, 2, 2},
       {0, 0, 0, 0, 4, 4, 4},
       {0, 0, 0, 0, 0, 5, 5}},
      {"exact fill by a top-down sum", {2, 3, 4}, 7, {2, 3}, {}, {}, {}},
      {"a single cell", {1}, 1, {1}, {0, 1}, {0, 1}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p = planClusters(c.clusters, c.avail);
    EXPECT_EQ(p.walk, c.walk);
    // `lastPick` decides for all three tables, so a case must give all of them or none.
    if (!c.lastPick.empty()) {
      EXPECT_EQ(p.lastPick, c.lastPick);
      EXPECT_EQ(p.bestFill, c.bestFill);
      EXPECT_EQ(p.sameAs, c.sameAs);
    }
  }
}

TEST(PlanFill, ReleasesTablesAndEndsWithTheLine) {
  FakeRun f;
  f.setList({512, 1024});
  f.dos.freeAnswers = {freeInfo(2)};
  ASSERT_EQ(prepareDisk(f.run), 0);
  // Drops whatever was printed while preparing, so that the comparison below sees the planner's
  // output alone.
  f.dos.out.clear();
  ASSERT_EQ(planFill(f.run), 0);
  EXPECT_EQ(f.dos.out, "\r                        \n");
  EXPECT_FALSE(f.run.fitCount);
  EXPECT_FALSE(f.run.bestFill);
  // These two must outlive the planning, since `isPicked` reads the selection from them.
  EXPECT_TRUE(f.run.lastPick);
  EXPECT_TRUE(f.run.sameAs);
}

TEST(PlanFill, RefusedTable) {
  for (int refused = 1; refused <= 3; ++refused) {
    SCOPED_TRACE(refused);
    FakeRun f;
    f.setList({512});
    f.dos.freeAnswers = {freeInfo(4)};
    ASSERT_EQ(prepareDisk(f.run), 0);
    f.dos.out.clear();
    // Counts on from the allocations already made by `prepareDisk`, so rounds 1 to 3 refuse the
    // first, second and third request made during planning. The empty output checked below shows
    // that the closing line is not printed after a failure.
    f.dos.refuseAllocation.insert(f.dos.allocations + refused);
    EXPECT_EQ(planFill(f.run), 1);
    EXPECT_EQ(f.dos.err, "\nQUISTRAL: Not enough memory\n");
    EXPECT_EQ(f.dos.out, "");
  }
}

TEST(PlanFill, EmptyFilesTakeNoPart) {
  // Two empty files before the 1, 3, 4, 4, 6 of the worked example: every
  // table is the example's with positions moved up by two.
  Plan p = planSizes({0, 0, 512, 3 * 512, 4 * 512, 4 * 512, 6 * 512}, 12);
  using V = std::vector<uint16_t>;
  EXPECT_EQ(p.lastPick, (V{0, 3, 3, 4, 6, 6, 7, 7, 5, 7, 6, 7, 7}));
  EXPECT_EQ(p.sameAs, (V{0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12}));
  EXPECT_EQ(p.walk, (V{7, 6, 3}));
  // With only empty files and one of 20 clusters on a disk of 12, no entry can be picked, yet the
  // tables still get their 13 cells, all 0.
  Plan none = planSizes({0, 0, 20 * 512}, 12);
  EXPECT_EQ(none.walk, V{});
  EXPECT_EQ(none.lastPick, V(13, 0));
}

// Every plan must have the properties the walk relies on.
void expectSoundWalk(const std::vector<uint16_t>& clusters, uint16_t avail, const Plan& p) {
  // One more than the number of entries, because positions start at 1.
  std::vector<bool> seen(clusters.size() + 1);
  unsigned total = 0;
  for (uint16_t position : p.walk) {
    ASSERT_FALSE(seen[position]);
    seen[position] = true;
    total += clusters[position - 1u];
  }
  ASSERT_LE(total, avail);
  // Ties the tables together: the clusters of the walked entries must add up to the fill recorded
  // for the top cell, not merely stay within the disk.
  ASSERT_EQ(total, p.bestFill[avail]);
  // A plan that picks nothing although some entry fits would leave files waiting with room on the
  // disk.
  if (p.fitCount[avail] > 0) {
    ASSERT_FALSE(p.walk.empty());
  }
}

// The count budgets that exercise each way of counting: fields for every
// group, one word of fields per cell (the groups of most clusters along the
// links), and every count along the links.
std::vector<size_t> countBudgets(uint16_t avail) {
  // The middle budget is one 8-byte word for each cell, cell 0 included: 104 bytes for 12 free
  // clusters.
  return {kCountBudget, 8 * (size_t{avail} + 1), 0};
}

// The reference is planned once and compared under every budget, so a difference seen under one
// budget alone points to that way of counting.
void expectSameAsReference(const std::vector<uint16_t>& clusters, uint16_t avail) {
  ReferenceTables ref = referencePlan(clusters, avail);
  for (size_t budget : countBudgets(avail)) {
    SCOPED_TRACE(::testing::Message() << "count budget " << budget);
    Plan p = planClusters(clusters, avail, budget);
    ASSERT_EQ(p.fitCount, ref.fitCount);
    ASSERT_EQ(p.lastPick, ref.lastPick);
    ASSERT_EQ(p.bestFill, ref.bestFill);
    ASSERT_EQ(p.sameAs, ref.sameAs);
    ASSERT_EQ(p.walk, referenceWalk(ref, clusters, avail));
    expectSoundWalk(clusters, avail, p);
  }
}

TEST(PlanFill, SameTablesAsTheReferenceOnRandomLists) {
  std::mt19937 rng(20261222);
  for (int round = 0; round < 1500; ++round) {
    size_t count = 1 + rng() % 40;
    // Every third round draws from at most 6 distinct counts, which makes long groups of equal
    // entries; the others spread over up to 60.
    uint16_t maxClusters = static_cast<uint16_t>(1 + rng() % (round % 3 == 0 ? 6 : 60));
    std::vector<uint16_t> clusters(count);
    for (auto& c : clusters) c = static_cast<uint16_t>(1 + rng() % maxClusters);
    std::sort(clusters.begin(), clusters.end());
    uint16_t avail = static_cast<uint16_t>(rng() % 400);
    SCOPED_TRACE(::testing::Message() << "round " << round << " avail " << avail << " clusters "
                                      << ::testing::PrintToString(clusters));
    if (clusters[0] > avail) continue;  // nothing fits: prepareDisk ends the run
    expectSameAsReference(clusters, avail);
    // A fatal assertion in a helper returns from that helper only, so the test has to stop itself.
    if (HasFatalFailure()) return;
  }
}

TEST(PlanFill, EmptyFilesOnlyShiftThePositions) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 300; ++round) {
    size_t empties = 1 + rng() % 5;
    std::vector<uint16_t> clusters(1 + rng() % 30);
    for (auto& c : clusters) c = static_cast<uint16_t>(1 + rng() % 12);
    std::sort(clusters.begin(), clusters.end());
    // At least the smallest file's clusters, so something with contents fits in every round.
    uint16_t avail = static_cast<uint16_t>(clusters[0] + rng() % 120);
    SCOPED_TRACE(::testing::Message() << "round " << round);
    std::vector<uint32_t> sizes(empties, 0);
    for (uint16_t c : clusters) sizes.push_back(uint32_t{c} * 512);
    ReferenceTables ref = referencePlan(clusters, avail);
    // Only positions move: with 2 empty files, position 1 becomes 3. A 0 means no pick and must
    // stay 0. `bestFill` and `sameAs` hold clusters and cells, so they are compared unshifted.
    auto shifted = [&](std::vector<uint16_t> positions) {
      for (auto& p : positions)
        if (p != 0) p = static_cast<uint16_t>(p + empties);
      return positions;
    };
    for (size_t budget : countBudgets(avail)) {
      Plan p = planSizes(sizes, avail, budget);
      ASSERT_EQ(p.lastPick, shifted(ref.lastPick));
      ASSERT_EQ(p.bestFill, ref.bestFill);
      ASSERT_EQ(p.sameAs, ref.sameAs);
      ASSERT_EQ(p.walk, shifted(referenceWalk(ref, clusters, avail)));
    }
  }
}

// Many one-cluster files, one file each of 2 to `runTop` clusters and large
// files: the shape whose one large entry once made every count be read along
// chains of one-cluster entries.
std::vector<uint16_t> onesRunAndLarge(size_t ones, uint16_t runTop,
                                      const std::vector<uint16_t>& large) {
  std::vector<uint16_t> clusters(ones, 1);
  for (uint16_t x = 2; x <= runTop; ++x) clusters.push_back(x);
  clusters.insert(clusters.end(), large.begin(), large.end());
  // Keeps the ascending order the planner's list needs, wherever the values of `large` fall.
  std::sort(clusters.begin(), clusters.end());
  return clusters;
}

TEST(PlanFill, SameTablesAsTheReferenceOnOnesARunAndOneLargeEntry) {
  struct Case {
    size_t ones;
    uint16_t runTop;
    uint16_t avail;
    uint16_t large;  // the large entry's clusters
  };
  // Half the disk is the border because an entry can be in the remaining cell's selection only if
  // it fits there. On 900 clusters, 451 leaves 449, too little for another 451, while 450 leaves
  // exactly 450.
  const Case cases[] = {
      // The large entry fills the disk alone, as in a disk image.
      {150, 20, 700, 700},
      {150, 40, 1200, 1200},
      // Larger than half the disk: never counted, yet adopted above it.
      {150, 40, 1200, 800},
      {120, 30, 900, 451},
      // Exactly half the disk, and just below: counted.
      {120, 30, 900, 450},
      {120, 30, 900, 449},
      // Within the run's sums, and just past the run.
      {200, 25, 800, 300},
      {200, 25, 800, 26},
      // A run longer than the ones, and a disk the small files overflow.
      {20, 60, 1500, 1000},
      {300, 10, 250, 200},
      // Larger: two thousand cells.
      {400, 50, 2000, 2000},
      {400, 50, 2000, 1400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ones << " ones, 2 to " << c.runTop << ", one of "
                                      << c.large << " on " << c.avail);
    expectSameAsReference(onesRunAndLarge(c.ones, c.runTop, {c.large}), c.avail);
    if (HasFatalFailure()) return;
  }
}

// Random lists of that family: a share of small files of one to three
// clusters, a run of distinct sizes with gaps, and a few large files.
TEST(PlanFill, SameTablesAsTheReferenceOnRandomOnesRunsAndLargeEntries) {
  std::mt19937 rng(16);
  for (int round = 0; round < 150; ++round) {
    uint16_t avail = static_cast<uint16_t>(50 + rng() % 900);
    std::vector<uint16_t> clusters(rng() % 160, 1);
    for (size_t i = rng() % 40; i > 0; --i)
      clusters.push_back(static_cast<uint16_t>(1 + rng() % 3));
    uint16_t x = static_cast<uint16_t>(2 + rng() % 4);
    for (size_t i = rng() % 60; i > 0 && x <= avail; --i) {
      clusters.push_back(x);
      // Steps by 1 most of the time and by up to 5 otherwise, so the counts rise without repeats
      // but with gaps.
      x = static_cast<uint16_t>(x + 1 + (rng() % 4 == 0 ? rng() % 5 : 0));
    }
    for (size_t i = 1 + rng() % 3; i > 0; --i) {
      // Between a third of the disk and the whole of it, both included: 30 to 90 on 90 clusters.
      // At least one such entry is added, so the list is never empty and something fits.
      clusters.push_back(static_cast<uint16_t>(avail / 3 + rng() % (avail - avail / 3 + 1)));
    }
    std::sort(clusters.begin(), clusters.end());
    SCOPED_TRACE(::testing::Message() << "round " << round << " avail " << avail << " clusters "
                                      << ::testing::PrintToString(clusters));
    expectSameAsReference(clusters, avail);
    if (HasFatalFailure()) return;
  }
}

// The shapes the benchmarks use, at sizes the reference plans quickly.
TEST(PlanFill, SameTablesAsTheReferenceOnBenchmarkShapes) {
  std::mt19937 rng(99);
  auto uniform = [&](int lo, int hi) { return static_cast<uint16_t>(lo + rng() % (hi - lo + 1)); };
  struct Shape {
    const char* name;
    std::function<uint16_t()> draw;
  };
  // The median is 20 clusters, with a long tail of large files that the shape below cuts at 3000.
  std::lognormal_distribution<double> logNormal(std::log(20.0), 1.0);
  const Shape shapes[] = {
      {"uniform 1-8", [&] { return uniform(1, 8); }},
      {"uniform 1-100", [&] { return uniform(1, 100); }},
      {"even 2-64", [&] { return static_cast<uint16_t>(2 * uniform(1, 32)); }},
      {"multiples of 7", [&] { return static_cast<uint16_t>(7 * uniform(1, 50)); }},
      {"all 2", [&] { return uint16_t{2}; }},
      {"log-normal",
       [&] { return static_cast<uint16_t>(std::clamp(logNormal(rng), 1.0, 3000.0)); }},
      {"uniform wide", [&] { return uniform(1, 2000); }},
      {"small with rare large",
       [&] { return rng() % 64 == 0 ? uniform(300, 1500) : uniform(1, 100); }},
      {"small or middling", [&] { return rng() % 2 == 0 ? uniform(1, 3) : uniform(20, 80); }},
      {"4 or 5", [&] { return uniform(4, 5); }},
  };
  for (const Shape& shape : shapes) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(::testing::Message() << shape.name << " round " << round);
      std::vector<uint16_t> clusters(150 + rng() % 150);
      for (auto& c : clusters) c = shape.draw();
      std::sort(clusters.begin(), clusters.end());
      unsigned sum = 0;
      for (uint16_t c : clusters) sum += c;
      // The four rounds give room for about one to four fifths of the total, so the files never
      // all fit and a real choice remains. 200 files of 2 clusters total 400 and get 82 cells in
      // round 0 and 322 in round 3. The cap of 2000 bounds the reference's work.
      uint16_t avail = static_cast<uint16_t>(std::min(2000u, sum * (1 + round) / 5 + clusters[0]));
      expectSameAsReference(clusters, avail);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace qd
