// The DOS services the programs' logic relies on, as one small interface.
//
// The logic reaches the operating system only through `Dos`. The operations
// are kept primitive; helpers built on them (dos/services.h) serve the real
// layer (dos/posix_dos.h) and the test fake (dos/fake_dos.h) alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd {

// Free-space record of a drive. `sectorsPerCluster` 0xFFFF marks a failed
// query; the other fields then mean nothing.
struct DiskFreeInfo {
  uint16_t availClusters = 0;
  uint16_t totalClusters = 0;
  uint16_t bytesPerSector = 0;
  uint16_t sectorsPerCluster = 0;
};
inline constexpr uint16_t kDriveQueryFailed = 0xFFFF;

enum class EntryKind : uint8_t { kRegular, kDirectory, kDevice };

// What the status query reports of an existing entry.
struct FileStatus {
  EntryKind kind = EntryKind::kRegular;
  uint32_t size = 0;      // bytes, cut to 32 bits as DOS reports them
  bool tooLarge = false;  // 4 GiB or more: `size` holds only the low 32 bits
  bool readOnly = false;
  bool hidden = false;
  bool system = false;
};

// One entry of a directory listing, with the name as the directory holds it.
struct DirEntry {
  std::string name;
  FileStatus status;
};

// A file's last-write time at the host's full precision.
struct Stamp {
  Stamp(int64_t s = 0, int64_t ns = 0, std::optional<uint32_t> words = std::nullopt)
      : seconds(s), nanoseconds(ns), dosWords(words) {}
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  // The DOS date and time words (date << 16 | time) when the time was read
  // from a FAT entry, whatever they hold (a date word of 0 included): a FAT
  // medium stores them as they are. Other media go by the seconds.
  std::optional<uint32_t> dosWords;
  // The same moment, however a FAT entry spelled it.
  bool operator==(const Stamp& other) const {
    return seconds == other.seconds && nanoseconds == other.nanoseconds;
  }
};

// Size, last-write time and permission bits of an open file.
struct OpenFileInfo {
  uint64_t size = 0;
  Stamp stamp;
  uint16_t permissions = 0;  // read, write, execute for owner, group, others (0777 at most)
};

// Why an operation on the destination failed, where the logic tells the
// cases apart.
enum class IoResult : uint8_t {
  kOk,
  kFull,    // no room: the medium or a quota is full (ENOSPC, EDQUOT), or the
            // directory can take no more entries (a full FAT root directory)
  kExists,  // the name is taken (by a file, directory or link, in any case
            // the medium folds together)
  kFailed,  // any other failure
};

// A source as `openRead` opened it: the directory it was opened in (held
// open, so that a later rename or swap of the path cannot redirect the
// deletion), the name it was opened under there, and the identity, size and
// last-write time of the file that was opened. Each `Dos` derives its own;
// the logic only hands it back to `Dos::removeSource`, which may be long
// after the stream was closed.
class SourceRef {
 public:
  virtual ~SourceRef() = default;
};

// What became of a source that the mover asked to delete.
enum class RemoveResult : uint8_t {
  kRemoved,  // the file that was copied is gone
  kKept,     // it is read-only, or the medium refused the deletion: the source
             // stays, which is no failure (DOS ignored the outcome too)
  kChanged,  // the name no longer names the file that was copied: it was
             // replaced, rewritten, grown, shrunk, renamed away or removed
             // since it was opened; nothing was deleted
};

// A buffered binary stream over one open file. Destroying a stream that was
// not closed closes it without reporting.
class File {
 public:
  virtual ~File() = default;
  // Full buffering with `size` bytes; 0 leaves the stream unbuffered. False
  // above 0x7FFF bytes or when the buffer cannot be had.
  virtual bool setBuffer(uint32_t size) = 0;
  // Moves up to `count` items of `itemSize` bytes; returns the whole items
  // moved (fewer on end of file or an error).
  virtual uint32_t read(void* buffer, uint32_t itemSize, uint32_t count) = 0;
  virtual uint32_t write(const void* buffer, uint32_t itemSize, uint32_t count) = 0;
  // Writes out buffered data; -1 on failure.
  virtual int flush() = 0;
  // Puts the file's data on the medium; -1 on failure.
  virtual int sync() = 0;
  // Size, last-write time and permission bits of the open file, as the
  // medium holds them now; false when they cannot be read.
  virtual bool info(OpenFileInfo& out) = 0;
  // Sets the last-write time; -1 on failure. The medium may keep it at a
  // coarser precision: `info` reads back what it kept.
  virtual int setStamp(const Stamp& stamp) = 0;
  // The time this file's medium stores for `wanted`: the nearest moment it
  // can hold when it can hold none so near (a FAT entry holds nothing before
  // 1980 or after 2107), else `wanted` itself. A stamp is checked against
  // this, at the medium's precision.
  virtual Stamp nearestHeld(const Stamp& wanted) const { return wanted; }
  // Gives the file permission bits `bits` (0777 at most: no set-id, no
  // sticky bit); -1 on failure. A medium whose permissions are fixed by how
  // it is mounted, and which refuses every change as not permitted, keeps
  // its own: that counts as success.
  virtual int setPermissions(uint16_t bits) = 0;
  // Flushes and closes; -1 on failure. The stream is closed either way.
  virtual int close() = 0;
  // Why the last write, flush, sync, stamp, permission change or close that
  // failed did fail: kFull when the medium had no room, kFailed otherwise;
  // kOk while nothing has failed. A write that moved fewer items than given
  // failed.
  virtual IoResult error() const = 0;
  // For a file that `openRead` opened: the handle by which `removeSource`
  // deletes this very file later, describing it as it was opened. nullptr
  // for any other file, or when no handle can be had.
  virtual std::unique_ptr<SourceRef> sourceRef() = 0;
};

