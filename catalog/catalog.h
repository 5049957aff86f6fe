// The catalog: a record, appended to a file that outlives the run, of where
// each file went. Each run appends a header line and then one line per file
// placed, in tab-separated columns:
//   #  start time  program  command line  destination           (the header)
//   disk  medium  target  size  last-write time  SHA-256        (a file)
// Times are ISO 8601 in UTC. Bytes below 0x20, 0x7F and '%' in a column are
// written as '%' and two upper-case hex digits, so that no name can break the
// columns or the lines. Lines are collected as copies are made and appended
// and synced together at the batch's commit, before any source is deleted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/hash_pipe.h"
#include "dos/append_file.h"
#include "dos/dos.h"

namespace qd {

class Catalog {
 public:
  // Names the medium of disk `disk` (1 for the first) when its first line
  // is written: an image path, or a mount point and its identity.
  using MediumNamer = std::function<std::string(int disk)>;
  // The path under which a target is stored on its medium, as a reader of
  // that medium names it.
  using PathNamer = std::function<std::string(const std::string& target)>;

  // The catalog in file `path`, opened by `begin`.
  Catalog(std::string path, MediumNamer medium, PathNamer stored);

  // The file the catalog is appended to, as the environment named it.
  const std::string& path() const { return path_; }

  // Opens the file for appending (creating it when it does not exist) and
  // appends the run's header line (not synced until the first commit).
  // False when it cannot be opened or written.
  bool begin(int64_t startSeconds, std::string_view program,
             const std::vector<std::string>& commandLine, std::string_view destination);
  // Collects the line of one file placed.
  void add(int disk, std::string_view target, uint64_t size, const Stamp& stamp,
           std::string_view sha256);
  // Appends every line collected and syncs the file. False when either
  // failed (the lines are dropped then: the run ends).
  bool commit();

  // The worker that hashes large copies, started on first use.
  HashPipe& pipe();

  // "Catalog %s cannot be written.\n" on the standard error stream, the
  // path escaped as a column is.
  void reportFailure(Dos& dos) const;

  // `text` with the bytes that would break a column escaped (see above).
  static std::string escape(std::string_view text);
  // `stamp` as ISO 8601 in UTC: "2026-12-24T13:05:02Z", with the fraction of
  // the second when it has one ("...02.5Z", up to nine digits).
  static std::string isoTime(const Stamp& stamp);

 private:
  std::unique_ptr<AppendFile> file_;
  std::string path_;
  MediumNamer medium_;
  PathNamer stored_;
  int mediumDisk_ = 0;
  std::string mediumName_;
  std::string pending_;
  std::unique_ptr<HashPipe> pipe_;
};

}  // namespace qd
