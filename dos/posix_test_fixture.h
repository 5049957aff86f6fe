// The fixture of the POSIX layer's tests: a fresh directory under /tmp for
// each test, removed after it, with a helper that writes a file in it. The
// tests themselves sit beside the piece they exercise (dos/posix_*_test.cc).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace qd {

class PosixDosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qd-posix-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + root).c_str()); }
  void write(const std::string& rel, const std::string& data) {
    std::ofstream(root + "/" + rel, std::ios::binary) << data;
  }
  std::string root;
};

}  // namespace qd
