#include "dos/fat_drive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "dos/fat/format.h"
#include "dos/fat/layout.h"
#include "dos/services.h"

namespace qd {

namespace {

// A stamp as the medium holds it: DOS date and time, local time, 2 s. An
// entry with no valid date reads as the start of the POSIX epoch.
Stamp stampOf(uint16_t dosTime, uint16_t dosDate) {
  std::optional<int64_t> seconds = fat::unixFromDosStamp(fat::DosStamp{dosTime, dosDate});
  return Stamp{seconds.value_or(0), 0};
}

// The last component of a volume path ("" for the root).
std::string lastOf(const std::string& volumePath) {
  size_t sep = volumePath.rfind('\\');
  return sep == std::string::npos ? volumePath : volumePath.substr(sep + 1);
}

std::string parentOf(const std::string& volumePath) {
  size_t sep = volumePath.rfind('\\');
  return sep == std::string::npos ? std::string() : volumePath.substr(0, sep);
}

bool isFull(fat::Error error) {
  return error == fat::Error::kDirectoryFull || error == fat::Error::kDiskFull;
}

// The final name is set through the writer when its layer takes it after
// creation; `createTemp` then needs none.
template <typename Writer>
bool nameWriter(Writer& writer, std::string_view name) {
  if constexpr (requires { writer.setFinalName(name); }) {
    return writer.setFinalName(name);
  } else {
    return false;
  }
}

}  // namespace

// A copy until it is renamed onto its name or abandoned.
struct FatDrive::Temp {
  std::unique_ptr<fat::FileWriter> writer;
  std::string dir;  // volume path of its directory
  fat::DosStamp stamp;
  uint8_t attributes = 0;  // archive is added by the volume
  bool failed = false;
  fat::Error error = fat::Error::kNone;

  void fail(fat::Error why) {
    failed = true;
    error = why;
  }
};

class FatDrive::ReadFile : public File {
 public:
  explicit ReadFile(std::unique_ptr<fat::FileReader> reader) : reader_(std::move(reader)) {}
  bool setBuffer(uint32_t size) override { return size <= 0x7FFF; }
  uint32_t read(void* buffer, uint32_t itemSize, uint32_t count) override {
    if (itemSize == 0 || count == 0 || !reader_) return 0;
    uint64_t want = uint64_t{itemSize} * count;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint64_t got = 0;
    while (got < want) {
      size_t n = reader_->read(std::span<uint8_t>(out + got, static_cast<size_t>(want - got)));
      if (n == 0) break;
      got += n;
    }
    return static_cast<uint32_t>(got / itemSize);
  }
  uint32_t write(const void*, uint32_t, uint32_t) override { return 0; }
  int flush() override { return 0; }
  int sync() override { return 0; }
  bool info(OpenFileInfo& out) override {
    if (!reader_ || reader_->failed()) return false;
    const fat::Entry& entry = reader_->entry();
    out.size = entry.size;
    out.stamp = stampOf(entry.dosTime, entry.dosDate);
    return true;
  }
  int setStamp(const Stamp&) override { return -1; }
  int close() override {
    bool failed = reader_ && reader_->failed();
    reader_.reset();
    return failed ? -1 : 0;
  }

 private:
  std::unique_ptr<fat::FileReader> reader_;
};

class FatDrive::WriteFile : public File {
 public:
  explicit WriteFile(std::shared_ptr<Temp> temp) : temp_(std::move(temp)) {}
  bool setBuffer(uint32_t size) override { return size <= 0x7FFF; }
  uint32_t read(void*, uint32_t, uint32_t) override { return 0; }
  uint32_t write(const void* buffer, uint32_t itemSize, uint32_t count) override {
    if (itemSize == 0 || count == 0 || !usable()) return 0;
    size_t bytes = size_t{itemSize} * count;
    if (!temp_->writer->write(
            std::span<const uint8_t>(static_cast<const uint8_t*>(buffer), bytes))) {
      temp_->fail(temp_->writer->error());
      return 0;
    }
    return count;
  }
  int flush() override { return usable() ? 0 : -1; }
  // The data reaches the medium with the flush that the rename makes before
  // the name is written: nothing refers to it until then.
  int sync() override { return usable() ? 0 : -1; }
  bool info(OpenFileInfo& out) override {
    if (!usable()) return false;
    out.size = temp_->writer->size();
    out.stamp = stampOf(temp_->stamp.time, temp_->stamp.date);
    return true;
  }
  int setStamp(const Stamp& stamp) override {
    if (!usable()) return -1;
    temp_->stamp = fat::dosStampFromUnix(stamp.seconds);
    return 0;
  }
  int close() override { return usable() ? 0 : -1; }

