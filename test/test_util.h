// Shared helpers of the in-process tests: a run over the fake DOS layer.
#pragma once

#include <string>
#include <vector>

#include "dos/fake_dos.h"
#include "run/run.h"

namespace qd {

// Free-space answer of `avail` clusters of `sectors` sectors of 512 bytes.
inline DiskFreeInfo freeInfo(uint16_t avail, uint16_t sectors = 1, uint16_t total = 0xFFFF) {
  DiskFreeInfo info;
  info.availClusters = avail;
  info.totalClusters = total;
  info.bytesPerSector = 512;
  info.sectorsPerCluster = sectors;
  return info;
}

struct FakeRun {
  explicit FakeRun(const Variant& variant = kCopierVariant) : run(dos, variant) {}
  FakeDos dos;
  Run run;

  // Arguments as the host hands them; position 0 is the program.
  void setArgs(std::vector<std::string> args) {
    args.insert(args.begin(), "QUISTRAL.EXE");
    run.argVector = std::move(args);
    run.copyCount = static_cast<uint16_t>(run.argVector.size());
  }

  // A copy list straight from sizes, in the given order, with arguments
  // SRC\F<n>.DAT naming fake files of those sizes (made when `withFiles`).
  void setList(const std::vector<uint32_t>& sizes, bool withFiles = true) {
    std::vector<std::string> args;
    dos.addDirectory("SRC");
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string name = "SRC\\F" + std::to_string(i + 1) + ".DAT";
      if (withFiles) dos.addFile(name, std::string(sizes[i], static_cast<char>('a' + i % 26)));
      args.push_back(name);
    }
    setArgs(args);
    run.copyList = zeroAlloc<CopyEntry>(dos, static_cast<uint32_t>(sizes.size()), 9);
    for (size_t i = 0; i < sizes.size(); ++i) {
      run.copyList[i] = CopyEntry{sizes[i], 0, static_cast<uint16_t>(i + 1), 0};
    }
    run.copyCount = static_cast<uint16_t>(sizes.size());
    run.destDrive = "C:";
  }
};

}  // namespace qd
