/*
 * Runs the whole program against an in-memory FakeDos and checks its exit code, its exact output,
 * what each disk ends up holding and the order of calls in the log. A typical test adds sources,
 * gives either one scripted free-space answer or a row of disks, queues one key for each disk
 * prompt it expects and calls run(). Mover runs serve where it matters that a source goes away
 * only once its copy is committed. The bounds of CopyBatch are tested directly, and driver runs
 * show the batches they lead to.
 */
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

// Position 0 is the program's path, as the host passes it. No Rehearsal is given, so runProgram
// does not look for `--plan`.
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
  // A.TXT exists as a file, so as the last argument it is a source and not the destination. Copies
  // would then go to the current directory, where A.TXT is its own target. A list left empty at
  // admission gives exit code 1, unlike one emptied by refusals on a later disk.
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
  // None of these files exists, yet no line says so: the run ends before it looks at the sources.
  for (int i = 0; i < 7282; ++i) args.push_back("F" + std::to_string(i));
  args.push_back("OUT");
  EXPECT_EQ(run(f, args), 1);
  EXPECT_EQ(f.dos.out, kMoverBanner);
  EXPECT_EQ(f.dos.err, "\nQUENDRAL: Not enough memory\n");
}

TEST(Driver, ArgumentListThatCannotBeHeld) {
  FakeRun f;
  // With the program's path the list has 65,536 entries, one more than 0xFFFF. takeArguments
  // checks this before it prints the banner, which is why the output stays empty.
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
  // OUT is made along with SRC because a destination that is not there at the start is not
  // created.
  f.dos.addDirectory("SRC");
  f.dos.addDirectory("OUT");
  for (size_t i = 0; i < clusters.size(); ++i) {
    // Each file is filled with a character of its own, P1 with `0`, P2 with `1` and so on, so a
    // target's data tells which source it came from.
    f.dos.addFile("SRC\\P" + std::to_string(i + 1) + ".DAT",
                  std::string(clusters[i] * 512, static_cast<char>('0' + i)));
  }
}

std::vector<std::string> namesOn(const FakeDos::Disk& disk) {
  std::vector<std::string> names;
  // Keys come in sorted order, not in the order of copying: a disk that took P5, P3 and P1 lists
  // P1, P3, P5.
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
  // The first disk takes 6 + 4 + 1 = 11 of its 12 clusters, which leaves 512 bytes. On the second,
  // P2's 1,536 bytes occupy two clusters of 1,024, so the free space falls by 2,048, from 5,120 to
  // 3,072: cluster counts have to be worked out anew for each disk.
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
  // Code 3 is Ctrl-C. It comes after walkSelection has committed the first disk, so P1 is already
  // moved; prepareDisk then fails and runJob returns 1 with P2 still in the list.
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
  // P1 goes onto the first disk. P2 needs 9 clusters and each disk has 4, so asking for more of
  // them would not help; the run stops with a message on the second.
  EXPECT_EQ(run(f, {"SRC\\*.*", "OUT"}), 1);
  EXPECT_EQ(f.dos.err, "QUISTRAL: Not enough space to copy a file.\n");
  EXPECT_EQ(f.dos.allDisks()[0].files.size(), 1u);
}

