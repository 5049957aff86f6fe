/*
 * Checks the cluster arithmetic and the preparing of a disk against a faked DOS whose free-space
 * answers and keys are set beforehand. Most tests go through a helper that runs one first disk and
 * copies out what it left: result, both output streams, cluster counts and the fit table. The
 * drive-letter and prompt tests keep the faked run itself, since they also look at its queries,
 * and the prompt test prepares two disks in a row on it.
 */
#include "planner/capacity.h"

#include <gtest/gtest.h>

#include "run/reports.h"
#include "test/test_util.h"

namespace qd {
namespace {

// The round-up looks at the remainder instead of adding to the size, so 0xFFFFFFFF cannot wrap: it
// gives 8,388,607 + 1 clusters, then saturates to 65,535.
TEST(ClustersFor, RoundsUpAndSaturates) {
  struct Case {
    uint32_t size;
    uint32_t clusterBytes;
    uint16_t clusters;
  };
  const Case cases[] = {
      {0, 512, 0},
      {1, 512, 1},
      {512, 512, 1},
      {513, 512, 2},
      {1025, 1024, 2},
      {65535u * 512, 512, 65535},
      {65536u * 512, 512, 65535},  // would be cut to 0
      {65537u * 512, 512, 65535},  // would be cut to 1
      {0xFFFFFFFFu, 512, 65535},
      {131072, 131072, 1},  // a 128 KiB cluster
      {131073, 131072, 2},
      {65536, 65536, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " on " << c.clusterBytes);
    EXPECT_EQ(clustersFor(c.size, c.clusterBytes), c.clusters);
  }
}

// What one prepareDisk() call left behind, copied because the run ends with the helper.
struct Prepared {
  uint16_t result;
  std::string out, err;
  // Indexed by free clusters: the 1-based position of the last entry that fits in that many, 0 for
  // none. Stays empty when no table was allocated.
  std::vector<uint16_t> fitCount;
  std::vector<uint16_t> clusters;
};

Prepared prepare(const std::vector<uint32_t>& sizes, DiskFreeInfo info, const char* drive = "C:") {
  FakeRun f;
  f.setList(sizes);
  f.run.destDrive = drive;
  f.dos.freeAnswers = {info};
  Prepared p;
  p.result = prepareDisk(f.run);
  p.out = f.dos.out;
  p.err = f.dos.err;
  for (size_t c = 0; f.run.fitCount && c < f.run.fitCount.size(); ++c)
    p.fitCount.push_back(f.run.fitCount[c]);
  for (uint16_t i = 0; i < f.run.copyCount; ++i) p.clusters.push_back(f.run.copyList[i].clusters);
  return p;
}

// 24,576 clusters of 1 MiB pass 2^32 bytes, so a figure formed in 32 bits would be cut.
TEST(PrepareDisk, FreeSpaceLineBeyondFourGiB) {
  Prepared p = prepare({1}, freeInfo(24576, 2048));
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.out, "Disk in drive C: has 25769803776 bytes free.\n");
  EXPECT_EQ(p.clusters, (std::vector<uint16_t>{1}));
}

// With 6 clusters free, the 9-cluster entry sets no cell, the third entry (5) sets cells 6 and 5
// to 3, and the first (3) sets cells 4 and 3 to 1. The second never shows, as the third takes the
// same count.
TEST(PrepareDisk, FitCountOfTheExample) {
  Prepared p = prepare({3 * 512, 5 * 512, 5 * 512 - 7, 9 * 512}, freeInfo(6));
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.clusters, (std::vector<uint16_t>{3, 5, 5, 9}));
  EXPECT_EQ(p.fitCount, (std::vector<uint16_t>{0, 0, 0, 1, 1, 3, 3}));
  EXPECT_EQ(p.out, "Disk in drive C: has 3072 bytes free.\n");
}

// The empty file comes last, so `firstFilled` is 4 and no cell is set; the result is 0 because an
// empty file can still be placed.
TEST(PrepareDisk, ClusterCountsFollowTheGeometry) {
  Prepared p = prepare({1024, 1025, 1, 0}, freeInfo(700, 2));
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.clusters, (std::vector<uint16_t>{1, 2, 1, 0}));
  EXPECT_EQ(p.out, "Disk in drive C: has 716800 bytes free.\n");
}

// Drives count from A as 1, so B is queried as 2.
TEST(PrepareDisk, DriveNumberFromTheLetter) {
  FakeRun f;
  f.setList({10});
  f.run.destDrive = "B:";
  f.dos.freeAnswers = {freeInfo(10)};
  ASSERT_EQ(prepareDisk(f.run), 0);
  ASSERT_EQ(f.dos.freeQueries.size(), 1u);
  EXPECT_EQ(f.dos.freeQueries[0].first, 2);
  EXPECT_EQ(f.dos.out, "Disk in drive B: has 5120 bytes free.\n");
}

