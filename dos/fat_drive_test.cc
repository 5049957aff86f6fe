/*
 * Checks how FatDrive serves a DOS drive letter from FAT images, on three levels: static figures
 * and path rules, real image files under /tmp, and whole drives on the in-memory media of a
 * FatShelf. The fixtures share one FakeDos host, which supplies keys and collects messages, and
 * one shelf, which records opens, flushes, names and closes. A copy runs in a fixed order:
 * createTemp, write, close, rename, then a sync that commits the new name. A disk is opened by the
 * first operation that needs it and let go by readKey or releaseDisk, so many tests release it
 * before they read the medium directly.
 */
#include "dos/fat_drive.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "dos/fake_dos.h"
#include "dos/fat/layout.h"
#include "dos/posix_signals.h"
#include "dos/services.h"
#include "test/fat_media.h"

namespace qd {
namespace {

// Two tables, split at 32,766 free clusters. Up to there the volume's own cluster size is kept and
// only the total is capped at 65,535. Above it the cluster size is doubled until the free count
// fits, and the total is divided by the same factor.
TEST(FatDrive, PresentFigures) {
  struct Case {
    uint32_t bytesPerSector, sectorsPerCluster;
    uint64_t freeClusters, totalClusters;
    uint16_t avail, total, sectors;
  };
  // The volume's own figures while they fit.
  const Case own[] = {
      {512, 1, 2847, 2847, 2847, 2847, 1},  // a fresh 1.44 MB floppy
      {512, 2, 713, 713, 713, 713, 2},        {512, 4, 32766, 40000, 32766, 40000, 4},
      {4096, 1, 1000, 70000, 1000, 65535, 1},  // 4 KiB sectors, total capped
      {512, 64, 0, 1048000, 0, 65535, 64},     // a full 32 GiB volume
  };
  for (const Case& c : own) {
    SCOPED_TRACE(::testing::Message() << c.sectorsPerCluster << " x " << c.freeClusters);
    DiskFreeInfo info = FatDrive::presentFigures(c.bytesPerSector, c.sectorsPerCluster,
                                                 c.freeClusters, c.totalClusters);
    EXPECT_EQ(info.availClusters, c.avail);
    EXPECT_EQ(info.totalClusters, c.total);
    EXPECT_EQ(info.bytesPerSector, c.bytesPerSector);
    EXPECT_EQ(info.sectorsPerCluster, c.sectors);
  }
  // Beyond 32,766 free clusters, as the host presents a large volume.
  const Case large[] = {
      {512, 4, 32767, 40000, 16383, 20000, 8},          // one more doubles the cluster
      {512, 64, 1000000, 1048000, 31250, 32750, 2048},  // 32 GiB of 32 KiB clusters
      {4096, 1, 70000, 70000, 17500, 17500, 0},
      {512, 1, uint64_t{1} << 32, uint64_t{1} << 32, 16384, 16384, 0},  // 2 TiB: 128 MiB units
  };
  for (const Case& c : large) {
    SCOPED_TRACE(::testing::Message() << c.sectorsPerCluster << " x " << c.freeClusters);
    DiskFreeInfo info = FatDrive::presentFigures(c.bytesPerSector, c.sectorsPerCluster,
                                                 c.freeClusters, c.totalClusters);
    // The host's own presentation of the same volume is the second yardstick: it takes the cluster
    // size in bytes, and both must agree on the sector size and the sectors per cluster, not just
    // on the counts.
    DiskFreeInfo host = presentVolume(uint64_t{c.bytesPerSector} * c.sectorsPerCluster,
                                      c.freeClusters, c.totalClusters);
    EXPECT_EQ(info.availClusters, c.avail);
    EXPECT_EQ(info.totalClusters, c.total);
    EXPECT_EQ(info.availClusters, host.availClusters);
    EXPECT_EQ(info.bytesPerSector, host.bytesPerSector);
    EXPECT_EQ(info.sectorsPerCluster, host.sectorsPerCluster);
    // A row with 0 here leaves the unit to the comparison with the host above. In the others the
    // product is compared, so the check does not depend on how the unit is split between sector
    // size and sectors per cluster.
    if (c.sectors != 0) {
      EXPECT_EQ(uint32_t{info.bytesPerSector} * info.sectorsPerCluster, 512u * c.sectors);
    }
  }
  // A sector size of zero cannot describe a volume, so the answer is the failure mark in
  // sectorsPerCluster, the same field that reports a drive that is not ready.
  EXPECT_EQ(FatDrive::presentFigures(0, 1, 10, 10).sectorsPerCluster, kDriveQueryFailed);
}

// volumePath turns a DOS path into one relative to the volume's root: slashes become backslashes,
// letter case is kept, "." and ".." are resolved, and a trailing backslash is dropped. The root
// itself is the empty string, so an empty result is a valid path and only a missing optional means
// another drive.
TEST(FatDrive, VolumePaths) {
  FakeDos host;
  FatDrive drive('A', *parseDriveMap("x.img"), host);
  struct Case {
    const char* dos;
    const char* volume;  // nullptr: not on this drive
  };
  // A ".." at the root stays at the root, and a path without a drive letter or leading backslash
  // counts from the root. "A:\.\GAMES\..\X.TXT" therefore loses "." and the pair "GAMES\.." and
  // leaves "\X.TXT".
  const Case cases[] = {
      {"A:\\GAMES\\DOOM.EXE", "\\GAMES\\DOOM.EXE"},
      {"a:games/doom.exe", "\\games\\doom.exe"},
      {"A:", ""},
      {"A:\\", ""},
      {"A:\\GAMES\\", "\\GAMES"},
      {"A:\\.\\GAMES\\..\\X.TXT", "\\X.TXT"},
      {"A:\\..\\..", ""},
      {"\\X", "\\X"},
      {"X", "\\X"},
      {"B:\\X", nullptr},
      {"C:X", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dos);
    std::optional<std::string> got = drive.volumePath(c.dos);
    // This has to be an assertion that stops the test: the comparison below is skipped when
    // nothing was returned, so a wrongly missing path would otherwise pass unseen.
    ASSERT_EQ(got.has_value(), c.volume != nullptr);
    if (got) {
      EXPECT_EQ(*got, c.volume);
    }
  }
}

TEST(FatDrive, OpenMediumMakesMissingImagesWholeAndLeavesOthersAlone) {
  char pattern[] = "/tmp/qd-medium-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern;
  std::string image = dir + "/DISK01.IMG";
  {
    Medium medium = FatDrive::openMedium(image, 720, "", true);
    std::unique_ptr<fat::BlockDevice>& made = medium.device;
    ASSERT_TRUE(made);
    EXPECT_TRUE(medium.made);
    EXPECT_EQ(made->size(), 737280u);
    auto volume = fat::Volume::open(*made, nullptr);
    ASSERT_TRUE(volume);
    // 737,280 bytes are 1440 sectors. The usual 720 KB layout spends 1 on the boot sector, 6 on
    // two FATs and 7 on the root directory, which leaves 1426 sectors, or 713 clusters of two.
    EXPECT_EQ(volume->freeClusters(), 713u);
    // A new image has no name in the directory until giveName succeeds. The reference cast throws
    // if the device is not a NewImage, so it also checks the kind of device that was made.
    EXPECT_TRUE(dynamic_cast<NewImage&>(*made).giveName());
  }
  // No temporary image is left beside it.
  std::string listing = dir + "/listing";
  // The shell creates the redirect's target before ls starts, so the listing contains its own name
  // as well. That is why two names are expected below.
  ASSERT_EQ(std::system(("ls -A " + dir + " > " + listing).c_str()), 0);
  std::ifstream names(listing);
  std::string first, second;
  names >> first >> second;
  EXPECT_EQ(first, "DISK01.IMG");
  EXPECT_EQ(second, "listing");
  // An existing file is opened as it is, never formatted over.
  std::string zeros = dir + "/ZERO.IMG";
  // The stream is a temporary, destroyed at the end of this statement, so the 4096 bytes are
  // written and the file is closed before openMedium looks at it.
  std::ofstream(zeros, std::ios::binary) << std::string(4096, '\0');
  Medium existing = FatDrive::openMedium(zeros, 1440, "", true);
  std::unique_ptr<fat::BlockDevice>& opened = existing.device;
  ASSERT_TRUE(opened);
  EXPECT_FALSE(existing.made);
  EXPECT_EQ(opened->size(), 4096u);
  // The size stayed at 4096 although 1440 was asked for, and the zeros still do not open as a
  // volume. Both show that the requested size applies only to an image that has to be made.
  EXPECT_FALSE(fat::Volume::open(*opened, nullptr));
  Medium nowhere = FatDrive::openMedium(dir + "/no/such/dir.img", 1440, "", true);
  EXPECT_FALSE(nowhere.device);
  EXPECT_EQ(nowhere.problem, MediumProblem::kNoDirectory);
  std::system(("rm -rf " + dir).c_str());
}

// A run that a terminating signal ends while it copies onto a FAT image: the
// run ends with code 1 at the drive's next operation, and the image holds
// nothing of the copy. A second signal ends it at once.
TEST(FatDrive, ASignalDuringACopyEndsTheRunWithTheCopyUndone) {
  char pattern[] = "/tmp/qd-signal-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string image = std::string(pattern) + "/S.IMG";
  {
    Medium made = FatDrive::openMedium(image, 720, "", true);
    ASSERT_TRUE(made.device && dynamic_cast<NewImage&>(*made.device).giveName());
  }
  const std::string data(20000, 'd');
  // What the child does after the signal, and so which operation must notice it: another write,
  // the sync that would commit a rename, or no drive operation at all because a second signal
  // arrives.
  enum class Then { kWriteMore, kRenameAndSync, kSecondSignal };
  struct Case {
    const char* label;
    int signal;
    Then then;
  };
  for (const Case& c : {Case{"amid the data", SIGINT, Then::kWriteMore},
                        Case{"renamed, before the batch's flush", SIGTERM, Then::kRenameAndSync},
                        Case{"a second signal", SIGHUP, Then::kSecondSignal}}) {
    SCOPED_TRACE(c.label);
    // Exit codes tell the stages apart: 2 means the copy could not be set up, 3 that the signal
    // was not recorded, 4 that the run went on past the point where it had to end. Only 1 is the
    // expected end. _exit skips destructors and exit handlers, so those failures do no clean-up
    // that could blur the result.
    auto run = [&] {
      posix::installSignalHandlers();
      FakeDos host;
      FatDrive drive('A', *parseDriveMap(image), host);
      std::string temp;
      IoResult created;
      std::unique_ptr<File> file = drive.createTemp("A:\\", "COPY.DAT", temp, created);
      if (!file || file->write(data.data(), 1, 10000) != 10000) _exit(2);
      const bool renamed = c.then == Then::kRenameAndSync;
      // The file is closed before it is renamed, as in an ordinary copy. The rename is accepted at
      // this point but waits for syncVolume to reach the image, and the signal falls in that gap.
      if (renamed && (file->close() != 0 || drive.rename(temp, "A:\\COPY.DAT") != IoResult::kOk)) {
        _exit(2);
      }
      raise(c.signal);
      // Only recorded: the copy is in progress.
      if (!posix::terminatingSignalPending()) _exit(3);
      if (c.then == Then::kSecondSignal) raise(SIGINT);
      if (c.then == Then::kWriteMore) file->write(data.data(), 1, 10000);
      if (renamed) drive.syncVolume("A:\\");
      _exit(4);
    };
    // The handlers and the exit stay inside the child. ExitedWithCode also rejects a child that
    // the signal itself killed, so the handler must have turned the signal into an ordinary exit
    // with code 1.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "");
    // The run with two signals is held only to its exit code; the state of its image is not
    // examined.
    if (c.then == Then::kSecondSignal) continue;
    Medium medium = FatDrive::openMedium(image, 720, "", false);
    ASSERT_TRUE(medium.device);
    // The volume works on the device that `medium` owns, so it is declared after it and destroyed
    // before it.
    std::unique_ptr<fat::Volume> volume = fat::Volume::open(*medium.device, nullptr);
    ASSERT_TRUE(volume);
    // All 713 clusters free and an empty root together show that neither the copy's data nor its
    // temporary or final name remained.
    EXPECT_EQ(volume->freeClusters(), 713u);
    std::vector<fat::Entry> entries;
    ASSERT_TRUE(volume->list("", entries));
    EXPECT_TRUE(entries.empty());
  }
  std::system(("rm -rf " + std::string(pattern)).c_str());
}

// Base of the tests that run a whole drive. A drive is a local of the test body, so it is
// destroyed before the host and shelf held here, both of which it was built on.
class FatDriveTest : public ::testing::Test {
 protected:
  std::unique_ptr<FatDrive> driveOn(const std::string& mapping) {
    // Links the two records: each shelf event notes how long the host's log was at that moment,
    // which lets a test order media events against key presses.
    shelf.hostLog = &host.log;
    return std::make_unique<FatDrive>('A', *parseDriveMap(mapping), host, shelf.opener());
  }

