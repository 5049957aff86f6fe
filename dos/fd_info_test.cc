#include "dos/fd_info.h"

#include <gtest/gtest.h>

#include <string>

namespace qd {
namespace {

TEST(FdInfo, TheAccessModeAndInodeAreReadFromTheirLines) {
  struct Case {
    const char* what;
    std::string text;
    int accessMode;
    uint64_t ino;
  };
  const Case cases[] = {
      {"a file read", "pos:\t0\nflags:\t0100000\nmnt_id:\t29\nino:\t1234\n", O_RDONLY, 1234},
      {"a file written", "pos:\t4096\nflags:\t02100001\nmnt_id:\t29\nino:\t77\n", O_WRONLY, 77},
      {"read and written", "pos:\t0\nflags:\t02\nmnt_id:\t1\nino:\t18446744073709551615\n", O_RDWR,
       18446744073709551615u},
      // An epoll's own lines follow, one of them beginning like a key.
      {"lines of its own after",
       "pos:\t0\nflags:\t02000000\nmnt_id:\t15\nino:\t1057\ntfd:        5 events:       19 "
       "data: 5  pos:0 ino:99 sdev:8\ninotify wd:1 ino:5\n",
       O_RDONLY, 1057},
      // What an older kernel wrote: no inode line.
      {"no inode", "pos:\t0\nflags:\t0100001\nmnt_id:\t29\n", O_WRONLY, 0},
      {"nothing", "", O_RDWR, 0},
      // The buffer cut the inode line: no number is taken from it.
      {"the inode cut off", "pos:\t0\nflags:\t0100000\nmnt_id:\t29\nino:\t12", O_RDONLY, 0},
      {"the flags cut off", "pos:\t0\nflags:\t01", O_RDWR, 0},
      {"a flag that is not octal", "flags:\t0100009\nino:\t5\n", O_RDWR, 5},
      {"an inode beyond 64 bits", "flags:\t00\nino:\t18446744073709551616\n", O_RDONLY, 0},
      {"a key not at a line's start", "xflags:\t01\nxino:\t5\n", O_RDWR, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FdInfo info;
    parseFdInfo(c.text, info);
    EXPECT_EQ(info.accessMode, c.accessMode);
    EXPECT_EQ(info.ino, c.ino);
  }
}

}  // namespace
}  // namespace qd