// How the disk in a drive came there, where the layer makes its disks itself.
enum class DiskOrigin : uint8_t {
  kOther,        // any other disk, or the layer cannot tell
  kMadeNow,      // an image this run has just made and formatted: it is empty
  kSeriesImage,  // an image of a series that existed before the run took it
};

// Paths reach the layer as the user typed them: arguments keep their case
// (the logic upper-cases only what it shows and the names it composes), so
// a path is looked up as typed first, then without regard to case.
class Dos {
 public:
  virtual ~Dos() = default;

  // Free space of drive `drive` (A = 1). `dirPath` is the directory whose
  // volume is asked about ("" for the current one). Failure sets
  // `sectorsPerCluster` to 0xFFFF.
  virtual DiskFreeInfo diskFree(uint8_t drive, const std::string& dirPath) = 0;
  // Current drive, 0 for A.
  virtual uint8_t currentDrive() = 0;

  // Status of the entry named literally by `path` (no wildcard meaning);
  // nothing when no such entry exists or the drive is not ready.
  virtual std::optional<FileStatus> stat(const std::string& path) = 0;
  // The status query for callers that need no hidden and system bits: as
  // `stat`, except that those two may read false although set (a layer may
  // spare what reading them costs). The default is `stat`.
  virtual std::optional<FileStatus> statKindAndSize(const std::string& path) { return stat(path); }
  // The entries of directory `dir` ("" for the current one) in directory
  // order; false when it cannot be listed.
  virtual bool listDirectory(const std::string& dir, std::vector<DirEntry>& out) = 0;
  // True when an entry of any kind stands under `path`, found as every name
  // is (an exact match first, then without regard to case): a file, a
  // directory, a device or a symbolic link, one that leads nowhere
  // included. False when none does or the drive is not ready.
  virtual bool entryExists(const std::string& path) = 0;
  // The path under which a new entry at `path` will stand once created:
  // `path` with its last component as the medium stores names (a FAT drive
  // drops a long name's leading spaces and trailing dots and spaces, and
  // puts '_' for what a long name cannot hold). Two paths whose settled
  // forms are equal but for case name one entry. The name is set aside for
  // the rest of the run: names the medium generates (FAT aliases) avoid it
  // on the disk now in the drive and on every later one. The default is
  // `path` itself.
  virtual std::string settleName(const std::string& path) { return path; }
  // Of `count` paths in directory `dir` (`pathAt(i)` gives the i-th), the
  // indexes, ascending, of those under which `entryExists` finds an entry.
  // The default asks `entryExists` for each; a layer may answer from one
  // reading of `dir`, and asks for no path when `dir` holds nothing.
  virtual std::vector<size_t> existingAmong(const std::string& dir, size_t count,
                                            const std::function<std::string(size_t)>& pathAt) {
    (void)dir;
    std::vector<size_t> found;
    for (size_t i = 0; i < count; ++i) {
      if (entryExists(pathAt(i))) found.push_back(i);
    }
    return found;
  }
  // Creates directory `path`, whose parent must exist, with the case it is
  // given. -1 on failure, also when an entry of that name is there already;
  // kNoRoom when the medium or the parent has no room for it (no free
  // inode, cluster or entry).
  static constexpr int kNoRoom = -2;
  virtual int makeDirectory(const std::string& path) = 0;
  // Where the medium that holds directory `dirPath` of drive `drive` is
  // mounted ("" for the current directory; for a directory that does not
  // exist, its nearest existing ancestor): "/" for the host's root volume,
  // the host mount point of a volume mounted on its own ("/media/stick"),
  // the drive ("A:") for a drive whose volume the layer reads itself. ""
  // when the drive is not ready or holds no medium. Two equal answers mean
  // that the same mount holds the directory.
  virtual std::string mediumMount(uint8_t drive, const std::string& dirPath) = 0;
  // How the disk now in drive `drive` came there; kOther by default.
  virtual DiskOrigin diskOrigin(uint8_t) { return DiskOrigin::kOther; }
  // Puts the disk in drive `drive` aside, when it is an image of a series
  // that existed before the run took it, and takes the series' next image
  // without asking. Returns the name of the image put aside; "" (and
  // nothing changes) for any other disk, and by default.
  virtual std::string passDisk(uint8_t) { return ""; }

