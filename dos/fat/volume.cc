#include "dos/fat/volume.h"

namespace qd::fat {

struct Volume::Impl {
  explicit Impl(BlockDevice& d) : device(d) {}
  BlockDevice& device;
  Bpb bpb;
  uint32_t freeClusters = 0;
  Error lastError = Error::kNone;
};

const char* errorName(Error error) {
  switch (error) {
    case Error::kNone:
      return "none";
    case Error::kDirectoryFull:
      return "directory full";
    case Error::kDiskFull:
      return "disk full";
    case Error::kIoError:
      return "I/O error";
    case Error::kNotFound:
      return "not found";
    case Error::kExists:
      return "exists";
    case Error::kInvalidName:
      return "invalid name";
    case Error::kCorrupt:
      return "corrupt";
    case Error::kChanged:
      return "changed";
    case Error::kState:
      return "out of order";
  }
  return "?";
}

bool isTemporaryName(std::string_view) { return false; }

Volume::Volume(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Volume::~Volume() = default;
std::unique_ptr<Volume> Volume::open(BlockDevice&, std::string* why) {
  if (why) *why = "not built yet";
  return nullptr;
}
uint32_t Volume::bytesPerSector() const { return impl_->bpb.bytesPerSector; }
uint32_t Volume::sectorsPerCluster() const { return impl_->bpb.sectorsPerCluster; }
uint32_t Volume::bytesPerCluster() const { return bytesPerSector() * sectorsPerCluster(); }
uint32_t Volume::totalClusters() const { return impl_->bpb.clusterCount; }
uint32_t Volume::freeClusters() const { return impl_->freeClusters; }
FatType Volume::fatType() const { return impl_->bpb.type; }
const Bpb& Volume::bpb() const { return impl_->bpb; }
Error Volume::lastError() const { return impl_->lastError; }
std::optional<Entry> Volume::lookup(std::string_view) { return std::nullopt; }
bool Volume::list(std::string_view, std::vector<Entry>&) { return false; }
bool Volume::makeDirectory(std::string_view) { return false; }
std::unique_ptr<FileWriter> Volume::createTemp(std::string_view, std::string_view) {
  return nullptr;
}
bool Volume::flush() { return false; }
bool Volume::close() { return false; }
std::unique_ptr<FileReader> Volume::openRead(std::string_view) { return nullptr; }
bool Volume::remove(const Entry&) { return false; }
bool Volume::removeStaleTemporaries(std::string_view) { return false; }

FileWriter::~FileWriter() = default;
bool FileWriter::write(std::span<const uint8_t>) { return false; }
bool FileWriter::finish(uint16_t, uint16_t, uint8_t) { return false; }
bool FileWriter::commit() { return false; }
void FileWriter::abandon() {}
size_t FileReader::read(std::span<uint8_t>) { return 0; }

}  // namespace qd::fat