  // A copy of `data` named `name` in `dir`, stamped `seconds`, through the
  // operations the transfer uses: what failed, or kOk.
  IoResult copyTo(FatDrive& drive, const std::string& dir, const std::string& name,
                  const std::string& data, int64_t seconds = 1600000000) {
    std::string temp;
    IoResult result;
    std::unique_ptr<File> file =
        drive.createTemp(dir, name.substr(name.find_last_of("\\/") + 1), temp, result);
    if (!file) return result;
    IoResult failed = IoResult::kOk;
    if (!data.empty() &&
        file->write(data.data(), 1, static_cast<uint32_t>(data.size())) != data.size()) {
      failed = file->error();
    } else if (file->flush() != 0 || file->setStamp({seconds, 5}) != 0 ||
               file->setPermissions(0600) != 0 || file->sync() != 0 || file->close() != 0) {
      failed = IoResult::kFailed;
    } else {
      // The two strings are simply joined, so `dir` has to end in a separator.
      failed = drive.rename(temp, dir + name);
    }
    if (failed != IoResult::kOk) {
      // The file is dropped before its temporary entry is removed. The result of the removal is
      // ignored because the caller wants the first error; tests see from the free clusters and the
      // listing whether the room came back.
      file.reset();
      drive.remove(temp);
      return failed;
    }
    // A successful rename is not yet on the medium; this sync commits it. A failure here must
    // therefore count as a failed copy.
    return drive.syncDirectory(dir) == 0 ? IoResult::kOk : IoResult::kFailed;
  }

