// The DOS services over POSIX, put together from the pieces that each hold
// one concern: case-blind path resolution and its directory cache
// (dos/posix_paths.h), file streams and the opening of sources
// (dos/posix_streams.h), temporary files and their commit
// (dos/posix_commit.h), free space and mounts (dos/posix_media.h), what a
// terminating signal does (dos/posix_signals.h) and the console
// (dos/posix_console.h). This holds only what ties them together: which
// piece answers each service, what a prompt makes them forget, and the heap.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "dos/posix_commit.h"
#include "dos/posix_console.h"
#include "dos/posix_paths.h"
#include "dos/posix_streams.h"

namespace qd {

class PosixDos : public Dos {
 public:
  // Installs the terminating signals' handler.
  PosixDos();
  ~PosixDos() override;
  PosixDos(const PosixDos&) = delete;
  PosixDos& operator=(const PosixDos&) = delete;

  DiskFreeInfo diskFree(uint8_t drive, const std::string& dirPath) override;
  uint8_t currentDrive() override { return 2; }
  std::optional<FileStatus> stat(const std::string& path) override;
  std::optional<FileStatus> statKindAndSize(const std::string& path) override;
  bool listDirectory(const std::string& dir, std::vector<DirEntry>& out) override;
  bool entryExists(const std::string& path) override;
  int makeDirectory(const std::string& path) override;
  std::string mediumMount(uint8_t drive, const std::string& dirPath) override;
  uint32_t freeHeap() override { return 0x00FFFFF0; }
  void* heapAlloc(size_t bytes) override;
  void heapFree(void* block) override;
  std::unique_ptr<File> openRead(const std::string& path) override;
  std::unique_ptr<File> createTemp(const std::string& dir, const std::string& name,
                                   std::string& path, IoResult& result) override;
  IoResult rename(const std::string& from, const std::string& to) override;
  int remove(const std::string& path) override;
  RemoveResult removeSource(const SourceRef& source) override;
  int syncDirectory(const std::string& dir) override;
  int syncVolume(const std::string& dir) override;
  void setCleanupPath(const std::string& path) override;
  // What the batch holds (its sources' directories, its unnamed copies, the
  // volume) against the descriptor limit, with room kept for one more copy
  // and for what the layer opens on its own.
  bool descriptorsShort() override;
  // ... and lets the volume count free what was deleted on it just before.
  void sweepLeftovers(const std::string& dir) override;
  void letGoMedia() override;
  int readKey() override;
  void writeOut(std::string_view text) override;
  void writeErr(std::string_view text) override;
  void flushOut() override;
  // 0, or the error number of the first write of standard output that
  // failed: the run's lines did not all reach their reader.
  int outputError() const { return console_.outputError(); }

  // The host path that a DOS path names; false for a drive that is not ready.
  // With `found`, the status of the entry when it exists under that name.
  // With `lastAsGiven`, only the directories are looked up and the last
  // name is taken as it comes.
  bool hostPath(const std::string& dosPath, std::string& host, struct stat* found = nullptr,
                bool lastAsGiven = false) {
    return paths_.hostPath(dosPath, host, found, lastAsGiven);
  }
  // hostPath of a directory the run keeps coming back to, resolved once.
  bool hostDirectory(const std::string& dosPath, std::string& host) {
    return paths_.hostDirectory(dosPath, host);
  }

 private:
  // First: it makes sure of the standard descriptors before anything else
  // opens a file.
  posix::Console console_;
  size_t descriptorLimit_ = 0;  // the soft limit once raised; 0 for none known
  size_t descriptorsAtStart_ = 0;
  posix::HostPaths paths_;
  posix::Sources sources_{paths_};
  posix::CopyCommit commit_{paths_};
};

}  // namespace qd
