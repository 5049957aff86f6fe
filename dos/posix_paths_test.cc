// Tests of case-blind resolution, the statuses and listings of the directory
// cache, and what the cache makes of the run's own changes and of a prompt.
// Streams, commits and media are tested beside their own pieces.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "dos/posix_dos.h"
#include "dos/posix_test_fixture.h"
#include "dos/services.h"

namespace qd {
namespace {

TEST_F(PosixDosTest, NamesMatchedWithoutRegardToCase) {
  mkdir((root + "/Data").c_str(), 0755);
  write("Data/notes.txt", "n");
  PosixDos dos;
  std::string host;
  ASSERT_TRUE(dos.hostPath(upperCased(root) + "\\DATA\\NOTES.TXT", host));
  EXPECT_EQ(host, root + "/Data/notes.txt");
  ASSERT_TRUE(dos.hostPath("C:" + root + "/data/NEW.TXT", host));
  EXPECT_EQ(host, root + "/Data/NEW.TXT");  // a new name keeps the case it is given
  EXPECT_FALSE(dos.hostPath("D:\\X", host));
  auto st = dos.stat(upperCased(root) + "/DATA/NOTES.TXT");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->kind, EntryKind::kRegular);
  EXPECT_EQ(st->size, 1u);
}

TEST_F(PosixDosTest, AnArgumentMeansTheEntryAsTyped) {
  write("a.txt", "lower");
  write("A.TXT", "UPPER!");
  PosixDos dos;
  auto st = dos.stat(root + "/a.txt");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 5u);
  st = dos.stat(root + "/A.TXT");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 6u);
}

