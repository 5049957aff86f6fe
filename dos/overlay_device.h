// Media for planning without writing: a device whose writes stay in memory
// over a medium that is only read.
//
// `OverlayDevice` reads what was written to it from memory and everything
// else from its base (or zeros when it has none), so a volume can be changed
// as a real run would change it while the medium underneath is never
// written. `openReadOnly` opens an image file or block device for reading
// only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "dos/fat/block_device.h"

namespace qd {

class OverlayDevice : public fat::BlockDevice {
 public:
  // Over `base`, which is only read; nullptr gives a medium of `size` zero
  // bytes that holds only what is written to it.
  OverlayDevice(std::unique_ptr<fat::BlockDevice> base, uint64_t size);

  bool read(uint64_t offset, std::span<uint8_t> out) override;
  // Keeps `data` in memory; the base is never written. Pages of zeros that
  // the base does not hold are not kept, so a large empty volume costs only
  // what is written to it.
  bool write(uint64_t offset, std::span<const uint8_t> data) override;
  bool flush() override { return true; }
  uint64_t size() const override { return size_; }

 private:
  static constexpr uint64_t kPage = 4096;
  // The page at `index` as the medium holds it now.
  bool readPage(uint64_t index, std::vector<uint8_t>& out);

  std::unique_ptr<fat::BlockDevice> base_;
  uint64_t size_;
  std::unordered_map<uint64_t, std::vector<uint8_t>> pages_;
};

// The image file or block device at `path`, opened for reading only (a
// block device with O_EXCL, so that a mounted one is refused, as a real run
// refuses it); every write fails. nullptr when it cannot be opened or is
// neither; `*missing` then tells whether nothing at all is at `path`.
std::unique_ptr<fat::BlockDevice> openReadOnly(const std::string& path, bool* missing);

}  // namespace qd
