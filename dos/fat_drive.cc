#include "dos/fat_drive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "dos/fat/format.h"
#include "dos/fat/layout.h"
#include "dos/services.h"

namespace qd {

namespace {

// A stamp as the medium holds it: DOS date and time, local time, 2 s.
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

}  // namespace

// A copy in progress: its writer until it is committed or abandoned, and
// what the finish needs.
struct FatDrive::Temp {
  std::unique_ptr<fat::FileWriter> writer;
  std::string dir;  // volume path of its directory
  uint64_t written = 0;
  fat::DosStamp stamp;
  bool stamped = false;
  uint8_t attributes = fat::kAttrArchive;
  bool finished = false;
  bool failed = false;
  bool full = false;
};

class FatDrive::ReadFile : public File {
 public:
  ReadFile(std::unique_ptr<fat::FileReader> reader) : reader_(std::move(reader)) {}
  bool setBuffer(uint32_t size) override { return size <= 0x7FFF; }
  uint32_t read(void* buffer, uint32_t itemSize, uint32_t count) override {
    if (itemSize == 0 || count == 0) return 0;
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
    const fat::Volume::Entry& entry = reader_->entry();
    out.size = entry.size;
    out.stamp = stampOf(entry.dosTime, entry.dosDate);
    return true;
  }
  int setStamp(const Stamp&) override { return -1; }
  int close() override {
    reader_.reset();
    return 0;
  }

 private:
  std::unique_ptr<fat::FileReader> reader_;
};

class FatDrive::WriteFile : public File {
 public:
  WriteFile(FatDrive& drive, std::shared_ptr<Temp> temp) : drive_(drive), temp_(std::move(temp)) {}
  bool setBuffer(uint32_t size) override { return size <= 0x7FFF; }
  uint32_t read(void*, uint32_t, uint32_t) override { return 0; }
  uint32_t write(const void* buffer, uint32_t itemSize, uint32_t count) override {
    if (itemSize == 0 || count == 0) return 0;
    if (!usable()) return 0;
    uint64_t bytes = uint64_t{itemSize} * count;
    if (!temp_->writer->write(
            std::span<const uint8_t>(static_cast<const uint8_t*>(buffer), bytes))) {
      temp_->failed = true;
      temp_->full = temp_->writer->full();
      return 0;
    }
    temp_->written += bytes;
    return count;
  }
  int flush() override { return usable() ? 0 : -1; }
  int sync() override {
    if (!finish()) return -1;
    fat::Volume* volume = drive_.volume();
    return volume != nullptr && volume->flush() ? 0 : -1;
  }
  bool info(OpenFileInfo& out) override {
    if (!usable()) return false;
    out.size = temp_->written;
    out.stamp = temp_->stamped ? stampOf(temp_->stamp.time, temp_->stamp.date) : Stamp{};
    return true;
  }
  int setStamp(const Stamp& stamp) override {
    // The stamp goes into the entry, which the finish writes once.
    if (!usable() || temp_->finished) return -1;
    temp_->stamp = fat::dosStampFromUnix(stamp.seconds);
    temp_->stamped = true;
    return 0;
  }
  int close() override { return finish() ? 0 : -1; }

 private:
  bool usable() const { return temp_->writer && !temp_->failed; }
  // Data, every FAT copy, then the entry under its hidden temporary name.
  bool finish() {
    if (!usable()) return false;
    if (temp_->finished) return true;
    if (!temp_->writer->finish(temp_->stamp.time, temp_->stamp.date, temp_->attributes)) {
      temp_->failed = true;
      temp_->full = temp_->writer->full();
      return false;
    }
    temp_->finished = true;
    return true;
  }