TEST(Driver, TransferFailureEndsTheWalk) {
  FakeRun f(kMoverVariant);
  addSources(f, {1, 2, 3});
  f.dos.freeAnswers = {freeInfo(100)};
  // P1 is copied but still waits in the batch when P2's read comes up short. walkSelection leaves
  // its loop and commits the batch all the same, so P1 is moved although the run ends with 1.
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
  // P1 takes all 3 clusters. The empty files still go onto this disk, since they need no cluster
  // and selectionOrder appends them after the planned files.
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
  // With no free cluster the chain in selectionOrder is empty and only E.DAT is placed. The walk
  // still succeeds, dropCopied takes E.DAT off the list, and the cycle asks for the next disk for
  // P1.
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
  // The plan counts clusters, not directory entries: the three files need 6 of 10, so P3 is tried
  // and fails with 3,584 bytes still free. Because P1 and P2 were copied, walkSelection returns 0
  // and P3 stays in the list for the next disk.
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
    // A line that is not in the log gives the log's size, so a removal that never happened cannot
    // pass as earlier than the key.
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
  // The user's file takes the only entry, so the first copy finds the disk full and nothing is
  // marked COPIED. walkSelection then ends the run; no key is queued, as no further disk should be
  // asked for.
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
    // A commit's second sync, of its names, follows its renames.
    if (line.rfind("syncvol", 0) == 0 && (counts.empty() || counts.back() != 0)) {
      // A commit's second sync opens a count of 0, and the first sync of the next commit reuses
      // it. Sync, three renames, sync, sync, one rename, sync gives 3, 1, 0, and the trailing 0 is
      // dropped below.
      counts.push_back(0);
    }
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
    size_t descriptorLimit = 0;  // copies that may wait before descriptors run short
  };
  // 2,100 files make two batches of 1,024 and one of 52; seven files in batches of three leave one
  // over. Such a remainder is committed by walkSelection after its loop, not by placeEntry. A
  // descriptorLimit of 0 sets no limit.
  const Case cases[] = {
      {"by count", 2100, 0, {1024, 1024, 52}},
      {"by time", 7, 700, {3, 3, 1}},  // the clock is read once or twice per file
      {"one small batch", 5, 0, {5}},
      {"by descriptors", 7, 0, {3, 3, 1}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRun f(kMoverVariant);
    f.dos.addDirectory("SRC");
    f.dos.addDirectory("OUT");
    for (size_t i = 0; i < c.files; ++i) f.dos.addFile("SRC\\F" + std::to_string(i), "data");
    // Enough room for the files of each case on one disk, so the batches come from the bounds
    // alone and not from a change of disk.
    f.dos.freeAnswers = {freeInfo(30000)};
    f.dos.clockStep = c.clockStep;
    f.dos.descriptorLimit = c.descriptorLimit;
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
  // Age is counted from startedMillis, and a bound is reached at the value itself: one less is not
  // yet full.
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
         // Runs between the copy and its rename, as if another program had created the file in the
         // meantime. kOk lets the rename go ahead and meet it.
         f.dos.beforeRename = [&f](const std::string&, const std::string& to) {
           if (to == "OUT\\P2.DAT") f.dos.addFile(to, "theirs");
           return IoResult::kOk;
         };
       },
       "\nError writing file.\n"},
      {"the second source is appended to",
       [](FakeRun& f) {
         // Changes the source after it was copied and just before it would be deleted; deleting it
         // now would lose the added text.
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
    // In the second case the source has grown by the appended text, so only its first 1,024 bytes
    // are compared.
    EXPECT_EQ(f.dos.find("SRC\\P2.DAT")->data.substr(0, 1024), std::string(1024, '1'));
    std::vector<DirEntry> entries;
    f.dos.listDirectory("OUT", entries);
    // P1, P3 and one P2 in both cases: theirs in the first, in the second the copy whose source
    // was kept.
    EXPECT_EQ(entries.size(), 3u);  // no temporary file left
  }
}

