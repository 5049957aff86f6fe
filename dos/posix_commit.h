// How copies are committed over POSIX.
//
// A copy is an unnamed file (O_TMPFILE) in the target's directory, created
// 0600, and takes its name at the commit by a link of its descriptor (by
// the descriptor itself where the process has the right to, else through
// /proc/self/fd), which refuses an existing name as the rename does: a
// killed run leaves nothing behind. Where the file system refuses unnamed files (some FUSE and
// network file systems) the copy is a named temporary file,
// ".qd-MACHINE-BOOT-NS-PID-N.tmp" (the machine id, the boot id, the pid
// namespace and the process that made it), registered for removal by a
// terminating signal and renamed onto its target with RENAME_NOREPLACE (link
// and unlink where the file system takes no rename flags); the first copy
// into a directory removes the named temporary files there whose process is
// gone: of this machine, those of an earlier boot and of gone processes of
// this boot, never another machine's (a directory shared over a network).
//
// Each volume written to is held open from before its first copy, so that
// its sync reports every write error since the last one, whoever else
// synced the volume and was told of it first. On ext2, and ext3 or ext4
// without a journal, copies are named temporary files and every sync is
// made twice: there a cut must find each name either absent or standing for
// a whole file.
//
// Deletion: of a temporary file whatever its mode, and of a source only by
// the name it was opened under within its held directory and only while it
// is the very file opened. Resolving names is left to dos/posix_paths.h,
// the streams to dos/posix_streams.h, what a signal does to
// dos/posix_signals.h.
#pragma once

#include <sys/types.h>

#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "dos/dos.h"
#include "dos/posix_paths.h"

namespace qd::posix {

class CopyCommit {
 public:
  explicit CopyCommit(HostPaths& paths);
  ~CopyCommit();
  CopyCommit(const CopyCommit&) = delete;
  CopyCommit& operator=(const CopyCommit&) = delete;

  // A new copy in directory `dir`, unnamed where the medium allows, its DOS
  // path (by which rename and remove know it) in `path`; nullptr with
  // `result` kFull (no room) or kFailed on failure.
  std::unique_ptr<File> createTemp(const std::string& dir, std::string& path, IoResult& result);
  // Gives `from` the name `to`, never replacing anything: kExists when `to`
  // is taken, kFull or kFailed when the call fails; `from` then stays. A
  // temporary name that cannot be removed after the link is a failure (the
  // new name is taken back).
  IoResult rename(const std::string& from, const std::string& to);
  // Deletes `path`: a copy whatever its mode, any other only when it is a
  // regular file that is not read-only; -1 on failure or refusal.
  int remove(const std::string& path);
  // Deletes the source `ref` describes if its name still names the very file
  // opened: kChanged when it does not, kKept when read-only or refused.
  RemoveResult removeSource(const SourceRef& ref);
  // Puts directory `dir`'s entries, or all of the volume holding `dir`, on
  // the medium; -1 on failure (for the volume, also for a write error since
  // its last sync, through the descriptor held, which a sync that leaves
  // no copy waiting for its name lets go).
  int syncDirectory(const std::string& dir);
  int syncVolume(const std::string& dir);
  // Removes the named temporary files in directory `dir` that a run made
  // whose process is gone (once per directory and disk; the first copy into
  // a directory does it too).
  void sweepDirectory(const std::string& dir);
  // Registers `path` for removal by a signal; "" drops every registration.
  void setCleanupPath(const std::string& path);
  // Descriptors held for copies not yet named and for the volumes.
  size_t heldDescriptors() const { return unnamedHeld_ + volumes_.size(); }
  // Lets go of the volumes held and forgets which directories were swept:
  // another disk may be in the drive after a prompt.
  void releaseVolumes();

 private:
  struct Temp {
    std::string host;  // a named copy's path; "" for an unnamed one
    int slot = -1;     // of the signal handler's list, or -1
    int fd = -1;       // an unnamed copy's own descriptor, by which it is linked
  };
  struct Volume {
    dev_t device;
    int fd;
    // An ext2, ext3 or ext4 volume without a journal: nothing orders its
    // metadata writes, so a sync is made twice (the first one's flush can
    // come before the last of its own writes), and copies are named
    // temporary files (an unnamed file's link can land as a name for an
    // inode the volume still counts as deleted).
    bool unjournalled;
  };
  // The volume that holds host directory `hostDir`, held from now on;
  // nullptr when it cannot be opened.
  const Volume* holdVolume(const std::string& hostDir);
  // True for an ext2, ext3 or ext4 volume without a journal (open at `fd`).
  bool unjournalled(int fd, dev_t device);
  std::unique_ptr<File> createUnnamed(const std::string& dir, const std::string& hostDir,
                                      std::string& path, IoResult& result);
  std::unique_ptr<File> createNamed(const std::string& dir, const std::string& hostDir,
                                    std::string& path, IoResult& result);
  // Links the unnamed copy open at `fd` under `hostTo`; false with errno
  // (EEXIST when the name is taken) on failure.
  bool linkUnnamed(int fd, const std::string& hostTo);
  // Removes the named temporary files in `hostDir` that a run made whose
  // process is gone, once per directory and disk.
  void sweep(const std::string& hostDir);
  bool gone(const std::string& name) const;
  // On a FUSE volume (`volumeFd` one of its descriptors, `device` its
  // number), fsyncs every copy waiting for its name and directory
  // `hostDir`, which is what reaches the daemon; -1 when one failed.
  // Nothing elsewhere.
  int syncThroughDaemon(int volumeFd, const std::string& hostDir, dev_t device);

  HostPaths& paths_;
  std::unordered_map<std::string, Temp> temps_;  // DOS path -> copy
  size_t unnamedHeld_ = 0;
  std::vector<Volume> volumes_;
  std::unordered_map<std::string, dev_t> dirDevices_;  // host directory -> its volume
  std::set<dev_t> noUnnamed_;                          // volumes that refused an unnamed file
  std::unordered_map<dev_t, bool> journals_;           // volume -> without a journal
  std::set<std::string> swept_;
  bool unnamedPossible_;          // /proc/self/fd is there to link through
  bool linkByDescriptor_ = true;  // until the system refuses it
  std::string machine_;           // the machine id (or host name) in hex; "" when unknown
  std::string boot_;              // the boot id, in 32 hex digits; "" when unknown
  std::string pidSpace_;          // the pid namespace's number; "" when unknown
  unsigned tempCounter_ = 0;
  long pid_;
};

}  // namespace qd::posix