TEST_F(PosixDosTest, AnyEntryHoldsItsNameADanglingLinkIncluded) {
  write("file.txt", "f");
  mkdir((root + "/Dir").c_str(), 0755);
  ASSERT_EQ(symlink("nowhere", (root + "/Dangling.TXT").c_str()), 0);
  ASSERT_EQ(symlink("file.txt", (root + "/link.txt").c_str()), 0);
  PosixDos dos;
  for (const char* name : {"FILE.TXT", "dir", "DANGLING.TXT", "dangling.txt", "LINK.TXT", "NUL"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(dos.entryExists(root + "\\" + name));
  }
  EXPECT_FALSE(dos.stat(root + "/DANGLING.TXT"));  // the status query follows links
  EXPECT_FALSE(dos.entryExists(root + "/missing.txt"));
  EXPECT_FALSE(dos.entryExists(root + "/missing/file.txt"));
  EXPECT_FALSE(dos.entryExists("D:\\FILE.TXT"));
}

TEST_F(PosixDosTest, DirectoriesAreMadeWithTheCaseGiven) {
  mkdir((root + "/Media").c_str(), 0755);
  PosixDos dos;
  EXPECT_EQ(makeDirectories(dos, "C:" + root + "\\MEDIA\\Stick\\backup\\"), 0);
  struct stat st;
  ASSERT_EQ(::stat((root + "/Media/Stick/backup").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(dos.makeDirectory(root + "/MEDIA/STICK"), -1);  // there already, in other case
  EXPECT_EQ(dos.makeDirectory(root + "/none/sub"), -1);     // no parent
  write("plain", "p");
  EXPECT_EQ(makeDirectories(dos, root + "/plain/sub"), -1);
  // What was made is found at once, without a fresh listing.
  EXPECT_TRUE(dos.stat(root + "/MEDIA/STICK/BACKUP"));
}

TEST_F(PosixDosTest, DevicesHiddenAndReadOnly) {
  write(".profile", "p");
  write("ro.txt", "r");
  chmod((root + "/ro.txt").c_str(), 0444);
  PosixDos dos;
  EXPECT_EQ(dos.stat(root + "/NUL")->kind, EntryKind::kDevice);
  EXPECT_EQ(dos.stat(root + "/sub/com1.txt")->kind, EntryKind::kDevice);
  EXPECT_TRUE(dos.stat(root + "/.PROFILE")->hidden);
  EXPECT_TRUE(dos.stat(root + "/RO.TXT")->readOnly);
  EXPECT_EQ(dos.remove(root + "/RO.TXT"), -1);  // refused, as DOS refuses it
  EXPECT_EQ(access((root + "/ro.txt").c_str(), F_OK), 0);
  EXPECT_EQ(dos.stat(root)->kind, EntryKind::kDirectory);
  EXPECT_FALSE(dos.stat(root + "/missing"));
}

TEST_F(PosixDosTest, HiddenAndSystemFromTheDosAttribute) {
  write("h.txt", "h");
  write("s.txt", "s");
  write("plain.txt", "p");
  if (setxattr((root + "/h.txt").c_str(), "user.DOSATTRIB", "0x2", 3, 0) != 0) {
    GTEST_SKIP() << "no user extended attributes on " << root;
  }
  ASSERT_EQ(setxattr((root + "/s.txt").c_str(), "user.DOSATTRIB", "0x24", 4, 0), 0);
  PosixDos dos;
  EXPECT_TRUE(dos.stat(root + "/H.TXT")->hidden);
  EXPECT_TRUE(dos.stat(root + "/S.TXT")->system);
  EXPECT_FALSE(dos.stat(root + "/PLAIN.TXT")->hidden);
  // Neither is matched by a pattern; the status query still sees them.
  auto args = expandArguments(dos, {"PROG", root + "/*.TXT"});
  EXPECT_EQ(args, (std::vector<std::string>{"PROG", root + "/plain.txt"}));
  EXPECT_TRUE(queryStatus(dos, root + "/H*.TXT"));
}

// Answers one key read from a pipe put in place of standard input.
int pressKey(PosixDos& dos) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  int saved = dup(STDIN_FILENO);
  dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  if (::write(fds[1], "y", 1) != 1) return -1;
  ::close(fds[1]);
  int key = dos.readKey();
  dup2(saved, STDIN_FILENO);
  ::close(saved);
  return key;
}

TEST_F(PosixDosTest, WhatWasListedServesUntilThePromptAndFollowsTheRunsOwnChanges) {
  write("a.txt", "aa");
  write("Gone.txt", "g");
  write("h.txt", "h");
  const bool xattrs = setxattr((root + "/h.txt").c_str(), "user.DOSATTRIB", "0x6", 3, 0) == 0;
  PosixDos dos;
  auto args = expandArguments(dos, {"PROG", root + "/*.TXT"});
  std::vector<std::string> expected = {"PROG", root + "/a.txt", root + "/Gone.txt"};
  if (!xattrs) expected.push_back(root + "/h.txt");
  EXPECT_EQ(args, expected);
  // Statuses read by the listing carry the attribute's bits as well.
  if (xattrs) {
    EXPECT_TRUE(dos.stat(root + "/h.txt")->hidden);
    EXPECT_TRUE(dos.stat(root + "/h.txt")->system);
  }
  EXPECT_EQ(dos.statKindAndSize(root + "/a.txt")->size, 2u);
  // A name in no case in the listing is free; one in another case is taken.
  EXPECT_FALSE(dos.entryExists(root + "/B.TXT"));
  EXPECT_TRUE(dos.entryExists(root + "/A.TXT"));
  // What the run removes and makes is seen at once, without a prompt.
  EXPECT_EQ(dos.remove(root + "/GONE.TXT"), 0);
  EXPECT_FALSE(dos.stat(root + "/Gone.txt"));
  EXPECT_FALSE(dos.entryExists(root + "/gone.txt"));
  std::string temp;
  IoResult created = IoResult::kFailed;
  auto file = dos.createTemp(root + "/", "Gone.txt", temp, created);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->write("new", 1, 3), 3u);
  EXPECT_EQ(file->close(), 0);
  EXPECT_EQ(dos.rename(temp, root + "/Gone.txt"), IoResult::kOk);
  EXPECT_TRUE(dos.entryExists(root + "/GONE.TXT"));
  EXPECT_EQ(dos.stat(root + "/Gone.txt")->size, 3u);
  // After the prompt the disk is read as it is now.
  write("a.txt", "grown");
  write("b.txt", "b");
  ASSERT_EQ(unlink((root + "/h.txt").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (root + "/C.TXT").c_str()), 0);
  EXPECT_EQ(pressKey(dos), 'y');
  EXPECT_EQ(dos.stat(root + "/a.txt")->size, 5u);
  EXPECT_EQ(dos.statKindAndSize(root + "/a.txt")->size, 5u);
  EXPECT_FALSE(dos.stat(root + "/h.txt"));
  EXPECT_TRUE(dos.entryExists(root + "/B.TXT"));
  EXPECT_TRUE(dos.entryExists(root + "/c.txt"));  // a link that leads nowhere
  EXPECT_FALSE(dos.entryExists(root + "/H.TXT"));
}

TEST_F(PosixDosTest, TheStatusWithoutAttributesKeepsKindSizeAndReadOnly) {
  write("ro.txt", "read only");
  chmod((root + "/ro.txt").c_str(), 0444);
  mkdir((root + "/Dir").c_str(), 0755);
  PosixDos dos;
  auto st = dos.statKindAndSize(root + "/RO.TXT");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->kind, EntryKind::kRegular);
  EXPECT_EQ(st->size, 9u);
  EXPECT_TRUE(st->readOnly);
  EXPECT_EQ(dos.statKindAndSize(root + "/dir")->kind, EntryKind::kDirectory);
  EXPECT_EQ(dos.statKindAndSize(root + "/NUL")->kind, EntryKind::kDevice);
  EXPECT_FALSE(dos.statKindAndSize(root + "/missing"));
  EXPECT_EQ(queryKindAndSize(dos, root + "/R*.*")->size, 9u);
}

TEST_F(PosixDosTest, ListingInDirectoryOrderWithStatus) {
  write("b", "bb");
  mkdir((root + "/d").c_str(), 0755);
  symlink((root + "/b").c_str(), (root + "/link").c_str());
  symlink((root + "/nothing").c_str(), (root + "/dangling").c_str());
  PosixDos dos;
  std::vector<DirEntry> entries;
  ASSERT_TRUE(dos.listDirectory(root, entries));
  ASSERT_EQ(entries.size(), 3u);
  for (const DirEntry& e : entries) {
    if (e.name == "link") {
      EXPECT_EQ(e.status.size, 2u);  // links are followed
    }
    if (e.name == "d") {
      EXPECT_EQ(e.status.kind, EntryKind::kDirectory);
    }
  }
}

}  // namespace
}  // namespace qd
