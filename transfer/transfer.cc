#include "transfer/transfer.h"

#include <algorithm>
#include <utility>

#include "catalog/catalog.h"
#include "catalog/hash_pipe.h"
#include "catalog/sha256.h"
#include "run/reports.h"
#include "run/targets.h"

namespace qd {

BufferSizing sizeBuffers(uint32_t freeHeap, uint32_t clusterBytes) {
  const uint32_t reserve = 0xFFFEu + static_cast<uint16_t>(2 * clusterBytes);
  uint16_t clustersPerBuffer = static_cast<uint16_t>((freeHeap - reserve) / clusterBytes);
  // Clusters above 64 KiB get a buffer of one cluster: the 64 KiB bound
  // alone would leave no buffer at all.
  const uint32_t bound = std::max<uint32_t>(0x10000, clusterBytes);
  if (uint32_t{clustersPerBuffer} * clusterBytes > bound) {
    clustersPerBuffer = static_cast<uint16_t>(bound / clusterBytes);
  }
  // However large the cluster (a volume of any size is planned in coarser
  // clusters, up to 1 GiB), a step moves one: held whole up to 1 MiB, and
  // beyond that in pieces, so that the program's memory does not grow with
  // the volume.
  if (clusterBytes > 0x10000) clustersPerBuffer = 1;
  uint32_t bytes = uint32_t{clustersPerBuffer} * clusterBytes;
  uint32_t stream = bytes <= 0x7FFF ? bytes : (0x7FFF / clusterBytes) * clusterBytes;
  // Pieces of 64 KiB copied faster than pieces of 1 MiB, which leave the
  // processor's caches.
  if (clusterBytes > kWholeClusterBound) bytes = kLargeClusterPiece;
  return {clustersPerBuffer, static_cast<uint16_t>(stream), bytes};
}

bool stampHeld(const Stamp& wanted, const Stamp& kept) {
  if (kept.seconds == wanted.seconds) {
    int64_t unit = 1;
    for (int k = 0; k <= 9; ++k, unit *= 10) {
      if (kept.nanoseconds == wanted.nanoseconds - wanted.nanoseconds % unit) return true;
    }
  }
  const int64_t even = wanted.seconds - ((wanted.seconds % 2) + 2) % 2;
  return kept.nanoseconds == 0 && kept.seconds == even;
}

bool CopyBatch::full(uint64_t nowMillis) const {
  return copies.size() >= kMaxFiles || bytes >= kMaxBytes ||
         (!copies.empty() && nowMillis - startedMillis >= kMaxMillis);
}

void reportDiskFull(Run& run) {
  printOut(run.dos, "\nDisk in drive %s is full.\n", run.destDrive.c_str());
}

namespace {

// The temporary copy: removed unless it was handed on to a batch.
class TempTarget {
 public:
  explicit TempTarget(Dos& dos) : dos_(dos) {}
  TempTarget(const TempTarget&) = delete;
  TempTarget& operator=(const TempTarget&) = delete;
  ~TempTarget() { discard(); }

  IoResult create(const std::string& dir, const std::string& name) {
    IoResult result = IoResult::kFailed;
    file = dos_.createTemp(dir, name, path_, result);
    if (!file) path_.clear();
    return file ? IoResult::kOk : result;
  }
  // Gives up the temporary file's path: it is no longer removed here.
  std::string release() { return std::exchange(path_, std::string()); }
  void discard() {
    if (path_.empty()) return;
    file.reset();
    dos_.remove(path_);
    path_.clear();
  }

  std::unique_ptr<File> file;

 private:
  Dos& dos_;
  std::string path_;
};

uint16_t fail(Run& run, const char* message) {
  printErr(run.dos, "%s", message);
  return 1;
}

constexpr const char* kOpenError = "\nCould not open source file.\n";
constexpr const char* kReadError = "\nError reading file.\n";
constexpr const char* kWriteError = "\nError writing file.\n";
constexpr const char* kCloseError = "\nError closing file.\n";

// The catalog's SHA-256 of a copy, taken from the very buffers that are
// written: a large file's on the catalog's worker thread, while the copy
// goes on in a ring of buffers (the copy buffer and HashPipe::kSlots - 1
// more of its size), a small one's in line. Whatever way the copy ends, the
// worker lets go of the buffers before they are freed.
class CopyHash {
 public:
  // Files from this size on are hashed on the worker: below it, handing
  // pieces over costs more than it saves.
  static constexpr uint32_t kPipedBytes = uint32_t{1} << 20;

  CopyHash(Run& run, uint32_t size, HeapArray<uint8_t>& copyBuffer, uint32_t count, uint32_t unit)
      : first_(copyBuffer) {
    if (run.catalog == nullptr) return;
    on_ = true;
    if (size < kPipedBytes) return;
    for (int i = 1; i < HashPipe::kSlots; ++i) {
      extra_.push_back(largeZeroAlloc(run.dos, count, unit));
      if (!extra_.back()) {
        failed_ = true;
        return;
      }
    }
    pipe_ = &run.catalog->pipe();
    pipe_->begin();
  }
  ~CopyHash() { settle(); }
  CopyHash(const CopyHash&) = delete;
  CopyHash& operator=(const CopyHash&) = delete;