TEST(Driver, HelpOptionsAsTheOnlyArgument) {
  struct Case {
    std::vector<std::string> args;
    bool usage;
  };
  const Case cases[] = {{{"--help"}, true}, {{"-h"}, true}, {{"/?"}, true}, {{"--version"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    FakeRun f;
    f.dos.addFile("X", "x");  // "/?" as a pattern would match it
    EXPECT_EQ(run(f, c.args), 0);
    FakeRun plain;
    run(plain, {});
    EXPECT_EQ(f.dos.out, c.usage ? plain.dos.out : std::string(kCopierBanner));
    EXPECT_EQ(f.dos.err, "");
    EXPECT_TRUE(f.dos.freeQueries.empty());
  }
}

TEST(Driver, HelpOptionsThatNameAFileOrComeWithOthers) {
  FakeRun f;
  f.dos.addFile("--help", "a file of that name");
  EXPECT_EQ(run(f, {"--help"}), 1);  // a source, its own target
  EXPECT_EQ(f.dos.err, "File --HELP already exists; removing from copy list.\n");
  FakeRun g;
  // With two arguments helpRequested returns kNone without looking at them: `-h` becomes a source
  // and `--version` the destination.
  EXPECT_EQ(run(g, {"-h", "--version"}), 1);
  EXPECT_EQ(g.dos.err, "File -H does not exist; removing from copy list.\n");
}

// A disk of the series with `clusters` free clusters.
FakeDos::Disk diskOf(uint32_t clusters) {
  FakeDos::Disk disk;
  disk.clusters = clusters;
  return disk;
}

TEST(Driver, ALaterDiskKeepsWhatHoldsATargetName) {
  struct Case {
    const char* name;
    std::function<void(FakeDos::Disk&)> add;
  };
  const Case cases[] = {
      {"a file in other case",
       [](FakeDos::Disk& d) { d.files.insert(FakeDos::diskFile("OUT\\p2.dat", "mine")); }},
      {"a directory",
       [](FakeDos::Disk& d) {
         auto entry = FakeDos::diskFile("OUT\\P2.DAT", "");
         entry.second.status.kind = EntryKind::kDirectory;
         d.files.insert(entry);
       }},
      {"a link that leads nowhere", [](FakeDos::Disk& d) { d.links.push_back("OUT\\P2.DAT"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRun f(kMoverVariant);
    addSources(f, {3, 4, 5});
    FakeDos::Disk second = diskOf(20);
    c.add(second);
    // The first disk has room for P1 alone. The second could hold both P2 and P3, 9 of 20
    // clusters, so it is the taken name and not a lack of space that keeps P2 back.
    f.dos.useDisks("OUT", {diskOf(3), second});
    f.dos.keys = {' '};
    EXPECT_EQ(run(f, {"SRC\\*.DAT", "OUT"}), 0);
    EXPECT_EQ(f.dos.err, "File OUT\\P2.DAT already exists; removing from copy list.\n");
    std::vector<FakeDos::Disk> disks = f.dos.allDisks();
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(namesOn(disks[0]), (std::vector<std::string>{"OUT\\P1.DAT"}));
    EXPECT_NE(f.dos.find("OUT\\P3.DAT"), nullptr);
    EXPECT_NE(f.dos.find("SRC\\P2.DAT"), nullptr);  // refused: kept
    if (FakeDos::Node* mine = f.dos.find("OUT\\P2.DAT");
        mine != nullptr && mine->status.kind == EntryKind::kRegular) {
      EXPECT_EQ(mine->data, "mine");
    }
    // No logged call names the taken target: whatever holds the name is neither replaced nor
    // removed.
    for (const std::string& line : f.dos.log)
      EXPECT_EQ(line.find("OUT\\P2.DAT"), std::string::npos);
  }
}

TEST(Driver, EveryEntryLeftRefusedOnALaterDiskEndsTheRun) {
  FakeRun f(kMoverVariant);
  addSources(f, {3, 4});
  FakeDos::Disk second = diskOf(20);
  second.files.insert(FakeDos::diskFile("OUT\\P2.DAT", "mine"));
  f.dos.useDisks("OUT", {diskOf(3), second});
  f.dos.keys = {' '};
  // P1 is moved and P2 refused, so the list is empty after prepareDisk and runJob leaves its cycle
  // with 0 before planFill.
  EXPECT_EQ(run(f, {"SRC\\*.DAT", "OUT"}), 0);
  EXPECT_EQ(f.dos.err, "File OUT\\P2.DAT already exists; removing from copy list.\n");
  // Nothing is planned for it: the prompt's blank line is the last output.
  EXPECT_TRUE(f.dos.out.ends_with("Press any key to continue.\n\n")) << f.dos.out;
  EXPECT_EQ(f.dos.find("OUT\\P2.DAT")->data, "mine");
  EXPECT_NE(f.dos.find("SRC\\P2.DAT"), nullptr);
}

TEST(Driver, NoDiskInTheDriveAsksAgain) {
  FakeRun f(kMoverVariant);
  addSources(f, {3, 4});
  FakeDos::Disk bare = diskOf(20);  // the bare mount point: room, but no medium
  bare.bare = true;
  f.dos.useDisks("OUT", {diskOf(3), bare, bare, diskOf(20)});
  // One key for each of the three prompts: each press brings in the next disk, and a bare one
  // leads to another prompt.
  f.dos.keys = {' ', ' ', ' '};
  EXPECT_EQ(run(f, {"SRC\\*.DAT", "OUT"}), 0);
  const std::string prompt = "\nPlease insert a new disk in drive C:\n\aPress any key to continue.";
  EXPECT_EQ(f.dos.err, "There is no disk in drive C:\nThere is no disk in drive C:\n");
  EXPECT_NE(f.dos.transcript.find(prompt + "\n\nThere is no disk in drive C:\n" + prompt +
                                  "\n\nThere is no disk in drive C:\n" + prompt +
                                  "\n\nDisk in drive C: has 10240 bytes free.\n"),
            std::string::npos)
      << f.dos.transcript;
  std::vector<FakeDos::Disk> disks = f.dos.allDisks();
  ASSERT_EQ(disks.size(), 4u);
  EXPECT_TRUE(disks[1].files.empty());
  EXPECT_TRUE(disks[2].files.empty());
  EXPECT_EQ(namesOn(disks[3]), (std::vector<std::string>{"OUT\\P2.DAT"}));
  // Asking again syncs nothing: the bare mount point is not the disk.
  auto firstKey = std::find(f.dos.log.begin(), f.dos.log.end(), "key");
  // base() of the reverse iterator points just past the last key, so the range runs from the first
  // key press to the last and leaves out the syncs of the first disk and of the end of the run.
  auto lastKey = std::find(f.dos.log.rbegin(), f.dos.log.rend(), "key").base();
  EXPECT_EQ(std::count(f.dos.log.begin(), f.dos.log.end(), "key"), 3);
  EXPECT_EQ(std::count(firstKey, lastKey, "syncvol OUT"), 0);
}

TEST(Driver, CtrlCWhenNoDiskIsInTheDrive) {
  FakeRun f(kMoverVariant);
  addSources(f, {3, 4});
  FakeDos::Disk bare = diskOf(20);
  bare.bare = true;
  f.dos.useDisks("OUT", {diskOf(3), bare, diskOf(20)});
  f.dos.keys = {' ', 3};
  EXPECT_EQ(run(f, {"SRC\\*.DAT", "OUT"}), 1);
  EXPECT_TRUE(f.dos.out.ends_with("Press any key to continue.^C\n"));
  EXPECT_NE(f.dos.find("SRC\\P2.DAT"), nullptr);
}

TEST(Driver, TheDestinationDirectoryIsMadeOnEachLaterDisk) {
  FakeRun f(kMoverVariant);
  addSources(f, {3, 4, 5});
  f.dos.addDirectory("OUT\\SUB");
  FakeDos::Disk lacksAll = diskOf(4);
  lacksAll.lacking = "OUT";  // neither the directory nor its parent
  FakeDos::Disk lacksSub = diskOf(5);
  lacksSub.lacking = "OUT\\SUB";
  // The disks have 3, 4 and 5 clusters, just enough for one file each, so all three are visited.
  f.dos.useDisks("OUT\\SUB", {diskOf(3), lacksAll, lacksSub});
  f.dos.keys = {' ', ' '};
  EXPECT_EQ(run(f, {"SRC\\*.DAT", "out\\sub"}), 0);
  EXPECT_EQ(f.dos.err, "");
  std::vector<FakeDos::Disk> disks = f.dos.allDisks();
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(namesOn(disks[1]), (std::vector<std::string>{"OUT\\SUB\\P2.DAT"}));
  EXPECT_EQ(namesOn(disks[2]), (std::vector<std::string>{"OUT\\SUB\\P3.DAT"}));
  std::vector<std::string> made;
  for (const std::string& line : f.dos.log) {
    if (line.starts_with("mkdir ")) made.push_back(line);
  }
  // On the second disk the parent is made first; the third has OUT already and gets only SUB.
  EXPECT_EQ(made, (std::vector<std::string>{"mkdir OUT", "mkdir OUT\\SUB", "mkdir OUT\\SUB"}));
  EXPECT_EQ(f.dos.find("OUT\\SUB")->name, "out\\sub");  // as typed
}

TEST(Driver, ALaterDiskWithoutRoomForTheDirectoryIsFullAndTheNextIsAskedFor) {
  FakeRun f(kMoverVariant);
  addSources(f, {3, 4});
  f.dos.addDirectory("OUT");
  FakeDos::Disk noInode = diskOf(100);
  noInode.lacking = "OUT";
  // The disk has 100 free clusters but refuses the new directory. prepareDisk returns kDiskFull
  // for that, which makes runJob go round to the next prompt instead of ending the run.
  noInode.noRoom = true;
  noInode.files.insert(FakeDos::diskFile("THEIRS", "theirs"));
  FakeDos::Disk lacks = diskOf(100);
  lacks.lacking = "OUT";
  f.dos.useDisks("OUT", {diskOf(4), noInode, lacks});
  f.dos.keys = {' ', ' '};
  EXPECT_EQ(run(f, {"SRC\\*.DAT", "OUT"}), 0);
  EXPECT_EQ(f.dos.err, "");
  EXPECT_NE(f.dos.out.find("\n\nDisk in drive C: is full.\n\nPlease insert a new disk"),
            std::string::npos)
      << f.dos.out;
  std::vector<FakeDos::Disk> disks = f.dos.allDisks();
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(namesOn(disks[2]), (std::vector<std::string>{"OUT\\P1.DAT"}));
  EXPECT_EQ(f.dos.find("SRC\\P1.DAT"), nullptr);
}

TEST(Driver, ADestinationThatWasNotThereIsNotMade) {
  FakeRun f;
  addSources(f, {3});
  f.dos.freeAnswers = {freeInfo(100)};
  // NEW is absent from the start, which ends the run; a directory is made only on later disks,
  // when the destination existed at the beginning.
  EXPECT_EQ(run(f, {"SRC\\*.DAT", "NEW"}), 1);
  EXPECT_EQ(f.dos.err, "\nCould not open source file.\n");
  EXPECT_EQ(f.dos.find("NEW"), nullptr);
}

TEST(Driver, ArgumentsReachTheLayerAsTypedAndAreShownUpperCased) {
  FakeRun f;
  addSources(f, {1});
  f.dos.addFile("src\\e\x1b[2Jx.dat", "esc");
  f.dos.freeAnswers = {freeInfo(100)};
  // The exit code is 0 although one argument does not exist: a source refused at admission is no
  // failure while others remain.
  EXPECT_EQ(run(f, {"Src\\p1.dat", "src\\e\x1b[2Jx.dat", "missing\x07.dat", "Out"}), 0);
  EXPECT_NE(std::find(f.dos.log.begin(), f.dos.log.end(), "open-read Src\\p1.dat"),
            f.dos.log.end());
  EXPECT_NE(std::find(f.dos.log.begin(), f.dos.log.end(), "create-in Out\\"), f.dos.log.end());
  EXPECT_NE(f.dos.out.find("SRC\\P1.DAT      "), std::string::npos);
  EXPECT_NE(f.dos.out.find("SRC\\E?[2JX.DAT      "), std::string::npos);
  EXPECT_EQ(f.dos.err, "File MISSING?.DAT does not exist; removing from copy list.\n");
  EXPECT_EQ(f.dos.transcript.find('\x1b'), std::string::npos);
  // The prompt for a new disk contains the same code, \a, but one disk takes everything here, so a
  // bell could only come from the file name.
  EXPECT_EQ(f.dos.transcript.find('\x07'), std::string::npos);
}

}  // namespace
}  // namespace qd