  FakeDos host;
  FatShelf shelf;
};

// In a series the number signs stand for the disk number, and each key press moves on by one:
// D01.IMG, then D02.IMG. A mapping without them names one image, which is opened again after a key
// instead.
TEST_F(FatDriveTest, FreshFloppiesOfASeriesAndASingleImageReadAfresh) {
  auto series = driveOn("D##.IMG,720");
  DiskFreeInfo info = series->diskFree(1, "A:\\");
  EXPECT_EQ(info.availClusters, 713);
  EXPECT_EQ(info.totalClusters, 713);
  EXPECT_EQ(info.bytesPerSector, 512);
  EXPECT_EQ(info.sectorsPerCluster, 2);
  // The second key is 'x': readKey hands back whatever was pressed and leaves its meaning to the
  // caller.
  host.keys = {' ', 'x'};
  EXPECT_EQ(series->readKey(), ' ');
  EXPECT_EQ(series->diskNumber(), 2u);
  EXPECT_TRUE(series->stat("A:\\"));
  EXPECT_EQ(series->readKey(), 'x');
  // Two names only: three disks have been in the drive by now, but the third was not asked for
  // anything, so it was not opened. The extra parentheses keep the macro from splitting its
  // argument at the comma inside the braces.
  EXPECT_EQ(shelf.opened, (std::vector<std::string>{"D01.IMG", "D02.IMG"}));
  // Syncing a disk not yet opened makes no image.
  EXPECT_EQ(series->syncVolume("A:\\"), 0);
  EXPECT_EQ(shelf.media.count("D03.IMG"), 0u);

  auto single = driveOn("ONE.IMG");
  // The shelf is shared with the series above, so its record is emptied before the second drive is
  // judged.
  shelf.opened.clear();
  EXPECT_EQ(single->diskFree(1, "").availClusters, 2847);  // 1.44 MB when no size is given
  host.keys = {' '};
  single->readKey();
  single->diskFree(1, "");
  EXPECT_EQ(shelf.opened, (std::vector<std::string>{"ONE.IMG", "ONE.IMG"}));
}

TEST_F(FatDriveTest, TheDiskIsLetGoBeforeTheKey) {
  auto drive = driveOn("D#.IMG,360");
  ASSERT_EQ(copyTo(*drive, "A:\\", "X.TXT", "x"), IoResult::kOk);
  host.keys = {' '};
  drive->readKey();
  // Finds where the key press stands in the host's log. An event before it saw a log of at most
  // `key` entries, an event after it at least `key` + 1. If the key is entry 3, a length of 3
  // means before and 4 means after.
  size_t key = 0;
  while (key < host.log.size() && host.log[key] != "key") ++key;
  ASSERT_LT(key, host.log.size());
  bool closed = false;
  for (const FatShelf::Event& e : shelf.events) {
    if (e.what == "close D1.IMG") {
      closed = true;
      EXPECT_LE(e.hostLogSize, key) << "closed after the key";
    }
    if (e.hostLogSize <= key) continue;
    EXPECT_EQ(e.what.find("D1.IMG"), std::string::npos) << e.what << " after the key";
  }
  // Without this the loop would also pass if the disk had not been closed at all.
  EXPECT_TRUE(closed);
}

// An image that cannot be opened and one that opens but holds no volume must look alike to a
// caller: each query gives its own failure value, and none of them makes or formats anything.
TEST_F(FatDriveTest, NotReady) {
  shelf.missing = {"GONE.IMG"};
  shelf.media["ZERO.IMG"] = std::make_unique<fat::MemoryDevice>(1474560);  // no FAT volume
  for (const char* mapping : {"GONE.IMG", "ZERO.IMG"}) {
    SCOPED_TRACE(mapping);
    auto drive = driveOn(mapping);
    EXPECT_EQ(drive->diskFree(1, "A:\\").sectorsPerCluster, kDriveQueryFailed);
    EXPECT_FALSE(drive->stat("A:\\"));
    EXPECT_FALSE(drive->stat("A:\\X.TXT"));
    std::vector<DirEntry> entries;
    EXPECT_FALSE(drive->listDirectory("A:\\", entries));
    std::string temp;
    IoResult result;
    EXPECT_FALSE(drive->createTemp("A:\\", "X.TXT", temp, result));
    EXPECT_EQ(result, IoResult::kFailed);
    EXPECT_EQ(drive->mediumMount(1, "A:\\"), "");
    EXPECT_FALSE(drive->openRead("A:\\X.TXT"));
    EXPECT_EQ(drive->remove("A:\\X.TXT"), -1);
  }
  EXPECT_EQ(shelf.media["ZERO.IMG"]->writeCount(), 0u);  // never formatted over
  // The medium that is there says what it holds instead of a volume.
  EXPECT_NE(host.err.find("Drive A: ZERO.IMG holds no FAT volume (no boot sector jump)\n"),
            std::string::npos)
      << host.err;
}

TEST_F(FatDriveTest, AMediumInUseIsNotReadyAfterALineThatSaysSo) {
  shelf.inUse = {"HELD.IMG"};
  auto drive = driveOn("HELD.IMG");
  EXPECT_FALSE(drive->stat("A:\\"));
  EXPECT_EQ(drive->diskFree(1, "A:\\").sectorsPerCluster, kDriveQueryFailed);
  EXPECT_EQ(drive->mediumMount(1, "A:\\"), "");
  std::string temp;
  IoResult result;
  // This is the fourth operation to meet the held image, and the message below still appears once.
  // The drive remembers for the current disk that it was reported, and readKey clears that even
  // when the same image comes back.
  EXPECT_FALSE(drive->createTemp("A:\\", "X.TXT", temp, result));
  // Said once per disk, and again for the disk after the next key.
  EXPECT_EQ(host.err, "Drive A: is in use by another program (HELD.IMG)\n");
  host.keys = {' '};
  drive->readKey();
  EXPECT_FALSE(drive->stat("A:\\"));
  EXPECT_EQ(host.err,
            "Drive A: is in use by another program (HELD.IMG)\n"
            "Drive A: is in use by another program (HELD.IMG)\n");
  EXPECT_EQ(shelf.media.count("HELD.IMG"), 0u);
}

// The shelf hands out read-only media for reading here, so a write through the wrong kind of
// opening could not succeed. openedForWriting gains one entry per opening, true when it was for
// writing.
TEST_F(FatDriveTest, ADiskIsOpenedForWritingOnlyWhenTheRunWritesIt) {
  shelf.readOnlyWhenReading = true;
  shelf.floppy("R.IMG", 720);
  auto drive = driveOn("R.IMG");
  // Reading: a listing, a status, a file.
  EXPECT_TRUE(drive->stat("A:\\"));
  std::vector<DirEntry> entries;
  EXPECT_TRUE(drive->listDirectory("A:\\", entries));
  // One entry for two operations: the listing used the opening that the status had made.
  EXPECT_EQ(shelf.openedForWriting, std::vector<bool>{false});
  // What only a destination asks opens it afresh for writing, once.
  EXPECT_EQ(drive->mediumMount(1, "A:\\"), "A:");
  EXPECT_EQ(drive->diskFree(1, "A:\\").availClusters, 713);
  ASSERT_EQ(copyTo(*drive, "A:\\", "X.TXT", "x"), IoResult::kOk);
  EXPECT_EQ(shelf.openedForWriting, (std::vector<bool>{false, true}));
  EXPECT_EQ(drive->syncVolume("A:\\"), 0);
  EXPECT_EQ(filesOn(*shelf.media["R.IMG"]).count("X.TXT"), 1u);

  // A drive whose sources the run deletes is opened for writing at once.
  auto mover = driveOn("R.IMG");
  // This has to come before the first operation, since the opening mode is chosen there. A plain
  // status then already opens the image for writing.
  mover->setWritesSources(true);
  shelf.openedForWriting.clear();
  EXPECT_TRUE(mover->stat("A:\\X.TXT"));
  EXPECT_EQ(shelf.openedForWriting, std::vector<bool>{true});
}

// passDisk steps over a disk without a key press and returns its name, or returns an empty string
// and leaves the disk in the drive. Only kSeriesImage, an image that was there before the run
// reached it, can be passed over.
TEST_F(FatDriveTest, OnlyAnImageOfASeriesThatExistedIsPassedOver) {
  shelf.floppy("D02.IMG", 720);
  auto series = driveOn("D##.IMG,720");
  EXPECT_EQ(series->diskOrigin(1), DiskOrigin::kMadeNow);  // D01.IMG is made
  EXPECT_EQ(series->passDisk(1), "");
  EXPECT_EQ(series->diskNumber(), 1u);
  host.keys = {' '};
  series->readKey();
  EXPECT_EQ(series->diskOrigin(1), DiskOrigin::kSeriesImage);
  // The number goes from 2 to 3 in this call alone. D03.IMG does not exist, so the origin query
  // below makes it and reports kMadeNow.
  EXPECT_EQ(series->passDisk(1), "D02.IMG");
  EXPECT_EQ(series->diskNumber(), 3u);
  EXPECT_EQ(series->diskOrigin(1), DiskOrigin::kMadeNow);

  shelf.floppy("ONE.IMG", 720);
  auto single = driveOn("ONE.IMG");
  EXPECT_EQ(single->diskOrigin(1), DiskOrigin::kOther);
  EXPECT_EQ(single->passDisk(1), "");
  EXPECT_TRUE(single->stat("A:\\"));  // still in the drive
}

TEST_F(FatDriveTest, CopiesGetTheirNameAliasStampAndArchiveBit) {
  auto drive = driveOn("A.IMG,1440");
  std::string data(3000, 'd');
  const int64_t when = 1600000001;  // an odd second: FAT keeps the even one below
  ASSERT_EQ(copyTo(*drive, "A:\\", "LONG FILE NAME.TXT", data, when), IoResult::kOk);
  ASSERT_EQ(copyTo(*drive, "A:\\", "SHORT.TXT", "s"), IoResult::kOk);

  for (const char* spelling :
       {"A:\\LONG FILE NAME.TXT", "a:\\long file name.txt", "A:\\LONGFI~1.TXT", "a:longfi~1.txt"}) {
    SCOPED_TRACE(spelling);
    std::optional<FileStatus> st = drive->stat(spelling);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->kind, EntryKind::kRegular);
    EXPECT_EQ(st->size, 3000u);
    EXPECT_FALSE(st->readOnly || st->hidden || st->system);
  }
  std::unique_ptr<File> in = drive->openRead("a:\\long file name.txt");
  ASSERT_TRUE(in);
  OpenFileInfo info;
  ASSERT_TRUE(in->info(info));
  EXPECT_EQ(info.size, 3000u);
  EXPECT_EQ(info.stamp, (Stamp{when - 1, 0}));
  std::string back(3000, '\0');
  // The result counts whole items, as fread does: four items of 1000 bytes are asked for, and the
  // 3000 bytes of the file give three. The buffer needs no more than 3000 bytes for that reason.
  EXPECT_EQ(in->read(back.data(), 1000, 4), 3u);
  EXPECT_EQ(back, data);
  EXPECT_EQ(in->close(), 0);

