/*
 * Runs resolveDestination on argument lists that differ in their last argument and checks the
 * source count, destPath, destDrive and the error text. The table compares paths upper-cased and
 * then checks the typed spelling separately, because destPath must keep its case while destDrive
 * does not.
 */
#include "candidates/destination.h"

#include <gtest/gtest.h>

#include "test/test_util.h"

namespace qd {
namespace {

TEST(ResolveDestination, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    uint16_t result;
    uint16_t copyCount;
    const char* destPath;
    const char* destDrive;
  };
  // 3 + 75 characters make 78, the longest destination accepted; the closing backslash below makes
  // it 79.
  const std::string dest78 = "C:\\" + std::string(75, 'd');
  const std::string dest79 = "C:\\" + std::string(75, 'd') + "\\";
  // A null destPath or destDrive is not compared. In the refused case the count stays unchecked
  // too, as the loop moves on after the message.
  const Case cases[] = {
      {"single argument is a source, even a directory", {"OUTDIR"}, 0, 1, "", "C:"},
      {"last argument an existing file", {"A.TXT", "B.TXT"}, 0, 2, "", "C:"},
      {"directory", {"A.TXT", "OUTDIR"}, 0, 1, "OUTDIR\\", "C:"},
      {"nothing existing", {"A.TXT", "new\\dir"}, 0, 1, "NEW\\DIR\\", "C:"},
      {"device", {"A.TXT", "NUL"}, 0, 1, "NUL\\", "C:"},
      {"bare drive", {"A.TXT", "a:"}, 0, 1, "A:\\", "A:"},
      {"trailing backslash", {"A.TXT", "b:\\x\\"}, 0, 1, "B:\\X\\", "B:"},
      {"trailing slash gets a backslash", {"A.TXT", "/tmp/out/"}, 0, 1, "/TMP/OUT/\\", "C:"},
      {"absolute without drive", {"A.TXT", "\\data\\out"}, 0, 1, "\\DATA\\OUT\\", "C:"},
      {"78 characters accepted", {"A.TXT", dest78}, 0, 1, nullptr, "C:"},
      {"79 characters refused", {"A.TXT", dest79}, 1, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRun f;
    f.dos.addFile("A.TXT", "a");
    f.dos.addFile("B.TXT", "b");
    f.dos.addDirectory("OUTDIR");
    f.setArgs(c.args);
    // Copied before the call, to show afterwards that the argument was not altered.
    std::string last = c.args.back();
    ASSERT_EQ(resolveDestination(f.run), c.result);
    if (c.result != 0) {
      EXPECT_EQ(f.dos.err, "\nDestination path is too long.  Terminating.\n");
      EXPECT_EQ(f.run.argVector.back(), last);  // keeps its case
      continue;
    }
    EXPECT_EQ(f.dos.err, "");
    EXPECT_EQ(f.run.copyCount, c.copyCount);
    if (c.destPath != nullptr) {
      // Kept as typed for the look-ups, shown upper-cased.
      EXPECT_EQ(upperCased(f.run.destPath), c.destPath);
      if (!f.run.destPath.empty()) {
        // destPath may be longer than the argument by the added separator, so only the front part
        // is compared.
        EXPECT_EQ(f.run.destPath.substr(0, last.size()), last);
      }
    }
    EXPECT_EQ(f.run.destDrive, c.destDrive);
  }
}

// The limit is tested before the separator is added, so an accepted path of 78 characters ends up
// with 79.
TEST(ResolveDestination, SeventyEightCharactersBecomeSeventyNine) {
  FakeRun f;
  f.setArgs({"A.TXT", "c:\\" + std::string(75, 'd')});
  ASSERT_EQ(resolveDestination(f.run), 0);
  EXPECT_EQ(f.run.destPath, "c:\\" + std::string(75, 'd') + "\\");
  EXPECT_EQ(f.run.destDrive, "C:");
  EXPECT_EQ(f.run.destPath.size(), 79u);
}

}  // namespace
}  // namespace qd
