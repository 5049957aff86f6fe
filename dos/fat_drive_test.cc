#include "dos/fat_drive.h"

#include <gtest/gtest.h>

#include <ctime>

#include "dos/fake_dos.h"
#include "dos/fat/layout.h"
#include "test/fat_media.h"

namespace qd {
namespace {

TEST(FatDrive, PresentFigures) {
  struct Case {
    uint32_t bytesPerSector, sectorsPerCluster;
    uint64_t freeClusters, totalClusters;
    uint16_t avail, total, sectors;
  };
  const Case cases[] = {
      {512, 1, 2847, 2847, 2847, 2847, 1},  // a fresh 1.44 MB floppy
      {512, 2, 713, 713, 713, 713, 2},
      {512, 4, 32766, 40000, 32766, 40000, 4},
      {512, 4, 32767, 40000, 16383, 20000, 8},                     // one more doubles the cluster
      {512, 64, 1000000, 1048000, 31250, 32750, 2048},             // 32 GiB of 32 KiB clusters
      {4096, 1, 70000, 70000, 17500, 17500, 4},                    // 4 KiB sectors
      {512, 1, uint64_t{1} << 40, uint64_t{1} << 40, 32766, 0xFFFF, 0x8000},  // cluster bound
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sectorsPerCluster << " x " << c.freeClusters);
    DiskFreeInfo info = FatDrive::presentFigures(c.bytesPerSector, c.sectorsPerCluster,
                                                 c.freeClusters, c.totalClusters);
    EXPECT_EQ(info.availClusters, c.avail);
    EXPECT_EQ(info.totalClusters, c.total);
    EXPECT_EQ(info.bytesPerSector, c.bytesPerSector);
    EXPECT_EQ(info.sectorsPerCluster, c.sectors);
  }
  EXPECT_EQ(FatDrive::presentFigures(0, 1, 10, 10).sectorsPerCluster, kDriveQueryFailed);
}

TEST(FatDrive, VolumePaths) {
  FakeDos host;
  FatDrive drive('A', *parseDriveMap("x.img"), host);
  struct Case {
    const char* dos;
    const char* volume;  // nullptr: not on this drive
  };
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
    ASSERT_EQ(got.has_value(), c.volume != nullptr);
    if (got) {
      EXPECT_EQ(*got, c.volume);
    }
  }
}

class FatDriveTest : public ::testing::Test {
 protected:
  std::unique_ptr<FatDrive> driveOn(const std::string& mapping) {
    shelf.hostLog = &host.log;
    return std::make_unique<FatDrive>('A', *parseDriveMap(mapping), host, shelf.opener());
  }

  // A copy of `data` named `name` in `dir`, stamped `seconds`, through the
  // operations the transfer uses. Returns the rename's result.
  int copyTo(FatDrive& drive, const std::string& dir, const std::string& name,
             const std::string& data, int64_t seconds = 1600000000) {
    std::string temp;
    std::unique_ptr<File> file = drive.createTemp(dir, temp);
    if (!file) return -2;
    if (!data.empty() && file->write(data.data(), 1, static_cast<uint32_t>(data.size())) !=
                             data.size()) {
      file.reset();
      drive.remove(temp);
      return -3;
    }
    if (file->flush() != 0 || file->setStamp({seconds, 5}) != 0 || file->sync() != 0 ||
        file->close() != 0) {
      return -4;
    }
    int renamed = drive.rename(temp, dir + name);
    if (renamed != 0) {
      drive.remove(temp);
      return renamed;
    }
    return drive.syncDirectory(dir);
  }

  FakeDos host;
  FatShelf shelf;
};

TEST_F(FatDriveTest, FreshFloppiesOfASeriesAndASingleImageReadAfresh) {
  auto series = driveOn("D##.IMG,720");
  DiskFreeInfo info = series->diskFree(1, "A:\\");
  EXPECT_EQ(info.availClusters, 713);
  EXPECT_EQ(info.totalClusters, 713);
  EXPECT_EQ(info.bytesPerSector, 512);
  EXPECT_EQ(info.sectorsPerCluster, 2);
  host.keys = {' ', 'x'};
  EXPECT_EQ(series->readKey(), ' ');
  EXPECT_EQ(series->diskNumber(), 2u);
  EXPECT_TRUE(series->stat("A:\\"));
  EXPECT_EQ(series->readKey(), 'x');
  EXPECT_EQ(shelf.opened, (std::vector<std::string>{"D01.IMG", "D02.IMG"}));
  // Syncing a disk not yet opened makes no image.
  EXPECT_EQ(series->syncVolume("A:\\"), 0);
  EXPECT_EQ(shelf.media.count("D03.IMG"), 0u);

  auto single = driveOn("ONE.IMG");
  shelf.opened.clear();
  EXPECT_EQ(single->diskFree(1, "").availClusters, 2847);  // 1.44 MB when no size is given
  host.keys = {' '};
  single->readKey();
  single->diskFree(1, "");
  EXPECT_EQ(shelf.opened, (std::vector<std::string>{"ONE.IMG", "ONE.IMG"}));
}

TEST_F(FatDriveTest, TheDiskIsLetGoBeforeTheKey) {
  auto drive = driveOn("D#.IMG,360");
  ASSERT_EQ(copyTo(*drive, "A:\\", "X.TXT", "x"), 0);
  host.keys = {' '};
  drive->readKey();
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
  EXPECT_TRUE(closed);
}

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
    EXPECT_FALSE(drive->createTemp("A:\\", temp));
    EXPECT_FALSE(drive->openRead("A:\\X.TXT"));
    EXPECT_EQ(drive->remove("A:\\X.TXT"), -1);
  }
  EXPECT_EQ(shelf.media["ZERO.IMG"]->writeCount(), 0u);  // never formatted over
}

