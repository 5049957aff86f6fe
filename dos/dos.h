// The DOS services the programs' logic relies on, as one small interface.
//
// The logic reaches the operating system only through `Dos`. The operations
// are kept primitive; helpers built on them (dos/services.h) serve the real
// layer (dos/posix_dos.h) and the test fake (dos/fake_dos.h) alike.
#pragma once

#include <cstdint>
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
  uint32_t size = 0;  // bytes, cut to 32 bits as DOS reports them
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
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  bool operator==(const Stamp&) const = default;
};

// Size and last-write time of an open file.
struct OpenFileInfo {
  uint64_t size = 0;
  Stamp stamp;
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
  // Size and last-write time of the open file; false when they cannot be read.
  virtual bool info(OpenFileInfo& out) = 0;
  // Sets the last-write time; -1 on failure.
  virtual int setStamp(const Stamp& stamp) = 0;
  // Flushes and closes; -1 on failure. The stream is closed either way.
  virtual int close() = 0;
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
  // The entries of directory `dir` ("" for the current one) in directory
  // order; false when it cannot be listed.
  virtual bool listDirectory(const std::string& dir, std::vector<DirEntry>& out) = 0;
  // True when an entry of any kind stands under `path`, found as every name
  // is (an exact match first, then without regard to case): a file, a
  // directory, a device or a symbolic link, one that leads nowhere
  // included. False when none does or the drive is not ready.
  virtual bool entryExists(const std::string& path) = 0;
  // Creates directory `path`, whose parent must exist, with the case it is
  // given. -1 on failure, also when an entry of that name is there already.
  virtual int makeDirectory(const std::string& path) = 0;
  // Where the medium that holds directory `dirPath` of drive `drive` is
  // mounted ("" for the current directory; for a directory that does not
  // exist, its nearest existing ancestor): "/" for the host's root volume,
  // the host mount point of a volume mounted on its own ("/media/stick"),
  // the drive ("A:") for a drive whose volume the layer reads itself. ""
  // when the drive is not ready or holds no medium. Two equal answers mean
  // that the same mount holds the directory.
  virtual std::string mediumMount(uint8_t drive, const std::string& dirPath) = 0;

  // Free heap count: a multiple of 16.
  virtual uint32_t freeHeap() = 0;
  // A zero-filled block of `bytes` bytes, or nullptr when refused.
  virtual void* heapAlloc(size_t bytes) = 0;
  virtual void heapFree(void* block) = 0;

  // Opens an existing regular file for binary reading; nullptr on failure.
  virtual std::unique_ptr<File> openRead(const std::string& path) = 0;
  // Creates a new file with a fresh unique name in directory `dir` ("" for
  // the current one) for binary writing; stores its path in `path` and makes
  // it the cleanup path at once. nullptr on failure.
  virtual std::unique_ptr<File> createTemp(const std::string& dir, std::string& path) = 0;
  // Renames `from` onto `to`, replacing what stands there; -1 on failure.
  virtual int rename(const std::string& from, const std::string& to) = 0;
  // Deletes a file; refused (-1) for a read-only file, as DOS refuses it.
  virtual int remove(const std::string& path) = 0;
  // Puts directory `dir`'s entries on the medium; -1 on failure.
  virtual int syncDirectory(const std::string& dir) = 0;
  // Puts everything written to the volume holding `dir` on the medium.
  virtual int syncVolume(const std::string& dir) = 0;
  // While set, an interrupt or termination removes this path before the
  // program ends; "" clears it.
  virtual void setCleanupPath(const std::string& path) = 0;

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