  // The run's destination is `path` (a directory or a drive such as "A:"),
  // or, while it is not settled, is likely to be: a layer may open the
  // drive it names for writing from the start, and let go of another drive
  // it so opened. Nothing by default.
  virtual void setDestination(const std::string& path) { (void)path; }

  // Free heap count: a multiple of 16.
  virtual uint32_t freeHeap() = 0;
  // A zero-filled block of `bytes` bytes, or nullptr when refused.
  virtual void* heapAlloc(size_t bytes) = 0;
  virtual void heapFree(void* block) = 0;

  // Opens an existing regular file for binary reading, by its name within
  // its directory, which stays held for the file's `sourceRef`; nullptr on
  // failure.
  virtual std::unique_ptr<File> openRead(const std::string& path) = 0;
  // Creates a new file in directory `dir` ("" for the current one) for
  // binary writing, private to its owner (mode 0600 at most): without a name
  // where the medium allows it, else under a fresh unique name that is made
  // the cleanup path at once; stores in `path` the path by which rename and
  // remove know it (which the medium need not show). `name` is the name the
  // file is to take at its rename: a medium that must set room aside for a
  // name (a FAT directory's entries) does so now, before any data is
  // written. nullptr on failure, with `result` kFull when the medium or the
  // directory has no room for it, kExists when `name` is taken already,
  // else kFailed.
  virtual std::unique_ptr<File> createTemp(const std::string& dir, const std::string& name,
                                           std::string& path, IoResult& result) = 0;
  // Renames `from` (a file `createTemp` made) onto `to` in the same
  // directory, never replacing anything: kExists when `to` names an entry of
  // any kind, by the medium's own rules of case (the name may have appeared
  // at any moment before); kFull when the directory has no room for the new
  // name; kFailed otherwise. On any failure `from` stays as it was.
  virtual IoResult rename(const std::string& from, const std::string& to) = 0;
  // Deletes a file; refused (-1) for a read-only file, as DOS refuses it,
  // except for a file that `createTemp` made, which is removed whatever its
  // permission bits.
  virtual int remove(const std::string& path) = 0;
  // Deletes the source that `source` describes, by the name it was opened
  // under in the directory it was opened in, and only if that name still
  // names the very file that was opened (same identity, size and last-write
  // time); never through a fresh look-up. kChanged, deleting nothing, when it
  // does not; kKept for a read-only file or a refused deletion.
  virtual RemoveResult removeSource(const SourceRef& source) = 0;
  // Puts directory `dir`'s entries on the medium; -1 on failure.
  virtual int syncDirectory(const std::string& dir) = 0;
  // Puts everything written to the volume holding `dir` (data, times,
  // permissions, names and the maps of what is allocated) on the medium; -1
  // on failure, also when any write to that volume failed since the layer
  // first wrote to it, or since its last syncVolume of it, whoever else was
  // told of that failure meanwhile.
  virtual int syncVolume(const std::string& dir) = 0;
  // True when what the layer holds open for copies not yet committed (their
  // sources' directories, unnamed copies) leaves too few descriptors for
  // one more copy: the caller commits those copies first.
  virtual bool descriptorsShort() { return false; }
  // Removes from directory `dir` the copies that earlier runs left there
  // and can no longer name (named temporary files whose process is gone),
  // so that the disk's free space counts what they held. Does nothing on a
  // medium that keeps no such files or is only read.
  virtual void sweepLeftovers(const std::string& dir) { (void)dir; }
  // Milliseconds of a clock that only moves forward, for bounding how long
  // work may wait for a sync.
  virtual uint64_t clockMillis() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  // Registers one more path that an interrupt or termination removes before
  // the program ends; "" drops every registered path. `createTemp` registers
  // each file it makes, and `rename` or `remove` of that file drops it.
  virtual void setCleanupPath(const std::string& path) = 0;

  // Lets go of every disk the layer holds (directories it looked up,
  // volumes it holds for their syncs, FAT media), as the user may take the
  // disk out from now on: the next operation takes the disk afresh. Called
  // before the new-disk prompt shows, so that a disk can be unmounted as
  // soon as the prompt is seen.
  virtual void letGoMedia() {}
  // One key, no echo; Ctrl-C gives 3. Keys typed before the call are
  // discarded first, so only a key pressed at the prompt answers it. End of
  // input or a lost terminal gives 3 as well. Forgets every cached directory
  // listing: another disk may be in the drive afterwards.
  virtual int readKey() = 0;

  virtual void writeOut(std::string_view text) = 0;
  virtual void writeErr(std::string_view text) = 0;
  // Writes out what standard output still buffers.
  virtual void flushOut() = 0;
};

}  // namespace qd
