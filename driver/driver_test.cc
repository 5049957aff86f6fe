#include "driver/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "test/test_util.h"
#include "transfer/transfer.h"

namespace qd {
namespace {

const char* kCopierBanner =
    "\nQUISTRAL  Spacewise File Copier  Version 1.00  Jun 24 1991\n"
    "Free software: use, change and pass it on as you wish.\n\n";
const char* kMoverBanner =
    "\nQUENDRAL  Spacewise File Mover  Version 1.00  Jun 24 1991\n"
    "Free software: use, change and pass it on as you wish.\n\n";

int run(FakeRun& f, std::vector<std::string> args) {
  args.insert(args.begin(), "PROGRAM");
  return runProgram(f.run, args);
}

TEST(Driver, UsageWithoutArguments) {
  struct Case {
    const Variant& variant;
    const char* banner;
    const char* name;
    const char* verb;
  };
  const Case cases[] = {{kCopierVariant, kCopierBanner, "QUISTRAL", "copy"},
                        {kMoverVariant, kMoverBanner, "QUENDRAL", "move"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRun f(c.variant);
    EXPECT_EQ(run(f, {}), 0);
    std::string usage = std::string(c.banner) + "\nUsage:  " + c.name +
                        " <source> [<destination>]\n\n"
                        "<source> may be one or more files, separated by spaces.\n\n" +
                        c.name + " will choose which files to " + c.verb +
                        " in order to waste the least amount of\nspace on the destination "
                        "drive.\n\nPlease direct any questions, comments, or suggestions to:\n\n";
    ASSERT_EQ(f.dos.out.substr(0, usage.size()), usage);
    std::string contact = f.dos.out.substr(usage.size());
    ASSERT_FALSE(contact.empty());
    EXPECT_EQ(contact.back(), '\n');
    size_t start = 0;
    while (start < contact.size()) {
      EXPECT_EQ(contact.compare(start, 2, "\t\t"), 0) << contact;
      start = contact.find('\n', start) + 1;
    }
    EXPECT_EQ(f.dos.err, "");
    EXPECT_TRUE(f.dos.freeQueries.empty());
  }
}

TEST(Driver, EveryArgumentRefused) {
  FakeRun f;
  f.dos.addFile("A.TXT", "a");
  EXPECT_EQ(run(f, {"missing", "A.TXT"}), 1);
  EXPECT_EQ(f.dos.out, kCopierBanner);
  EXPECT_EQ(f.dos.err,
            "File MISSING does not exist; removing from copy list.\n"
            "File A.TXT already exists; removing from copy list.\n");
}

TEST(Driver, DestinationTooLong) {
  FakeRun f;
  f.dos.addFile("A.TXT", "a");
  EXPECT_EQ(run(f, {"A.TXT", std::string(79, 'd')}), 1);
  EXPECT_EQ(f.dos.err, "\nDestination path is too long.  Terminating.\n");
}

TEST(Driver, TooManySources) {
  FakeRun f(kMoverVariant);
  std::vector<std::string> args;
  for (int i = 0; i < 7282; ++i) args.push_back("F" + std::to_string(i));
  args.push_back("OUT");
  EXPECT_EQ(run(f, args), 1);
  EXPECT_EQ(f.dos.out, kMoverBanner);
  EXPECT_EQ(f.dos.err, "\nQUENDRAL: Not enough memory\n");
}

TEST(Driver, ArgumentListThatCannotBeHeld) {
  FakeRun f;
  std::vector<std::string> args(65535, "X");
  EXPECT_EQ(run(f, args), 3);
  EXPECT_EQ(f.dos.out, "");
  EXPECT_EQ(f.dos.err, "Abnormal program termination\r\n");
  // One fewer is held, and reaches the copy list's limit instead.
  FakeRun g;
  EXPECT_EQ(run(g, std::vector<std::string>(65534, "X")), 1);
  EXPECT_EQ(g.dos.err, "\nQUISTRAL: Not enough memory\n");
}

// Sources SRC\Pn.DAT of the given cluster counts (512-byte clusters).
void addSources(FakeRun& f, const std::vector<uint32_t>& clusters) {
  f.dos.addDirectory("SRC");
  f.dos.addDirectory("OUT");
  for (size_t i = 0; i < clusters.size(); ++i) {
    f.dos.addFile("SRC\\P" + std::to_string(i + 1) + ".DAT",
                  std::string(clusters[i] * 512, static_cast<char>('0' + i)));
  }
}

std::vector<std::string> namesOn(const FakeDos::Disk& disk) {
  std::vector<std::string> names;
  for (const auto& [key, node] : disk.files) names.push_back(key);
  return names;
}

TEST(Driver, SeveralDisksOfDifferentGeometry) {
  FakeRun f(kMoverVariant);
  addSources(f, {1, 3, 4, 4, 6});
  FakeDos::Disk first;
  first.clusters = 12;
  FakeDos::Disk second;
  second.sectorsPerCluster = 2;  // 1,024-byte clusters
  second.clusters = 5;
  f.dos.useDisks("OUT", {first, second});
  f.dos.keys = {' '};
  EXPECT_EQ(run(f, {"src\\*.dat", "out"}), 0);
  EXPECT_EQ(f.dos.err, "");
  EXPECT_EQ(f.dos.out,
            std::string(kMoverBanner) +
                "\n"
                "Disk in drive C: has 6144 bytes free.\n"
                "\r                        \n"
                "SRC\\P5.DAT                                   (  3072)   C:   3072 bytes free\n"
                "SRC\\P3.DAT                                   (  2048)   C:   1024 bytes free\n"
                "SRC\\P1.DAT                                   (   512)   C:    512 bytes free\n"
                "\nPlease insert a new disk in drive C:\n\aPress any key to continue.\n\n"
                "Disk in drive C: has 5120 bytes free.\n"
                "\r                        \n"
                "SRC\\P2.DAT                                   (  1536)   C:   3072 bytes free\n"
                "SRC\\P4.DAT                                   (  2048)   C:   1024 bytes free\n");
  std::vector<FakeDos::Disk> disks = f.dos.allDisks();
  ASSERT_EQ(disks.size(), 2u);
  // P3 and P4 are of one size; the sort puts P4 first, so P3 is position 4.
  EXPECT_EQ(namesOn(disks[0]),
            (std::vector<std::string>{"OUT\\P1.DAT", "OUT\\P3.DAT", "OUT\\P5.DAT"}));
  EXPECT_EQ(namesOn(disks[1]), (std::vector<std::string>{"OUT\\P2.DAT", "OUT\\P4.DAT"}));
  EXPECT_EQ(disks[0].files["OUT\\P3.DAT"].data, std::string(2048, '2'));
  for (int i = 1; i <= 5; ++i)
    EXPECT_EQ(f.dos.find("SRC\\P" + std::to_string(i) + ".DAT"), nullptr);
  EXPECT_EQ(f.dos.log.back(), "syncvol OUT");
}

TEST(Driver, CtrlCAtThePromptKeepsTheFirstDisk) {
  FakeRun f(kMoverVariant);
  addSources(f, {4, 4});
  FakeDos::Disk disk;
  disk.clusters = 4;
  f.dos.useDisks("OUT", {disk, disk});
  f.dos.keys = {3};
  EXPECT_EQ(run(f, {"SRC\\*.*", "OUT"}), 1);
  EXPECT_NE(f.dos.out.find("Press any key to continue.^C\n"), std::string::npos);
  EXPECT_EQ(f.dos.allDisks()[0].files.size(), 1u);
  // Of two equal files the sort puts P2 first, so P1 is the one moved.
  EXPECT_EQ(f.dos.find("SRC\\P1.DAT"), nullptr);
  ASSERT_NE(f.dos.find("SRC\\P2.DAT"), nullptr);  // the one left waits
  EXPECT_EQ(f.dos.find("SRC\\P2.DAT")->data.size(), 2048u);
}

TEST(Driver, NothingFitsOnALaterDisk) {
  FakeRun f;
  addSources(f, {2, 9});
  FakeDos::Disk disk;
  disk.clusters = 4;
  f.dos.useDisks("OUT", {disk, disk});
  f.dos.keys = {'y'};
  EXPECT_EQ(run(f, {"SRC\\*.*", "OUT"}), 1);
  EXPECT_EQ(f.dos.err, "QUISTRAL: Not enough space to copy a file.\n");
  EXPECT_EQ(f.dos.allDisks()[0].files.size(), 1u);
}

TEST(Driver, TransferFailureEndsTheWalk) {
  FakeRun f(kMoverVariant);
  addSources(f, {1, 2, 3});
  f.dos.freeAnswers = {freeInfo(100)};
  f.dos.readFaults["SRC\\P2.DAT"].shortAt = 1;
  EXPECT_EQ(run(f, {"SRC\\*.*", "OUT"}), 1);
  EXPECT_EQ(f.dos.err, "\nError reading file.\n");
  EXPECT_EQ(f.dos.find("SRC\\P1.DAT"), nullptr);  // moved
  EXPECT_NE(f.dos.find("OUT\\P1.DAT"), nullptr);
  EXPECT_NE(f.dos.find("SRC\\P2.DAT"), nullptr);  // failed: kept
  EXPECT_EQ(f.dos.find("OUT\\P2.DAT"), nullptr);
  EXPECT_NE(f.dos.find("SRC\\P3.DAT"), nullptr);  // not reached
  EXPECT_EQ(f.dos.find("OUT\\P3.DAT"), nullptr);
}

TEST(Driver, EmptyFilesGoOnTheFirstDiskAfterItsPlannedFiles) {
  FakeRun f(kMoverVariant);
  addSources(f, {3, 2});
  f.dos.addFile("SRC\\E1.DAT", "");
  f.dos.addFile("SRC\\E2.DAT", "");
  FakeDos::Disk disk;
  disk.clusters = 3;
  f.dos.useDisks("OUT", {disk, disk});
  f.dos.keys = {'k'};
  EXPECT_EQ(run(f, {"SRC\\*.DAT", "OUT"}), 0);
  std::vector<FakeDos::Disk> disks = f.dos.allDisks();
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(namesOn(disks[0]),
            (std::vector<std::string>{"OUT\\E1.DAT", "OUT\\E2.DAT", "OUT\\P1.DAT"}));
  EXPECT_EQ(namesOn(disks[1]), (std::vector<std::string>{"OUT\\P2.DAT"}));
  size_t planned = f.dos.out.find("SRC\\P1.DAT");
  EXPECT_LT(planned, f.dos.out.find("SRC\\E2.DAT"));
  EXPECT_LT(f.dos.out.find("SRC\\E2.DAT"), f.dos.out.find("SRC\\E1.DAT"));  // list order
}

TEST(Driver, EmptyFilesOnADiskWithNoFreeCluster) {
  FakeRun f;
  addSources(f, {3});
  f.dos.addFile("SRC\\E.DAT", "");
  FakeDos::Disk full;
  full.clusters = 0;
  FakeDos::Disk roomy;
  roomy.clusters = 10;
  f.dos.useDisks("OUT", {full, roomy});
  f.dos.keys = {'k'};
  EXPECT_EQ(run(f, {"SRC\\*.DAT", "OUT"}), 0);
  std::vector<FakeDos::Disk> disks = f.dos.allDisks();
  EXPECT_EQ(namesOn(disks[0]), (std::vector<std::string>{"OUT\\E.DAT"}));
  EXPECT_EQ(namesOn(disks[1]), (std::vector<std::string>{"OUT\\P1.DAT"}));
}

TEST(Driver, DiskThatFillsBeforeItsPlanIsFinished) {
  FakeRun f(kMoverVariant);
  addSources(f, {1, 2, 3});
  FakeDos::Disk first;
  first.clusters = 10;
  first.entries = 2;  // its directory is full after two files
  FakeDos::Disk second;
  second.clusters = 10;
  f.dos.useDisks("OUT", {first, second});
  f.dos.keys = {' '};
  EXPECT_EQ(run(f, {"SRC\\*.DAT", "OUT"}), 0);
  EXPECT_EQ(f.dos.err, "");
  EXPECT_EQ(f.dos.out,
            std::string(kMoverBanner) +
                "\n"
                "Disk in drive C: has 5120 bytes free.\n"
                "\r                        \n"
                "SRC\\P1.DAT                                   (   512)   C:   4608 bytes free\n"
                "SRC\\P2.DAT                                   (  1024)   C:   3584 bytes free\n"
                "SRC\\P3.DAT                                   (  1536)   \n"
                "Disk in drive C: is full.\n"
                "\nPlease insert a new disk in drive C:\n\aPress any key to continue.\n\n"
                "Disk in drive C: has 5120 bytes free.\n"
                "\r                        \n"
                "SRC\\P3.DAT                                   (  1536)   C:   3584 bytes free\n");
  std::vector<FakeDos::Disk> disks = f.dos.allDisks();
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(namesOn(disks[0]), (std::vector<std::string>{"OUT\\P1.DAT", "OUT\\P2.DAT"}));
  EXPECT_EQ(namesOn(disks[1]), (std::vector<std::string>{"OUT\\P3.DAT"}));
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(f.dos.find("SRC\\P" + std::to_string(i) + ".DAT"), nullptr);
  // The first disk's copies were committed and their sources deleted before
  // it could be taken out.
  auto at = [&](const std::string& line) {
    return std::find(f.dos.log.begin(), f.dos.log.end(), line) - f.dos.log.begin();
  };
  EXPECT_LT(at("removesource SRC\\P1.DAT"), at("key"));
  EXPECT_LT(at("removesource SRC\\P2.DAT"), at("key"));
}

TEST(Driver, DiskThatTakesNoFileEndsTheRun) {
  FakeRun f(kMoverVariant);
  addSources(f, {1, 2});
  f.dos.addFile("OUT\\USER.DAT", "the user's");
  FakeDos::Disk disk;
  disk.clusters = 10;
  disk.entries = 1;
  f.dos.useDisks("OUT", {disk, disk});
  EXPECT_EQ(run(f, {"SRC\\*.DAT", "OUT"}), 1);
  EXPECT_NE(f.dos.out.find("   \nDisk in drive C: is full.\n"), std::string::npos);
  EXPECT_EQ(f.dos.err, "QUENDRAL: Not enough space to copy a file.\n");
  EXPECT_NE(f.dos.find("SRC\\P1.DAT"), nullptr);
  EXPECT_NE(f.dos.find("SRC\\P2.DAT"), nullptr);
}

// The positions in the log of each commit's first sync, and how many renames
// each commit made.
std::vector<size_t> renamesPerCommit(const FakeDos& dos) {
  std::vector<size_t> counts;
  for (const std::string& line : dos.log) {
    if (line.rfind("syncvol", 0) == 0) counts.push_back(0);
    if (line.rfind("rename ", 0) == 0) ++counts.back();
  }
  while (!counts.empty() && counts.back() == 0) counts.pop_back();  // the final sync
  return counts;
}

TEST(Driver, CopiesAreCommittedInBoundedBatches) {
  struct Case {
    const char* name;
    size_t files;
    uint64_t clockStep;  // milliseconds between two readings of the clock
    std::vector<size_t> batches;
  };
  const Case cases[] = {
      {"by count", 2100, 0, {1024, 1024, 52}},
      {"by time", 7, 700, {3, 3, 1}},  // the clock is read once or twice per file
      {"one small batch", 5, 0, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRun f(kMoverVariant);
    f.dos.addDirectory("SRC");
    f.dos.addDirectory("OUT");
    for (size_t i = 0; i < c.files; ++i) f.dos.addFile("SRC\\F" + std::to_string(i), "data");
    f.dos.freeAnswers = {freeInfo(30000)};
    f.dos.clockStep = c.clockStep;
    EXPECT_EQ(run(f, {"SRC\\*", "OUT"}), 0);
    EXPECT_EQ(renamesPerCommit(f.dos), c.batches);
    EXPECT_EQ(f.dos.removed.size(), c.files);
  }
}

TEST(CopyBatch, Bounds) {
  CopyBatch batch;
  EXPECT_FALSE(batch.full(1000000));  // an empty batch waits for nothing
  batch.startedMillis = 100;
  batch.copies.resize(CopyBatch::kMaxFiles - 1);
  EXPECT_FALSE(batch.full(100 + CopyBatch::kMaxMillis - 1));
  EXPECT_TRUE(batch.full(100 + CopyBatch::kMaxMillis));
  batch.copies.resize(CopyBatch::kMaxFiles);
  EXPECT_TRUE(batch.full(100));
  batch.copies.resize(1);
  batch.bytes = CopyBatch::kMaxBytes - 1;
  EXPECT_FALSE(batch.full(100));
  batch.bytes = CopyBatch::kMaxBytes;
  EXPECT_TRUE(batch.full(100));
}

TEST(Driver, FailuresInACommitKeepTheirSourcesAndCommitTheRest) {
  struct Case {
    const char* name;
    std::function<void(FakeRun&)> inject;
    const char* err;
  };
  const Case cases[] = {
      {"the second target appears meanwhile",
       [](FakeRun& f) {
         f.dos.beforeRename = [&f](const std::string&, const std::string& to) {
           if (to == "OUT\\P2.DAT") f.dos.addFile(to, "theirs");
           return IoResult::kOk;
         };
       },
       "\nError writing file.\n"},
      {"the second source is appended to",
       [](FakeRun& f) {
         f.dos.beforeRemoveSource = [&f](const std::string& key) {
           if (key == "SRC\\P2.DAT") f.dos.find(key)->data += "new line";
         };
       },
       "\nError reading file.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRun f(kMoverVariant);
    addSources(f, {1, 2, 3});
    f.dos.freeAnswers = {freeInfo(100)};
    c.inject(f);
    EXPECT_EQ(run(f, {"SRC\\*.DAT", "OUT"}), 1);
    EXPECT_EQ(f.dos.err, c.err);
    EXPECT_EQ(f.dos.find("SRC\\P1.DAT"), nullptr);  // committed all the same
    EXPECT_EQ(f.dos.find("SRC\\P3.DAT"), nullptr);
    EXPECT_EQ(f.dos.find("OUT\\P1.DAT")->data, std::string(512, '0'));
    EXPECT_EQ(f.dos.find("OUT\\P3.DAT")->data, std::string(3 * 512, '2'));
    ASSERT_NE(f.dos.find("SRC\\P2.DAT"), nullptr);
    EXPECT_EQ(f.dos.find("SRC\\P2.DAT")->data.substr(0, 1024), std::string(1024, '1'));
    std::vector<DirEntry> entries;
    f.dos.listDirectory("OUT", entries);
    EXPECT_EQ(entries.size(), 3u);  // no temporary file left
  }
}

}  // namespace
}  // namespace qd