  std::vector<DirEntry> entries;
  ASSERT_TRUE(drive->listDirectory("A:", entries));
  ASSERT_EQ(entries.size(), 2u);  // no temporary entry left
  EXPECT_EQ(entries[0].name, "LONG FILE NAME.TXT");
  EXPECT_EQ(entries[1].name, "SHORT.TXT");

  // The drive lets go first, so that what follows reads the finished medium and not something the
  // drive still holds.
  drive->releaseDisk();
  auto volume = fat::Volume::open(*shelf.media["A.IMG"], nullptr);
  ASSERT_TRUE(volume);
  std::optional<fat::Entry> entry = volume->lookup("\\LONG FILE NAME.TXT");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->shortName, "LONGFI~1.TXT");
  // Equality, not a bit test: a temporary entry is hidden, so this also shows that the hidden mark
  // did not survive the rename.
  EXPECT_EQ(entry->attributes, fat::kAttrArchive);
  EXPECT_EQ((fat::DosStamp{entry->dosTime, entry->dosDate}), fat::dosStampFromUnix(when));
  // 3000 bytes need 6 clusters of 512 bytes and the one-byte file needs 1, so 2840 remain. The
  // extra entries of the long name lie in the fixed root directory and cost no cluster.
  EXPECT_EQ(volume->freeClusters(), 2847u - 6 - 1);
}

