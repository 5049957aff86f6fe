// The host as a plan sees it: everything is read from the real host layer,
// nothing is written, deleted or asked.
//
// Copies go nowhere: a temporary file takes its bytes without keeping them,
// and its rename makes its name exist in this layer only, for the rest of
// the disk. A source is opened on the real host (for reading, for its size
// and time) but its bytes are not read: it reads as zeros. Deleting a
// source deletes nothing. The key read asks nothing: it starts the next
// disk, which is empty in the destination directory and has the first
// disk's geometry and total space. Syncs succeed at once. While quiet,
// standard output is dropped (standard error always passes).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dos/dos.h"

namespace qd {

class DryHost : public Dos {
 public:
  explicit DryHost(Dos& host) : host_(host) {}

  // The destination directory ("" for the current one), as the run's
  // `destPath` has it: on later disks it holds only what the plan put there.
  void setDestination(const std::string& dir) { dest_ = dir; }
  void setQuiet(bool quiet) { quiet_ = quiet; }
  // Disks begun so far, 1 for the first.
  unsigned disk() const { return disk_; }
  // The free-space figures of the empty disk that follows `first`: all of
  // its total clusters free, presented as the host presents a volume (the
  // cluster doubled while more than 32,766 are free).
  static DiskFreeInfo emptyLike(const DiskFreeInfo& first);

  DiskFreeInfo diskFree(uint8_t drive, const std::string& dirPath) override;
  uint8_t currentDrive() override { return host_.currentDrive(); }
  std::optional<FileStatus> stat(const std::string& path) override;
  std::optional<FileStatus> statKindAndSize(const std::string& path) override;
  bool listDirectory(const std::string& dir, std::vector<DirEntry>& out) override;
  bool entryExists(const std::string& path) override { return stat(path).has_value(); }
  int makeDirectory(const std::string& path) override;
  std::string mediumMount(uint8_t drive, const std::string& dirPath) override {
    return host_.mediumMount(drive, dirPath);
  }
  uint32_t freeHeap() override { return host_.freeHeap(); }
  void* heapAlloc(size_t bytes) override { return host_.heapAlloc(bytes); }
  void heapFree(void* block) override { host_.heapFree(block); }
  uint64_t clockMillis() override { return host_.clockMillis(); }
  // The real file, opened for reading, whose bytes read as zeros.
  std::unique_ptr<File> openRead(const std::string& path) override;
  std::unique_ptr<File> createTemp(const std::string& dir, const std::string& name,
                                   std::string& path, IoResult& result) override;
  IoResult rename(const std::string& from, const std::string& to) override;
  int remove(const std::string& path) override;
  RemoveResult removeSource(const SourceRef&) override { return RemoveResult::kRemoved; }
  int syncDirectory(const std::string&) override { return 0; }
  int syncVolume(const std::string&) override { return 0; }
  void setCleanupPath(const std::string&) override {}
  // Starts the next disk and returns a key that is not Ctrl-C.
  int readKey() override;
  void writeOut(std::string_view text) override {
    if (!quiet_) host_.writeOut(text);
  }
  void writeErr(std::string_view text) override { host_.writeErr(text); }
  void flushOut() override { host_.flushOut(); }

  struct Made;

 private:
  // The upper-cased path as this layer keys what it made.
  static std::string key(const std::string& path);
  // True for an entry of the destination directory on a later disk.
  bool inEmptyDestination(const std::string& path) const;

  Dos& host_;
  std::string dest_;
  bool quiet_ = false;
  unsigned disk_ = 1;
  std::optional<DiskFreeInfo> first_;
  std::map<std::string, std::shared_ptr<Made>> temps_;  // by temporary path
  std::map<std::string, FileStatus> made_;              // named on this disk, by key
  std::set<std::string> directories_;                   // made on this disk, by key
  unsigned counter_ = 0;
};

}  // namespace qd
