/*
 * Moves file data between callers and the clusters of a volume. Writers share one buffer: write()
 * takes and chains a cluster whenever a file's size stands at a cluster boundary, then appendRun()
 * gathers bytes until they stop being adjacent, change owner or reach the run limit, and
 * writeRun() sends them out. A writer's last bytes may stay in the buffer until end(), so that
 * call has to follow the last write(). Readers keep their own place in the chain, which open()
 * checks beforehand.
 */
#include "dos/fat/file_io.h"

#include <algorithm>

#include "dos/fat/fat_table.h"
#include "dos/fat/medium.h"

namespace qd::fat {

namespace {

// Data is written in runs of up to this many bytes.
constexpr size_t kRunBytes = 256u << 10;

}  // namespace

bool FileWriter::write(std::span<const uint8_t> data) { return data_.write(*this, data); }

size_t FileReader::read(std::span<uint8_t> out) { return data_.read(*this, out); }

bool FileData::fail(FileWriter& w, Error e) {
  w.error_ = e;
  m_.lastError = e;
  return false;
}

// Leaves the run empty and without an owner whether or not the write worked, so failed bytes are
// not tried again. The error goes to the writer whose bytes they were, which need not be the one
// now calling.
bool FileData::writeRun() {
  FileWriter* owner = runOwner_;
  runOwner_ = nullptr;
  if (runData_.empty()) return true;
  bool ok = m_.write(runOffset_, runData_);
  runData_.clear();
  if (!ok && owner) return fail(*owner, Error::kIoError);
  return ok;
}

bool FileData::appendRun(FileWriter& w, uint64_t offset, std::span<const uint8_t> bytes) {
  // The length is tested before the new bytes go in, so a run can pass kRunBytes by one piece.
  if (runOwner_ != &w || offset != runOffset_ + runData_.size() || runData_.size() >= kRunBytes) {
    // A small file's run ends inside its last cluster, and the next file's
    // data takes the run over, typically for good: the zeros its end()
    // would write on their own go out with its data now.
    if (FileWriter* last = runOwner_; last != nullptr && last != &w) zeroRest(*last);
    if (!writeRun()) return fail(w, Error::kIoError);
    runOwner_ = &w;
    runOffset_ = offset;
    if (runData_.capacity() == 0) runData_.reserve(kRunBytes + 65536);
  }
  runData_.insert(runData_.end(), bytes.begin(), bytes.end());
  return true;
}

bool FileData::write(FileWriter& w, std::span<const uint8_t> data) {
  if (w.state_ != FileWriter::State::kWriting) return fail(w, Error::kState);
  // The size must fit in 32 bits: with 4294967290 bytes written, 5 more are accepted and 6 are
  // refused before a cluster is taken.
  if (data.size() > 0xFFFFFFFFu - w.size_) return fail(w, Error::kDiskFull);
  uint32_t clusterBytes = m_.clusterBytes;
  while (!data.empty()) {
    if (w.size_ % clusterBytes == 0) {
      // Asks for the cluster right behind the last, which lets a run continue across clusters; any
      // other answer clears contiguous_ below and starts a new run.
      uint32_t c = fat_.allocate(w.lastCluster_ ? w.lastCluster_ + 1 : 0);
      if (c == 0) return fail(w, m_.lastError);
      if (w.lastCluster_ != 0 && !fat_.set(w.lastCluster_, c)) return fail(w, m_.lastError);
      if (w.lastCluster_ != 0 && c != w.lastCluster_ + 1) w.contiguous_ = false;
      if (w.firstCluster_ == 0) w.firstCluster_ = c;
      ++w.clusterCount_;
      w.lastCluster_ = c;
    }
    size_t within = static_cast<size_t>(w.size_ % clusterBytes);
    size_t take = std::min(clusterBytes - within, data.size());
    if (!appendRun(w, m_.clusterOffset(w.lastCluster_) + within, data.first(take))) return false;
    w.size_ += take;
    data = data.subspan(take);
  }
  return true;
}

// Appends to the run of `w`, which it owns, the zeros from the end of its
// data to the end of its last cluster.
void FileData::zeroRest(FileWriter& w) {
  // With 1024-byte clusters and a size of 1500, the tail is 476 and 548 zeros follow.
  size_t tail = static_cast<size_t>(w.size_ % m_.clusterBytes);
  if (tail == 0 || w.zeroedAt_ == w.size_) return;
  // If the run does not end where the data ends, zeros added here would land at the wrong offset,
  // so they are left to end().
  if (runOffset_ + runData_.size() != m_.clusterOffset(w.lastCluster_) + tail) return;
  runData_.insert(runData_.end(), m_.clusterBytes - tail, 0);
  w.zeroedAt_ = w.size_;
}

bool FileData::end(FileWriter& w) {
  // The rest of the last cluster is zeroed: no stale bytes behind the end.
  size_t tail = static_cast<size_t>(w.size_ % m_.clusterBytes);
  if (tail != 0 && w.zeroedAt_ != w.size_) {
    std::vector<uint8_t> zeros(m_.clusterBytes - tail, 0);
    if (!appendRun(w, m_.clusterOffset(w.lastCluster_) + tail, zeros)) return false;
    w.zeroedAt_ = w.size_;
  }
  // If another writer has taken the run over, none of this one's bytes are left in the buffer.
  return runOwner_ != &w || writeRun();
}

void FileData::drop(FileWriter& w) {
  if (runOwner_ == &w) {
    runData_.clear();
    runOwner_ = nullptr;
  }
}

std::unique_ptr<FileReader> FileData::open(const Entry& e) {
  if (e.isDirectory()) {
    m_.fail(Error::kNotFound);
    return nullptr;
  }
  if (e.size > 0) {
    std::vector<uint32_t> clusters;
    uint32_t need = m_.clustersFor(e.size);
    if (!fat_.chain(e.firstCluster, need, clusters)) return nullptr;
    if (clusters.size() != need) {
      m_.fail(Error::kCorrupt);
      return nullptr;
    }
  }
  return std::unique_ptr<FileReader>(new FileReader(*this, e));
}

size_t FileData::read(FileReader& r, std::span<uint8_t> out) {
  if (r.failed_) return 0;
  uint32_t clusterBytes = m_.clusterBytes;
  uint64_t left = r.entry_.size - r.position_;
  size_t want = static_cast<size_t>(std::min<uint64_t>(left, out.size()));
  size_t done = 0;
  while (done < want) {
    uint32_t index = static_cast<uint32_t>(r.position_ / clusterBytes);
    if (r.cluster_ == 0) {
      r.cluster_ = r.entry_.firstCluster;
      r.clusterIndex_ = 0;
    }
    // The chain is followed only when a byte beyond the current cluster is wanted, so a file that
    // exactly fills its last cluster never steps onto the end mark.
    while (r.clusterIndex_ < index) {
      std::optional<uint32_t> next = fat_.get(r.cluster_);
      if (!next || !m_.validCluster(*next)) {
        r.failed_ = true;
        return done;
      }
      r.cluster_ = *next;
      ++r.clusterIndex_;
    }
    if (!m_.validCluster(r.cluster_)) {
      r.failed_ = true;
      return done;
    }
    size_t within = static_cast<size_t>(r.position_ % clusterBytes);
    size_t take = std::min(want - done, clusterBytes - within);
    if (!m_.read(m_.clusterOffset(r.cluster_) + within, out.subspan(done, take))) {
      r.failed_ = true;
      return done;
    }
    done += take;
    r.position_ += take;
  }
  return done;
}

}  // namespace qd::fat