TEST_F(FatDriveTest, TimesReadBackAsTheStampHoldsThem) {
  // A zone whose autumn switch repeats an hour: both 02:30 of 2020-10-25
  // are held as they are, in local time.
  const char* saved = std::getenv("TZ");
  // Copied because the text getenv points to may change once setenv replaces the variable. After
  // that, `saved` serves only to tell whether TZ was set at all.
  std::string before = saved != nullptr ? saved : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  // Makes the C library take up the new zone; the conversions to and from local time below depend
  // on it.
  tzset();
  auto drive = driveOn("T.IMG,720");
  struct Case {
    int64_t seconds;
    int64_t held;
  };
  // FAT stamps run from 1980 to 2107 in steps of two seconds, so times outside are held at the
  // nearest end. The zone is one hour ahead of UTC in winter, so local midnight of 1980-01-01 is
  // 315532800 - 3600 = 315529200.
  const Case cases[] = {
      {1603585800, 1603585800},  // 02:30 CEST
      {1603589400, 1603589400},  // 02:30 CET, an hour later
      {1603589401, 1603589400},  // odd seconds: the even one below
      {1593561599, 1593561598},  // a summer evening
      {315532800, 315532800},    // 1980-01-01 01:00 local
      {100000000, 315529200},    // 1973: the stamp holds 1980-01-01 00:00 local
      {4500000000, 4354815598},  // after 2107: 2107-12-31 23:59:58 local
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    std::string temp;
    IoResult created;
    std::unique_ptr<File> file = drive->createTemp("A:\\", "T.TXT", temp, created);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->setStamp({c.seconds, 123}), 0);
    OpenFileInfo info;
    ASSERT_TRUE(file->info(info));
    EXPECT_EQ(info.stamp, (Stamp{c.held, 0}));
    // The temporary is not renamed in this test, so it is closed and removed before the next round
    // uses the same name.
    file.reset();
    drive->remove(temp);
  }
  if (saved != nullptr) {
    setenv("TZ", before.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(FatDriveTest, ARenameNeverReplacesAndAFailedCopyGivesItsRoomBack) {
  auto drive = driveOn("A.IMG,720");
  ASSERT_EQ(copyTo(*drive, "A:\\", "A.TXT", "first"), IoResult::kOk);
  uint16_t before = drive->diskFree(1, "").availClusters;
  // Differs from the existing name only in case, so it is the same name to FAT. Its 5000 bytes
  // would take 5 clusters, and the unchanged free count below shows that none stay in use.
  EXPECT_EQ(copyTo(*drive, "A:\\", "a.txt", std::string(5000, 'x')), IoResult::kExists);
  // With the directory in front this spells "A:\\A.TXT" with a doubled backslash, which must still
  // be recognized as the existing file.
  EXPECT_EQ(copyTo(*drive, "A:\\", "\\A.TXT", "y"), IoResult::kExists);
  EXPECT_EQ(drive->diskFree(1, "").availClusters, before);
  std::vector<DirEntry> entries;
  ASSERT_TRUE(drive->listDirectory("A:\\", entries));
  ASSERT_EQ(entries.size(), 1u);
  drive->releaseDisk();
  EXPECT_EQ(filesOn(*shelf.media["A.IMG"]),
            (std::map<std::string, std::string>{{"A.TXT", "first"}}));
}

TEST_F(FatDriveTest, RenamedCopiesTakeTheirNamesAtTheSyncTwoFlushesABatch) {
  auto drive = driveOn("B.IMG,720");
  std::vector<std::string> temps;
  for (int i = 0; i < 5; ++i) {
    std::string temp;
    IoResult created;
    std::unique_ptr<File> file =
        drive->createTemp("A:\\", "F" + std::to_string(i) + ".DAT", temp, created);
    ASSERT_TRUE(file);
    std::string data(3000 + i, static_cast<char>('0' + i));
    ASSERT_EQ(file->write(data.data(), 1, static_cast<uint32_t>(data.size())), data.size());
    ASSERT_EQ(file->setStamp({1600000000, 0}), 0);
    ASSERT_EQ(file->close(), 0);
    temps.push_back(temp);
  }
  // Puts the data on the medium before any rename. It also comes before the count starts, so its
  // flushes are not charged to the commit of the names.
  ASSERT_EQ(drive->syncVolume("A:\\"), 0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(drive->rename(temps[static_cast<size_t>(i)], "A:\\F" + std::to_string(i) + ".DAT"),
              IoResult::kOk);
  }
  // A name the batch holds is taken already.
  std::string temp;
  IoResult created;
  EXPECT_FALSE(drive->createTemp("A:\\", "f2.dat", temp, created));
  EXPECT_EQ(created, IoResult::kExists);
  size_t before = 0;
  // The comparison adds 1 for a match and 0 otherwise, so this counts the flushes so far. The
  // commit of all five names may add at most two, so the cost belongs to the batch and not to each
  // file.
  for (const FatShelf::Event& e : shelf.events) before += e.what == "flush B.IMG";
  ASSERT_EQ(drive->syncDirectory("A:\\"), 0);
  size_t after = 0;
  for (const FatShelf::Event& e : shelf.events) after += e.what == "flush B.IMG";
  EXPECT_LE(after - before, 2u);
  drive->releaseDisk();
  auto files = filesOn(*shelf.media["B.IMG"]);
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files["F4.DAT"], std::string(3004, '4'));

  // A look-up before the sync finds the renamed copy.
  auto again = driveOn("B.IMG,720");
  ASSERT_TRUE(again->createTemp("A:\\", "LATE.DAT", temp, created));
  ASSERT_EQ(again->rename(temp, "A:\\LATE.DAT"), IoResult::kOk);
  EXPECT_TRUE(again->stat("a:\\late.dat"));
}

// The sync inside copyTo has already committed everything. Volume sync, directory sync and release
// must each notice that nothing is waiting and succeed without touching the medium.
TEST_F(FatDriveTest, ASyncWithNothingWrittenFlushesNothing) {
  auto drive = driveOn("N.IMG,720");
  ASSERT_EQ(copyTo(*drive, "A:\\", "ONE.TXT", "1"), IoResult::kOk);
  auto flushes = [&] {
    size_t n = 0;
    for (const FatShelf::Event& e : shelf.events) n += e.what == "flush N.IMG";
    return n;
  };
  size_t before = flushes();
  EXPECT_EQ(drive->syncVolume("A:\\"), 0);
  EXPECT_EQ(drive->syncDirectory("A:\\"), 0);
  EXPECT_TRUE(drive->releaseDisk());
  EXPECT_EQ(flushes(), before);
}

TEST_F(FatDriveTest, ASyncThatCannotNameTheCopiesFails) {
  // The shelf owns the device and keeps it when the drive lets go, so this reference can be used
  // to make flushes fail and to read the result at the end.
  fat::MemoryDevice& device = shelf.floppy("C.IMG", 720);
  auto drive = driveOn("C.IMG");
  std::string temp;
  IoResult created;
  std::unique_ptr<File> file = drive->createTemp("A:\\", "X.TXT", temp, created);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->write("abc", 1, 3), 3u);
  ASSERT_EQ(file->close(), 0);
  ASSERT_EQ(drive->rename(temp, "A:\\X.TXT"), IoResult::kOk);
  device.failFlushes(true);
  EXPECT_EQ(drive->syncDirectory("A:\\"), -1);
  device.failFlushes(false);
  // The failed sync gives the batch up and does not keep it for another try: the renamed copy is
  // no longer found, the next sync has nothing to do and succeeds, and no file appears on the
  // medium.
  EXPECT_FALSE(drive->stat("A:\\X.TXT"));
  EXPECT_EQ(drive->syncDirectory("A:\\"), 0);
  drive->releaseDisk();
  EXPECT_TRUE(filesOn(device).empty());
}

// A new image of a series as the real media make it: unnamed, its flushes
// waiting, until the drive names it.
class NewImageTest : public FatDriveTest {
 protected:
  void SetUp() override { shelf.newImagesUnnamed = true; }

  // Copies `names` as a batch is committed: each written and closed, the
  // data's sync, every rename, the names' sync. The second sync's result.
  int batch(FatDrive& drive, const std::vector<std::string>& names) {
    std::vector<std::string> temps;
    for (const std::string& name : names) {
      std::string temp;
      IoResult created;
      std::unique_ptr<File> file = drive.createTemp("A:\\", name, temp, created);
      if (!file || file->write(name.data(), 1, static_cast<uint32_t>(name.size())) != name.size() ||
          file->close() != 0) {
        return -2;
      }
      temps.push_back(temp);
    }
    if (drive.syncVolume("A:\\") != 0) return -3;
    // Noted between the two syncs, so a test can tell which flushes belong to the data and which
    // to the names.
    dataSynced = kinds("N01.IMG");
    for (size_t i = 0; i < names.size(); ++i) {
      if (drive.rename(temps[i], "A:\\" + names[i]) != IoResult::kOk) return -4;
    }
    return drive.syncVolume("A:\\");
  }

  // The flushes and names of medium `path` so far, in order: "F", "N".
  std::string kinds(const std::string& path) const {
    std::string seen;
    for (const FatShelf::Event& e : shelf.events) {
      if (e.what == "flush " + path) seen += 'F';
      if (e.what == "name " + path) seen += 'N';
    }
    return seen;
  }

  std::string dataSynced;  // kinds() when the last batch's data was synced
};

