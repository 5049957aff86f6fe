// Tests of the media over POSIX: how a volume's free space is presented, the
// free space of the nearest existing directory, and the mount that holds one.
// Resolving the directory is tested with the paths.

#include <gtest/gtest.h>

#include "dos/posix_dos.h"
#include "dos/posix_test_fixture.h"
#include "dos/services.h"

namespace qd {
namespace {

TEST(PresentVolume, VolumesOfAnySizeArePlannedWhole) {
  struct Case {
    uint64_t unit, freeUnits, totalUnits;
    uint16_t avail, total, bytesPerSector, sectors;
  };
  const Case cases[] = {
      {4096, 2560, 2560, 2560, 2560, 512, 8},  // a 10 MiB tmpfs
      {4096, 32766, 40000, 32766, 40000, 512, 8},
      {4096, 32767, 40000, 16383, 20000, 512, 16},            // one more doubles the cluster
      {4096, 262144, 262144, 16384, 16384, 512, 128},         // 1 GiB: 64 KiB clusters
      {4096, 786432, 786432, 24576, 24576, 512, 256},         // 3 GiB: 128 KiB clusters
      {4096, 1u << 28, 1u << 28, 16384, 16384, 2048, 32768},  // 1 TiB: 64 MiB clusters
      {4096, 1u << 30, 1u << 30, 16384, 16384, 8192, 32768},  // 4 TiB: 256 MiB clusters
      // Beyond 32 TiB the cluster stops at 1 GiB and the free clusters are capped.
      {4096, uint64_t{1} << 40, uint64_t{1} << 40, 32766, 65535, 32768, 32768},
      {4096, 40000, 200000, 20000, 65535, 512, 16},  // total clusters capped
      {512, 2880, 2880, 2880, 2880, 512, 1},         // a floppy
      {131072, 100000, 100000, 25000, 25000, 512, 1024},
      {1024, 70000, 70000, 17500, 17500, 512, 8},
      {100, 10, 10, 10, 10, 100, 1},     // a unit that is no multiple of 512 is one sector
      {0, 10, 10, 0, 0, 0, 0xFFFF},      // no unit: the query fails
      {70000, 10, 10, 0, 0, 0, 0xFFFF},  // no 16-bit pair describes it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.unit << " x " << c.freeUnits);
    DiskFreeInfo info = presentVolume(c.unit, c.freeUnits, c.totalUnits);
    EXPECT_EQ(info.sectorsPerCluster, c.sectors);
    if (c.sectors == kDriveQueryFailed) continue;
    EXPECT_EQ(info.availClusters, c.avail);
    EXPECT_EQ(info.totalClusters, c.total);
    EXPECT_EQ(info.bytesPerSector, c.bytesPerSector);
  }
}

TEST_F(PosixDosTest, TheMountThatHoldsADirectory) {
  PosixDos dos;
  std::string here = dos.mediumMount(3, root);
  ASSERT_FALSE(here.empty());
  // A directory that does not exist is judged by its nearest existing one.
  EXPECT_EQ(dos.mediumMount(3, root + "/missing/deeper"), here);
  EXPECT_EQ(dos.mediumMount(3, "/"), "/");
  EXPECT_EQ(dos.mediumMount(3, "/proc/self"), "/proc");  // a mount of its own
  EXPECT_EQ(dos.mediumMount(1, root), "");               // A: is not ready
}

TEST_F(PosixDosTest, FreeSpaceOfTheNearestExistingDirectory) {
  PosixDos dos;
  DiskFreeInfo info = dos.diskFree(3, root + "/not/yet/there\\");
  EXPECT_NE(info.sectorsPerCluster, kDriveQueryFailed);
  EXPECT_LE(info.availClusters, 32766);
  DiskFreeInfo other = dos.diskFree(1, root);
  EXPECT_EQ(other.sectorsPerCluster, kDriveQueryFailed);
}

}  // namespace
}  // namespace qd
