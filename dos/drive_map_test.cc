/*
 * Checks mapping texts against the path and size they parse to, the wording of refusals, and the
 * image paths made from the result. One table covers accepted and refused texts, with disks 1 and
 * 12 showing a number that is padded and one that can outgrow its run; a second pairs mistakes
 * with their messages. The last test takes disk numbers past the run's width.
 */
#include "dos/drive_map.h"

#include <gtest/gtest.h>

namespace qd {
namespace {

TEST(ParseDriveMap, Table) {
  // For a refused text only `text` and `valid` count, since the loop moves on before it reads the
  // other fields.
  struct Case {
    const char* text;
    bool valid;
    const char* path;
    uint32_t sizeKb;
    const char* disk1;
    const char* disk12;
  };
  const Case cases[] = {
      {"disks/DISK##.IMG,720", true, "disks/DISK##.IMG", 720, "disks/DISK01.IMG",
       "disks/DISK12.IMG"},
      {"floppy.img", true, "floppy.img", 1440, "floppy.img", "floppy.img"},
      {"/dev/sdb", true, "/dev/sdb", 1440, "/dev/sdb", "/dev/sdb"},
      {"d#.img,160", true, "d#.img", 160, "d1.img", "d12.img"},  // wider numbers are whole
      {"####", true, "####", 1440, "0001", "0012"},
      {"set##/a.img,2880", true, "set##/a.img", 2880, "set01/a.img", "set12/a.img"},
      {"a,b.img,1200", true, "a,b.img", 1200, "a,b.img", "a,b.img"},  // the last comma counts
      {"x.img,180", true, "x.img", 180, "x.img", "x.img"},
      {"x.img,320", true, "x.img", 320, "x.img", "x.img"},
      {"x.img,360", true, "x.img", 360, "x.img", "x.img"},
      {"x.img,0720", true, "x.img", 720, "x.img", "x.img"},
      {"", false, "", 0, "", ""},
      {",720", false, "", 0, "", ""},
      {"x.img,", false, "", 0, "", ""},
      {"x.img,1000", false, "", 0, "", ""},
      {"x.img,1.44", false, "", 0, "", ""},
      {"x.img, 720", false, "", 0, "", ""},
      {"x.img,-720", false, "", 0, "", ""},
      {"x.img,99999999999999999999", false, "", 0, "", ""},
      {"x.img,000001440", true, "x.img", 1440, "x.img", "x.img"},
      {"x.img,0000001440", false, "", 0, "", ""},
      {"a#b#.img", false, "", 0, "", ""},  // two runs
      {"a.img,720,720", true, "a.img,720", 720, "a.img,720", "a.img,720"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<DriveMap> map = parseDriveMap(c.text);
    // A mismatch here ends the whole test, so later rows are not tried; the expectations below let
    // the loop go on.
    ASSERT_EQ(map.has_value(), c.valid);
    if (!map) continue;
    EXPECT_EQ(map->path, c.path);
    EXPECT_EQ(map->sizeKb, c.sizeKb);
    EXPECT_EQ(map->imagePath(1), c.disk1);
    EXPECT_EQ(map->imagePath(12), c.disk12);
    // Worked out from the expected path instead of a column: an accepted path is a series exactly
    // when it holds a `#`.
    EXPECT_EQ(map->isSeries(), std::string(c.path).find('#') != std::string::npos);
  }
}

TEST(ParseDriveMap, MistakesSayWhatIsWrong) {
  const std::pair<const char*, const char*> cases[] = {
      {"disk.img,1.44",
       "size \"1.44\" after the last comma is not a floppy size in KB (160, 180, "
       "320, 360, 720, 1200, 1440 or 2880)"},
      {"disk.img,1000",
       "size \"1000\" after the last comma is not a floppy size in KB (160, 180, "
       "320, 360, 720, 1200, 1440 or 2880)"},
      {"my,disk.img",
       "\"disk.img\" after the last comma is not a floppy size in KB (160, 180, 320, "
       "360, 720, 1200, 1440 or 2880); a path that holds a comma needs ,SIZE after it"},
      {"x.img,", "no size follows the last comma"},
      {",720", "no path is given"},
      {"", "no path is given"},
      {"a##b#.img,720", "the path holds two runs of # (one numbers the images of a series)"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    // Fresh for each row, so a message left by the previous one cannot satisfy the comparison.
    std::string said;
    EXPECT_FALSE(parseDriveMap(text, &said));
    EXPECT_EQ(said, why);
  }
  // Text already in the string shows that a successful parse neither writes nor clears it.
  std::string untouched = "kept";
  EXPECT_TRUE(parseDriveMap("a.img,720", &untouched));
  EXPECT_EQ(untouched, "kept");
}

TEST(ParseDriveMap, SeriesNumbersPastTheRunWidth) {
  std::optional<DriveMap> map = parseDriveMap("D##.IMG");
  ASSERT_TRUE(map);
  // 99 fills the run of two exactly, 100 is the first number wider than it, and 4294967295 is the
  // largest a uint32_t holds.
  EXPECT_EQ(map->imagePath(99), "D99.IMG");
  EXPECT_EQ(map->imagePath(100), "D100.IMG");
  EXPECT_EQ(map->imagePath(4294967295u), "D4294967295.IMG");
}

}  // namespace
}  // namespace qd
