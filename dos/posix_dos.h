// The DOS services over POSIX. Drive C: is the host: its root is `/` and its
// current directory the process's; every other drive is not ready. Names are
// matched without regard to case (an exact match first, then the first entry
// in directory order whose upper-cased name matches), so an argument, which
// comes as typed, means what was typed. Free space is
// answered for the volume holding the directory asked about, presented so
// that a volume of any size is planned whole. Temporary files are
// created 0600 and renamed with RENAME_NOREPLACE (link and unlink where the
// file system takes no rename flags); sources are opened, checked and
// deleted by name within their directory, held open. Interrupt, quit,
// hang-up and termination signals remove every registered temporary file,
// restore the terminal and end the run with exit code 1.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dos/dos.h"

namespace qd {

struct SourceDirectory;

class PosixDos : public Dos {
 public:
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
  int readKey() override;
  void writeOut(std::string_view text) override;
  void writeErr(std::string_view text) override;
  void flushOut() override;

  // The host path that a DOS path names; false for a drive that is not ready.
  // With `found`, the status of the entry when it exists under that name.
  // With `lastAsGiven`, only the directories are looked up and the last
  // name is taken as it comes.
  bool hostPath(const std::string& dosPath, std::string& host, struct stat* found = nullptr,
                bool lastAsGiven = false);
  // hostPath of a directory the run keeps coming back to, resolved once.
  bool hostDirectory(const std::string& dosPath, std::string& host);

 private:
  // A directory's names as listed once: in directory order (as read), and
  // by upper-cased name the names that match, in directory order (kept up to
  // date with what the run creates and removes).
  struct Listing {
    std::vector<std::string> names;
    std::unordered_map<std::string, std::vector<std::string>> byUpper;
  };
  Listing* listing(const std::string& hostDir);
  void added(const std::string& hostPath);
  void erased(const std::string& hostPath);
  // The directory `hostDir` held open for the sources opened in it, shared
  // while any of them may still be deleted.
  std::shared_ptr<SourceDirectory> sourceDirectory(const std::string& hostDir);
  // The status query; the hidden and system bits of the extended attribute
  // only with `attributes` (or when a listing has read them already).
  std::optional<FileStatus> status(const std::string& path, bool attributes);
  // A descriptor of directory `hostDir` for reading its entries' statuses
  // by name within it, held from its second query until the next prompt;
  // -1 where the whole path is to be used.
  int statDirectory(const std::string& hostDir);
  void releaseStatDirectories();
  std::string resolveCase(const std::string& path, struct stat* found, bool lastAsGiven);
  std::string resolveComponents(const std::string& path);
  // The host path of `component` in host directory `hostDir`: the exact
  // name if it exists, else the first in directory order that matches it
  // without regard to case, else the name as given.
  std::string resolveIn(const std::string& hostDir, const std::string& component,
                        struct stat* found);

  std::unordered_map<std::string, Listing> listings_;
  // Statuses that directory listings read, by host path, until the next
  // prompt or until the run makes or removes that name.
  std::unordered_map<std::string, FileStatus> listedStatus_;
  static constexpr int kNotedOnce = -2;
  std::unordered_map<std::string, int> statDirs_;  // host directory -> descriptor
  int heldStatDirs_ = 0;
  std::unordered_map<std::string, std::weak_ptr<SourceDirectory>> sourceDirs_;
  std::shared_ptr<SourceDirectory> lastSourceDir_;
  std::unordered_map<std::string, std::string> resolvedDirs_;  // path as asked -> host
  std::unordered_map<std::string, std::string> hostDirs_;      // DOS path -> host
  struct Temp {
    std::string host;
    int slot;  // of the signal handler's list, or -1
  };
  std::unordered_map<std::string, Temp> tempHosts_;  // temporary DOS path -> host
  bool lastFound_ = false;                           // the last resolution filled `found`
  bool lastMissing_ = false;                         // the last resolution found no such entry
  std::optional<FileStatus> lastListed_;             // the last resolution's status from a listing
  std::string outBuffer_;
  bool outIsTerminal_;
  unsigned tempCounter_ = 0;
  long pid_;
};

}  // namespace qd
