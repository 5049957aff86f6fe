// The drives of a run: C: is the host (the POSIX layer), A: and B: are FAT
// volumes when the environment maps them (`SPACEWISE_A`, `SPACEWISE_B`), and
// every other letter, like an unmapped A: or B:, is a drive that is not
// ready. Each operation on a path goes to the drive the path names (a path
// without a drive names the current drive C:); everything that is not about
// a drive (heap, keys, output, the current drive) goes to the host.
#pragma once

#include <memory>
#include <string>

#include "dos/dos.h"
#include "dos/fat_drive.h"

namespace qd {

class Drives : public Dos {
 public:
  // `a` and `b` may be nullptr: the drive is not mapped.
  Drives(Dos& host, std::unique_ptr<FatDrive> a, std::unique_ptr<FatDrive> b);

  // Why drive `letter` is not mapped although the environment names it (a
  // mapping that does not parse): the line is written to the standard error
  // stream the first time the run reaches that drive.
  void setProblem(char letter, std::string line);
  // That line, "" when there is none or it has been said.
  const std::string& problemOf(char letter) const { return problem_[letter == 'B' ? 1 : 0]; }

  // The FAT drive that `letter` names, nullptr when it is not mapped.
  FatDrive* fatDrive(char letter) const;

  DiskFreeInfo diskFree(uint8_t drive, const std::string& dirPath) override;
  uint8_t currentDrive() override { return host_.currentDrive(); }
  std::optional<FileStatus> stat(const std::string& path) override;
  std::optional<FileStatus> statKindAndSize(const std::string& path) override;
  bool listDirectory(const std::string& dir, std::vector<DirEntry>& out) override;
  bool entryExists(const std::string& path) override { return route(path).entryExists(path); }
  std::string settleName(const std::string& path) override { return route(path).settleName(path); }
  std::vector<size_t> existingAmong(const std::string& dir, size_t count,
                                    const std::function<std::string(size_t)>& pathAt) override {
    return route(dir).existingAmong(dir, count, pathAt);
  }
  int makeDirectory(const std::string& path) override { return route(path).makeDirectory(path); }
  std::string mediumMount(uint8_t drive, const std::string& dirPath) override;
  DiskOrigin diskOrigin(uint8_t drive) override;
  std::string passDisk(uint8_t drive) override;
  // To each FAT drive: whether `path` names it (FatDrive::setDestination).
  void setDestination(const std::string& path) override;
  uint32_t freeHeap() override { return host_.freeHeap(); }
  void* heapAlloc(size_t bytes) override { return host_.heapAlloc(bytes); }
  void heapFree(void* block) override { host_.heapFree(block); }
  uint64_t clockMillis() override { return host_.clockMillis(); }
  std::unique_ptr<File> openRead(const std::string& path) override;
  std::unique_ptr<File> createTemp(const std::string& dir, const std::string& name,
                                   std::string& path, IoResult& result) override;
  // kFailed for names on two drives: a rename never moves a file between
  // drives.
  IoResult rename(const std::string& from, const std::string& to) override;
  int remove(const std::string& path) override;
  // To the drive whose file `source` describes.
  RemoveResult removeSource(const SourceRef& source) override;
  int syncDirectory(const std::string& dir) override;
  int syncVolume(const std::string& dir) override;
  bool descriptorsShort() override { return host_.descriptorsShort(); }
  void sweepLeftovers(const std::string& dir) override { route(dir).sweepLeftovers(dir); }
  // A host path is registered with the host; "" drops every registration.
  void setCleanupPath(const std::string& path) override;
  // Lets every FAT disk go before the key (the user may take it out), and
  // puts the next disk of each series in after it.
  void letGoMedia() override;
  int readKey() override;
  void writeOut(std::string_view text) override { host_.writeOut(text); }
  void writeErr(std::string_view text) override { host_.writeErr(text); }
  void flushOut() override { host_.flushOut(); }

 private:
  // The layer that answers for `path`: a FAT drive, or the host.
  Dos& route(const std::string& path);
  FatDrive* fatFor(const std::string& path);
  // The FAT drive of drive number `drive` (A = 1), nullptr for the host.
  FatDrive* fatNumbered(uint8_t drive);
  // Says once why drive `letter` is not mapped, when there is a reason.
  void sayProblem(char letter);

  Dos& host_;
  std::unique_ptr<FatDrive> a_;
  std::unique_ptr<FatDrive> b_;
  std::string problem_[2];  // A:, B:; emptied once said
};

// The drives of the environment over `host`: `SPACEWISE_A` and
// `SPACEWISE_B` parsed as drive mappings. A variable that is absent leaves
// its drive unmapped; one that does not parse too, and the drive says why
// when the run first reaches it ("SPACEWISE_A: ..."). With
// `writesSources` (the mover) a FAT drive is opened for writing from the
// start.
std::unique_ptr<Drives> drivesFromEnvironment(Dos& host, bool writesSources = false);

}  // namespace qd
