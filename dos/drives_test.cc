#include "dos/drives.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "test/fat_media.h"
#include "test/test_util.h"

namespace qd {
namespace {

// Drive C: the fake host, drive A: a FAT drive on the shelf's media.
struct FatDrives {
  explicit FatDrives(const std::string& mapping) : drives(host, makeDrive(mapping), nullptr) {}

  std::unique_ptr<FatDrive> makeDrive(const std::string& mapping) {
    shelf.hostLog = &host.log;
    return std::make_unique<FatDrive>('A', *parseDriveMap(mapping), host, shelf.opener());
  }

  FakeDos host;
  FatShelf shelf;
  Drives drives;
};

TEST(Drives, EachPathGoesToItsDrive) {
  FatDrives f("A.IMG,720");
  f.host.addFile("SRC\\X.TXT", "x");
  f.host.freeAnswers = {freeInfo(100)};
  EXPECT_TRUE(f.drives.stat("SRC\\X.TXT"));
  EXPECT_TRUE(f.drives.stat("C:\\SRC\\X.TXT"));
  EXPECT_FALSE(f.drives.stat("A:\\SRC\\X.TXT"));
  EXPECT_EQ(f.drives.stat("a:\\")->kind, EntryKind::kDirectory);
  EXPECT_FALSE(f.drives.stat("B:\\"));  // not mapped: not ready
  // The status query without attributes reaches the drive too, as itself.
  EXPECT_TRUE(f.drives.statKindAndSize("SRC\\X.TXT"));
  EXPECT_FALSE(f.drives.statKindAndSize("A:\\SRC\\X.TXT"));
  EXPECT_EQ(f.host.kindAndSizeQueries, std::vector<std::string>{"SRC\\X.TXT"});
  EXPECT_EQ(f.drives.diskFree(1, "A:\\").availClusters, 713);
  EXPECT_EQ(f.drives.diskFree(3, "").availClusters, 100);
  EXPECT_EQ(f.drives.diskFree(2, "B:\\").availClusters, 100);  // the host refuses or answers
  ASSERT_EQ(f.host.freeQueries.size(), 2u);
  EXPECT_EQ(f.host.freeQueries[0].first, 3);
  EXPECT_EQ(f.host.freeQueries[1].first, 2);

  std::string temp;
  IoResult created;
  std::unique_ptr<File> file = f.drives.createTemp("A:\\", "X.TXT", temp, created);
  ASSERT_TRUE(file);
  EXPECT_EQ(temp.substr(0, 3), "A:\\");
  EXPECT_EQ(file->close(), 0);
  EXPECT_EQ(f.drives.rename(temp, "C:\\X.TXT"), IoResult::kFailed);  // never between drives
  f.host.cleanupPath = "";
  f.drives.setCleanupPath(temp);
  EXPECT_EQ(f.host.cleanupPath, "");  // no host file to remove on a signal
  f.drives.setCleanupPath("C:\\TMP1");
  EXPECT_EQ(f.host.cleanupPath, "C:\\TMP1");
  EXPECT_EQ(f.drives.mediumMount(1, "A:\\"), "A:");
  EXPECT_EQ(f.drives.rename(temp, "A:\\X.TXT"), IoResult::kOk);
  EXPECT_EQ(f.drives.stat("A:\\X.TXT")->size, 0u);
  EXPECT_EQ(f.host.stat("X.TXT"), std::nullopt);
}

TEST(Drives, FromTheEnvironment) {
  FakeDos host;
  setenv("SPACEWISE_A", "/nonexistent-dir/D##.IMG,720", 1);
  setenv("SPACEWISE_B", "x.img,999", 1);  // not a standard size: unmapped
  std::unique_ptr<Drives> drives = drivesFromEnvironment(host);
  unsetenv("SPACEWISE_A");
  unsetenv("SPACEWISE_B");
  ASSERT_NE(drives->fatDrive('A'), nullptr);
  EXPECT_EQ(drives->fatDrive('A')->mediumPath(), "/nonexistent-dir/D01.IMG");
  EXPECT_EQ(drives->fatDrive('B'), nullptr);
  EXPECT_EQ(drives->diskFree(1, "A:\\").sectorsPerCluster, kDriveQueryFailed);
  EXPECT_EQ(drives->diskFree(2, "B:\\").sectorsPerCluster, host.diskFree(2, "").sectorsPerCluster);
  // The mistake is said when the run first reaches the drive, and once.
  EXPECT_EQ(host.err,
            "SPACEWISE_A: the directory of /nonexistent-dir/D01.IMG does not exist\n"
            "SPACEWISE_B: size \"999\" after the last comma is not a floppy size in KB (160, "
            "180, 320, 360, 720, 1200, 1440 or 2880)\n");
  EXPECT_FALSE(drives->stat("B:\\X.TXT"));
  EXPECT_EQ(host.err.find("SPACEWISE_B", host.err.find("SPACEWISE_B") + 1), std::string::npos);
}

}  // namespace
}  // namespace qd