// The output tells how far planning got: an unreadable geometry stops it before the free-space
// line, the other failures come after it. 65,535 + 1 cells wrap to 0 in 16 bits, and that table is
// refused too.
TEST(PrepareDisk, Failures) {
  struct Case {
    const char* name;
    std::vector<uint32_t> sizes;
    DiskFreeInfo info;
    const char* out;
    const char* err;
  };
  DiskFreeInfo failed;
  failed.sectorsPerCluster = kDriveQueryFailed;
  DiskFreeInfo zeroGeometry = freeInfo(10);
  zeroGeometry.bytesPerSector = 0;
  const Case cases[] = {
      {"query fails", {1}, failed, "", "\nQUISTRAL: error reading drive information"},
      {"no geometry", {1}, zeroGeometry, "", "\nQUISTRAL: error reading drive information"},
      {"no free cluster",
       {1},
       freeInfo(0),
       "Disk in drive C: has 0 bytes free.\n",
       "QUISTRAL: Not enough space to copy a file.\n"},
      {"every file too large",
       {6 * 512, 9 * 512},
       freeInfo(5),
       "Disk in drive C: has 2560 bytes free.\n",
       "QUISTRAL: Not enough space to copy a file.\n"},
      {"32,767 free clusters",
       {1},
       freeInfo(32767),
       "Disk in drive C: has 16776704 bytes free.\n",
       "\nQUISTRAL: Not enough memory\n"},
      {"65,535 free clusters wraps to no cell",
       {1},
       freeInfo(65535),
       "Disk in drive C: has 33553920 bytes free.\n",
       "\nQUISTRAL: Not enough memory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepared p = prepare(c.sizes, c.info);
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.out, c.out);
    EXPECT_EQ(p.err, c.err);
  }
}

// 32,766 free clusters need 32,767 two-byte cells, 65,534 bytes; one cluster more is refused
// above.
TEST(PrepareDisk, LargestPlannableDisk) {
  Prepared p = prepare({1, 2 * 32768}, freeInfo(32766, 64));
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.fitCount.size(), 32767u);
  EXPECT_EQ(p.fitCount[32766], 2);
  EXPECT_EQ(p.fitCount[1], 1);
  EXPECT_EQ(p.fitCount[2], 2);
  EXPECT_EQ(p.fitCount[0], 0);
}

TEST(PrepareDisk, EmptyFilesStayOutOfFitCount) {
  Prepared p = prepare({0, 0, 512, 1024}, freeInfo(3));
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.fitCount, (std::vector<uint16_t>{0, 3, 4, 4}));
  // With no cluster free the empty files can still be placed.
  Prepared full = prepare({0, 512}, freeInfo(0));
  EXPECT_EQ(full.result, 0);
  EXPECT_EQ(full.err, "");
}

// Cut to 16 bits, 65,536 clusters would become 0 and the huge file would pass for an empty one.
TEST(PrepareDisk, SaturatedCountsNeverFit) {
  Prepared p = prepare({10, 65536u * 512}, freeInfo(100));
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.clusters, (std::vector<uint16_t>{1, 65535}));
  EXPECT_EQ(p.fitCount[100], 1);
}

TEST(PrepareDisk, LargeClustersPlanOnTheirTrueSize) {
  DiskFreeInfo exfat = freeInfo(100, 256);  // 128 KiB clusters
  Prepared p = prepare({131072, 131073, 1}, exfat);
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.clusters, (std::vector<uint16_t>{1, 2, 1}));
}

// An empty `keys` stands for end of input, which is read as Ctrl-C.
struct PromptCase {
  const char* name;
  std::deque<int> keys;
  uint16_t result;
  const char* out;
};

TEST(PrepareDisk, PromptFromTheSecondDiskOn) {
  const PromptCase cases[] = {
      {"any key",
       {'x'},
       0,
       "Disk in drive C: has 512 bytes free.\n"
       "\nPlease insert a new disk in drive C:\n\aPress any key to continue.\n\n"
       "Disk in drive C: has 512 bytes free.\n"},
      {"Ctrl-C",
       {3},
       1,
       "Disk in drive C: has 512 bytes free.\n"
       "\nPlease insert a new disk in drive C:\n\aPress any key to continue.^C\n"},
      {"end of input",
       {},
       1,
       "Disk in drive C: has 512 bytes free.\n"
       "\nPlease insert a new disk in drive C:\n\aPress any key to continue.^C\n"},
  };
  for (const PromptCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRun f;
    f.setList({10});
    f.dos.freeAnswers = {freeInfo(1)};
    f.dos.keys = c.keys;
    ASSERT_EQ(prepareDisk(f.run), 0);
    // Gives up the first disk's table, as planFill() does before another disk is prepared.
    f.run.fitCount.reset();
    EXPECT_EQ(prepareDisk(f.run), c.result);
    EXPECT_EQ(f.dos.out, c.out);
    // The number goes up before the prompt, so it is 2 even after Ctrl-C.
    EXPECT_EQ(f.run.diskNumber, 2);
    // The volume is synced before the prompt; on Ctrl-C the drive is not asked.
    std::vector<std::string> expected = {"mount ", "diskfree 3", "syncvol ", "key"};
    if (c.result == 0) expected.push_back("diskfree 3");
    EXPECT_EQ(f.dos.log, expected);
  }
}

}  // namespace
}  // namespace qd
