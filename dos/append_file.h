// A host file that is only ever appended to, for a log that outlives the
// run: each write lands at the file's end, whatever else appends to it, and
// what was there is never rewritten. Beside it, how such a log names where
// a file went on the host: the identity of a mounted volume and the
// absolute path of a host DOS path. What the log's lines say is its
// caller's (catalog/catalog.h).
#pragma once

#include <sys/types.h>

#include <istream>
#include <memory>
#include <string>
#include <string_view>

namespace qd {

class AppendFile {
 public:
  // Opens `path` for appending, creating it (mode 0666 less the umask) when
  // it does not exist. nullptr on failure, with the system's reason in
  // `*why` when given.
  static std::unique_ptr<AppendFile> open(const std::string& path, std::string* why);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Appends all of `text`. False on any failure.
  bool write(std::string_view text);
  // Puts what was appended on the medium, and the file's name too when this
  // run created it. False on failure.
  bool sync();

 private:
  AppendFile(int fd, std::string dir, bool created)
      : fd_(fd), dir_(std::move(dir)), created_(created) {}
  int fd_;
  std::string dir_;  // the directory holding the file
  bool created_;     // made by this run, its name not yet synced
};

// The device of the file system mounted at `mountPoint` (the last such
// mount, the one on top) among the lines of /proc/self/mountinfo that
// `mountinfo` reads, in `device`. False when none is mounted there.
bool mountedDevice(std::istream& mountinfo, const std::string& mountPoint, dev_t& device);

// The identity of the file system mounted at `mountPoint`, as
// /dev/disk/by-uuid and /dev/disk/by-label name its device: "UUID=..." or,
// without one, "LABEL=..."; "" when it has neither (tmpfs, say) or the mount
// is not found.
std::string volumeIdentity(const std::string& mountPoint);

// The process's working directory; "" when it cannot be told.
std::string workingDirectory();

// The absolute host path of a host DOS path ("C:\DATA\X.TXT" is
// "/DATA/X.TXT"; a relative one is taken from `workingDir`, and stays
// relative when that is ""), its parts as written.
std::string hostAbsolutePath(const std::string& dosPath, const std::string& workingDir);

}  // namespace qd