TEST_F(FatDriveTest, CopiesGetTheirNameAliasStampAndArchiveBit) {
  auto drive = driveOn("A.IMG,1440");
  std::string data(3000, 'd');
  const int64_t when = 1600000001;  // an odd second: FAT keeps the even one below
  ASSERT_EQ(copyTo(*drive, "A:\\", "LONG FILE NAME.TXT", data, when), 0);
  ASSERT_EQ(copyTo(*drive, "A:\\", "SHORT.TXT", "s"), 0);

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
  EXPECT_EQ(in->read(back.data(), 1000, 4), 3u);
  EXPECT_EQ(back, data);
  EXPECT_EQ(in->close(), 0);

  std::vector<DirEntry> entries;
  ASSERT_TRUE(drive->listDirectory("A:", entries));
  ASSERT_EQ(entries.size(), 2u);  // no temporary entry left
  EXPECT_EQ(entries[0].name, "LONG FILE NAME.TXT");
  EXPECT_EQ(entries[1].name, "SHORT.TXT");

  drive->releaseDisk();
  auto volume = fat::Volume::open(*shelf.media["A.IMG"], nullptr);
  ASSERT_TRUE(volume);
  std::optional<fat::Entry> entry = volume->lookup("\\LONG FILE NAME.TXT");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->shortName, "LONGFI~1.TXT");
  EXPECT_EQ(entry->attributes, fat::kAttrArchive);
  EXPECT_EQ((fat::DosStamp{entry->dosTime, entry->dosDate}), fat::dosStampFromUnix(when));
  EXPECT_EQ(volume->freeClusters(), 2847u - 6 - 1);
}

TEST_F(FatDriveTest, ARenameNeverReplacesAndAFailedCopyGivesItsRoomBack) {
  auto drive = driveOn("A.IMG,720");
  ASSERT_EQ(copyTo(*drive, "A:\\", "A.TXT", "first"), 0);
  uint16_t before = drive->diskFree(1, "").availClusters;
  EXPECT_EQ(copyTo(*drive, "A:\\", "a.txt", std::string(5000, 'x')), -1);
  EXPECT_EQ(copyTo(*drive, "A:\\", "\\A.TXT", "y"), -1);
  EXPECT_EQ(drive->diskFree(1, "").availClusters, before);
  std::vector<DirEntry> entries;
  ASSERT_TRUE(drive->listDirectory("A:\\", entries));
  ASSERT_EQ(entries.size(), 1u);
  drive->releaseDisk();
  EXPECT_EQ(filesOn(*shelf.media["A.IMG"]),
            (std::map<std::string, std::string>{{"A.TXT", "first"}}));
}

TEST_F(FatDriveTest, AFullRootDirectoryAndAFullDiskAreFull) {
  auto drive = driveOn("R.IMG,160");  // 64 root entries, 313 clusters of 512 bytes
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(copyTo(*drive, "A:\\", "F" + std::to_string(i) + ".TXT", "x"), 0) << i;
  }
  EXPECT_NE(copyTo(*drive, "A:\\", "MORE.TXT", "x"), 0);
  EXPECT_TRUE(drive->lastFailureWasFull());
  EXPECT_EQ(drive->diskFree(1, "").availClusters, 313 - 64);

  auto other = driveOn("S.IMG,160");
  std::string temp;
  std::unique_ptr<File> file = other->createTemp("A:\\", temp);
  ASSERT_TRUE(file);
  std::string cluster(512, 'c');
  for (int i = 0; i < 313; ++i) ASSERT_EQ(file->write(cluster.data(), 512, 1), 1u) << i;
  EXPECT_EQ(file->write(cluster.data(), 512, 1), 0u);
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
      ASSERT_EQ(copyTo(*drive, "A:\\", name, name), 0);
    }
  }
  {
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
  EXPECT_EQ(drive->stat("A:\\SUB\\NUL")->kind, EntryKind::kDevice);
  EXPECT_EQ(drive->remove("A:\\RO.TXT"), -1);
  EXPECT_EQ(drive->remove("A:\\SUB"), -1);
  EXPECT_EQ(drive->remove("A:\\NONE.TXT"), -1);
  EXPECT_EQ(drive->remove("a:\\plain.txt"), 0);
  EXPECT_EQ(drive->remove("A:\\HID.TXT"), 0);
  drive->releaseDisk();
  EXPECT_EQ(filesOn(device), (std::map<std::string, std::string>{{"RO.TXT", "RO.TXT"},
                                                                   {"SYS.TXT", "SYS.TXT"}}));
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
    ASSERT_TRUE(writer->write(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(data.data()), data.size())));
    ASSERT_TRUE(writer->finish(0, 0x21, 0));
    ASSERT_TRUE(volume->flush());
    cut = device.bytes();
  }
  device.bytes() = cut;
  auto drive = driveOn("K.IMG");
  std::vector<DirEntry> entries;
  ASSERT_TRUE(drive->listDirectory("A:\\", entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].status.hidden);
  ASSERT_EQ(copyTo(*drive, "A:\\", "NEW.TXT", "n"), 0);
  entries.clear();
  ASSERT_TRUE(drive->listDirectory("A:\\", entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "NEW.TXT");
  EXPECT_EQ(drive->diskFree(1, "").availClusters, 713 - 1);
}

}  // namespace
}  // namespace qd
