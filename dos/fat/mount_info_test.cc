/*
 * Checks the two mountinfo parsers on literal text, with no need of a mounted system: first the
 * unescaping of single fields, then whole lines that must parse or be refused. The line cases
 * exercise the unescaping again, since mount point, type and source pass through it.
 */
#include "dos/fat/mount_info.h"

#include <gtest/gtest.h>

namespace qd::fat {
namespace {

TEST(UnescapeMountField, UndoesTheKernelsOctalEscapesOnly) {
  struct Case {
    const char* field;
    std::string want;
  } cases[] = {
      {"/plain/path", "/plain/path"},
      {"/with\\040space", "/with space"},
      {"\\011\\012\\134", "\t\n\\"},
      {"/a\\134040b", "/a\\040b"},  // an escaped backslash starts no escape
      {"/end\\04", "/end\\04"},     // too short to be an escape
      {"/end\\", "/end\\"},
      {"/not\\089octal", "/not\\089octal"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(unescapeMountField(c.field), c.want);
  }
}

TEST(ParseMountInfoLine, TakesTheFieldsAroundTheSeparator) {
  // Two optional fields put the "-" at index 8, so the type is read from field 9 and the source
  // from field 10; the closing newline and the options after the source are ignored.
  std::optional<MountInfoLine> mount = parseMountInfoLine(
      "36 35 98:0 /mnt1 /mnt\\0402 rw,noatime master:1 shared:2 - ext3 /dev/my\\040disk "
      "rw,errors=continue\n");
  ASSERT_TRUE(mount);
  EXPECT_EQ(mount->major, 98u);
  EXPECT_EQ(mount->minor, 0u);
  EXPECT_EQ(mount->mountPoint, "/mnt 2");
  EXPECT_EQ(mount->type, "ext3");
  EXPECT_EQ(mount->source, "/dev/my disk");

  // No optional fields at all.
  mount = parseMountInfoLine("22 1 0:21 / /proc rw,nosuid - proc proc rw");
  ASSERT_TRUE(mount);
  EXPECT_EQ(mount->mountPoint, "/proc");
  EXPECT_EQ(mount->type, "proc");
  EXPECT_EQ(mount->source, "proc");
}

TEST(ParseMountInfoLine, RefusesWhatIsNoMountinfoLine) {
  // "0:21x" is refused because the trailing %c of the scan takes the "x", which makes three
  // conversions where exactly two are accepted.
  for (const char* line : {
           "",
           "22 1 0:21 / /proc",                    // too few fields
           "22 1 0:21 / /proc rw proc proc rw",    // no separator
           "22 1 0:21 / /proc rw -",               // nothing after it
           "22 1 zero / /proc rw - proc proc rw",  // device numbers that do not read
           "22 1 0:21x / /proc rw - proc proc rw",
       }) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(parseMountInfoLine(line));
  }
}

}  // namespace
}  // namespace qd::fat
