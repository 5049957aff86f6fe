// Case-blind path resolution over POSIX and the directory cache it reads
// from, with the queries that cache answers: statuses, listings, whether a
// name is taken, and making a directory. Drive C: is the host: its root is
// `/` and its current directory the process's; every other drive is not
// ready. Names are matched without regard to case (an exact match first,
// then the first entry in directory order whose upper-cased name matches),
// so an argument, which comes as typed, means what was typed. What the
// cache holds serves until the next prompt (`forget`) and follows what the
// run itself makes and removes (`added`, `erased`). Opening files, making
// temporary files and committing them, and the media are left to
// dos/posix_streams.h, dos/posix_commit.h and dos/posix_media.h.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dos/dos.h"

namespace qd::posix {

// `name` in host directory `dir` ("" for the current one).
std::string joinPath(const std::string& dir, const std::string& name);
// The host directory that holds `host`: "." for a bare name, "/" at the root.
std::string parentOf(const std::string& host);
// The last name of host path `host`.
std::string lastComponent(const std::string& host);
// The nearest existing directory at or above `host` ("/" or "." if none).
std::string nearestExisting(std::string host);

class HostPaths {
 public:
  HostPaths() = default;
  ~HostPaths();
  HostPaths(const HostPaths&) = delete;
  HostPaths& operator=(const HostPaths&) = delete;

  // The host path that a DOS path names; false for a drive that is not ready.
  // With `found`, the status of the entry when it exists under that name.
  // With `lastAsGiven`, only the directories are looked up and the last
  // name is taken as it comes.
  bool hostPath(const std::string& dosPath, std::string& host, struct stat* found = nullptr,
                bool lastAsGiven = false);
  // hostPath of a directory the run keeps coming back to, resolved once.
  bool hostDirectory(const std::string& dosPath, std::string& host);

  // The status of the entry `path` names, following links; nullopt when
  // there is none or the drive is not ready. The hidden and system bits of
  // the extended attribute only with `attributes` (or when a listing has
  // read them already).
  std::optional<FileStatus> status(const std::string& path, bool attributes);
  // Appends the entries of directory `dir` in directory order, with their
  // statuses (a dangling link is left out); false if it cannot be read.
  bool listDirectory(const std::string& dir, std::vector<DirEntry>& out);
  // Whether any entry, in any case, holds the name `path` gives (a link
  // that leads nowhere included).
  bool entryExists(const std::string& path);
  // Makes directory `path` with the case given; -1 if its name is taken in
  // any case or the call fails, Dos::kNoRoom when the medium has no room.
  int makeDirectory(const std::string& path);

  // The names in host directory `hostDir` that begin with `prefix`, as the
  // cache holds them (the directory is listed once); empty when it cannot be
  // read.
  std::vector<std::string> namesStartingWith(const std::string& hostDir, const std::string& prefix);
  // The run made, or removed, the entry at host path `host`.
  void added(const std::string& host);
  void erased(const std::string& host);
  // Drops everything cached: another disk may be in the drive now, and no
  // directory held here may keep the user from taking one out.
  void forget();

 private:
  // A directory's names as listed once: in directory order (as read), and
  // by upper-cased name the names that match, in directory order (kept up to
  // date with what the run creates and removes).
  struct Listing {
    std::vector<std::string> names;
    std::unordered_map<std::string, std::vector<std::string>> byUpper;
  };
  Listing* listing(const std::string& hostDir);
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
  std::unordered_map<std::string, std::string> resolvedDirs_;  // path as asked -> host
  std::unordered_map<std::string, std::string> hostDirs_;      // DOS path -> host

  bool lastFound_ = false;                // the last resolution filled `found`
  bool lastMissing_ = false;              // the last resolution found no such entry
  std::optional<FileStatus> lastListed_;  // the last resolution's status from a listing
};

}  // namespace qd::posix
