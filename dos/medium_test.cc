/*
 * Checks how openMediumAt makes, locks and refuses images, using real files in a fresh temporary
 * directory and, for the device file system case, paths under /dev. A new image is followed from
 * its unnamed state through giveName() to a second open by path, with the directory listing
 * compared along the way. Conflicts are staged by a second open in this process while an earlier
 * Medium lives, or by a forked child holding a plain descriptor with no lock. A Medium keeps its
 * lock until its device is destroyed, so devices are reset, or die as temporaries, before a
 * conflicting open is expected to succeed.
 */
#include "dos/medium.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "dos/fat/volume.h"

namespace qd {
namespace {

class MediumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qd-medium-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Each name is followed by a space, so one file gives "DISK01.IMG " and an empty directory gives
  // "". The iterator's order is unspecified, so an exact comparison suits at most one file.
  std::string names() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      all += entry.path().filename().string() + " ";
    }
    return all;
  }
  // An image made at `path` and given its name at once.
  static Medium madeAndNamed(const std::string& path) {
    Medium made = openMediumAt(path, 1440, "", true);
    auto* image = dynamic_cast<NewImage*>(made.device.get());
    // A null device, or that of an image already there, is no NewImage, and the cast gives
    // nullptr. Dropping the device on failure lets callers test `device` alone.
    if (image == nullptr || !image->giveName()) made.device.reset();
    return made;
  }
  std::string dir;
};

TEST_F(MediumTest, ANewImageHasNoNameUntilItIsGivenOneAndNothingElseIsLeft) {
  const std::string path = dir + "/DISK01.IMG";
  Medium made = openMediumAt(path, 720, "DISK 01", true);
  ASSERT_TRUE(made.device);
  EXPECT_TRUE(made.made);
  EXPECT_TRUE(made.writable);
  // 720 KB is 720 * 1024 = 737280 bytes.
  EXPECT_EQ(made.device->size(), 737280u);
  auto* image = dynamic_cast<NewImage*>(made.device.get());
  ASSERT_NE(image, nullptr);
  {
    auto volume = fat::Volume::open(*made.device, nullptr);
    ASSERT_TRUE(volume);
    ASSERT_TRUE(volume->makeDirectory("\\SUB") && volume->close());
  }
  // Written and flushed, it is still nowhere to be seen.
  EXPECT_FALSE(image->named());
  EXPECT_EQ(names(), "");
  ASSERT_TRUE(image->giveName());
  EXPECT_TRUE(image->named());
  EXPECT_EQ(names(), "DISK01.IMG ");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The inode noted while the image was unnamed is the one now found at the path: the file was
  // linked there, not copied.
  EXPECT_EQ(st.st_ino, made.ino);
  // The maker's exclusive lock would refuse even a reader, so it is let go first.
  made.device.reset();
  Medium again = openMediumAt(path, 720, "", false);
  ASSERT_TRUE(again.device);
  EXPECT_FALSE(again.made);
  auto volume = fat::Volume::open(*again.device, nullptr);
  ASSERT_TRUE(volume);
  EXPECT_TRUE(volume->lookup("\\SUB"));
  again.device.reset();
  // One dropped before it has its name leaves nothing.
  EXPECT_TRUE(openMediumAt(dir + "/DISK02.IMG", 720, "", true).device);
  EXPECT_EQ(names(), "DISK01.IMG ");
  // Reading makes nothing.
  Medium missing = openMediumAt(dir + "/DISK02.IMG", 720, "", false);
  EXPECT_FALSE(missing.device);
  EXPECT_EQ(missing.problem, MediumProblem::kMissing);
  EXPECT_EQ(names(), "DISK01.IMG ");
  Medium nowhere = openMediumAt(dir + "/no/DISK01.IMG", 720, "", true);
  EXPECT_EQ(nowhere.problem, MediumProblem::kNoDirectory);
}

TEST_F(MediumTest, AnImageWhoseNameWasTakenMeanwhileNeverReplacesIt) {
  const std::string path = dir + "/DISK03.IMG";
  Medium made = openMediumAt(path, 720, "", true);
  ASSERT_TRUE(made.device);
  // Another file takes the name between the making and giveName(), the interval the refusal has to
  // cover.
  std::ofstream(path) << "theirs";
  auto& image = dynamic_cast<NewImage&>(*made.device);
  errno = 0;
  EXPECT_FALSE(image.giveName());
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(image.named());
  made.device.reset();
  EXPECT_EQ(names(), "DISK03.IMG ");
  std::ifstream in(path);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "theirs");
}

