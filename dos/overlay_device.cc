/*
 * Layers in-memory pages over a block device that is only read, and supplies a read-only device to
 * serve as such a base. A write fills the affected page from the base or from `pages_`, changes it
 * and keeps it; a read takes kept pages from memory and the others from the base. Both check the
 * range before touching a page, and readPage relies on that. openReadOnly screens the path, opens
 * it and hands the descriptor to a ReadOnlyMedium, which owns it.
 */
#include "dos/overlay_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qd {

OverlayDevice::OverlayDevice(std::unique_ptr<fat::BlockDevice> base, uint64_t size)
    : base_(std::move(base)), size_(size) {}

bool OverlayDevice::readPage(uint64_t index, std::vector<uint8_t>& out) {
  out.assign(kPage, 0);
  auto kept = pages_.find(index);
  if (kept != pages_.end()) {
    out = kept->second;
    return true;
  }
  if (!base_) return true;
  uint64_t at = index * kPage;
  // The last page may be short: with a size of 12388, page 3 starts at 12288 and takes 100 bytes,
  // the rest staying zero. An index past the end would make the subtraction wrap.
  uint64_t length = std::min(kPage, size_ - at);
  return base_->read(at, std::span<uint8_t>(out.data(), static_cast<size_t>(length)));
}

bool OverlayDevice::read(uint64_t offset, std::span<uint8_t> out) {
  if (!fat::rangeInside(offset, out.size(), size_)) return false;
  std::vector<uint8_t> page;
  size_t done = 0;
  while (done < out.size()) {
    uint64_t at = offset + done;
    uint64_t index = at / kPage;
    size_t within = static_cast<size_t>(at % kPage);
    // Each round stops at a page edge: 5000 bytes at 4000 go as 96, 4096 and 808.
    size_t n = std::min(out.size() - done, static_cast<size_t>(kPage) - within);
    if (!pages_.count(index) && base_) {
      // Straight from the base: no page needs to be kept for a read.
      if (!base_->read(at, out.subspan(done, n))) return false;
    } else {
      if (!readPage(index, page)) return false;
      std::memcpy(out.data() + done, page.data() + within, n);
    }
    done += n;
  }
  return true;
}

bool OverlayDevice::write(uint64_t offset, std::span<const uint8_t> data) {
  if (!fat::rangeInside(offset, data.size(), size_)) return false;
  std::vector<uint8_t> page;
  size_t done = 0;
  while (done < data.size()) {
    uint64_t at = offset + done;
    uint64_t index = at / kPage;
    size_t within = static_cast<size_t>(at % kPage);
    size_t n = std::min(data.size() - done, static_cast<size_t>(kPage) - within);
    std::span<const uint8_t> piece = data.subspan(done, n);
    done += n;
    bool zeros = std::all_of(piece.begin(), piece.end(), [](uint8_t b) { return b == 0; });
    // Without a base, a page not kept already reads as zeros. Over a base, or on a kept page, the
    // zeros must be stored to hide what was there.
    if (zeros && !base_ && !pages_.count(index)) continue;
    // The page's other bytes must survive a partial write. When the base cannot be read the write
    // stops here, with earlier pages already changed.
    if (!readPage(index, page)) return false;
    std::memcpy(page.data() + within, piece.data(), n);
    pages_[index] = std::move(page);
  }
  return true;
}

namespace {

class ReadOnlyMedium : public fat::BlockDevice {
 public:
  ReadOnlyMedium(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~ReadOnlyMedium() override { ::close(fd_); }
  // The destructor closes fd_, so a copy would close it twice.
  ReadOnlyMedium(const ReadOnlyMedium&) = delete;
  ReadOnlyMedium& operator=(const ReadOnlyMedium&) = delete;

  bool read(uint64_t offset, std::span<uint8_t> out) override {
    if (!fat::rangeInside(offset, out.size(), size_)) return false;
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n =
          ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file ended inside the range, as when it shrank after its size was taken;
      // retrying would loop forever.
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool write(uint64_t, std::span<const uint8_t>) override { return false; }
  bool flush() override { return true; }
  uint64_t size() const override { return size_; }

 private:
  int fd_;
  uint64_t size_;
};

}  // namespace

std::unique_ptr<fat::BlockDevice> openReadOnly(const std::string& path, bool* missing) {
  struct stat st {};
  *missing = false;
  // stat() follows links, so a dangling link also gives ENOENT; lstat() tells it apart, and it
  // does not count as missing.
  if (::stat(path.c_str(), &st) != 0) {
    struct stat link {};
    *missing = errno == ENOENT && ::lstat(path.c_str(), &link) != 0 && errno == ENOENT;
    return nullptr;
  }
  bool device = S_ISBLK(st.st_mode);
  if (!device && !S_ISREG(st.st_mode)) return nullptr;
  if (!device && fat::imageIsMounted(path)) return nullptr;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (device ? O_EXCL : 0));
  if (fd < 0) return nullptr;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // st_size does not give a block device's capacity, so the kernel is asked for it in bytes.
  if (device && ::ioctl(fd, BLKGETSIZE64, &size) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<ReadOnlyMedium>(fd, size);
}

}  // namespace qd
