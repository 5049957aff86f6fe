/*
 * Checks that OverlayDevice keeps writes off its base, that it can carry a formatted volume with
 * no base at all, and that openReadOnly refuses writes and tells a missing path from an unusable
 * one.
 */
#include "dos/overlay_device.h"

#include <gtest/gtest.h>

#include <numeric>

#include "dos/fat/format.h"
#include "dos/fat/volume.h"

namespace qd {
namespace {

TEST(OverlayDevice, WritesStayAboveTheBaseAcrossPageEdges) {
  std::vector<uint8_t> bytes(3 * 4096 + 100);
  std::iota(bytes.begin(), bytes.end(), uint8_t{0});
  auto base = std::make_unique<fat::MemoryDevice>(bytes);
  // The overlay takes the base over, so this plain pointer is kept to inspect it; it stays valid
  // while `overlay` lives.
  fat::MemoryDevice* seen = base.get();
  OverlayDevice overlay(std::move(base), bytes.size());
  std::vector<uint8_t> data(5000, 0xAB);
  // Bytes 4000 to 8999: the last 96 of page 0, all of page 1 and the first 808 of page 2.
  ASSERT_TRUE(overlay.write(4000, data));
  std::vector<uint8_t> out(bytes.size());
  ASSERT_TRUE(overlay.read(0, out));
  for (size_t i = 0; i < out.size(); ++i) {
    uint8_t want = i >= 4000 && i < 9000 ? 0xAB : bytes[i];
    ASSERT_EQ(out[i], want) << i;
  }
  EXPECT_EQ(seen->writeCount(), 0u);
  EXPECT_EQ(seen->bytes(), bytes);
  // Refused although its first 10 bytes would fit.
  EXPECT_FALSE(overlay.write(bytes.size() - 10, data));
  EXPECT_FALSE(overlay.read(bytes.size(), std::span<uint8_t>(out.data(), 1)));
}

TEST(OverlayDevice, AFormattedVolumeWithoutABaseWorksAsAMemoryOne) {
  // A 64 MB FAT16 volume costs only the pages written to it.
  auto bpb = fat::volumeBpb(64ull << 20, 4, fat::FatType::kFat16);
  ASSERT_TRUE(bpb);
  OverlayDevice overlay(nullptr, 64ull << 20);
  ASSERT_TRUE(fat::formatVolume(overlay, *bpb, nullptr));
  std::unique_ptr<fat::Volume> volume = fat::Volume::open(overlay, nullptr);
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->freeClusters(), volume->totalClusters());
}

TEST(OverlayDevice, ReadOnlyMediaRefuseWritesAndTellMissingFromUnreadable) {
  bool missing = false;
  EXPECT_FALSE(openReadOnly("/no/such/image.img", &missing));
  EXPECT_TRUE(missing);
  // A directory exists but is neither a regular file nor a block device.
  EXPECT_FALSE(openReadOnly("/proc", &missing));
  EXPECT_FALSE(missing);
  std::unique_ptr<fat::BlockDevice> self = openReadOnly("/proc/self/exe", &missing);
  ASSERT_TRUE(self);
  uint8_t byte = 0;
  EXPECT_TRUE(self->read(0, std::span<uint8_t>(&byte, 1)));
  // The running test binary is an ELF file, whose first byte is 0x7F.
  EXPECT_EQ(byte, 0x7F);
  EXPECT_FALSE(self->write(0, std::span<const uint8_t>(&byte, 1)));
}

}  // namespace
}  // namespace qd