// An unnamed image needs no careful order, since nobody can find it by name yet: everything waits
// for one flush, and then the name is given. Once it has a name, a batch goes back to several
// ordered flushes.
TEST_F(NewImageTest, ItTakesItsNameWithItsFirstBatchAfterOneFlushAndLaterBatchesFlushAsEver) {
  auto drive = driveOn("N##.IMG,720");
  ASSERT_EQ(drive->makeDirectory("A:\\SUB"), 0);
  ASSERT_EQ(batch(*drive, {"ONE.TXT", "A LONG NAME.TXT", "THREE.TXT"}), 0);
  // Nothing reached the medium before the names were given; then one flush
  // put all of it there, before the name.
  EXPECT_EQ(dataSynced, "");
  EXPECT_EQ(kinds("N01.IMG"), "FN");
  std::unique_ptr<fat::MemoryDevice> named = shelf.durable("N01.IMG", SIZE_MAX);
  // The directory made earlier is absent because filesOn reports files only.
  EXPECT_EQ(filesOn(*named),
            (std::map<std::string, std::string>{{"A LONG NAME.TXT", "A LONG NAME.TXT"},
                                                {"ONE.TXT", "ONE.TXT"},
                                                {"THREE.TXT", "THREE.TXT"}}));
  // A named image's batches keep their order of flushes: the records, the
  // data and FAT, the names.
  ASSERT_EQ(batch(*drive, {"FOUR.TXT"}), 0);
  // Read in parts: "FN" is the first batch, "FF" the data sync of the second, and the last "F" its
  // names. The release afterwards adds none.
  EXPECT_EQ(kinds("N01.IMG"), "FNFFF");
  EXPECT_EQ(dataSynced, "FNFF");
  EXPECT_TRUE(drive->releaseDisk());
  EXPECT_EQ(kinds("N01.IMG"), "FNFFF");
  EXPECT_EQ(filesOn(*shelf.media["N01.IMG"]).size(), 4u);
}

TEST_F(NewImageTest, OneLetGoBeforeAnyBatchIsNamedAllTheSame) {
  struct Case {
    const char* label;
    bool copyInProgress;
  };
  for (const Case& c : {Case{"empty", false}, Case{"a copy not yet renamed", true}}) {
    SCOPED_TRACE(c.label);
    // Both cases use N01.IMG. Emptying the shelf makes the drive create it anew, and emptying the
    // events lets kinds() start from nothing.
    shelf.media.clear();
    shelf.events.clear();
    auto drive = driveOn("N##.IMG,720");
    ASSERT_EQ(drive->diskFree(1, "A:\\").availClusters, 713);
    std::unique_ptr<File> file;
    if (c.copyInProgress) {
      std::string temp;
      IoResult created;
      file = drive->createTemp("A:\\", "HALF.TXT", temp, created);
      ASSERT_TRUE(file);
      ASSERT_EQ(file->write("half", 1, 4), 4u);
    }
    host.keys = {' '};
    // The key lets the disk go while the file object of the second case still exists. The image is
    // flushed once and named, and the unfinished copy is left out of it.
    drive->readKey();
    EXPECT_EQ(kinds("N01.IMG"), "FN");
    EXPECT_TRUE(filesOn(*shelf.durable("N01.IMG", SIZE_MAX)).empty());
    std::unique_ptr<fat::Volume> volume = fat::Volume::open(*shelf.media["N01.IMG"], nullptr);
    ASSERT_TRUE(volume);
    // The four bytes of the unfinished copy had one cluster, and it is free again: the count is
    // that of a fresh disk in both cases.
    EXPECT_EQ(volume->freeClusters(), 713u);
  }
}

TEST_F(NewImageTest, ANameTakenMeanwhileFailsTheBatchAndTheLineSaysSoAfterItsError) {
  shelf.namesTaken = {"N01.IMG"};
  auto drive = driveOn("N##.IMG,720");
  EXPECT_EQ(batch(*drive, {"ONE.TXT"}), -1);
  // The flush was done, but the name could not be given, so there is no "N". The medium counts as
  // lost from here on: each later operation on this disk fails.
  EXPECT_EQ(kinds("N01.IMG"), "F");
  // The batch's error comes first; the line follows at the next operation.
  EXPECT_EQ(host.err, "");
  EXPECT_FALSE(drive->stat("A:\\ONE.TXT"));
  EXPECT_EQ(drive->syncVolume("A:\\"), -1);
  EXPECT_EQ(host.err, "Drive A: is in use by another program (N01.IMG)\n");
  std::string temp;
  IoResult created;
  EXPECT_FALSE(drive->createTemp("A:\\", "TWO.TXT", temp, created));
  // Letting the disk go neither repeats the message nor tries the name again.
  drive->releaseDisk();
  EXPECT_EQ(host.err, "Drive A: is in use by another program (N01.IMG)\n");
  EXPECT_EQ(kinds("N01.IMG"), "F");
  // The next disk of the series is made and named as ever.
  host.keys = {' '};
  drive->readKey();
  EXPECT_EQ(batch(*drive, {"TWO.TXT"}), 0);
  EXPECT_EQ(kinds("N02.IMG"), "FN");
}

TEST_F(FatDriveTest, LargeCopiesAndABatchOfThemArriveWhole) {
  auto device = std::make_unique<fat::MemoryDevice>(uint64_t{16} << 20);
  std::optional<fat::Bpb> bpb = fat::volumeBpb(device->size(), 4, fat::FatType::kFat16);
  ASSERT_TRUE(bpb);
  ASSERT_TRUE(fat::formatVolume(*device, *bpb, nullptr));
  // Taken before the next line moves the device into the shelf and leaves this pointer empty.
  shelf.initial["BIG.IMG"] = device->bytes();
  shelf.media["BIG.IMG"] = std::move(device);
  auto drive = driveOn("BIG.IMG");
  // Three copies in progress at once, as a batch has them, of sizes around
  // what the drive holds in memory.
  const uint32_t sizes[] = {1536 * 1024, 1536 * 1024 + 7, 3 * 1024 * 1024 + 1};
  std::vector<std::string> temps;
  std::vector<std::unique_ptr<File>> files;
  for (size_t f = 0; f < std::size(sizes); ++f) {
    std::string temp;
    IoResult created;
    files.push_back(drive->createTemp("A:\\", "BIG" + std::to_string(f) + ".BIN", temp, created));
    ASSERT_TRUE(files.back());
    temps.push_back(temp);
  }
  std::string chunk(65536, '\0');
  for (size_t f = 0; f < files.size(); ++f) {
    for (uint32_t done = 0; done < sizes[f];) {
      // The last piece is shorter: the second file is 24 full pieces of 65,536 bytes and then 7
      // bytes, the third 48 pieces and then 1.
      uint32_t n = std::min<uint32_t>(65536, sizes[f] - done);
      // Each byte follows from its offset in the whole file and the file's index, so the three
      // files differ at any one offset. The check at the end recomputes the same formula and would
      // show data that went to the wrong file.
      for (uint32_t i = 0; i < n; ++i) chunk[i] = static_cast<char>((done + i) * 7 + f);
      ASSERT_EQ(files[f]->write(chunk.data(), 1, n), n);
      done += n;
    }
    OpenFileInfo info;
    ASSERT_TRUE(files[f]->info(info));
    EXPECT_EQ(info.size, sizes[f]);
    ASSERT_EQ(files[f]->close(), 0);
  }
  uint16_t free = drive->diskFree(1, "").availClusters;
  ASSERT_EQ(drive->syncVolume("A:\\"), 0);
  for (size_t f = 0; f < files.size(); ++f) {
    ASSERT_EQ(drive->rename(temps[f], "A:\\BIG" + std::to_string(f) + ".BIN"), IoResult::kOk);
  }
  ASSERT_EQ(drive->syncDirectory("A:\\"), 0);
  EXPECT_EQ(drive->diskFree(1, "").availClusters, free);  // counted while they waited
  drive->releaseDisk();
  auto onDisk = filesOn(*shelf.media["BIG.IMG"]);
  ASSERT_EQ(onDisk.size(), 3u);
  for (size_t f = 0; f < files.size(); ++f) {
    const std::string& data = onDisk["BIG" + std::to_string(f) + ".BIN"];
    ASSERT_EQ(data.size(), sizes[f]);
    bool same = true;
    for (uint32_t i = 0; i < sizes[f] && same; ++i) same = data[i] == static_cast<char>(i * 7 + f);
    EXPECT_TRUE(same) << f;
  }
}

