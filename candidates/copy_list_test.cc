/*
 * Checks how the copy list is sorted, filled and thinned out, on a fake DOS that holds the files
 * and captures both output streams. The sort tests fill the list directly and read back
 * `argIndex`, the 1-based argument position, to see where each entry went. The admission tests run
 * resolveDestination before buildCopyList, which relies on the source count and destination it
 * sets; one test sets the count by hand instead. Refusals are compared by their exact messages, so
 * a change of wording or order fails here too.
 */
#include "candidates/copy_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "candidates/destination.h"
#include "run/targets.h"
#include "test/test_util.h"

namespace qd {
namespace {

// Argument positions (1-based) of the list after sorting `sizes`.
std::vector<uint16_t> sortedOrder(const std::vector<uint32_t>& sizes) {
  // Needs at least one size: for an empty list the last position would wrap round to 65,535.
  FakeRun f;
  f.setList(sizes, false);
  sortCopyList(f.run, 0, static_cast<uint16_t>(sizes.size() - 1));
  std::vector<uint16_t> order;
  for (size_t i = 0; i < sizes.size(); ++i) order.push_back(f.run.copyList[i].argIndex);
  return order;
}

// Pins the exact order of equal sizes, so a stable sort or std::sort would fail although its
// result ascends. For four equal sizes the first partition swaps the outer pair and then the inner
// one, P Q R S to S R Q P; sorting each half swaps its two entries again and gives R S P Q, hence
// {3, 4, 1, 2}.
TEST(SortCopyList, TieOrders) {
  struct Case {
    std::vector<uint32_t> sizes;  // admitted as P, Q, R, S
    std::vector<uint16_t> order;  // 1 = P, 2 = Q, ...
  };
  // In {5, 1, 5} the pivot is the middle 1: it changes places with P, giving Q P R, and the
  // remaining pair of fives is then swapped to Q R P.
  const Case cases[] = {
      {{5, 5}, {2, 1}},       {{5, 5, 5}, {3, 2, 1}},       {{5, 5, 5, 5}, {3, 4, 1, 2}},
      {{5, 1, 5}, {2, 3, 1}}, {{7, 5, 5, 3}, {4, 3, 2, 1}}, {{9}, {1}},
      {{0, 4, 0}, {3, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sizes));
    EXPECT_EQ(sortedOrder(c.sizes), c.order);
  }
}

// Ascending sizes alone would not show a lost or doubled entry, so the test also checks that each
// entry still has the size of its argument and that the argument positions form 1 to n.
TEST(SortCopyList, AscendingPermutationOnRandomLists) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint32_t> sizes(1 + rng() % 300);
    // Odd rounds draw from eight values, which makes ties common; even rounds use the whole 32-bit
    // range.
    for (auto& s : sizes) s = static_cast<uint32_t>(round % 2 ? rng() % 8 : rng());
    FakeRun f;
    f.setList(sizes, false);
    sortCopyList(f.run, 0, static_cast<uint16_t>(sizes.size() - 1));
    std::vector<uint16_t> seen;
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (i > 0) {
        ASSERT_LE(f.run.copyList[i - 1].size, f.run.copyList[i].size);
      }
      ASSERT_EQ(f.run.copyList[i].size, sizes[f.run.copyList[i].argIndex - 1u]);
      seen.push_back(f.run.copyList[i].argIndex);
    }
    std::sort(seen.begin(), seen.end());
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i + 1);
  }
}

// A pivot taken from either end would make these two orders quadratic; the middle one splits them
// evenly. As only the smaller side recurses, each level at least halves the range and the depth
// stays around a dozen calls.
TEST(SortCopyList, SortedAndReversedListsOfTheLargestSize) {
  for (bool reversed : {false, true}) {
    std::vector<uint32_t> sizes(7281);
    for (size_t i = 0; i < sizes.size(); ++i)
      sizes[i] = static_cast<uint32_t>(reversed ? sizes.size() - i : i);
    FakeRun f;
    f.setList(sizes, false);
    sortCopyList(f.run, 0, 7280);
    for (size_t i = 1; i < sizes.size(); ++i)
      ASSERT_LE(f.run.copyList[i - 1].size, f.run.copyList[i].size);
  }
}

// Sets up sources in the current directory and in `sub`, and an `out` directory where two names
// are already held, one by a file and one by a directory.
class BuildCopyListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.dos.addFile("a.txt", "aaa");
    f.dos.addFile("B.TXT", "bb");
    f.dos.addDirectory("sub");
    f.dos.addFile("sub\\a.txt", "other a");
    f.dos.addFile("sub\\c.txt", "c");
    f.dos.addDirectory("out");
    f.dos.addFile("out\\EXISTS.TXT", "x");
    f.dos.addDirectory("out\\ISDIR.TXT");
    f.dos.addFile("exists.txt", "e");
    f.dos.addFile("isdir.txt", "d");
    f.dos.addDevice("con");
    f.dos.addFile(".secret", "hidden");
  }
  // Runs the two steps in the order they depend on: resolveDestination lowers copyCount to the
  // number of sources and sets destPath. The 99 is a value buildCopyList does not return, so a
  // failure of the first step stands out.
  uint16_t build(std::vector<std::string> args) {
    f.setArgs(std::move(args));
    if (resolveDestination(f.run) != 0) return 99;
    return buildCopyList(f.run);
  }
  // Upper-cased, so that the expectations do not depend on how an argument was typed.
  std::vector<std::string> admittedArgs() {
    std::vector<std::string> result;
    for (uint16_t i = 0; i < f.run.copyCount; ++i)
      result.push_back(upperCased(f.run.argVector[f.run.copyList[i].argIndex]));
    return result;
  }
  FakeRun f;
};

