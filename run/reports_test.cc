/*
 * Checks the free-space product on both sides of the 32-bit limit.
 */
#include "run/reports.h"

#include <gtest/gtest.h>

#include "test/test_util.h"

namespace qd {
namespace {

TEST(FreeBytes, SixtyFourBitProduct) {
  EXPECT_EQ(freeBytes(freeInfo(700, 2)), 716800u);
  EXPECT_EQ(freeBytes(freeInfo(32766, 64)), 1073676288u);
  // Two clusters of 131072 bytes short of 2^32, so this still fits in 32 bits.
  EXPECT_EQ(freeBytes(freeInfo(32766, 256)), 4294705152u);
  EXPECT_EQ(freeBytes(freeInfo(24576, 2048)), 25769803776u);  // 24 GiB: beyond 32 bits
  DiskFreeInfo huge = freeInfo(32766, 32768);
  huge.bytesPerSector = 32768;
  EXPECT_EQ(freeBytes(huge), 32766ull << 30);  // 1 GiB clusters
}

}  // namespace
}  // namespace qd
