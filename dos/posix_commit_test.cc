// Tests of the commit over POSIX: a temporary file written, stamped, synced,
// renamed into place and removed. The cache's view of it is tested with the
// paths.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "dos/posix_dos.h"
#include "dos/posix_test_fixture.h"
#include "dos/services.h"

namespace qd {
namespace {

TEST_F(PosixDosTest, TemporaryFileRenamedIntoPlace) {
  PosixDos dos;
  std::string temp;
  IoResult created = IoResult::kFailed;
  auto file = dos.createTemp(upperCased(root) + "\\", "HELLO.TXT", temp, created);
  ASSERT_TRUE(file);
  EXPECT_EQ(created, IoResult::kOk);
  EXPECT_EQ(file->write("hello", 1, 5), 5u);
  EXPECT_EQ(file->sync(), 0);
  EXPECT_EQ(file->setStamp({1000000000, 123456789}), 0);
  EXPECT_EQ(file->close(), 0);
  EXPECT_EQ(dos.rename(temp, upperCased(root) + "\\OUT.DAT"), IoResult::kOk);
  EXPECT_EQ(dos.syncDirectory(upperCased(root) + "\\"), 0);
  struct stat st;
  ASSERT_EQ(::stat((root + "/OUT.DAT").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  // The listing cached for the lookups knows the new name.
  EXPECT_TRUE(dos.stat(upperCased(root) + "\\out.dat"));
  EXPECT_EQ(dos.remove(upperCased(root) + "\\OUT.DAT"), 0);
  EXPECT_FALSE(dos.stat(upperCased(root) + "\\OUT.DAT"));
}

}  // namespace
}  // namespace qd