// Directories and devices get the same message as missing files, since only regular files are
// admitted. Refused arguments leave no gap: B.TXT is argument 7 but takes position 1 of the list.
TEST_F(BuildCopyListTest, AdmitsFilesAndRefusesTheRest) {
  ASSERT_EQ(
      build({"a.txt", "missing.txt", "sub", "con", "exists.txt", "isdir.txt", "B.TXT", "out"}), 0);
  EXPECT_EQ(admittedArgs(), (std::vector<std::string>{"A.TXT", "B.TXT"}));
  EXPECT_EQ(f.run.copyList[0].size, 3u);
  EXPECT_EQ(f.run.copyList[0].clusters, 0);
  EXPECT_EQ(f.run.copyList[0].flags, 0);
  EXPECT_EQ(f.dos.err,
            "File MISSING.TXT does not exist; removing from copy list.\n"
            "File SUB does not exist; removing from copy list.\n"
            "File CON does not exist; removing from copy list.\n"
            "File OUT\\EXISTS.TXT already exists; removing from copy list.\n"
            "File OUT\\ISDIR.TXT already exists; removing from copy list.\n");
  EXPECT_EQ(f.dos.out, "\n");
}

TEST_F(BuildCopyListTest, FilesOfFourGibibytesOrMoreAreRefused) {
  // The size of the status query is the low 32 bits: 4 GiB + 3 reads as 3.
  f.dos.find("a.txt")->status.tooLarge = true;
  ASSERT_EQ(build({"a.txt", "b.txt", "out"}), 0);
  EXPECT_EQ(admittedArgs(), (std::vector<std::string>{"B.TXT"}));
  EXPECT_EQ(f.dos.err, "File A.TXT is too large; removing from copy list.\n");
  // Alone, it leaves nothing to do.
  FakeRun g;
  g.dos.addFile("big", "x");
  g.dos.find("big")->status.tooLarge = true;
  g.setArgs({"big"});
  // resolveDestination is not called here, so the source count is set by hand; the loop would
  // otherwise run past the last argument.
  g.run.copyCount = 1;
  EXPECT_EQ(buildCopyList(g.run), 1);
  EXPECT_EQ(g.dos.err, "File BIG is too large; removing from copy list.\n");
}

// The link has no file behind it, so the name is found taken only because the check asks for an
// entry of any kind.
TEST_F(BuildCopyListTest, ALinkThatLeadsNowhereHoldsItsTargetName) {
  f.dos.addDanglingLink("out\\b.txt");
  ASSERT_EQ(build({"a.txt", "B.TXT", "out"}), 0);
  EXPECT_EQ(admittedArgs(), (std::vector<std::string>{"A.TXT"}));
  EXPECT_EQ(f.dos.err, "File OUT\\B.TXT already exists; removing from copy list.\n");
}

// With an existing file as the last argument there is no destination directory, so each target is
// the source itself and is found to exist.
TEST_F(BuildCopyListTest, SourceInCurrentDirectoryIsItsOwnTarget) {
  ASSERT_EQ(build({"a.txt", "B.TXT"}), 1);
  EXPECT_EQ(f.dos.err,
            "File A.TXT already exists; removing from copy list.\n"
            "File B.TXT already exists; removing from copy list.\n");
  EXPECT_EQ(f.dos.out, "");  // no empty line when nothing was admitted
  EXPECT_EQ(f.run.copyCount, 0);
}

// Three spellings lead to OUT\A.TXT, which is not on the disk. The refusals come from the set of
// admitted targets, whose keys are upper-cased, and the first argument keeps the name.
TEST_F(BuildCopyListTest, OneTargetPathIsAdmittedOnce) {
  ASSERT_EQ(build({"a.txt", "A.TXT", "sub/a.txt", "sub\\c.txt", "out"}), 0);
  EXPECT_EQ(admittedArgs(), (std::vector<std::string>{"A.TXT", "SUB\\C.TXT"}));
  EXPECT_EQ(f.dos.err,
            "File OUT\\A.TXT already exists; removing from copy list.\n"
            "File OUT\\A.TXT already exists; removing from copy list.\n");
}

