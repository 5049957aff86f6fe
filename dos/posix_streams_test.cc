// Tests of opening sources over POSIX: only a regular file is opened, and a
// FIFO does not hang the run. What is written is tested with the commit.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "dos/posix_dos.h"
#include "dos/posix_test_fixture.h"

namespace qd {
namespace {

TEST_F(PosixDosTest, OpenReadRefusesWhatIsNotARegularFile) {
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
  mkdir((root + "/dir").c_str(), 0755);
  PosixDos dos;
  EXPECT_FALSE(dos.openRead(root + "/fifo"));  // and does not hang
  EXPECT_FALSE(dos.openRead(root + "/dir"));
  EXPECT_FALSE(dos.openRead(root + "/nul"));
  EXPECT_EQ(dos.stat(root + "/fifo")->kind, EntryKind::kDevice);
}

}  // namespace
}  // namespace qd