  FatDrive& drive_;
  std::shared_ptr<Temp> temp_;
};

std::unique_ptr<fat::BlockDevice> FatDrive::openMedium(const std::string& path, uint32_t sizeKb) {
  struct stat st;
  bool existed = ::stat(path.c_str(), &st) == 0;
  std::unique_ptr<fat::FileDevice> device =
      fat::FileDevice::open(path, true, uint64_t{sizeKb} * 1024, nullptr);
  if (!device) return nullptr;
  if (!existed && !fat::formatFloppy(*device, sizeKb)) {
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
  bool clean = temps_.empty();
  for (auto& [path, temp] : temps_) {
    if (temp->writer) temp->writer->abandon();
  }
  temps_.clear();
  if (volume_) volume_->flush();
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
  std::vector<std::string> parts;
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
    parts.emplace_back(part);
  }
  std::string path;
  for (const std::string& part : parts) path += "\\" + part;
  return path;
}

DiskFreeInfo FatDrive::presentFigures(uint32_t bytesPerSector, uint32_t sectorsPerCluster,
                                      uint64_t freeClusters, uint64_t totalClusters) {
  DiskFreeInfo info;
  uint64_t sectors = sectorsPerCluster;
  while (freeClusters > 32766 && sectors * 2 < kDriveQueryFailed) {
    sectors *= 2;
    freeClusters /= 2;
    totalClusters /= 2;
  }
  if (bytesPerSector == 0 || bytesPerSector > 0xFFFF || sectors == 0) {
    info.sectorsPerCluster = kDriveQueryFailed;
    return info;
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

FileStatus FatDrive::statusOf(const fat::Volume::Entry& entry) {
  FileStatus status;
  status.kind = entry.isDirectory() ? EntryKind::kDirectory : EntryKind::kRegular;
  status.size = entry.size;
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
  std::optional<fat::Volume::Entry> entry = vol->lookup(*where);
  if (!entry) return std::nullopt;
  return statusOf(*entry);
}

bool FatDrive::listDirectory(const std::string& dir, std::vector<DirEntry>& out) {
  std::optional<std::string> where = volumePath(dir);
  fat::Volume* vol = volume();
  if (!where || vol == nullptr) return false;
  std::vector<fat::Volume::Entry> entries;
  if (!vol->list(*where, entries)) return false;
  for (const fat::Volume::Entry& entry : entries) out.push_back({entry.name, statusOf(entry)});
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

std::unique_ptr<File> FatDrive::createTemp(const std::string& dir, std::string& path) {
  lastFull_ = false;
  std::optional<std::string> where = volumePath(dir);
  fat::Volume* vol = volume();
  if (!where || vol == nullptr) return nullptr;
  auto temp = std::make_shared<Temp>();
  temp->dir = *where;
  bool full = false;
  temp->writer = vol->createTemp(*where, &full);
  if (!temp->writer) {
    lastFull_ = full;
    return nullptr;
  }
  // The key by which the logic names the copy; the entry's own hidden name
  // is the volume's business.
  std::string prefix = dir;
  if (!prefix.empty() && !isSeparator(prefix.back()) && prefix.back() != ':') prefix += '\\';
  path = prefix + "~QD" + std::to_string(++tempCounter_) + ".TMP";
  temps_[path] = temp;
  return std::make_unique<WriteFile>(*this, temp);
}

int FatDrive::rename(const std::string& from, const std::string& to) {
  lastFull_ = false;
  auto it = temps_.find(from);
  std::optional<std::string> target = volumePath(to);
  if (it == temps_.end() || !target || target->empty()) return -1;
  Temp& temp = *it->second;
  // The copy is renamed in place: it cannot change directories.
  if (parentOf(*target) != temp.dir || !temp.finished || temp.failed) return -1;
  fat::CommitResult result = temp.writer->commit(lastOf(*target));
  if (result != fat::CommitResult::kOk) {
    lastFull_ = result == fat::CommitResult::kFull;
    return -1;
  }
  temp.writer.reset();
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
  std::optional<fat::Volume::Entry> entry = vol->lookup(*where);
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
