// Whole runs in process over FAT drives: drive C: the fake host, drive A:
// images on the shelf's media.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "dos/drives.h"
#include "driver/driver.h"
#include "test/fat_media.h"
#include "test/test_util.h"

namespace qd {
namespace {

// A run whose drive C: is the fake host and whose drive A: is a FAT drive
// on the shelf's media.
struct FatRun {
  FatRun(const Variant& variant, const std::string& mapping)
      : drives(host, makeDrive(mapping), nullptr), run(drives, variant) {}

  std::unique_ptr<FatDrive> makeDrive(const std::string& mapping) {
    // The shelf shares the host's log, so an index into it marks one moment for both: the removal
    // test below passes such an index to shelf.durable.
    shelf.hostLog = &host.log;
    return std::make_unique<FatDrive>('A', *parseDriveMap(mapping), host, shelf.opener());
  }
  int go(std::vector<std::string> args) {
    args.insert(args.begin(), "PROGRAM");
    return runProgram(run, args);
  }
  // Sources SRC\F<n>.DAT of the given sizes, with distinct contents and times.
  std::map<std::string, std::string> sources(const std::vector<uint32_t>& sizes) {
    std::map<std::string, std::string> made;
    host.addDirectory("SRC");
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string name = "F" + std::to_string(i + 1) + ".DAT";
      // One letter per file, 'a' for F1 and 'b' for F2, so a copy stored under the wrong name
      // shows up; more than 26 sizes would run past the letters.
      std::string data(sizes[i], static_cast<char>('a' + i));
      // The times are even and two seconds apart because FAT keeps a file's time in steps of two
      // seconds: F2 gets 1600000002 and can come back unchanged.
      host.addFile("SRC\\" + name, data, {1600000000 + 2 * static_cast<int64_t>(i), 0});
      made[name] = data;
    }
    return made;
  }

