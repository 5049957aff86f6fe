// Tests of the streams over POSIX: only a regular file is opened, and a
// FIFO does not hang the run; a source reads back byte for byte in the
// copy's steps, and its end (or a byte past its size) shows at once; a copy
// written in steps holds them in order, whatever the buffer, and a full
// medium is told as such. Naming the copy is tested with the commit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "dos/posix_dos.h"
#include "dos/posix_streams.h"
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

std::string pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return data;
}

// Reads `size` bytes as the copy does (whole steps of `step` bytes, then
// the tail a byte at a time), then asks for one byte more, which must not
// come; `grow`, when given, runs after the first step.
std::string readAsTheCopyDoes(File& file, uint32_t size, uint32_t step, uint32_t* past,
                              const std::function<void()>& grow = nullptr) {
  std::vector<uint8_t> buffer(65536);
  std::string got;
  uint32_t remaining = size;
  while (remaining > 0) {
    const uint32_t items = remaining >= step ? 1 : remaining;
    const uint32_t itemSize = remaining >= step ? step : 1;
    if (file.read(buffer.data(), itemSize, items) != items) break;
    got.append(reinterpret_cast<char*>(buffer.data()), size_t{items} * itemSize);
    remaining -= items * itemSize;
    if (grow) grow();
  }
  *past = file.read(buffer.data(), 1, 1);
  return got;
}

TEST_F(PosixDosTest, ASourceReadsWholeAndItsEndShows) {
  struct Case {
    uint32_t size;
    uint32_t step;
    uint32_t buffer;  // of the stream; 0 unbuffered
  };
  const Case cases[] = {
      {0, 4096, 4096},       {1, 4096, 4096},       {4095, 4096, 4096},    {4096, 4096, 4096},
      {26755, 16384, 16384}, {32768, 16384, 16384}, {65535, 65536, 32767}, {65536, 65536, 32767},
      {65537, 65536, 32767}, {200001, 65536, 8192}, {26755, 16384, 0},     {200001, 65536, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes in steps of " + std::to_string(c.step) +
                 ", buffer " + std::to_string(c.buffer));
    const std::string data = pattern(c.size);
    write("src.bin", data);
    PosixDos dos;
    auto file = dos.openRead(root + "/src.bin");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->setBuffer(c.buffer));
    uint32_t past = 9;
    EXPECT_EQ(readAsTheCopyDoes(*file, c.size, c.step, &past), data);
    EXPECT_EQ(past, 0u);
    OpenFileInfo info;
    ASSERT_TRUE(file->info(info));
    EXPECT_EQ(info.size, c.size);
  }
}

TEST_F(PosixDosTest, ABytePastTheSizeASourceWasOpenedWithShows) {
  // A file that grows after it was opened holds more than the size it was
  // opened with, as does one whose medium reports less than it holds: the
  // byte past that size is read. When it grew only after its end was read
  // (a small file is read whole at once), its status shows the growth: the
  // copy looks at both.
  for (uint32_t size : {1u, 5000u, 26755u, 200001u}) {
    for (bool late : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (late ? " bytes, grown after a step" : " bytes"));
      const std::string data = pattern(size);
      write("src.bin", data);
      PosixDos dos;
      auto file = dos.openRead(root + "/src.bin");
      ASSERT_TRUE(file);
      ASSERT_TRUE(file->setBuffer(16384));
      bool grown = false;
      auto grow = [&] {
        if (grown) return;
        grown = true;
        std::ofstream(root + "/src.bin", std::ios::binary | std::ios::app) << "more";
      };
      if (!late) grow();
      uint32_t past = 0;
      EXPECT_EQ(readAsTheCopyDoes(*file, size, 16384, &past, grow), data);
      OpenFileInfo opened, now;
      ASSERT_TRUE(file->info(opened));
      ASSERT_TRUE(file->info(now));
      EXPECT_EQ(opened.size, size);
      EXPECT_TRUE(past == 1 || now.size > size) << "neither the read nor the status shows it";
      if (!late || size > 65536) {
        EXPECT_EQ(past, 1u);
      }
    }
  }
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(PosixDosTest, ACopyWrittenInStepsHoldsThemInOrder) {
  struct Case {
    uint32_t buffer;  // 0 unbuffered
    std::vector<uint32_t> steps;
  };
  const Case cases[] = {
      {16384, {16384, 10371}},        // held, then out with the tail
      {8192, {24576, 2179}},          // larger than the buffer at once
      {16384, {100, 200, 300}},       // all held until the close
      {32767, {32767, 1, 32767, 5}},  // filled exactly, then overflowed
      {0, {16384, 10371, 1}},         // unbuffered
      {8192, {65536, 65536, 4000}},   // steps of a large file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("buffer " + std::to_string(c.buffer) + ", " + std::to_string(c.steps.size()) +
                 " steps");
    const std::string path = root + "/out.bin";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto file = posix::openStream(fd, false);
    ASSERT_TRUE(file->setBuffer(c.buffer));
    std::string expected;
    for (uint32_t step : c.steps) {
      const std::string data = pattern(expected.size() + step).substr(expected.size());
      EXPECT_EQ(file->write(data.data(), 1, step), step);
      expected += data;
    }
    EXPECT_EQ(file->close(), 0);
    EXPECT_EQ(file->error(), IoResult::kOk);
    EXPECT_EQ(contents(path), expected);
  }
}

TEST_F(PosixDosTest, AFullMediumIsToldWhereverTheWriteFails) {
  // /dev/full refuses every write with ENOSPC: in a write that goes out at
  // once, in one that flushes what was held, and at the flush itself.
  struct Case {
    const char* label;
    std::vector<uint32_t> steps;
    uint32_t moved;   // items the last step reports
    bool flushFails;  // what the failed steps left is refused at the flush
  };
  const Case cases[] = {
      {"larger than the buffer", {20000}, 0, false},
      {"what was held goes out with the next", {100, 20000}, 0, false},
      {"held until the flush", {100}, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "no /dev/full";
    auto file = posix::openStream(fd, false);
    ASSERT_TRUE(file->setBuffer(8192));
    std::string data = pattern(20000);
    uint32_t moved = 0;
    for (uint32_t step : c.steps) moved = file->write(data.data(), 1, step);
    EXPECT_EQ(moved, c.moved);
    EXPECT_EQ(file->flush(), c.flushFails ? -1 : 0);
    EXPECT_EQ(file->error(), IoResult::kFull);
  }
}

}  // namespace
}  // namespace qd
