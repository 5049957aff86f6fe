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

// The line of the copy in progress and the end of a failed copy. Its line is
// begun at once when no earlier copy's line waits for the commit; a failure
// removes the copy, commits the copies before it, so that their lines come
// first (with figures that its data no longer lowers), then ends this line
// with its message.
class Progress {
 public:
  Progress(Run& run, CopyBatch& batch, std::string begun) : run_(run), batch_(batch) {
    line.begun = std::move(begun);
    if (batch_.copies.empty()) showLine(run_, line);
  }
  // The copy that a failure removes first.
  void own(TempTarget& copy) { copy_ = &copy; }

  uint16_t fail(const char* message) {
    settle();
    printErr(run_.dos, "%s", message);
    return 1;
  }
  uint16_t failNoMemory() {
    settle();
    reportNoMemory(run_);
    return 1;
  }
  uint16_t failDriveInfo() {
    settle();
    reportDriveInfoError(run_);
    return 1;
  }
  // A write-side failure: a full disk finishes the disk, anything else fails.
  uint16_t failWrite(IoResult why, const char* message) {
    if (why != IoResult::kFull) return fail(message);
    if (copy_ != nullptr) copy_->discard();
    if (destIsWholeDrive(run_)) {
      run_.freeWhenFull = run_.dos.diskFree(driveNumberOf(run_), run_.destPath);
    }
    // A copy before this one that found no room has said so for the disk.
    const uint16_t committed = commitBatch(run_, batch_);
    if (committed == kDiskFull) return kDiskFull;
    showLine(run_, line);
    reportDiskFull(run_);
    return committed == 0 ? kDiskFull : committed;
  }

  FileLine line;

 private:
  void settle() {
    if (copy_ != nullptr) copy_->discard();
    commitBatch(run_, batch_);
    showLine(run_, line);
  }
  Run& run_;
  CopyBatch& batch_;
  TempTarget* copy_ = nullptr;
};

}  // namespace

uint16_t copyFile(Run& run, uint16_t position, CopyBatch& batch) {
  Dos& dos = run.dos;
  const CopyEntry& entry = run.copyList[position];
  const std::string& source = run.argVector[entry.argIndex];
  Progress progress(run, batch,
                    formatted("%-45s(%6lu)   ", shownName(source).c_str(),
                              static_cast<unsigned long>(entry.size)));

  const std::string target = targetPathOf(run, source);
  const uint32_t clusterBytes = run.clusterBytes;
  const BufferSizing sizing = sizeBuffers(dos.freeHeap(), clusterBytes);

  // Clusters larger than the buffer move in pieces of its size.
  const bool inPieces = clusterBytes > kWholeClusterBound;
  HeapArray<uint8_t> copyBuffer = inPieces
                                      ? largeZeroAlloc(dos, 1, sizing.bufferBytes)
                                      : largeZeroAlloc(dos, sizing.clustersPerBuffer, clusterBytes);
  if (!copyBuffer) return progress.failNoMemory();

  std::unique_ptr<File> input = dos.openRead(source);
  if (!input) return progress.fail(kOpenError);
  if (!input->setBuffer(sizing.streamBufferSize)) return progress.failNoMemory();
  OpenFileInfo before;
  const bool haveBefore = input->info(before);

  // A name that stands at the target is never written over, whatever it is;
  // the rename refuses one that appears later.
  if (dos.entryExists(target)) return progress.fail(kWriteError);
  TempTarget output(dos);
  progress.own(output);
  const IoResult created = output.create(run.destPath, target.substr(run.destPath.size()));
  if (created == IoResult::kFull) return progress.failWrite(created, kWriteError);
  if (created == IoResult::kExists) return progress.fail(kWriteError);
  if (created != IoResult::kOk) return progress.fail(kOpenError);
  if (!output.file->setBuffer(sizing.streamBufferSize)) return progress.failNoMemory();

  // The catalog's hash is of the very bytes written, from the same buffers.
  CopyHash hash(run, entry.size, copyBuffer, inPieces ? 1 : sizing.clustersPerBuffer,
                inPieces ? sizing.bufferBytes : clusterBytes);
  if (!hash.ready()) return progress.failNoMemory();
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
      return progress.fail(kReadError);
    }
    hash.piece(buffer, size_t{itemSize} * itemCount);
    if (output.file->write(buffer, itemSize, itemCount) != itemCount) {
      return progress.failWrite(output.file->error(), kWriteError);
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
    return progress.fail(kReadError);
  }

  if (input->close() != 0) {
    input.reset();
    return progress.fail(kCloseError);
  }
  std::unique_ptr<SourceRef> sourceRef = input->sourceRef();
  input.reset();
  // Without a handle on the file that was read, the mover could not tell
  // later that its name still names it.
  if (run.variant.deletesSource && !sourceRef) return progress.fail(kReadError);
  File& copy = *output.file;
  if (copy.flush() != 0) return progress.failWrite(copy.error(), kWriteError);
  // The time is read back: a medium that cannot hold it would make the
  // mover delete the only file that carries it.
  OpenFileInfo stamped;
  if (copy.setStamp(before.stamp) != 0 || !copy.info(stamped) ||
      !stampHeld(copy.nearestHeld(before.stamp), stamped.stamp)) {
    return progress.fail(kWriteError);
  }
  if (copy.setPermissions(static_cast<uint16_t>(before.permissions & 0777)) != 0) {
    return progress.fail(kWriteError);
  }
  if (copy.close() != 0) {
    IoResult why = copy.error();
    output.file.reset();
    return progress.failWrite(why, kCloseError);
  }
  output.file.reset();

  run.diskFree = dos.diskFree(driveNumberOf(run), run.destPath);
  if (run.diskFree.sectorsPerCluster == kDriveQueryFailed) return progress.failDriveInfo();
  copyBuffer.reset();

  if (batch.copies.empty()) {
    batch.startedMillis = dos.clockMillis();
    batch.bytes = 0;
  }
  batch.bytes += entry.size;
  batch.copies.push_back(
      {position, output.release(), target,
       run.variant.deletesSource ? std::move(sourceRef) : std::unique_ptr<SourceRef>(),
       std::move(progress.line), freeBytes(run.diskFree), entry.size, stamped.stamp, digest});
  return 0;
}

uint16_t transferFile(Run& run, uint16_t position) {
  CopyBatch batch;
  uint16_t copied = copyFile(run, position, batch);
  if (copied != 0) return copied;
  return commitBatch(run, batch);
}

}  // namespace qd