  // Members are built in this order: makeDrive, called while drives is initialised, already uses
  // host and shelf, and run needs drives. Moving drives up would use members before they are
  // constructed.
  FakeDos host;
  FatShelf shelf;
  Drives drives;
  Run run;
};

TEST(Drives, MoveOntoASeriesOfFloppies) {
  FatRun f(kMoverVariant, "D#.IMG,160");  // 313 clusters of 512 bytes each
  // In clusters of 512 bytes these take 196, 176, 118, 1, 2, 0, 293 and 59, 845 in all. Two
  // floppies hold 626, so at least three are needed; 512 and 513 lie on either side of a cluster
  // boundary and the empty file takes none.
  auto made = f.sources({100000, 90000, 60000, 512, 513, 0, 150000, 30000});
  f.host.keys = {' ', ' ', ' '};
  ASSERT_EQ(f.go({"SRC\\*.*", "A:"}), 0) << f.host.transcript;
  EXPECT_EQ(f.host.out.find("Disk in drive A: has 160256 bytes free.\n"),
            f.host.out.find("Disk in drive A:"));
  std::map<std::string, std::string> every;
  ASSERT_GE(f.shelf.media.size(), 3u);
  for (auto& [path, device] : f.shelf.media) {
    for (auto& [name, data] : filesOn(*device)) {
      // A file goes whole onto one disk of the series, so a name seen on a second image is a
      // failure; the comparison after the loops then finds missing or altered ones.
      EXPECT_FALSE(every.count(name)) << name << " twice";
      every[name] = data;
    }
  }
  EXPECT_EQ(every, made);
  EXPECT_EQ(f.host.removed.size(), made.size());
  EXPECT_TRUE(f.host.err.empty()) << f.host.err;
}

TEST(Drives, ASourceGoesOnlyOnceItsCopyAndNameAreOnTheMedium) {
  FatRun f(kMoverVariant, "D#.IMG,360");
  // The sizes add up to 533701 bytes, more than the 368640 of one 360 KB disk, so the removals
  // spread over more than one medium.
  auto made = f.sources({200000, 150000, 3000, 700, 1, 180000});
  f.host.keys = {' ', ' ', ' '};
  ASSERT_EQ(f.go({"SRC\\*.*", "A:"}), 0) << f.host.transcript;
  ASSERT_EQ(f.host.removed.size(), made.size());

  // For each removal: the media as a cut at that moment leaves them, every
  // write since the last flush lost, hold the whole copy under its name.
  size_t removals = 0;
  for (size_t at = 0; at < f.host.log.size(); ++at) {
    const std::string& line = f.host.log[at];
    if (line.rfind("removesource SRC\\", 0) != 0) continue;
    std::string name = line.substr(std::string("removesource SRC\\").size());
    SCOPED_TRACE(name);
    bool found = false;
    for (const auto& [path, device] : f.shelf.media) {
      // The log index of the removal picks the moment: writes made later, or not yet flushed by
      // then, do not count. One medium with the file is enough, as the series has several.
      auto files = filesOn(*f.shelf.durable(path, at));
      if (!files.count(name)) continue;
      EXPECT_EQ(files[name], made[name]);
      found = true;
    }
    EXPECT_TRUE(found) << "deleted before its copy was on the medium";
    ++removals;
  }
  // Without this count the test would also pass if no log line had the expected form.
  EXPECT_EQ(removals, made.size());
}

TEST(Drives, SourcesOnAFatDriveMovedToTheHost) {
  FatRun copier(kCopierVariant, "A.IMG,720");
  auto made = copier.sources({5000, 1, 0, 70000});
  ASSERT_EQ(copier.go({"SRC\\*.*", "A:\\"}), 0) << copier.host.transcript;

  copier.drives.fatDrive('A')->releaseDisk();
  FatRun mover(kMoverVariant, "A.IMG");
  mover.shelf.media = std::move(copier.shelf.media);
  mover.host.addDirectory("OUT");
  mover.host.freeAnswers = {freeInfo(1000)};
  ASSERT_EQ(mover.go({"a:\\*.*", "OUT"}), 0) << mover.host.transcript;
  for (const auto& [name, data] : made) {
    FakeDos::Node* copy = mover.host.find("OUT\\" + name);
    ASSERT_NE(copy, nullptr) << name;
    EXPECT_EQ(copy->data, data);
  }
  // Times as FAT held them: the sources' own, which were even seconds.
  EXPECT_EQ(mover.host.find("OUT\\F2.DAT")->stamp, (Stamp{1600000002, 0}));
  EXPECT_TRUE(filesOn(*mover.shelf.media["A.IMG"]).empty());
}

TEST(Drives, ACopyWhoseTimeTheDiskCannotHoldGetsTheNearest) {
  FatRun f(kMoverVariant, "A.IMG,720");
  f.host.addFile("OLD.TXT", "from 1973", {100000000, 0});
  f.host.addFile("FUTURE.TXT", "from 2200", {7258118400, 0});
  EXPECT_EQ(f.go({"OLD.TXT", "FUTURE.TXT", "A:"}), 0) << f.host.err;
  EXPECT_FALSE(f.host.find("OLD.TXT"));
  EXPECT_FALSE(f.host.find("FUTURE.TXT"));
  f.drives.fatDrive('A')->releaseDisk();
  auto files = filesOn(*f.shelf.media["A.IMG"]);
  ASSERT_EQ(files.size(), 2u);
  auto volume = fat::Volume::open(*f.shelf.media["A.IMG"], nullptr);
  ASSERT_TRUE(volume);
  auto old = volume->lookup("OLD.TXT");
  auto future = volume->lookup("FUTURE.TXT");
  ASSERT_TRUE(old && future);
  // FAT counts years from 1980 in seven bits, which ends at 2107, and seconds in twos, so the
  // latest time is 23:59:58. The 1973 file is raised to the first value and the one from 2200
  // lowered to the last.
  EXPECT_EQ((fat::DosStamp{old->dosTime, old->dosDate}), fat::encodeDosStamp(1980, 1, 1, 0, 0, 0));
  EXPECT_EQ((fat::DosStamp{future->dosTime, future->dosDate}),
            fat::encodeDosStamp(2107, 12, 31, 23, 59, 58));
}

TEST(Drives, ANewImageGetsTheDestinationDirectory) {
  FatRun f(kCopierVariant, "G.IMG");
  auto made = f.sources({5000, 6000, 0});
  ASSERT_EQ(f.go({"SRC\\*.*", "A:\\GAMES"}), 0) << f.host.transcript;
  f.drives.fatDrive('A')->releaseDisk();
  EXPECT_EQ(filesOn(*f.shelf.media["G.IMG"], "\\GAMES"), made);
}

TEST(Drives, ASecondRunGoesOnAtTheFirstImageOfTheSeriesWithRoom) {
  // 160 KB floppies: 313 clusters of 512 bytes, two of these files each.
  FatRun first(kMoverVariant, "D##.IMG,160");
  // Each file takes 137 clusters: two make 274, and a third would need 411 of the 313. The larger
  // two go first, which leaves 70000 and 70001 for the second run.
  auto made = first.sources({70000, 70001, 70002, 70003});
  // Key code 3 is Ctrl-C: it answers the request for the next disk, and the run ends with 1 after
  // one floppy.
  first.host.keys = {3};
  EXPECT_EQ(first.go({"SRC\\*.*", "A:"}), 1);
  first.drives.fatDrive('A')->releaseDisk();
  auto onFirst = filesOn(*first.shelf.media["D01.IMG"]);
  EXPECT_EQ(onFirst.size(), 2u);

  FatRun again(kMoverVariant, "D##.IMG,160");
  again.shelf.media = std::move(first.shelf.media);
  again.shelf.initial = first.shelf.initial;
  auto left = again.sources({70000, 70001});  // the two the first run did not move
  ASSERT_EQ(again.go({"SRC\\*.*", "A:"}), 0) << again.host.transcript;
  // D01.IMG has 313 - 274 = 39 clusters left, 19968 bytes, too few for a file of 137, so the run
  // passes on to a fresh D02.IMG that holds both.
  EXPECT_NE(again.host.out.find("Disk in drive A: has 19968 bytes free.\n"
                                "D01.IMG in drive A: can take none of the files: going on with "
                                "the next image.\n"
                                "Disk in drive A: has 160256 bytes free.\n"),
            std::string::npos)
      << again.host.out;
  EXPECT_EQ(again.host.out.find("Press any key"), std::string::npos);  // no disk asked for
  again.drives.fatDrive('A')->releaseDisk();
  EXPECT_EQ(filesOn(*again.shelf.media["D01.IMG"]), onFirst);
  EXPECT_EQ(filesOn(*again.shelf.media["D02.IMG"]), left);
  EXPECT_EQ(again.shelf.media.count("D03.IMG"), 0u);
}

TEST(Drives, TheCopiersDestinationIsOpenedOnceAndADriveOnlyReadForReading) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<bool> opensForWriting;  // of A.IMG, in order
  };
  const Case cases[] = {
      {"the destination, opened once for writing", {"SRC\\*.*", "A:\\"}, {true}},
      {"a directory of it", {"SRC\\*.*", "A:\\IN"}, {true}},
      // The last argument is a file there: a source, and the drive is let
      // go and read as any drive that is only read.
      {"a source named last", {"A:\\G1.DAT", "A:\\G2.DAT"}, {true, false}},
      {"sources only", {"A:\\*.*", "OUT"}, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FatRun f(kCopierVariant, "A.IMG,720");
    f.sources({5000, 7});
    f.host.addDirectory("OUT");
    f.host.freeAnswers = {freeInfo(1000)};
    fat::MemoryDevice& disk = f.shelf.floppy("A.IMG", 720);
    {
      // The volume is set up and closed in its own scope, so nothing of it is still open when the
      // run uses the same device.
      auto volume = fat::Volume::open(disk, nullptr);
      ASSERT_TRUE(volume && volume->makeDirectory("IN"));
      for (const char* name : {"G1.DAT", "G2.DAT"}) {
        auto file = volume->createTemp("", name);
        ASSERT_TRUE(file && file->finish(0, 0x21, 0) && file->commit());
      }
      ASSERT_TRUE(volume->close());
    }
    const uint64_t writes = disk.writeCount();
    ASSERT_EQ(f.go(c.args), 0) << f.host.transcript;
    EXPECT_EQ(f.shelf.openedForWriting, c.opensForWriting);
    // The last open decides: in the case with a source named last the drive was first opened for
    // writing, yet nothing may have reached the disk.
    if (c.opensForWriting.back() == false) {
      EXPECT_EQ(disk.writeCount(), writes);  // nothing written on a drive only read
    }
  }
}