TEST_F(MediumTest, OneWriterOrManyReaders) {
  const std::string image = dir + "/A.IMG";
  Medium first = madeAndNamed(image);
  ASSERT_TRUE(first.device);
  // Another open file description conflicts, in this process as in another.
  EXPECT_EQ(openMediumAt(image, 1440, "", true).problem, MediumProblem::kInUse);
  EXPECT_EQ(openMediumAt(image, 1440, "", false).problem, MediumProblem::kInUse);
  first.device.reset();  // closing lets it go
  Medium reader = openMediumAt(image, 1440, "", false);
  ASSERT_TRUE(reader.device);
  EXPECT_FALSE(reader.writable);
  // This second reader is a temporary, closed at the end of the statement, so `reader` alone holds
  // the shared lock that refuses the writer next.
  EXPECT_TRUE(openMediumAt(image, 1440, "", false).device);
  EXPECT_EQ(openMediumAt(image, 1440, "", true).problem, MediumProblem::kInUse);
  uint8_t byte = 0;
  EXPECT_FALSE(reader.device->write(0, std::span<const uint8_t>(&byte, 1)));
}

TEST_F(MediumTest, AnotherProgramHoldingTheImageMakesItInUse) {
  const std::string image = dir + "/H.IMG";
  // The temporary Medium closes the image before the fork. Otherwise the child would inherit its
  // descriptor, and with it the lock, which belongs to the shared open file description.
  ASSERT_TRUE(madeAndNamed(image).device);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Open for writing, as a FUSE daemon serving the image would hold it.
    int fd = open(image.c_str(), O_RDWR);
    char c = fd >= 0 ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  char c = 0;
  // Blocks until the child has tried its open, so the checks below cannot run before the image is
  // held.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_EQ(openMediumAt(image, 1440, "", true).problem, MediumProblem::kInUse);
  EXPECT_EQ(openMediumAt(image, 1440, "", false).problem, MediumProblem::kInUse);
  kill(child, SIGKILL);
  // kill() only sends the signal; the wait returns once the child has exited and its descriptors
  // are closed.
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_TRUE(openMediumAt(image, 1440, "", true).device);
}

// A child that holds `image` open with `flags`, behind many other
// descriptors whose fdinfo runs long (an epoll watching dozens of pipes),
// so that the walk must read past them to find it.
class Holder {
 public:
  Holder(const std::string& image, int flags) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int poll = epoll_create1(0);
      // Forty pipes put 80 descriptors ahead of the image's own, and each read end watched adds a
      // line to the epoll's fdinfo.
      for (int i = 0; i < 40; ++i) {
        int ends[2];
        if (pipe(ends) != 0) break;
        struct epoll_event event {};
        event.events = EPOLLIN;
        epoll_ctl(poll, EPOLL_CTL_ADD, ends[0], &event);
      }
      int fd = open(image.c_str(), flags);
      char c = fd >= 0 ? 'y' : 'n';
      (void)!write(ready[1], &c, 1);
      pause();
      _exit(0);
    }
    char c = 0;
    // After a failed fork pid_ is -1 and the test stops before read(), which would otherwise wait
    // for a byte that no child sends.
    ok_ = pid_ > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
    close(ready[1]);
  }
  ~Holder() {
    // kill() with -1 would signal every process this user may signal, so a Holder whose pipe or
    // fork failed must stop here.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

TEST_F(MediumTest, AHolderIsFoundByHowItHoldsTheImage) {
  const std::string image = dir + "/R.IMG";
  ASSERT_TRUE(madeAndNamed(image).device);
  const std::string other = dir + "/OTHER.IMG";
  ASSERT_TRUE(madeAndNamed(other).device);
  {
    // A reader of the image lets other readers in, never a writer.
    Holder reader(image, O_RDONLY);
    ASSERT_TRUE(reader.ok());
    EXPECT_TRUE(openMediumAt(image, 1440, "", false).device);
    EXPECT_EQ(openMediumAt(image, 1440, "", true).problem, MediumProblem::kInUse);
    // Another file is not the image.
    EXPECT_TRUE(openMediumAt(other, 1440, "", true).device);
  }
  {
    // A holder that may write shuts out readers too, since the image could change under them; the
    // O_RDONLY holder above shut out writers alone.
    Holder writer(image, O_WRONLY);
    ASSERT_TRUE(writer.ok());
    EXPECT_EQ(openMediumAt(image, 1440, "", false).problem, MediumProblem::kInUse);
    EXPECT_EQ(openMediumAt(image, 1440, "", true).problem, MediumProblem::kInUse);
  }
  // Both holders were killed and reaped at the end of their scopes, so the image can be had for
  // writing again.
  EXPECT_TRUE(openMediumAt(image, 1440, "", true).device);
}

TEST_F(MediumTest, NoImageInADeviceFileSystem) {
  // The second path is in /dev/shm, commonly a tmpfs: lying under /dev is enough for the refusal,
  // whatever file system is there.
  for (const char* path : {"/dev/qd-no-such-device", "/dev/shm/qd-no-such-image.img"}) {
    SCOPED_TRACE(path);
    Medium medium = openMediumAt(path, 1440, "", true);
    EXPECT_EQ(medium.problem, MediumProblem::kNoDevice);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  EXPECT_TRUE(inDeviceFileSystem("/dev"));
  // Nothing need exist at the path for it to count as lying under /dev.
  EXPECT_TRUE(inDeviceFileSystem("/dev/disk/by-nothing-at-all"));
  EXPECT_FALSE(inDeviceFileSystem(dir));
}

}  // namespace
}  // namespace qd