TEST_F(FatDriveTest, AFullRootDirectoryAndAFullDiskAreFull) {
  // The disk has 320 sectors: 1 for the boot sector, 2 for the FATs and 4 for the root leave 313.
  // The root takes 64 * 32 = 2048 bytes, which is those 4 sectors.
  auto drive = driveOn("R.IMG,160");  // 64 root entries, 313 clusters of 512 bytes
  // The last round starts with one free root entry, so a copy must manage with a single entry for
  // both its temporary and its final name.
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(copyTo(*drive, "A:\\", "F" + std::to_string(i) + ".TXT", "x"), IoResult::kOk) << i;
  }
  // Fails for want of a root entry although 249 clusters are free, and the count below shows that
  // the attempt kept none of them.
  EXPECT_EQ(copyTo(*drive, "A:\\", "MORE.TXT", "x"), IoResult::kFull);
  EXPECT_EQ(drive->diskFree(1, "").availClusters, 313 - 64);

  auto other = driveOn("S.IMG,160");
  std::string temp;
  IoResult created;
  std::unique_ptr<File> file = other->createTemp("A:\\", "S.TXT", temp, created);
  ASSERT_TRUE(file);
  std::string cluster(512, 'c');
  for (int i = 0; i < 313; ++i) ASSERT_EQ(file->write(cluster.data(), 512, 1), 1u) << i;
  // The drive must report the full disk at the write itself, not first at a sync. The error then
  // stays with the file, so its sync fails too, while removing the temporary still returns all 313
  // clusters.
  EXPECT_EQ(file->write(cluster.data(), 512, 1), 0u);
  EXPECT_EQ(file->error(), IoResult::kFull);
  EXPECT_EQ(file->sync(), -1);
  file.reset();
  EXPECT_EQ(other->remove(temp), 0);
  EXPECT_EQ(other->diskFree(1, "").availClusters, 313);
}

TEST_F(FatDriveTest, AttributesComeFromTheEntryAndReadOnlyFilesStay) {
  fat::MemoryDevice& device = shelf.floppy("A.IMG", 1440);
  {
    auto drive = driveOn("A.IMG");
    for (const char* name : {"RO.TXT", "HID.TXT", "SYS.TXT", "PLAIN.TXT"}) {
      ASSERT_EQ(copyTo(*drive, "A:\\", name, name), IoResult::kOk);
    }
  }
  {
    // The drive's scope has ended, so the volume opened here is alone on the device. This scope
    // ends in turn before the next drive reads the patched bytes.
    auto volume = fat::Volume::open(device, nullptr);
    ASSERT_TRUE(volume);
    ASSERT_TRUE(volume->makeDirectory("\\SUB"));
    const std::pair<const char*, uint8_t> marks[] = {{"\\RO.TXT", fat::kAttrReadOnly},
                                                     {"\\HID.TXT", fat::kAttrHidden},
                                                     {"\\SYS.TXT", fat::kAttrSystem}};
    for (const auto& [path, bit] : marks) {
      std::optional<fat::Entry> entry = volume->lookup(path);
      ASSERT_TRUE(entry);
      // The fixed root: the entry's attribute byte, patched in place.
      uint64_t at = uint64_t{volume->bpb().firstRootSector} * volume->bytesPerSector() +
                    uint64_t{entry->ref.slot} * fat::kDirEntrySize + 11;
      device.bytes()[at] |= bit;
    }
  }
  auto drive = driveOn("A.IMG");
  EXPECT_TRUE(drive->stat("A:\\RO.TXT")->readOnly);
  EXPECT_TRUE(drive->stat("A:\\HID.TXT")->hidden);
  EXPECT_TRUE(drive->stat("A:\\SYS.TXT")->system);
  EXPECT_EQ(drive->stat("A:\\SUB")->kind, EntryKind::kDirectory);
  // A device name is recognized in any existing directory, so this is a device although SUB has no
  // such entry.
  EXPECT_EQ(drive->stat("A:\\SUB\\NUL")->kind, EntryKind::kDevice);
  // Read-only files, directories and missing names are refused with the same -1. Hidden files can
  // be removed, which leaves only RO.TXT and SYS.TXT at the end.
  EXPECT_EQ(drive->remove("A:\\RO.TXT"), -1);
  EXPECT_EQ(drive->remove("A:\\SUB"), -1);
  EXPECT_EQ(drive->remove("A:\\NONE.TXT"), -1);
  EXPECT_EQ(drive->remove("a:\\plain.txt"), 0);
  EXPECT_EQ(drive->remove("A:\\HID.TXT"), 0);
  drive->releaseDisk();
  EXPECT_EQ(filesOn(device),
            (std::map<std::string, std::string>{{"RO.TXT", "RO.TXT"}, {"SYS.TXT", "SYS.TXT"}}));
}

