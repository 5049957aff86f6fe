/*
 * Pins down the bounds, fault and logging behaviour expected of the three `BlockDevice` kinds. The
 * memory and recording tests need nothing from the system, while the `FileDevice` tests work on
 * real files in a temporary directory that the fixture makes before each test and removes
 * afterwards. Tests that need root, loop devices or mounts probe for them first: where these are
 * missing they skip, but fail if `CI` is set, so lost coverage shows there.
 */
#include "dos/fat/block_device.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace qd::fat {
namespace {

TEST(MemoryDevice, RefusesRangesOutsideAndWritesNothingThere) {
  MemoryDevice dev(1024);
  std::vector<uint8_t> data(16, 0xAB);
  struct Case {
    uint64_t offset;
    size_t length;
    bool inside;
  };
  // 1008 + 16 ends exactly at 1024 and is accepted; 1009 runs one byte over. An empty range may
  // sit at the end, but not beyond it. `UINT64_MAX - 4` + 16 wraps round to 11, so a plain
  // comparison of the sum with the size would let it in.
  const Case cases[] = {{0, 16, true},         {1008, 16, true}, {1009, 16, false},
                        {1024, 0, true},       {1025, 0, false}, {UINT64_MAX - 4, 16, false},
                        {UINT64_MAX, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::span<const uint8_t> piece(data.data(), c.length);
    EXPECT_EQ(dev.write(c.offset, piece), c.inside);
    std::vector<uint8_t> back(c.length);
    EXPECT_EQ(dev.read(c.offset, back), c.inside);
  }
  // A refused write must not grow the buffer either.
  EXPECT_EQ(dev.bytes().size(), 1024u);
  EXPECT_EQ(dev.bytes()[1008], 0xAB);
}

TEST(MemoryDevice, FaultsAsData) {
  MemoryDevice dev(4096);
  std::vector<uint8_t> data(512, 1);
  // Counting starts at the next write: the one at 0 is number 0 and passes, the one at 512 is
  // number 1 and fails, and so does its successor.
  dev.failWritesFrom(1);
  EXPECT_TRUE(dev.write(0, data));
  EXPECT_FALSE(dev.write(512, data));
  EXPECT_FALSE(dev.write(1024, data));
  EXPECT_EQ(dev.bytes()[512], 0);
  // The count-based fault has to be lifted first, or it would hide what the offset limit does.
  dev.failWritesFrom(-1);
  dev.failWritesAbove(2048);
  // 1536 + 512 ends at 2048, so the last byte touched is 2047; one byte further on, the write
  // touches 2048 and fails.
  EXPECT_TRUE(dev.write(1536, data));
  EXPECT_FALSE(dev.write(1537, data));
  dev.failFlushes(true);
  EXPECT_FALSE(dev.flush());
  dev.failReads(true);
  EXPECT_FALSE(dev.read(0, data));
}

TEST(RecordingDevice, LogsWritesAndFlushesInOrder) {
  MemoryDevice inner(4096);
  RecordingDevice rec(inner);
  std::vector<uint8_t> a(4, 1), b(2, 2);
  EXPECT_TRUE(rec.write(10, a));
  EXPECT_TRUE(rec.flush());
  EXPECT_TRUE(rec.write(20, b));
  // Outside the 4096 bytes of `inner`, so it fails and must leave no event: three remain.
  EXPECT_FALSE(rec.write(5000, b));
  ASSERT_EQ(rec.events().size(), 3u);
  EXPECT_FALSE(rec.events()[0].isFlush);
  EXPECT_EQ(rec.events()[0].offset, 10u);
  EXPECT_EQ(rec.events()[0].bytes, a);
  EXPECT_TRUE(rec.events()[1].isFlush);
  EXPECT_EQ(rec.events()[2].bytes, b);
  EXPECT_EQ(inner.bytes()[20], 2);
}

class FileDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` replaces the X's in place, hence a writable array and not a string literal.
    char pattern[] = "/tmp/qd-fatdev-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { (void)std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

TEST_F(FileDeviceTest, CreatesReadsWritesAndKeepsInBounds) {
  std::string path = dir_ + "/disk.img";
  std::string why;
  EXPECT_FALSE(FileDevice::open(path, false, 0, &why));
  EXPECT_FALSE(why.empty());
  auto dev = FileDevice::open(path, true, 8192, &why);
  ASSERT_TRUE(dev) << why;
  EXPECT_EQ(dev->size(), 8192u);
  EXPECT_FALSE(dev->isBlockDevice());
  std::vector<uint8_t> data(512, 0x5A);
  EXPECT_TRUE(dev->write(7680, data));
  EXPECT_FALSE(dev->write(7681, data));
  EXPECT_TRUE(dev->flush());
  // Closes the file before it is examined and opened again.
  dev.reset();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8192);
  // The size asked for counts only on creation: the existing file keeps its 8192 bytes.
  auto again = FileDevice::open(path, true, 99999, &why);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 8192u);
  std::vector<uint8_t> back(512);
  EXPECT_TRUE(again->read(7680, back));
  EXPECT_EQ(back, data);
  EXPECT_FALSE(again->read(8000, back));
}

TEST_F(FileDeviceTest, RefusesWhatIsNotAnImage) {
  std::string why;
  EXPECT_FALSE(FileDevice::open(dir_, false, 0, &why));
  // `create` makes the file, not the directories leading to it.
  EXPECT_FALSE(FileDevice::open(dir_ + "/missing/disk.img", true, 512, &why));
}

// A loop-mounted image must not be written behind the kernel's back. Needs
// root and loop devices; CI has both.
TEST_F(FileDeviceTest, RefusesAMountedImage) {
  if (geteuid() != 0 ||
      system("PATH=\"$PATH:/usr/sbin:/sbin\" command -v mkfs.ext2 >/dev/null 2>&1") != 0) {
    if (std::getenv("CI")) FAIL() << "needs root and mkfs.ext2 under CI";
    GTEST_SKIP() << "needs root and mkfs.ext2";
  }
  std::string image = dir_ + "/ext.img";
  std::string mnt = dir_ + "/mnt";
  ASSERT_EQ(
      system(
          ("truncate -s 2M " + image + " && mkfs.ext2 -q " + image + " && mkdir " + mnt).c_str()),
      0);
  if (system(("mount -o loop " + image + " " + mnt + " 2>/dev/null").c_str()) != 0) {
    if (std::getenv("CI")) FAIL() << "loop mount failed under CI";
    GTEST_SKIP() << "loop mount not available";
  }
  std::string why;
  // Checks up to the unmount use `EXPECT`, so a failing one does not leave the image mounted.
  EXPECT_TRUE(imageIsMounted(image));
  EXPECT_FALSE(FileDevice::open(image, false, 0, &why));
  EXPECT_NE(why.find("mounted"), std::string::npos) << why;
  ASSERT_EQ(system(("umount " + mnt).c_str()), 0);
  EXPECT_FALSE(imageIsMounted(image));
  EXPECT_TRUE(FileDevice::open(image, false, 0, &why)) << why;
}

}  // namespace
}  // namespace qd::fat

namespace qd::fat {
namespace {

// A block device is held exclusively: a second open fails while the first
// holds it. Needs root and loop devices; CI has both.
TEST_F(FileDeviceTest, OpensABlockDeviceExclusively) {
  std::string image = dir_ + "/floppy.img";
  std::string loop;
  if (geteuid() == 0 && system(("truncate -s 1440K " + image).c_str()) == 0) {
    // `losetup` prints the device it picked; no output leaves `loop` empty, which leads to the
    // skip below.
    FILE* p = popen(("losetup -f --show " + image + " 2>/dev/null").c_str(), "r");
    char line[256] = {0};
    if (p && std::fgets(line, sizeof line, p)) loop = line;
    if (p) pclose(p);
    while (!loop.empty() && (loop.back() == '\n')) loop.pop_back();
  }
  if (loop.empty()) {
    if (std::getenv("CI")) FAIL() << "needs root and a loop device under CI";
    GTEST_SKIP() << "needs root and a loop device";
  }
  std::string why;
  {
    auto dev = FileDevice::open(loop, false, 0, &why);
    ASSERT_TRUE(dev) << why;
    EXPECT_TRUE(dev->isBlockDevice());
    // 1440 * 1024 bytes, the size given to `truncate`.
    EXPECT_EQ(dev->size(), 1474560u);
    EXPECT_FALSE(FileDevice::open(loop, false, 0, &why));
    std::vector<uint8_t> data(512, 0x7E), back(512);
    EXPECT_TRUE(dev->write(1474560 - 512, data));
    EXPECT_FALSE(dev->write(1474560 - 511, data));
    EXPECT_TRUE(dev->flush());
    EXPECT_TRUE(dev->read(1474560 - 512, back));
    EXPECT_EQ(back, data);
  }
  // The first device closed at the end of the block above, so the exclusive hold is gone.
  EXPECT_TRUE(FileDevice::open(loop, false, 0, &why)) << why;
  EXPECT_EQ(system(("losetup -d " + loop).c_str()), 0);
}

}  // namespace
}  // namespace qd::fat