TEST_F(BuildCopyListTest, PatternKeptAsTextIsJudgedByItsFirstMatch) {
  // The expansion skipped the hidden file, so the pattern arrives as typed;
  // the status query still finds it.
  ASSERT_EQ(build({".SEC*", "*.XYZ", "out"}), 0);
  EXPECT_EQ(admittedArgs(), (std::vector<std::string>{".SEC*"}));
  EXPECT_EQ(f.run.copyList[0].size, 6u);
  EXPECT_EQ(f.dos.err, "File *.XYZ does not exist; removing from copy list.\n");
}

// 74 + 4 characters make 78 and pass; 75 + 4 make 79 and end the whole admission with 1, even
// though the first file had been accepted.
TEST_F(BuildCopyListTest, FilespecOfSeventyNineCharactersEndsAdmission) {
  std::string name78 = std::string(74, 'n') + ".txt";
  f.dos.addFile(name78, "n");
  ASSERT_EQ(build({name78, std::string(75, 'm') + ".txt", "a.txt", "out"}), 1);
  EXPECT_EQ(f.dos.err, "\nFilespec is too long.  Terminating.\n");
  EXPECT_EQ(f.run.argVector[3], "a.txt");  // later arguments are not looked at
}

// The limit of 79 applies to each argument, not to the path made from them: 74 characters of
// destination, a separator and 68 of file name give a target of 143. The destination keeps its
// typed case while the file name is upper-cased.
TEST_F(BuildCopyListTest, LongTargetPathsAreComposedWhole) {
  std::string dest = "out\\" + std::string(70, 'd');
  f.dos.addDirectory(dest);
  std::string name = "sub\\" + std::string(60, 'q') + ".longext";
  f.dos.addFile(name, "q");
  ASSERT_EQ(build({name, dest}), 0);
  EXPECT_EQ(targetPathOf(f.run, f.run.argVector[1]),
            dest + "\\" + upperCased(std::string(60, 'q') + ".longext"));
}

// At 9 bytes an entry, 7,281 entries take 65,529 bytes and 7,282 take 65,538, more than 16 bits
// can count. Both calls return 1, so only the message tells the refused allocation from a list
// that ended up empty.
TEST(BuildCopyList, MoreSourcesThanTheListCanHold) {
  for (uint32_t sources : {7281u, 7282u}) {
    SCOPED_TRACE(sources);
    FakeRun f;
    std::vector<std::string> args;
    for (uint32_t i = 0; i < sources; ++i) args.push_back("F" + std::to_string(i));
    args.push_back("OUT");
    f.setArgs(args);
    ASSERT_EQ(resolveDestination(f.run), 0);
    uint16_t result = buildCopyList(f.run);
    EXPECT_EQ(result, 1);  // nothing exists either way
    if (sources == 7282) {
      EXPECT_EQ(f.dos.err, "\nQUISTRAL: Not enough memory\n");
    } else {
      EXPECT_NE(f.dos.err.find("File F0 does not exist"), std::string::npos);
    }
  }
}

// The source exists and would be admitted, so the result of 1 comes from the refused list alone.
TEST(BuildCopyList, RefusedAllocation) {
  FakeRun f;
  f.dos.addFile("a", "a");
  f.dos.refuseAllocation.insert(1);
  f.setArgs({"a", "OUT"});
  ASSERT_EQ(resolveDestination(f.run), 0);
  EXPECT_EQ(buildCopyList(f.run), 1);
  EXPECT_EQ(f.dos.err, "\nQUISTRAL: Not enough memory\n");
}

// The cases mark the first, the last, adjacent, alternating, all and no entries, because each
// removal shifts the entries behind it. dropCopied walks from the end, so a shift moves only
// entries it has already judged.
TEST(DropCopied, RemovesMarkedEntriesKeepingOrder) {
  struct Case {
    std::vector<bool> copied;
  };
  const Case cases[] = {
      {{true, false, false, false}}, {{false, false, false, true}}, {{false, true, true, false}},
      {{true, true, true, true}},    {{true, false, true, false}},  {{false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.copied));
    FakeRun f;
    f.setList({1, 2, 3, 4});
    f.run.lastPick = zeroAlloc<uint16_t>(f.dos, 4, 2);
    f.run.sameAs = zeroAlloc<uint16_t>(f.dos, 4, 2);
    std::vector<uint16_t> expected;
    for (size_t i = 0; i < c.copied.size(); ++i) {
      if (c.copied[i]) f.run.copyList[i].flags |= COPIED;
      if (!c.copied[i]) expected.push_back(static_cast<uint16_t>(i + 1));
    }
    dropCopied(f.run);
    EXPECT_FALSE(f.run.lastPick);
    EXPECT_FALSE(f.run.sameAs);
    ASSERT_EQ(f.run.copyCount, expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(f.run.copyList[i].argIndex, expected[i]);
      EXPECT_EQ(f.run.copyList[i].flags, 0);
    }
    // Of the three blocks, both planning tables are gone.
    EXPECT_EQ(f.dos.liveBlocks(), 1u);  // the list itself stays
  }
}

}  // namespace
}  // namespace qd