  // False when the ring of buffers could not be had.
  bool ready() const { return !failed_; }
  // The buffer the next piece is read into.
  uint8_t* buffer() {
    if (pipe_ == nullptr) return first_.data();
    int slot = pipe_->acquire();
    return slot == 0 ? first_.data() : extra_[static_cast<size_t>(slot - 1)].data();
  }
  // The piece just read into `data`, before it is written.
  void piece(const uint8_t* data, size_t size) {
    if (pipe_ != nullptr) {
      pipe_->submit(data, size);
    } else if (on_) {
      inline_.update(data, size);
    }
  }
  // Every piece hashed: the buffers are the copy's again. Returns the
  // digest ("" without a catalog or on a failure of the library).
  std::string finish() {
    if (!on_) return "";
    std::string digest = pipe_ != nullptr ? pipe_->finish() : inline_.hex();
    pipe_ = nullptr;
    on_ = false;
    return digest;
  }

 private:
  void settle() {
    if (pipe_ != nullptr) pipe_->finish();
    pipe_ = nullptr;
  }

  HeapArray<uint8_t>& first_;
  bool on_ = false;
  bool failed_ = false;
  Sha256 inline_;
  HashPipe* pipe_ = nullptr;
  std::vector<HeapArray<uint8_t>> extra_;
};

// A write-side failure: a full disk finishes the disk, anything else fails.
uint16_t failWrite(Run& run, IoResult why, const char* message) {
  if (why != IoResult::kFull) return fail(run, message);
  reportDiskFull(run);
  return kDiskFull;
}

// Appends and syncs the catalog lines of the copies `named`: for the mover
// they must be on the medium before any of their sources goes. False after
// the message when the catalog cannot be written.
bool recordInCatalog(Run& run, const std::vector<PendingCopy*>& named) {
  bool hashed = true;
  for (const PendingCopy* c : named) {
    run.catalog->add(run.diskNumber, c->target, c->size, c->stamp, c->sha256);
    hashed = hashed && !c->sha256.empty();
  }
  if (hashed && run.catalog->commit()) return true;
  run.catalog->reportFailure(run.dos);
  return false;
}

}  // namespace

uint16_t copyFile(Run& run, uint16_t position, CopyBatch& batch) {
  Dos& dos = run.dos;
  const CopyEntry& entry = run.copyList[position];
  const std::string& source = run.argVector[entry.argIndex];
  printOut(dos, "%-45s(%6lu)   ", shownName(source).c_str(),
           static_cast<unsigned long>(entry.size));

  const std::string target = targetPathOf(run, source);
  const uint32_t clusterBytes = run.clusterBytes;
  const BufferSizing sizing = sizeBuffers(dos.freeHeap(), clusterBytes);

  // Clusters larger than the buffer move in pieces of its size.
  const bool inPieces = clusterBytes > kWholeClusterBound;
  HeapArray<uint8_t> copyBuffer = inPieces
                                      ? largeZeroAlloc(dos, 1, sizing.bufferBytes)
                                      : largeZeroAlloc(dos, sizing.clustersPerBuffer, clusterBytes);
  if (!copyBuffer) {
    reportNoMemory(run);
    return 1;
  }

  std::unique_ptr<File> input = dos.openRead(source);
  if (!input) return fail(run, kOpenError);
  if (!input->setBuffer(sizing.streamBufferSize)) {
    reportNoMemory(run);
    return 1;
  }
  OpenFileInfo before;
  const bool haveBefore = input->info(before);

  // A name that stands at the target is never written over, whatever it is;
  // the rename refuses one that appears later.
  if (dos.entryExists(target)) return fail(run, kWriteError);
  TempTarget output(dos);
  const IoResult created = output.create(run.destPath, target.substr(run.destPath.size()));
  if (created == IoResult::kFull) return failWrite(run, created, kWriteError);
  if (created == IoResult::kExists) return fail(run, kWriteError);
  if (created != IoResult::kOk) return fail(run, kOpenError);
  if (!output.file->setBuffer(sizing.streamBufferSize)) {
    reportNoMemory(run);
    return 1;
  }

  // The catalog's hash is of the very bytes written, from the same buffers.
  CopyHash hash(run, entry.size, copyBuffer, inPieces ? 1 : sizing.clustersPerBuffer,
                inPieces ? sizing.bufferBytes : clusterBytes);
  if (!hash.ready()) {
    reportNoMemory(run);
    return 1;
  }
  uint32_t remaining = entry.size;
  while (remaining > 0) {
    uint32_t itemSize = clusterBytes;
    uint32_t itemCount;
    if (inPieces) {
      // Bytes of a cluster, whole or partial, a buffer's worth at a time.
      itemSize = 1;
      itemCount = std::min(remaining, sizing.bufferBytes);
    } else if (remaining >= clusterBytes) {
      itemCount = std::min<uint32_t>(remaining / clusterBytes, sizing.clustersPerBuffer);
    } else {
      itemSize = 1;
      itemCount = remaining;
    }
    uint8_t* buffer = hash.buffer();
    if (input->read(buffer, itemSize, itemCount) != itemCount) {
      return fail(run, kReadError);
    }
    hash.piece(buffer, size_t{itemSize} * itemCount);
    if (output.file->write(buffer, itemSize, itemCount) != itemCount) {
      return failWrite(run, output.file->error(), kWriteError);
    }
    remaining -= itemCount * itemSize;
  }

  // A source that changed while it was copied would pass off a stale or cut
  // copy as complete, and the mover would then delete what was added. Its
  // end is read as well: a file system may report less than the file holds.
  const std::string digest = hash.finish();
  OpenFileInfo after;
  if (!haveBefore || input->read(copyBuffer.data(), 1, 1) != 0 || !input->info(after) ||
      after.size != entry.size || before.size != entry.size || !(after.stamp == before.stamp)) {
    return fail(run, kReadError);
  }

  if (input->close() != 0) {
    input.reset();
    return fail(run, kCloseError);
  }
  std::unique_ptr<SourceRef> sourceRef = input->sourceRef();
  input.reset();
  // Without a handle on the file that was read, the mover could not tell
  // later that its name still names it.
  if (run.variant.deletesSource && !sourceRef) return fail(run, kReadError);
  File& copy = *output.file;
  if (copy.flush() != 0) return failWrite(run, copy.error(), kWriteError);
  // The time is read back: a medium that cannot hold it would make the
  // mover delete the only file that carries it.
  OpenFileInfo stamped;
  if (copy.setStamp(before.stamp) != 0 || !copy.info(stamped) ||
      !stampHeld(copy.nearestHeld(before.stamp), stamped.stamp)) {
    return fail(run, kWriteError);
  }
  if (copy.setPermissions(static_cast<uint16_t>(before.permissions & 0777)) != 0) {
    return fail(run, kWriteError);
  }
  if (copy.close() != 0) {
    IoResult why = copy.error();
    output.file.reset();
    return why == IoResult::kFull ? failWrite(run, why, kCloseError) : fail(run, kCloseError);
  }
  output.file.reset();

  run.diskFree = dos.diskFree(driveNumberOf(run), run.destPath);
  if (run.diskFree.sectorsPerCluster == kDriveQueryFailed) {
    reportDriveInfoError(run);
    return 1;
  }
  printOut(dos, "%s%7lu bytes free\n", run.destDrive.c_str(),
           static_cast<unsigned long>(freeBytes(run.diskFree)));
  copyBuffer.reset();

  if (batch.copies.empty()) {
    batch.startedMillis = dos.clockMillis();
    batch.bytes = 0;
  }
  batch.bytes += entry.size;
  PendingCopy pending{
      position,   output.release(),
      target,     run.variant.deletesSource ? std::move(sourceRef) : std::unique_ptr<SourceRef>(),
      entry.size, stamped.stamp,
      digest};
  batch.copies.push_back(std::move(pending));
  return 0;
}

uint16_t commitBatch(Run& run, CopyBatch& batch) {
  Dos& dos = run.dos;
  std::vector<PendingCopy> copies = std::move(batch.copies);
  batch = CopyBatch();
  if (copies.empty()) return 0;

  uint16_t result = 0;
  bool full = false;
  if (dos.syncVolume(run.destPath) != 0) {
    // Nothing is named or deleted on data that may not be on the medium.
    for (PendingCopy& c : copies) dos.remove(c.tempPath);
    return fail(run, kWriteError);
  }
  std::vector<PendingCopy*> named;
  for (PendingCopy& c : copies) {
    IoResult renamed = dos.rename(c.tempPath, c.target);
    if (renamed == IoResult::kOk) {
      named.push_back(&c);
      continue;
    }
    dos.remove(c.tempPath);
    if (renamed == IoResult::kFull) {
      // Not placed after all: the entry waits for the next disk.
      run.copyList[c.position].flags =
          static_cast<uint8_t>(run.copyList[c.position].flags & ~COPIED);
      full = true;
      continue;
    }
    result = fail(run, kWriteError);
  }
  if (named.empty()) {
    if (full && result == 0) {
      reportDiskFull(run);
      return kDiskFull;
    }
    return result;
  }
  // The sources may go only once the new names are on the medium too.
  if (dos.syncDirectory(run.destPath) != 0) return fail(run, kWriteError);
  if (run.catalog != nullptr && !recordInCatalog(run, named)) return 1;
  for (PendingCopy* c : named) {
    if (!c->source) continue;
    if (dos.removeSource(*c->source) == RemoveResult::kChanged) result = fail(run, kReadError);
  }
  if (result != 0) return result;
  if (full) {
    reportDiskFull(run);
    return kDiskFull;
  }
  return 0;
}

uint16_t transferFile(Run& run, uint16_t position) {
  CopyBatch batch;
  uint16_t copied = copyFile(run, position, batch);
  if (copied != 0) return copied;
  return commitBatch(run, batch);
}

}  // namespace qd
