/*
 * Checks formatting by writing volumes to memory devices and opening them again through Volume, so
 * that what was written has to agree with what the volume code reads. Some tests also look at raw
 * bytes, or count writes to show that a refused request changed nothing.
 */
#include "dos/fat/format.h"

#include <gtest/gtest.h>

#include "dos/fat/volume.h"

namespace qd::fat {
namespace {

TEST(Format, EveryFloppySizeOpensWithItsFigures) {
  struct Case {
    uint32_t kb;
    uint32_t clusterBytes;
    uint32_t clusters;
    uint64_t freeBytes;
  };
  // The figures follow from the layout: 160 KB is 320 sectors, less 1 reserved, 2 for the FATs and
  // 4 for the root, which leaves 313 clusters of 512 bytes, or 160256 bytes.
  const Case cases[] = {{160, 512, 313, 160256},    {180, 512, 351, 179712},
                        {320, 1024, 315, 322560},   {360, 1024, 354, 362496},
                        {720, 1024, 713, 730112},   {1200, 512, 2371, 1213952},
                        {1440, 512, 2847, 1457664}, {2880, 1024, 2863, 2931712}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kb);
    MemoryDevice dev(uint64_t{c.kb} * 1024);
    std::string why;
    ASSERT_TRUE(formatFloppy(dev, c.kb, 0x1234ABCD, &why)) << why;
    // The caller flushes the image once, when it is whole.
    EXPECT_EQ(dev.flushCount(), 0u);
    auto vol = Volume::open(dev, &why);
    ASSERT_TRUE(vol) << why;
    EXPECT_EQ(vol->fatType(), FatType::kFat12);
    EXPECT_EQ(vol->bytesPerSector(), 512u);
    EXPECT_EQ(vol->bytesPerCluster(), c.clusterBytes);
    EXPECT_EQ(vol->totalClusters(), c.clusters);
    // The fixed root lies outside the data area, so an empty floppy has every cluster free.
    EXPECT_EQ(vol->freeClusters(), c.clusters);
    EXPECT_EQ(uint64_t{vol->freeClusters()} * vol->bytesPerCluster(), c.freeBytes);
    std::vector<Entry> entries;
    EXPECT_TRUE(vol->list("", entries));
    EXPECT_TRUE(entries.empty());
  }
}

// 1400 KB is not in the table, and 2880 KB is standard but twice the size of this device. Both
// have to fail before the first write.
TEST(Format, RefusesOddSizesAndSmallMedia) {
  MemoryDevice dev(1474560);
  std::string why;
  EXPECT_FALSE(isFloppySize(1400));
  EXPECT_FALSE(formatFloppy(dev, 1400, 0, &why));
  EXPECT_FALSE(formatFloppy(dev, 2880, 0, &why));
  EXPECT_EQ(dev.writeCount(), 0u);
}

TEST(Format, LabelledFloppyHasItsLabelInTheBootSectorAndTheRoot) {
  MemoryDevice dev(1474560);
  std::string why;
  ASSERT_TRUE(formatFloppy(dev, 1440, 0xCAFE0001, "DISK 07", DosStamp{0x6000, 0x5A21}, &why))
      << why;
  const std::vector<uint8_t>& b = dev.bytes();
  EXPECT_EQ(std::string(b.begin() + 43, b.begin() + 54), "DISK 07    ");
  // The serial is stored low byte first. The top byte is widened before the shift because 0xCA
  // moved up by 24 bits would reach the sign bit of an int.
  EXPECT_EQ(b[39] | b[40] << 8 | b[41] << 16 | uint32_t{b[42]} << 24, 0xCAFE0001u);
  // Root of a 1.44 MB floppy: sector 19.
  std::span<const uint8_t, kDirEntrySize> slot(b.data() + 19 * 512, kDirEntrySize);
  ShortEntry label = decodeShortEntry(slot);
  EXPECT_EQ(std::string(label.name.begin(), label.name.end()), "DISK 07    ");
  EXPECT_EQ(label.attributes, kAttrVolumeId);
  EXPECT_EQ(label.writeDate, 0x5A21);
  auto vol = Volume::open(dev, &why);
  ASSERT_TRUE(vol) << why;
  std::vector<Entry> entries;
  // The label occupies a root slot but must not be listed as a file, nor take a cluster.
  EXPECT_TRUE(vol->list("", entries));
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(vol->freeClusters(), 2847u);
}

TEST(Format, RefusesLabelsNoDiskMayHold) {
  // Each label breaks one rule: empty, 12 characters, lower case, a forbidden character, a leading
  // space, a dot.
  for (const char* bad : {"", "TWELVE CHARS", "lower", "A*B", " LEAD", "DOT.TXT"}) {
    SCOPED_TRACE(bad);
    MemoryDevice dev(1474560);
    EXPECT_FALSE(formatFloppy(dev, 1440, 1, bad, DosStamp{}, nullptr));
    EXPECT_EQ(dev.writeCount(), 0u);
  }
}

TEST(Format, SeriesLabels) {
  EXPECT_EQ(seriesLabel(1), "DISK 01");
  EXPECT_EQ(seriesLabel(42), "DISK 42");
  EXPECT_EQ(seriesLabel(123), "DISK 123");
  EXPECT_EQ(seriesLabel(999999), "DISK 999999");
  EXPECT_EQ(seriesLabel(1000001), "DISK 000001");
  // The largest number keeps its digits 967295, which makes exactly 11 characters.
  EXPECT_LE(seriesLabel(4294967295u).size(), 11u);
}

TEST(Format, LargerVolumesOfEachType) {
  struct Case {
    uint64_t bytes;
    uint32_t sectorsPerCluster;
    FatType type;
  };
  // These sizes give 4081, 32695 and 80608 clusters, each within the range of its type.
  const Case cases[] = {{8ull << 20, 4, FatType::kFat12},
                        {64ull << 20, 4, FatType::kFat16},
                        {40ull << 20, 1, FatType::kFat32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto bpb = volumeBpb(c.bytes, c.sectorsPerCluster, c.type);
    ASSERT_TRUE(bpb);
    MemoryDevice dev(c.bytes);
    std::string why;
    ASSERT_TRUE(formatVolume(dev, *bpb, &why)) << why;
    auto vol = Volume::open(dev, &why);
    ASSERT_TRUE(vol) << why;
    EXPECT_EQ(vol->fatType(), c.type);
    // The FAT32 root directory takes one cluster of the data area.
    uint32_t rootClusters = c.type == FatType::kFat32 ? 1 : 0;
    EXPECT_EQ(vol->freeClusters(), vol->totalClusters() - rootClusters);
  }
  EXPECT_FALSE(volumeBpb(8ull << 20, 4, FatType::kFat32));
}

}  // namespace
}  // namespace qd::fat
