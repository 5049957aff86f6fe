#include "dos/append_file.h"

#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <sstream>

namespace qd {
namespace {

// Lines as the kernel writes them: a space, tab, newline or backslash in a
// mount point is an octal escape.
constexpr const char* kMountInfo =
    "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
    "40 22 7:0 / /media/usb\\040stick rw,relatime shared:7 - ext4 /dev/loop0 rw\n"
    "41 22 7:1 / /media/tab\\011name rw - ext4 /dev/loop1 rw\n"
    "42 22 7:2 / /media/new\\012line rw - ext4 /dev/loop2 rw\n"
    "43 22 7:3 / /media/back\\134slash rw - vfat /dev/loop3 rw\n"
    "44 22 0:50 / /media/plain rw - tmpfs tmpfs rw\n"
    "45 44 8:17 / /media/plain rw - vfat /dev/sdb1 rw\n"
    "not a mountinfo line\n";

TEST(MountedDevice, FindsMountPointsWhateverTheKernelEscapedInThem) {
  struct Case {
    const char* mountPoint;
    bool found;
    unsigned major, minor;
  } cases[] = {
      {"/media/usb stick", true, 7, 0},
      {"/media/tab\tname", true, 7, 1},
      {"/media/new\nline", true, 7, 2},
      {"/media/back\\slash", true, 7, 3},
      // The mount on top of another at the same place is the one seen.
      {"/media/plain", true, 8, 17},
      // The escaped spelling is not a path that is mounted.
      {"/media/usb\\040stick", false, 0, 0},
      {"/media/usb", false, 0, 0},
      {"/media", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mountPoint);
    std::istringstream lines(kMountInfo);
    dev_t device = 0;
    bool found = mountedDevice(lines, c.mountPoint, device);
    EXPECT_EQ(found, c.found);
    if (!found || !c.found) continue;
    EXPECT_EQ(major(device), c.major);
    EXPECT_EQ(minor(device), c.minor);
  }
}

TEST(HostAbsolutePath, TakesARelativePathFromTheWorkingDirectoryGiven) {
  struct Case {
    const char* dosPath;
    const char* workingDir;
    const char* want;
  } cases[] = {
      {"C:\\DATA\\X.TXT", "/home/u", "/DATA/X.TXT"},
      {"\\DATA\\X.TXT", "/home/u", "/DATA/X.TXT"},
      {"OUT\\A.TXT", "/home/u", "/home/u/OUT/A.TXT"},
      {"C:OUT\\A.TXT", "/home/u/", "/home/u/OUT/A.TXT"},
      {"OUT\\A.TXT", "/", "/OUT/A.TXT"},
      {"OUT\\A.TXT", "", "OUT/A.TXT"},  // no working directory to be had
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dosPath);
    EXPECT_EQ(hostAbsolutePath(c.dosPath, c.workingDir), c.want);
  }
}

}  // namespace
}  // namespace qd
