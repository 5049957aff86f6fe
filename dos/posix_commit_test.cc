// Tests of the commit over POSIX: a temporary file written, stamped, synced,
// renamed into place and removed. The cache's view of it is tested with the
// paths.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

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

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* e = d != nullptr ? readdir(d) : nullptr) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (d != nullptr) closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(PosixDosTest, ACopyHasNoNameUntilItIsLinkedAndNeverTakesOneThatStands) {
  // In memory where that can be had: a disk without a journal takes named
  // temporary files.
  char shm[] = "/dev/shm/qd-posix-XXXXXX";
  if (mkdtemp(shm) != nullptr) {
    std::system(("rm -rf " + root).c_str());
    root = shm;
  }
  PosixDos dos;
  const std::string dir = upperCased(root) + "\\";
  write("TAKEN.DAT", "theirs");
  std::string first, second;
  IoResult created = IoResult::kFailed;
  auto a = dos.createTemp(dir, "TAKEN.DAT", first, created);
  ASSERT_TRUE(a);
  if (namesIn(root).size() != 1) GTEST_SKIP() << "no unnamed files on this file system";
  EXPECT_EQ(a->write("ours", 1, 4), 4u);
  EXPECT_EQ(a->close(), 0);
  auto b = dos.createTemp(dir, "OTHER.DAT", second, created);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->close(), 0);
  EXPECT_EQ(namesIn(root), (std::vector<std::string>{"TAKEN.DAT"}));  // nothing to leave behind
  EXPECT_EQ(dos.syncVolume(dir), 0);
  EXPECT_EQ(dos.rename(first, dir + "TAKEN.DAT"), IoResult::kExists);
  EXPECT_EQ(dos.rename(first, dir + "OURS.DAT"), IoResult::kOk);
  EXPECT_EQ(dos.remove(second), 0);
  EXPECT_EQ(namesIn(root), (std::vector<std::string>{"OURS.DAT", "TAKEN.DAT"}));
  std::ifstream ours(root + "/OURS.DAT");
  std::string data((std::istreambuf_iterator<char>(ours)), std::istreambuf_iterator<char>());
  EXPECT_EQ(data, "ours");
  EXPECT_TRUE(dos.stat(dir + "ours.dat"));  // the cache knows the name given
}

TEST_F(PosixDosTest, TheFirstCopyIntoADirectoryRemovesTemporariesWhoseProcessIsGone) {
  std::ifstream bootFile("/proc/sys/kernel/random/boot_id");
  std::string line, boot;
  std::getline(bootFile, line);
  for (char c : line) {
    if (c != '-') boot += c;
  }
  char link[64] = {};
  if (boot.size() != 32 || readlink("/proc/self/ns/pid", link, sizeof(link) - 1) <= 0) {
    GTEST_SKIP() << "no boot id or pid namespace to be had";
  }
  std::string ns(link);
  ns = ns.substr(ns.find('[') + 1, ns.find(']') - ns.find('[') - 1);
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  const std::string live = std::to_string(getppid());
  const std::string gone = std::to_string(child);
  struct Case {
    std::string name;
    bool kept;
  };
  // The machine as the names carry it: /etc/machine-id, else the host name
  // in hex.
  std::string machine;
  std::ifstream machineFile("/etc/machine-id");
  if (!std::getline(machineFile, machine) || machine.size() != 32) {
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    machine.clear();
    for (const char* c = host; *c != '\0'; ++c) {
      char hex[3];
      std::snprintf(hex, sizeof(hex), "%02x", static_cast<unsigned char>(*c));
      machine += hex;
    }
  }
  const std::string here = ".qd-" + machine + "-";
  const std::string other =
      ".qd-" + std::string(machine.size(), machine[0] == 'a' ? 'b' : 'a') + "-";
  const std::vector<Case> cases = {
      {here + boot + "-" + ns + "-" + live + "-11.tmp", true},
      {here + boot + "-" + ns + "-" + gone + "-12.tmp", false},
      {here + std::string(32, 'f') + "-" + ns + "-" + live + "-13.tmp", false},  // earlier boot
      {here + boot + "-1-" + gone + "-14.tmp", true},  // another pid namespace
      // Another machine's, whatever its boot and process: its run may be
      // writing it into a directory both machines share.
      {other + std::string(32, 'f') + "-" + ns + "-" + live + "-15.tmp", true},
      {other + boot + "-" + ns + "-" + gone + "-16.tmp", true},
      {".qd-x" + machine.substr(1) + "-" + boot + "-" + ns + "-" + gone + "-17.tmp", true},
      // Names that runs made before they named the machine.
      {".qd-" + boot + "-" + ns + "-" + live + "-1.tmp", true},
      {".qd-" + boot + "-" + ns + "-" + gone + "-2.tmp", false},
      {".qd-" + std::string(32, 'f') + "-" + ns + "-" + live + "-3.tmp", false},  // earlier boot
      {".qd-" + boot + "-1-" + gone + "-4.tmp", true},         // another pid namespace
      {".qd-" + boot + "-" + ns + "-" + gone + ".tmp", true},  // not a name of ours
      {".qd-12345-6.tmp", true},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    write(c.name, "x");
    if (c.kept) expected.push_back(c.name);
  }
  PosixDos dos;
  std::string temp;
  IoResult created = IoResult::kFailed;
  auto copy = dos.createTemp(upperCased(root) + "\\", "NEW.DAT", temp, created);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->close(), 0);
  EXPECT_EQ(dos.remove(temp), 0);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(namesIn(root), expected);
}

}  // namespace
}  // namespace qd
