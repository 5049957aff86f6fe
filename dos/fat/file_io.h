// Files on a volume: the writer of a new file (its data into free
// clusters, its chain in the FAT, then its entry through the volume) and
// the reader of an existing one, and beneath them the data path that both
// use. The data of files is written and read here; the steps that name a
// file (finish, commit, abandon) sequence the FAT, the directory and the
// flushes, and are the volume's (volume.cc, with the order of writes in
// volume.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dos/fat/names.h"
#include "dos/fat/volume.h"

namespace qd::fat {

struct Medium;
class FatTable;
struct Reservation;
class FileData;

// A new file being written; made by Volume::createTemp(). Must not outlive
// its Volume. Destroying one that was neither committed nor abandoned
// abandons it.
class FileWriter {
 public:
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Appends `data`, taking clusters as needed (step 1). False when no
  // cluster is left (error() kDiskFull), the file would pass 4 GiB - 1
  // bytes (kDiskFull), or the device fails (kIoError).
  bool write(std::span<const uint8_t> data);
  // Ends the data: the last data, the FAT entries and the hidden temporary
  // entry (steps 1 to 3). `attributes` gets the archive bit added; only
  // read-only, hidden and system are kept from it. False on failure, with
  // error() telling why.
  bool finish(uint16_t dosTime, uint16_t dosDate, uint8_t attributes);
  // Renames the temporary entry in place to its final name (step 5); the
  // volume's next flush writes it. False when the final name has appeared
  // in the directory meanwhile (kExists), on a device failure (kIoError),
  // or before finish() (kState). The caller then flushes the volume, and
  // only once that succeeded deletes the source.
  bool commit();
  // Frees what the file took: its clusters and its slots. Safe to call at
  // any point before commit(); does nothing after it. Device failures leave
  // at most lost clusters or a stale temporary entry.
  void abandon();

  // Why the last failing call failed; kNone when none did.
  Error error() const { return error_; }
  // Bytes written so far.
  uint64_t size() const { return size_; }
  const std::string& finalName() const { return finalName_; }
  // The committed entry; nullopt before a successful commit().
  const std::optional<Entry>& committed() const { return committed_; }

 private:
  friend struct Volume::Impl;
  friend class FileData;
  enum class State : uint8_t { kWriting, kFinished, kCommitted, kAbandoned };
  FileWriter(Volume& volume, FileData& data) : volume_(volume), data_(data) {}

  Volume& volume_;
  FileData& data_;
  Reservation* slots_ = nullptr;  // its slots in the directory, until commit or abandon
  std::string finalName_;
  std::u16string longName_;   // empty when the final name is a valid 8.3 name
  CasedShortName shortName_;  // the 8.3 name when longName_ is empty
  State state_ = State::kWriting;
  Error error_ = Error::kNone;
  uint64_t size_ = 0;
  uint32_t firstCluster_ = 0;
  uint32_t lastCluster_ = 0;
  uint64_t zeroedAt_ = UINT64_MAX;  // the size when the rest of the last cluster was zeroed
  uint32_t clusterCount_ = 0;
  bool contiguous_ = true;  // every cluster follows the one before it
  TempRecord recorded_;     // what its temporary entry records, as last written
  uint16_t dosTime_ = 0;
  uint16_t dosDate_ = 0;
  uint8_t attributes_ = 0;
  uint64_t finishEpoch_ = 0;
  std::optional<Entry> committed_;
};

// A file open for reading; made by Volume::openRead(). Must not outlive its
// Volume.
class FileReader {
 public:
  // Reads up to `out.size()` bytes from the current position; returns the
  // bytes read, 0 at the end or on failure (failed() then says so: a device
  // error or a chain shorter than the size).
  size_t read(std::span<uint8_t> out);
  bool failed() const { return failed_; }
  uint32_t size() const { return entry_.size; }
  const Entry& entry() const { return entry_; }

 private:
  friend class FileData;
  FileReader(FileData& data, Entry entry) : data_(data), entry_(std::move(entry)) {}
  FileData& data_;
  Entry entry_;
  uint64_t position_ = 0;
  uint32_t cluster_ = 0;       // cluster holding position_ (0 before the first read)
  uint32_t clusterIndex_ = 0;  // its index in the chain
  bool failed_ = false;
};

// The data of a volume's files: one buffer that the writers share, written
// as one run while it lands on adjacent bytes of the medium, and the
// readers' reads along their chains. Failures return false with the reason
// in the writer's error() and the medium's lastError.
class FileData {
 public:
  FileData(Medium& medium, FatTable& fat) : m_(medium), fat_(fat) {}

  // FileWriter::write(): clusters taken and chained, the data into them.
  bool write(FileWriter& w, std::span<const uint8_t> data);
  // The end of a writer's data: the rest of its last cluster zeroed and
  // its data written out.
  bool end(FileWriter& w);
  // Forgets a writer's data not yet written.
  void drop(FileWriter& w);
  // Records `e` as the writer's and the volume's error; returns false.
  bool fail(FileWriter& w, Error e);

  // A reader of `e`, a file whose chain is checked against its size;
  // nullptr for a directory (kNotFound) or an invalid chain (kCorrupt).
  std::unique_ptr<FileReader> open(const Entry& e);
  // FileReader::read().
  size_t read(FileReader& r, std::span<uint8_t> out);

 private:
  bool writeRun();
  bool appendRun(FileWriter& w, uint64_t offset, std::span<const uint8_t> bytes);
  void zeroRest(FileWriter& w);

  Medium& m_;
  FatTable& fat_;
  std::vector<uint8_t> runData_;  // data not yet written, for the medium at runOffset_
  uint64_t runOffset_ = 0;
  FileWriter* runOwner_ = nullptr;
};

}  // namespace qd::fat