 private:
  bool usable() const { return temp_->writer && !temp_->failed; }
  std::shared_ptr<Temp> temp_;
};

std::unique_ptr<fat::BlockDevice> FatDrive::openMedium(const std::string& path, uint32_t sizeKb) {
  struct stat st;
  bool existed = ::stat(path.c_str(), &st) == 0;
  std::unique_ptr<fat::FileDevice> device =
      fat::FileDevice::open(path, true, uint64_t{sizeKb} * 1024, nullptr);
  if (!device) return nullptr;
  if (existed) return device;
  // DOS took the volume serial from the date and time of the format.
  uint32_t serial = static_cast<uint32_t>(std::time(nullptr));
  if (!fat::formatFloppy(*device, sizeKb, serial, nullptr)) {
    // An image we made but could not format would only be refused later.
    device.reset();
    unlink(path.c_str());
    return nullptr;
  }
  return device;
}

FatDrive::FatDrive(char letter, DriveMap map, Dos& host, Opener opener)
    : letter_(letter), map_(std::move(map)), host_(host), opener_(std::move(opener)) {}

FatDrive::~FatDrive() { releaseDisk(); }

bool FatDrive::releaseDisk() {
  for (auto& [path, temp] : temps_) {
    if (temp->writer) temp->writer->abandon();
  }
  temps_.clear();
  swept_.clear();
  bool clean = true;
  if (volume_) clean = volume_->close();
  volume_.reset();
  device_.reset();
  tried_ = false;
  return clean;
}

void FatDrive::nextDisk() {
  releaseDisk();
  if (map_.isSeries()) ++disk_;
}

fat::Volume* FatDrive::volume() {
  if (tried_) return volume_.get();
  tried_ = true;
  device_ = opener_(mediumPath(), map_.sizeKb);
  if (!device_) return nullptr;
  volume_ = fat::Volume::open(*device_, nullptr);
  if (!volume_) device_.reset();
  return volume_.get();
}

std::optional<std::string> FatDrive::volumePath(const std::string& dosPath) const {
  std::string_view rest = dosPath;
  if (rest.size() >= 2 && rest[1] == ':') {
    if ((rest[0] & ~0x20) != letter_) return std::nullopt;
    rest.remove_prefix(2);
  }
  // The drive's current directory is always its root.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = start;
    while (end < rest.size() && !isSeparator(rest[end])) ++end;
    std::string_view part = rest.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string path;
  for (std::string_view part : parts) {
    path += '\\';
    path += part;
  }
  return path;
}

DiskFreeInfo FatDrive::presentFigures(uint32_t bytesPerSector, uint32_t sectorsPerCluster,
                                      uint64_t freeClusters, uint64_t totalClusters) {
  DiskFreeInfo info;
  if (bytesPerSector == 0 || bytesPerSector > 0xFFFF || sectorsPerCluster == 0) {
    info.sectorsPerCluster = kDriveQueryFailed;
    return info;
  }
  uint64_t sectors = sectorsPerCluster;
  while (freeClusters > 32766 && sectors * 2 < kDriveQueryFailed) {
    sectors *= 2;
    freeClusters /= 2;
    totalClusters /= 2;
  }
  info.availClusters = static_cast<uint16_t>(std::min<uint64_t>(freeClusters, 32766));
  info.totalClusters = static_cast<uint16_t>(std::min<uint64_t>(totalClusters, 0xFFFF));
  info.bytesPerSector = static_cast<uint16_t>(bytesPerSector);
  info.sectorsPerCluster = static_cast<uint16_t>(sectors);
  return info;
}

DiskFreeInfo FatDrive::diskFree(uint8_t, const std::string&) {
  DiskFreeInfo failed;
  failed.sectorsPerCluster = kDriveQueryFailed;
  fat::Volume* vol = volume();
  if (vol == nullptr) return failed;
  return presentFigures(vol->bytesPerSector(), vol->sectorsPerCluster(), vol->freeClusters(),
                        vol->totalClusters());
}

FileStatus FatDrive::statusOf(const fat::Entry& entry) {
  FileStatus status;
  status.kind = entry.isDirectory() ? EntryKind::kDirectory : EntryKind::kRegular;
  status.size = entry.isDirectory() ? 0 : entry.size;
  status.readOnly = (entry.attributes & fat::kAttrReadOnly) != 0;
  status.hidden = (entry.attributes & fat::kAttrHidden) != 0;
  status.system = (entry.attributes & fat::kAttrSystem) != 0;
  return status;
}

std::optional<FileStatus> FatDrive::stat(const std::string& path) {
  std::optional<std::string> where = volumePath(path);
  fat::Volume* vol = volume();
  if (!where || vol == nullptr) return std::nullopt;
  if (where->empty()) {
    FileStatus root;
    root.kind = EntryKind::kDirectory;
    return root;
  }
  if (isDeviceName(lastOf(*where))) {
    FileStatus device;
    device.kind = EntryKind::kDevice;
    return device;
  }
  std::optional<fat::Entry> entry = vol->lookup(*where);
  if (!entry) return std::nullopt;
  return statusOf(*entry);
}

bool FatDrive::listDirectory(const std::string& dir, std::vector<DirEntry>& out) {
  std::optional<std::string> where = volumePath(dir);
  fat::Volume* vol = volume();
  if (!where || vol == nullptr) return false;
  std::vector<fat::Entry> entries;
  if (!vol->list(*where, entries)) return false;
  for (const fat::Entry& entry : entries) out.push_back({entry.name, statusOf(entry)});
  return true;
}

std::unique_ptr<File> FatDrive::openRead(const std::string& path) {
  std::optional<std::string> where = volumePath(path);
  fat::Volume* vol = volume();
  if (!where || vol == nullptr || where->empty() || isDeviceName(lastOf(*where))) return nullptr;
  std::unique_ptr<fat::FileReader> reader = vol->openRead(*where);
  if (!reader) return nullptr;
  return std::make_unique<ReadFile>(std::move(reader));
}

void FatDrive::sweepTemporaries(const std::string& dir) {
  std::string key = fat::asciiUpper(dir);
  if (std::find(swept_.begin(), swept_.end(), key) != swept_.end()) return;
  swept_.push_back(key);
  volume_->removeStaleTemporaries(dir);
}

std::unique_ptr<File> FatDrive::createTemp(const std::string& dir, std::string& path) {
  lastFull_ = false;
  std::optional<std::string> where = volumePath(dir);
  fat::Volume* vol = volume();
  if (!where || vol == nullptr) return nullptr;
  sweepTemporaries(*where);
  auto temp = std::make_shared<Temp>();
  temp->dir = *where;
  temp->stamp = fat::dosStampFromUnix(std::time(nullptr));
  temp->writer = vol->createTemp(*where, "");
  if (!temp->writer) {
    lastFull_ = isFull(vol->lastError());
    return nullptr;
  }
  // The name by which the logic knows the copy; the entry's own hidden name
  // is the volume's.
  std::string prefix = dir;
  if (!prefix.empty() && !isSeparator(prefix.back()) && prefix.back() != ':') prefix += '\\';
  path = prefix + "~QD" + std::to_string(++tempCounter_) + ".TMP";
  temps_[path] = temp;
  return std::make_unique<WriteFile>(temp);
}

int FatDrive::rename(const std::string& from, const std::string& to) {
  lastFull_ = false;
  auto it = temps_.find(from);
  std::optional<std::string> target = volumePath(to);
  if (it == temps_.end() || !target || target->empty()) return -1;
  Temp& temp = *it->second;
  // The copy is renamed in place: it cannot change directories.
  if (fat::asciiUpper(parentOf(*target)) != fat::asciiUpper(temp.dir) || temp.failed) return -1;
  fat::FileWriter& writer = *temp.writer;
  if (!nameWriter(writer, lastOf(*target)) ||
      !writer.finish(temp.stamp.time, temp.stamp.date, temp.attributes) || !writer.commit()) {
    // The copy stays a copy in progress: its remove abandons it.
    temp.fail(writer.error());
    lastFull_ = isFull(writer.error());
    return -1;
  }
  temps_.erase(it);
  return 0;
}

int FatDrive::remove(const std::string& path) {
  auto it = temps_.find(path);
  if (it != temps_.end()) {
    // Ours, whatever its attributes.
    if (it->second->writer) it->second->writer->abandon();
    temps_.erase(it);
    return 0;
  }
  std::optional<std::string> where = volumePath(path);
  fat::Volume* vol = volume();
  if (!where || vol == nullptr || where->empty()) return -1;
  std::optional<fat::Entry> entry = vol->lookup(*where);
  if (!entry || entry->isDirectory()) return -1;
  if ((entry->attributes & fat::kAttrReadOnly) != 0) return -1;  // as DOS refused it
  return vol->remove(*entry) ? 0 : -1;
}

int FatDrive::syncDirectory(const std::string& dir) { return syncVolume(dir); }

int FatDrive::syncVolume(const std::string& dir) {
  if (!volumePath(dir)) return -1;
  // A disk not opened since the last key read holds nothing of ours to
  // sync; opening it here would make the next image of a series.
  if (!tried_) return 0;
  return volume_ && volume_->flush() ? 0 : -1;
}

int FatDrive::readKey() {
  releaseDisk();
  int key = host_.readKey();
  nextDisk();
  return key;
}

}  // namespace qd
