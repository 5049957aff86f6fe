// File streams over POSIX: a `File` over a descriptor, buffered as a stdio
// stream is but with fewer calls, and the opening of sources by name within their
// directory, which stays held open while a handle on one of them lives so
// that the mover deletes by the same pair it opened. Where the names come
// from is left to dos/posix_paths.h; temporary files, renames and deletion
// to dos/posix_commit.h.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "dos/dos.h"
#include "dos/posix_paths.h"

namespace qd::posix {

// kFull for a full disk or quota (ENOSPC, EDQUOT), kFailed for any other
// error number.
IoResult ioResultOf(int error);

// A directory that sources were opened in, held open while a handle on one
// of them lives.
struct SourceDirectory {
  explicit SourceDirectory(int descriptor) : fd(descriptor) { ++held; }
  ~SourceDirectory();
  // How many are open: each holds a descriptor.
  static inline size_t held = 0;
  SourceDirectory(const SourceDirectory&) = delete;
  SourceDirectory& operator=(const SourceDirectory&) = delete;
  int fd;
};

// A source as it was opened: its name within its held directory and the
// identity and contents it had then.
struct PosixSourceRef : SourceRef {
  std::shared_ptr<SourceDirectory> directory;
  std::string name;  // as opened within `directory`
  std::string host;  // the host path, for the listings kept of the directory
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec mtime = {};
};

// A `File` over descriptor `fd`, buffered as a stdio stream is (fully, up
// to 0x7FFF bytes; unbuffered after setBuffer(0)). A write that overflows
// the buffer goes out with what it holds in one call; reading, the rest of
// a file of known size (`opened`) is read in one call where it is 64 KiB or
// less, together with the byte past it, so that its end (or the excess of
// a file that holds more than it says) is known without a call more.
// Closing the stream closes `fd` unless `keepFd` (its owner closes it then).
// `opened`, when given, is the status read as the file was opened; it
// answers the first `info`. `source`, when given, is the handle that
// `sourceRef` hands out.
std::unique_ptr<File> openStream(int fd, bool keepFd, const struct stat* opened = nullptr,
                                 std::unique_ptr<PosixSourceRef> source = nullptr);

class Sources {
 public:
  // Raises the soft limit of open descriptors for the directories held.
  explicit Sources(HostPaths& paths);

  // The regular file `path` names, opened for reading within its held
  // directory; nullptr for anything else (a FIFO does not hang) or failure.
  std::unique_ptr<File> openRead(const std::string& path);
  // Lets go of the directory kept for the next source (at a prompt).
  void releaseLast() { lastSourceDir_.reset(); }

 private:
  // The directory `hostDir` held open for the sources opened in it, shared
  // while any of them may still be deleted.
  std::shared_ptr<SourceDirectory> sourceDirectory(const std::string& hostDir);

  HostPaths& paths_;
  std::unordered_map<std::string, std::weak_ptr<SourceDirectory>> sourceDirs_;
  std::shared_ptr<SourceDirectory> lastSourceDir_;
};

}  // namespace qd::posix