TEST_F(FatDriveTest, ASourceIsDeletedOnlyWhileItIsTheFileThatWasOpened) {
  auto drive = driveOn("S.IMG,720");
  for (const char* name : {"SAME.TXT", "GONE.TXT", "NEWER.TXT", "SWAP.TXT"}) {
    ASSERT_EQ(copyTo(*drive, "A:\\", name, std::string(700, 'o')), IoResult::kOk);
  }
  // Opens the file as the transfer would and returns its reference. The reference is used long
  // after the File object is gone, so it has to stand on its own.
  auto refOf = [&](const char* path) {
    std::unique_ptr<File> file = drive->openRead(path);
    EXPECT_TRUE(file);
    OpenFileInfo info;
    EXPECT_TRUE(file->info(info));
    EXPECT_EQ(info.permissions, 0644);
    EXPECT_EQ(file->close(), 0);
    return file->sourceRef();
  };
  auto same = refOf("A:\\SAME.TXT");
  auto gone = refOf("a:\\gone.txt");
  auto newer = refOf("A:\\NEWER.TXT");
  // Gone, and another file of that name in its place; rewritten with
  // another time.
  ASSERT_EQ(drive->remove("A:\\GONE.TXT"), 0);
  // The replacement has the same name, size, content and stamp as the file that was opened, so
  // none of these is enough for removeSource to accept it.
  ASSERT_EQ(copyTo(*drive, "A:\\", "GONE.TXT", std::string(700, 'o')), IoResult::kOk);
  ASSERT_EQ(drive->remove("A:\\NEWER.TXT"), 0);
  ASSERT_EQ(copyTo(*drive, "A:\\", "NEWER.TXT", std::string(700, 'o'), 1700000000), IoResult::kOk);
  EXPECT_EQ(drive->removeSource(*same), RemoveResult::kRemoved);
  // The first call removed the file, so the reference no longer matches anything. That counts as
  // changed, not as removed a second time.
  EXPECT_EQ(drive->removeSource(*same), RemoveResult::kChanged);
  EXPECT_EQ(drive->removeSource(*gone), RemoveResult::kChanged);
  EXPECT_EQ(drive->removeSource(*newer), RemoveResult::kChanged);
  {
    std::string temp;
    IoResult created;
    std::unique_ptr<File> file = drive->createTemp("A:\\", "RO.TXT", temp, created);
    ASSERT_TRUE(file);
    // Permissions without a write bit become the read-only attribute. removeSource then answers
    // kKept, which differs from kChanged: the file is still the right one but may not be deleted.
    ASSERT_EQ(file->setPermissions(0444), 0);
    OpenFileInfo info;
    ASSERT_TRUE(file->info(info));
    EXPECT_EQ(info.permissions, 0444);
    ASSERT_EQ(file->close(), 0);
    ASSERT_EQ(drive->rename(temp, "A:\\RO.TXT"), IoResult::kOk);
    EXPECT_TRUE(drive->stat("A:\\RO.TXT")->readOnly);
  }
  std::unique_ptr<File> roFile = drive->openRead("A:\\RO.TXT");
  ASSERT_TRUE(roFile);
  auto ro = roFile->sourceRef();
  EXPECT_EQ(drive->removeSource(*ro), RemoveResult::kKept);
  EXPECT_TRUE(drive->stat("A:\\RO.TXT"));

  // After the key another disk may be in the drive: nothing is deleted.
  auto swap = refOf("A:\\SWAP.TXT");
  host.keys = {' '};
  drive->readKey();
  // The same image is back in the drive and the file is untouched, yet the reference is refused:
  // it is tied to the disk as it was opened before the key.
  EXPECT_EQ(drive->removeSource(*swap), RemoveResult::kChanged);
  EXPECT_TRUE(drive->stat("A:\\SWAP.TXT"));

  // A second drive on the same letter and image does not hold the reference, so it belongs to the
  // drive object that opened the file.
  FatDrive other('A', *parseDriveMap("S.IMG"), host, shelf.opener());
  EXPECT_FALSE(other.holds(*swap));
  EXPECT_TRUE(drive->holds(*swap));
}

TEST_F(FatDriveTest, DirectoriesAreMadeOneLevelAtATime) {
  auto drive = driveOn("M.IMG,1440");
  EXPECT_EQ(drive->mediumMount(1, "A:\\"), "A:");
  EXPECT_EQ(drive->makeDirectory("A:\\GAMES\\DOOM"), -1);  // no parent
  EXPECT_EQ(drive->makeDirectory("A:\\GAMES"), 0);
  EXPECT_EQ(drive->makeDirectory("a:\\games"), -1);  // there already
  EXPECT_EQ(drive->makeDirectory("A:\\GAMES\\Doom Two"), 0);
  EXPECT_EQ(drive->makeDirectory("A:\\"), -1);
  EXPECT_EQ(drive->stat("A:\\games\\DOOM TWO")->kind, EntryKind::kDirectory);
  // The alias of "Doom Two" loses the space and keeps six letters: DOOMTW~1.
  EXPECT_TRUE(drive->entryExists("A:\\GAMES\\DOOMTW~1"));
  ASSERT_EQ(copyTo(*drive, "A:\\GAMES\\Doom Two\\", "README.TXT", "r"), IoResult::kOk);
  std::vector<DirEntry> entries;
  ASSERT_TRUE(drive->listDirectory("A:\\GAMES\\DOOM TWO", entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "README.TXT");
}

// existingAmong returns the indices of the names that exist, in ascending order, and asks the
// callback for a path only when it needs one. For each directory the result is compared with one
// entryExists call per name.
TEST_F(FatDriveTest, ExistingAmongAnswersAsEachLookUpWouldAndAnEmptyDirectoryAsksForNoPath) {
  auto drive = driveOn("E.IMG,1440");
  ASSERT_EQ(drive->makeDirectory("A:\\SUB"), 0);
  ASSERT_EQ(drive->makeDirectory("A:\\FULL"), 0);
  ASSERT_EQ(copyTo(*drive, "A:\\FULL\\", "Letter to Ann.txt", "a"), IoResult::kOk);
  ASSERT_EQ(copyTo(*drive, "A:\\FULL\\", "B.TXT", "b"), IoResult::kOk);
  ASSERT_EQ(drive->makeDirectory("A:\\FULL\\DIR"), 0);
  const std::vector<std::string> names = {
      "X.TXT", "b.txt", "LETTER~1.TXT", "DIR", "LETTER TO ANN.TXT", "C.TXT"};
  struct Case {
    const char* dir;
    std::vector<size_t> found;
    bool asks;  // whether any path is formed
  };
  const Case cases[] = {
      {"A:\\SUB\\", {}, false},            // empty: answered at once
      {"A:\\NONE\\", {}, true},            // missing: each look-up fails as before
      {"A:\\FULL\\", {1, 2, 3, 4}, true},  // any case, alias and long name, a directory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    size_t asked = 0;
    std::vector<size_t> found = drive->existingAmong(c.dir, names.size(), [&](size_t i) {
      ++asked;
      return c.dir + names[i];
    });
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(asked > 0, c.asks);
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(drive->entryExists(c.dir + names[i]),
                std::find(found.begin(), found.end(), i) != found.end())
          << names[i];
    }
  }
}

TEST_F(FatDriveTest, TemporariesThatAKilledRunLeftAreSwept) {
  fat::MemoryDevice& device = shelf.floppy("K.IMG", 720);
  std::vector<uint8_t> cut;
  {
    // A copy finished and flushed but never committed: what a kill leaves.
    auto volume = fat::Volume::open(device, nullptr);
    ASSERT_TRUE(volume);
    auto writer = volume->createTemp("", "LEFT.TXT");
    ASSERT_TRUE(writer);
    std::string data(5000, 'k');
    ASSERT_TRUE(writer->write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
    ASSERT_TRUE(writer->finish(0, 0x21, 0));
    ASSERT_TRUE(volume->flush());
    // The bytes are saved while the writer and the volume still exist. Their destruction at the
    // end of the scope may tidy the device, so the saved state is put back afterwards.
    cut = device.bytes();
  }
  device.bytes() = cut;
  auto drive = driveOn("K.IMG");
  std::vector<DirEntry> entries;
  ASSERT_TRUE(drive->listDirectory("A:\\", entries));
  ASSERT_EQ(entries.size(), 1u);
  // Listing only reads, so the leftover is still there and shows as hidden. The copy that follows
  // is the first write, and that is what sweeps it.
  EXPECT_TRUE(entries[0].status.hidden);
  ASSERT_EQ(copyTo(*drive, "A:\\", "NEW.TXT", "n"), IoResult::kOk);
  entries.clear();
  ASSERT_TRUE(drive->listDirectory("A:\\", entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "NEW.TXT");
  // The temporary entry never named its chain, but it recorded it: the
  // first write took those 5 clusters back.
  EXPECT_EQ(drive->diskFree(1, "").availClusters, 713 - 1);
}

}  // namespace
}  // namespace qd
