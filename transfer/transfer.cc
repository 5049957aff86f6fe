#include "transfer/transfer.h"

#include <algorithm>

#include "candidates/copy_list.h"
#include "planner/capacity.h"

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
  // clusters), the buffer holds one: the host heap has no fixed bound.
  if (clusterBytes > 0x10000) clustersPerBuffer = 1;
  uint32_t bytes = uint32_t{clustersPerBuffer} * clusterBytes;
  uint32_t stream = bytes <= 0x7FFF ? bytes : (0x7FFF / clusterBytes) * clusterBytes;
  return {clustersPerBuffer, static_cast<uint16_t>(stream)};
}

namespace {

// The temporary copy: removed unless it was renamed onto its target.
class TempTarget {
 public:
  explicit TempTarget(Dos& dos) : dos_(dos) {}
  TempTarget(const TempTarget&) = delete;
  TempTarget& operator=(const TempTarget&) = delete;
  ~TempTarget() { discard(); }

  bool create(const std::string& dir) {
    file = dos_.createTemp(dir, path_);
    if (!file) return false;
    dos_.setCleanupPath(path_);
    return true;
  }
  const std::string& path() const { return path_; }
  void kept() {
    path_.clear();
    dos_.setCleanupPath("");
  }
  void discard() {
    if (path_.empty()) return;
    file.reset();
    dos_.remove(path_);
    kept();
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

}  // namespace

uint16_t transferFile(Run& run, uint16_t position) {
  Dos& dos = run.dos;
  const CopyEntry& entry = run.copyList[position];
  const std::string& source = run.argVector[entry.argIndex];
  printOut(dos, "%-45s(%6lu)   ", shownName(source).c_str(),
           static_cast<unsigned long>(entry.size));

  const std::string target = targetPathOf(run, source);
  const uint32_t clusterBytes = run.clusterBytes;
  const BufferSizing sizing = sizeBuffers(dos.freeHeap(), clusterBytes);

  HeapArray<uint8_t> copyBuffer = largeZeroAlloc(dos, sizing.clustersPerBuffer, clusterBytes);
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

  TempTarget output(dos);
  if (!output.create(run.destPath)) return fail(run, kOpenError);
  if (!output.file->setBuffer(sizing.streamBufferSize)) {
    reportNoMemory(run);
    return 1;
  }

  uint32_t remaining = entry.size;
  while (remaining > 0) {
    uint32_t itemSize = clusterBytes;
    uint32_t itemCount;
    if (remaining >= clusterBytes) {
      itemCount = std::min<uint32_t>(remaining / clusterBytes, sizing.clustersPerBuffer);
    } else {
      itemSize = 1;
      itemCount = remaining;
    }
    if (input->read(copyBuffer.data(), itemSize, itemCount) != itemCount) {
      return fail(run, kReadError);
    }
    if (output.file->write(copyBuffer.data(), itemSize, itemCount) != itemCount) {
      return fail(run, kWriteError);
    }
    remaining -= itemCount * itemSize;
  }

  // A source that changed while it was copied would pass off a stale or cut
  // copy as complete, and the mover would then delete what was added.
  OpenFileInfo after;
  if (!haveBefore || !input->info(after) || after.size != entry.size ||
      !(after.stamp == before.stamp)) {
    return fail(run, kReadError);
  }

  if (input->close() != 0) {
    input.reset();
    return fail(run, kCloseError);
  }
  input.reset();
  if (output.file->flush() != 0) return fail(run, kWriteError);
  output.file->setStamp(before.stamp);
  if (output.file->sync() != 0) return fail(run, kWriteError);
  int closed = output.file->close();
  output.file.reset();
  if (closed != 0) return fail(run, kCloseError);
  if (dos.rename(output.path(), target) != 0) return fail(run, kWriteError);
  output.kept();
  // The mover may delete the source only once the new name is on the medium.
  if (dos.syncDirectory(run.destPath) != 0) return fail(run, kWriteError);

  run.diskFree = dos.diskFree(driveNumberOf(run), run.destPath);
  if (run.diskFree.sectorsPerCluster == kDriveQueryFailed) {
    reportDriveInfoError(run);
    return 1;
  }
  printOut(dos, "%s%7lu bytes free\n", run.destDrive.c_str(),
           static_cast<unsigned long>(freeBytes(run.diskFree)));
  copyBuffer.reset();

  if (run.variant.deletesSource) dos.remove(source);
  return 0;
}

}  // namespace qd