TEST(Drives, TheCopiersDestinationImageIsMadeOnlyWhenSomethingIsPlaced) {
  char pattern[] = "/tmp/qd-drives-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  for (bool placed : {false, true}) {
    SCOPED_TRACE(placed ? "a file placed" : "nothing placed");
    FakeDos host;
    std::vector<bool> writing;
    // The real openMedium works on real files here; the wrapper only notes whether each open could
    // create an image.
    auto drive = std::make_unique<FatDrive>(
        'A', *parseDriveMap(dir + "/D##.IMG,720"), host,
        [&writing](const std::string& path, uint32_t kb, const std::string& label, bool write,
                   bool makeMissing) {
          writing.push_back(write && makeMissing);
          return FatDrive::openMedium(path, kb, label, write, makeMissing);
        });
    Drives drives(host, std::move(drive), nullptr);
    // Inside a TEST body plain Run would name the member function of testing::Test, so the type
    // needs its namespace.
    qd::Run run(drives, kCopierVariant);
    // Without X.TXT the run has no source to place and ends with 1, and D01.IMG must not appear.
    if (placed) host.addFile("X.TXT", "x");
    EXPECT_EQ(runProgram(run, {"PROGRAM", "X.TXT", "A:"}), placed ? 0 : 1) << host.transcript;
    drives.fatDrive('A')->releaseDisk();
    EXPECT_EQ(std::filesystem::exists(dir + "/D01.IMG"), placed);
    // Only the open that is to write the new image may make it.
    EXPECT_EQ(std::count(writing.begin(), writing.end(), true), placed ? 1 : 0);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qd
