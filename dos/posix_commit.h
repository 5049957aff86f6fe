// How copies are committed over POSIX: temporary files, created 0600 in the
// target's directory and registered for removal by a terminating signal;
// their rename onto the target with RENAME_NOREPLACE (link and unlink where
// the file system takes no rename flags); deletion, of a temporary file
// whatever its mode and of a source only by the name it was opened under
// within its held directory and only while it is the very file opened; and
// the syncs of a directory and of a volume. Resolving names is left to
// dos/posix_paths.h, the streams to dos/posix_streams.h, what a signal does
// to dos/posix_signals.h.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "dos/dos.h"
#include "dos/posix_paths.h"

namespace qd::posix {

class CopyCommit {
 public:
  explicit CopyCommit(HostPaths& paths);

  // A new file of a fresh name in directory `dir`, its DOS path in `path`;
  // nullptr with `result` kFull (no room) or kFailed on failure.
  std::unique_ptr<File> createTemp(const std::string& dir, std::string& path, IoResult& result);
  // Renames `from` onto `to`, never replacing anything: kExists when `to` is
  // taken, kFull or kFailed when the call fails; `from` then stays.
  IoResult rename(const std::string& from, const std::string& to);
  // Deletes `path`: a temporary file whatever its mode, any other only when
  // it is a regular file that is not read-only; -1 on failure or refusal.
  int remove(const std::string& path);
  // Deletes the source `ref` describes if its name still names the very file
  // opened: kChanged when it does not, kKept when read-only or refused.
  RemoveResult removeSource(const SourceRef& ref);
  // Puts directory `dir`'s entries, or all of the volume holding `dir`, on
  // the medium; -1 on failure.
  int syncDirectory(const std::string& dir);
  int syncVolume(const std::string& dir);
  // Registers `path` for removal by a signal; "" drops every registration.
  void setCleanupPath(const std::string& path);

 private:
  HostPaths& paths_;
  struct Temp {
    std::string host;
    int slot;  // of the signal handler's list, or -1
  };
  std::unordered_map<std::string, Temp> tempHosts_;  // temporary DOS path -> host
  unsigned tempCounter_ = 0;
  long pid_;
};

}  // namespace qd::posix
