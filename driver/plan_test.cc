/*
 * Runs the program with --plan over a fake host and checks the printed disks and the exit code
 * while the host stays as it was. The fixture fills the fake with sources, gives it a single
 * answer for the free space and hands runProgram a Rehearsal, so a plan starts from the same entry
 * point as a real run. The fake's log of operations then shows whether anything was created,
 * deleted or asked. A file called --plan turns the same call into a real copy.
 */
#include "driver/plan.h"

#include <gtest/gtest.h>

#include "driver/driver.h"
#include "test/test_util.h"

namespace qd {
namespace {

// A plan on the host: the fake is the real host layer underneath; the plan
// reads it and must never change it, nor ask for a key.
struct PlanFixture {
  explicit PlanFixture(const Variant& variant) : f(variant), drives(f.dos, nullptr, nullptr) {}

  int plan(const std::vector<uint32_t>& sizes, DiskFreeInfo first) {
    f.dos.addDirectory("SRC");
    f.dos.addDirectory("OUT");
    std::vector<std::string> args{"PROGRAM", "--plan"};
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string name = "SRC\\F" + std::to_string(i + 1) + ".DAT";
      f.dos.addFile(name, std::string(sizes[i], 'p'));
      args.push_back(name);
    }
    args.push_back("OUT");
    // Only the first disk's space is given; the plan works out later ones as empty disks with the
    // same total.
    f.dos.freeAnswers = {first};
    Rehearsal rehearsal(f.dos, drives);
    return runProgram(f.run, args, &rehearsal);
  }

  // Every operation the fake logged that changes something or waits.
  std::vector<std::string> changes() const {
    std::vector<std::string> found;
    for (const std::string& line : f.dos.log) {
      std::string op = line.substr(0, line.find(' '));
      if (op == "create" || op == "create-in" || op == "rename" || op == "remove" ||
          op == "removesource" || op == "mkdir" || op == "key" || op == "write" || op == "stamp" ||
          op == "chmod") {
        found.push_back(line);
      }
    }
    return found;
  }

  // drives is built over f.dos, so f has to come first.
  FakeRun f;
  Drives drives;
};

TEST(Plan, EveryDiskOnTheHostWithoutAChange) {
  // The first disk has 4 free clusters of 512 bytes, 10 in all: later disks
  // are empty ones of 10. Files of 3 clusters, an empty one, and one of 20
  // clusters that no disk takes.
  for (const Variant* variant : {&kCopierVariant, &kMoverVariant}) {
    SCOPED_TRACE(variant->programName);
    PlanFixture p(*variant);
    EXPECT_EQ(p.plan({1536, 1536, 0, 1536, 10240, 1536, 1536}, freeInfo(4, 1, 10)), 1);
    const std::string& out = p.f.dos.out;
    EXPECT_NE(out.find("Plan only: nothing is written, deleted or asked.\n"), std::string::npos);
    EXPECT_NE(out.find("A disk may take fewer files than planned"), std::string::npos);
    EXPECT_NE(out.find("\nDisk 1: 2048 bytes free, 4 clusters of 512 bytes.\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("\nDisk 2: 5120 bytes free, 10 clusters of 512 bytes.\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("  SRC\\F3.DAT                                   (         0)      0 "
                       "clusters\n"),
              std::string::npos)
        << out;
    // Waste is free bytes less file bytes. Disk 1 takes one file of 3 clusters and the empty one:
    // 2048 - 1536 = 512. Disk 2 takes three of 3 clusters: 5120 - 4608 = 512. Disk 3 takes the
    // last: 5120 - 1536 = 3584.
    EXPECT_NE(out.find("\nDisk  Files        Bytes   Used   Free        Waste\n"
                       "   1      2         1536      3      1          512\n"
                       "   2      3         4608      9      1          512\n"
                       "   3      1         1536      3      7         3584\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\nDisks needed: 3.  Files that fit on no disk: 1.\n"), std::string::npos);
    EXPECT_EQ(out.find("Press any key"), std::string::npos);
    // The plan silences only standard output during the run's own steps, so this message about the
    // 20-cluster file still appears.
    EXPECT_EQ(p.f.dos.err,
              std::string(variant->programName) + ": Not enough space to copy a file.\n");
    EXPECT_EQ(p.changes(), std::vector<std::string>());
    for (int i = 1; i <= 7; ++i) {
      EXPECT_NE(p.f.dos.find("SRC\\F" + std::to_string(i) + ".DAT"), nullptr) << i;
    }
  }
}

TEST(Plan, AllPlannedIsExitZeroAndAFileCalledPlanIsASource) {
  PlanFixture p(kCopierVariant);
  EXPECT_EQ(p.plan({100, 200}, freeInfo(4, 1, 10)), 0);
  EXPECT_NE(p.f.dos.out.find("\nDisks needed: 1.  Files that fit on no disk: 0.\n"),
            std::string::npos);
  EXPECT_EQ(p.changes(), std::vector<std::string>());

  PlanFixture named(kCopierVariant);
  // An existing entry called --plan makes the argument a source, so the same call copies for real,
  // though a Rehearsal is passed.
  named.f.dos.addFile("--plan", "x");
  EXPECT_EQ(named.plan({100}, freeInfo(4, 1, 10)), 0);
  EXPECT_EQ(named.f.dos.out.find("Plan only"), std::string::npos);
  EXPECT_NE(named.f.dos.find("OUT\\--PLAN"), nullptr);
}

}  // namespace
}  // namespace qd
