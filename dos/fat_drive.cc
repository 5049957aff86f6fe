#include "dos/fat_drive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "dos/fat/format.h"
#include "dos/fat/layout.h"
#include "dos/fat/names.h"
#include "dos/posix_signals.h"
#include "dos/services.h"

namespace qd {

namespace {

// A stamp as the medium holds it: DOS date and time, local time, 2 s. An
// entry with no valid date reads as the start of the POSIX epoch.
Stamp stampOf(uint16_t dosTime, uint16_t dosDate) {
  std::optional<int64_t> seconds = fat::unixFromDosStamp(fat::DosStamp{dosTime, dosDate});
  return Stamp{seconds.value_or(0), 0, std::nullopt};
}

// The same, carrying the entry's own words for another FAT medium.
Stamp entryStamp(uint16_t dosTime, uint16_t dosDate) {
  Stamp stamp = stampOf(dosTime, dosDate);
  stamp.dosWords = (uint32_t{dosDate} << 16) | dosTime;
  return stamp;
}

// The even second at or below `seconds`.
int64_t evenSecond(int64_t seconds) { return seconds - (((seconds % 2) + 2) % 2); }

// True when `stamp` holds the local date and time of `seconds` exactly.
bool holdsExactly(int64_t seconds, fat::DosStamp stamp) {
  time_t t = static_cast<time_t>(seconds);
  struct tm local;
  if (localtime_r(&t, &local) == nullptr) return false;
  int year = local.tm_year + 1900;
  if (year < 1980 || year > 2107) return false;
  return fat::encodeDosStamp(year, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                             local.tm_sec) == stamp;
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

IoResult resultOf(fat::Error error) {
  if (isFull(error)) return IoResult::kFull;
  if (error == fat::Error::kExists) return IoResult::kExists;
  return IoResult::kFailed;
}

// Permission bits as FAT shows them: read-only or not.
uint16_t permissionsOf(uint8_t attributes) {
  return (attributes & fat::kAttrReadOnly) != 0 ? 0444 : 0644;
}

}  // namespace

// The medium as the volume sees it: a flush with nothing written since the
// last one is a no-op, so the syncs before a prompt, at the end and at the
// disk's release cost nothing once the copies' own syncs are done.
class FatDrive::Device : public fat::BlockDevice {
 public:
  explicit Device(std::unique_ptr<fat::BlockDevice> inner)
      : inner_(std::move(inner)), newImage_(dynamic_cast<NewImage*>(inner_.get())) {}
  bool read(uint64_t offset, std::span<uint8_t> out) override { return inner_->read(offset, out); }
  bool write(uint64_t offset, std::span<const uint8_t> data) override {
    dirty_ = true;
    return inner_->write(offset, data);
  }
  bool flush() override {
    if (!dirty_) return true;
    if (!inner_->flush()) return false;
    dirty_ = false;
    return true;
  }
  uint64_t size() const override { return inner_->size(); }
  // The image made now, while it has no name; nullptr once it has one, and
  // for any other medium.
  NewImage* unnamed() const {
    return newImage_ != nullptr && !newImage_->named() ? newImage_ : nullptr;
  }

 private:
  std::unique_ptr<fat::BlockDevice> inner_;
  NewImage* newImage_;  // inner_, when it is an image made now
  bool dirty_ = false;
};

// A copy until it is renamed onto its name or abandoned.
struct FatDrive::Temp {
  Temp() = default;
  Temp(const Temp&) = delete;
  Temp& operator=(const Temp&) = delete;
  uint64_t size() const { return writer ? writer->size() : 0; }

  std::unique_ptr<fat::FileWriter> writer;
  std::string dir;  // volume path of its directory
  fat::DosStamp stamp;
  int64_t stampSeconds = 0;          // the time asked for, as the stamp holds it
  std::optional<uint32_t> dosWords;  // the words asked for, when they came from a FAT entry
  uint8_t attributes = 0;            // archive is added by the volume
  bool failed = false;
  bool finished = false;  // its data, FAT entries and temporary entry laid out
  fat::Error error = fat::Error::kNone;

  void fail(fat::Error why) {
    failed = true;
    error = why;
  }
  // Ends the copy's data with its stamp and attributes as they stand.
  bool finish() {
    if (finished) return true;
    if (!writer->finish(stamp.time, stamp.date, attributes)) {
      fail(writer->error());
      return false;
    }
    finished = true;
    return true;
  }
};

// A source as it was opened: the disk it was on and its entry.
class FatDrive::Source : public SourceRef {
 public:
  Source(const FatDrive* owner, uint64_t disk, fat::Entry opened)
      : drive(owner), generation(disk), entry(std::move(opened)) {}
  const FatDrive* drive;
  uint64_t generation;
  fat::Entry entry;
};

class FatDrive::ReadFile : public File {
 public:
  ReadFile(const FatDrive& drive, std::unique_ptr<fat::FileReader> reader)
      : drive_(drive),
        generation_(drive.generation_),
        entry_(reader->entry()),
        reader_(std::move(reader)) {}
  bool setBuffer(uint32_t size) override { return size <= 0x7FFF; }
  uint32_t read(void* buffer, uint32_t itemSize, uint32_t count) override {
    // A reader must not outlive the disk it reads.
    if (reader_ && drive_.generation_ != generation_) {
      reader_.reset();
      failed_ = true;
    }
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
    if (reader_ && reader_->failed()) return false;
    out.size = entry_.size;
    out.stamp = entryStamp(entry_.dosTime, entry_.dosDate);
    out.permissions = permissionsOf(entry_.attributes);
    return true;
  }
  int setStamp(const Stamp&) override { return -1; }
  int setPermissions(uint16_t) override { return -1; }
  int close() override {
    failed_ = failed_ || (reader_ && reader_->failed());
    reader_.reset();
    return failed_ ? -1 : 0;
  }
  IoResult error() const override {
    return failed_ || (reader_ && reader_->failed()) ? IoResult::kFailed : IoResult::kOk;
  }
  std::unique_ptr<SourceRef> sourceRef() override {
    return std::make_unique<Source>(&drive_, generation_, entry_);
  }

 private:
  const FatDrive& drive_;
  uint64_t generation_;
  fat::Entry entry_;
  std::unique_ptr<fat::FileReader> reader_;
  bool failed_ = false;
};

class FatDrive::WriteFile : public File {
 public:
  WriteFile(FatDrive& drive, std::shared_ptr<Temp> temp) : drive_(drive), temp_(std::move(temp)) {}
  bool setBuffer(uint32_t size) override { return size <= 0x7FFF; }
  uint32_t read(void*, uint32_t, uint32_t) override { return 0; }
  uint32_t write(const void* buffer, uint32_t itemSize, uint32_t count) override {
    drive_.stopIfSignalled();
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
    out.size = temp_->size();
    out.stamp = Stamp{temp_->stampSeconds, 0, temp_->dosWords};
    out.permissions = permissionsOf(temp_->attributes);
    return true;
  }
  int setStamp(const Stamp& stamp) override {
    if (!usable()) return -1;
    temp_->dosWords = stamp.dosWords;
    if (stamp.dosWords) {
      // Another FAT entry's words are the time: kept as they are, even
      // those that hold no valid date.
      temp_->stamp = fat::DosStamp{static_cast<uint16_t>(*stamp.dosWords),
                                   static_cast<uint16_t>(*stamp.dosWords >> 16)};
      temp_->stampSeconds = stampOf(temp_->stamp.time, temp_->stamp.date).seconds;
      return 0;
    }
    temp_->stamp = fat::dosStampFromUnix(stamp.seconds);
    int64_t even = evenSecond(stamp.seconds);
    temp_->stampSeconds = holdsExactly(even, temp_->stamp)
                              ? even
                              : stampOf(temp_->stamp.time, temp_->stamp.date).seconds;
    return 0;
  }
  // The even second at or below, unless the entry cannot hold that moment
  // (before 1980, after 2107): then the bound it is moved to. The local
  // fields are compared, not the POSIX seconds, so that an hour the
  // summer-time switch repeats still counts as held.
  Stamp nearestHeld(const Stamp& wanted) const override {
    if (wanted.dosWords) return wanted;
    fat::DosStamp stamp = fat::dosStampFromUnix(wanted.seconds);
    int64_t even = evenSecond(wanted.seconds);
    if (holdsExactly(even, stamp)) return wanted;
    return stampOf(stamp.time, stamp.date);
  }
  int setPermissions(uint16_t bits) override {
    if (!usable()) return -1;
    // FAT keeps one permission: whether the file may be written.
    if ((bits & 0200) == 0) {
      temp_->attributes |= fat::kAttrReadOnly;
    } else {
      temp_->attributes &= static_cast<uint8_t>(~fat::kAttrReadOnly);
    }
    return 0;
  }
  // The copy is whole: finished now, its temporary entry goes out with the
  // flush that puts the batch's data on the medium, and the names of the
  // batch need only one flush more.
  int close() override { return usable() && temp_->finish() ? 0 : -1; }
  IoResult error() const override {
    if (!temp_->failed) return IoResult::kOk;
    return isFull(temp_->error) ? IoResult::kFull : IoResult::kFailed;
  }
  std::unique_ptr<SourceRef> sourceRef() override { return nullptr; }

 private:
  bool usable() const { return temp_->writer && !temp_->failed; }
  FatDrive& drive_;
  std::shared_ptr<Temp> temp_;
};

std::string FatDrive::labelFor(const DriveMap& map, uint32_t disk) {
  return map.isSeries() ? fat::seriesLabel(disk) : std::string();
}

FatDrive::FatDrive(char letter, DriveMap map, Dos& host, Opener opener)
    : letter_(letter), map_(std::move(map)), host_(host), opener_(std::move(opener)) {}

FatDrive::~FatDrive() { releaseDisk(); }

bool FatDrive::releaseDisk() {
  stopIfSignalled();
  // Renamed copies are whole files: they keep their names.
  if (volume_) commitRenamed();
  renamed_.clear();
  commitFailed_ = false;
  abandonCopies();
  swept_ = false;
  bool clean = true;
  if (volume_) clean = volume_->close();
  // A new image that no batch named is let go under its name all the same,
  // empty or not: a series goes on from it, and one that took nothing still
  // ends the run. One that could not be closed whole is dropped.
  if (volume_ && clean) clean = nameNewImage();
  sayLost();
  volume_.reset();
  device_.reset();
  tried_ = false;
  writing_ = false;
  made_ = false;
  readOnlyLine_.clear();
  dev_ = 0;
  ino_ = 0;
  ++generation_;
  settle();
  return clean;
}

void FatDrive::abandonCopies() {
  // A copy still open elsewhere must not reach a volume that is gone.
  for (auto& [path, temp] : temps_) {
    if (temp->writer) temp->writer->abandon();
    temp->writer.reset();
    temp->fail(fat::Error::kIoError);
  }
  temps_.clear();
}

bool FatDrive::nameNewImage() {
  NewImage* image = device_ ? device_->unnamed() : nullptr;
  if (image == nullptr || image->giveName()) return true;
  // Another run made this image meanwhile: it is theirs, as it would have
  // been had it been there when this disk was opened.
  if (errno == EEXIST && !image->named()) {
    lostLine_ =
        std::string("Drive ") + letter_ + ": is in use by another program (" + mediumPath() + ")\n";
  }
  return false;
}

bool FatDrive::stillAtItsPath() {
  // Media opened by a test's own opener have no node on the host.
  if (ino_ == 0 || device_->unnamed() != nullptr) return true;
  // Another file renamed onto the image's path takes away the disk the
  // user will carry off: what this run wrote is only in the file it holds,
  // and no source may go on its strength.
  struct stat st {};
  if (::stat(mediumPath().c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    return true;
  }
  // Said after the batch's error, as a lost new image is.
  lostLine_ = std::string("Drive ") + letter_ + ": " + mediumPath() +
              " is no longer the disk this run wrote\n";
  return false;
}

void FatDrive::loseDisk() {
  abandonCopies();
  for (std::unique_ptr<fat::FileWriter>& writer : renamed_) writer->abandon();
  renamed_.clear();
  // Unnamed, the image takes nothing of its volume along: it is dropped as
  // it stands, and the drive is not ready until the next key read.
  volume_.reset();
  device_.reset();
  dev_ = 0;
  ino_ = 0;
  ++generation_;
  settle();
}

void FatDrive::sayLost() {
  if (lostLine_.empty()) return;
  say(lostLine_);
  lostLine_.clear();
}

void FatDrive::nextDisk() {
  releaseDisk();
  said_.clear();
  if (map_.isSeries()) ++disk_;
}

void FatDrive::say(const std::string& line) {
  if (std::find(said_.begin(), said_.end(), line) != said_.end()) return;
  said_.push_back(line);
  host_.flushOut();
  host_.writeErr(line);
}

bool FatDrive::openDisk(bool write, Quiet quiet, bool makeMissing) {
  tried_ = true;
  writing_ = write;
  const std::string path = mediumPath();
  Medium medium = opener_(path, map_.sizeKb, labelFor(map_, disk_), write, makeMissing);
  if (!medium.device) {
    std::string drive = std::string("Drive ") + letter_ + ":";
    if (quiet == Quiet::kAlways) {
      tried_ = false;
      writing_ = false;
      return false;
    }
    if (quiet == Quiet::kIfReadOnly && medium.problem == MediumProblem::kCannotOpen &&
        (medium.error == EACCES || medium.error == EPERM || medium.error == EROFS)) {
      readOnlyLine_ = drive + " cannot open " + path + ": " + medium.detail + "\n";
      return false;
    }
    switch (medium.problem) {
      case MediumProblem::kInUse: {
        struct stat st {};
        if (other_ != nullptr && ::stat(path.c_str(), &st) == 0 &&
            other_->holdsMedium(st.st_dev, st.st_ino)) {
          say(drive + " is the same disk as drive " + other_->letter() + ": (" + path + ")\n");
        } else {
          say(drive + " is in use by another program (" + path + ")\n");
        }
        break;
      }
      case MediumProblem::kNoDevice:
        say(drive + " there is no device " + path + "\n");
        break;
      case MediumProblem::kNoDirectory:
        say(std::string("SPACEWISE_") + letter_ + ": the directory of " + path +
            " does not exist\n");
        break;
      case MediumProblem::kCannotOpen:
        say(drive + " cannot open " + path + (medium.detail.empty() ? "" : ": ") + medium.detail +
            "\n");
        break;
      case MediumProblem::kMissing:  // made when the run writes to it
      case MediumProblem::kNone:
        break;
    }
    return true;
  }
  made_ = medium.made;
  deviceWritable_ = medium.writable;
  dev_ = medium.dev;
  ino_ = medium.ino;
  device_ = std::make_unique<Device>(std::move(medium.device));
  std::string why;
  volume_ = fat::Volume::open(*device_, &why);
  if (!volume_) {
    // Not ready, as any medium that is no FAT volume; the line says what
    // it holds instead, so that a partitioned one is mapped by partition.
    uint8_t first[512] = {};
    const bool partitioned = device_->read(0, first) && fat::holdsPartitionTable(first);
    const std::string holds =
        device_->size() == 0 ? " holds no medium\n"  // a drive with nothing in it
        : partitioned        ? " holds partitions: map the partition that holds the FAT volume\n"
                             : " holds no FAT volume (" + why + ")\n";
    say(std::string("Drive ") + letter_ + ": " + path + holds);
    device_.reset();
    return true;
  }
  // The names the disk's plan takes, whichever opening of the disk they
  // were settled on.
  for (const auto& [dir, name] : aside_) volume_->setAsideName(dir, name);
  return true;
}

fat::Volume* FatDrive::volume() {
  if (tried_) return volume_.get();
  if (writesSources_) {
    // Sources on a medium that refuses writing are still copied, and kept,
    // as DOS kept the files of a write-protected floppy.
    if (!openDisk(true, Quiet::kIfReadOnly)) openDisk(false);
  } else if (destination_) {
    // Opening the destination once, for writing, spares a second look for
    // other holders and a second count of a large FAT. A medium that cannot
    // be had so (missing, in use by a reader, refusing writing) is opened
    // for reading instead, and what writing it would say is said when the
    // run first writes, as for any drive opened for reading.
    if (!openDisk(true, Quiet::kAlways, false)) openDisk(false);
  } else {
    openDisk(false);
  }
  return volume_.get();
}

void FatDrive::setDestination(bool destination) {
  destination_ = destination;
  // Opened for writing as the likely destination, and found to be only
  // read: let go while nothing of ours is on it, so that it is held as a
  // reader's, under the shared lock.
  if (!destination && !writesSources_ && tried_ && writing_ && !swept_ && temps_.empty() &&
      renamed_.empty()) {
    releaseDisk();
  }
}

fat::Volume* FatDrive::writable() {
  if (tried_ && !readOnlyLine_.empty()) {
    say(readOnlyLine_);
    return nullptr;
  }
  if (tried_ && (writing_ || (volume_ && deviceWritable_))) {
    writing_ = true;
    sweepLeftovers();
    return volume_.get();
  }
  if (tried_) {
    // Open for reading only: nothing of ours is on it yet, so it is let go
    // and opened afresh for writing, which also reads what another writer
    // may have left before our lock.
    releaseDisk();
  }
  openDisk(true);
  sweepLeftovers();
  return volume_.get();
}

fat::Volume* FatDrive::named() {
  stopIfSignalled();
  fat::Volume* vol = volume();
  if (vol != nullptr) commitRenamed();
  return vol;
}

bool FatDrive::commitRenamed() {
  if (renamed_.empty()) return true;
  stopIfSignalled();
  // One flush puts every copy's data, FAT entries and temporary entry on
  // the medium before any entry names its chain.
  bool ok = volume_->flush();
  // A signal during that flush finds the batch still unnamed.
  stopIfSignalled();
  std::vector<std::unique_ptr<fat::FileWriter>> batch = std::move(renamed_);
  renamed_.clear();
  for (std::unique_ptr<fat::FileWriter>& writer : batch) {
    if (ok && writer->commit()) continue;
    writer->abandon();
    ok = false;
  }
  if (!ok) commitFailed_ = true;
  return ok;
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
  info.sectorsPerCluster = kDriveQueryFailed;
  if (bytesPerSector == 0 || bytesPerSector > 0xFFFF || sectorsPerCluster == 0 ||
      sectorsPerCluster >= kDriveQueryFailed) {
    return info;
  }
  if (freeClusters > 32766) {
    return presentVolume(uint64_t{bytesPerSector} * sectorsPerCluster, freeClusters, totalClusters);
  }
  info.availClusters = static_cast<uint16_t>(freeClusters);
  info.totalClusters = static_cast<uint16_t>(std::min<uint64_t>(totalClusters, 0xFFFF));
  info.bytesPerSector = static_cast<uint16_t>(bytesPerSector);
  info.sectorsPerCluster = static_cast<uint16_t>(sectorsPerCluster);
  return info;
}

DiskFreeInfo FatDrive::diskFree(uint8_t, const std::string&) {
  DiskFreeInfo failed;
  failed.sectorsPerCluster = kDriveQueryFailed;
  // Only the destination's free space is asked.
  fat::Volume* vol = writable();
  if (vol == nullptr) return failed;
  uint64_t free = vol->freeClusters();
  return presentFigures(vol->bytesPerSector(), vol->sectorsPerCluster(), free,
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
  fat::Volume* vol = named();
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
  fat::Volume* vol = named();
  if (!where || vol == nullptr) return false;
  std::vector<fat::Entry> entries;
  if (!vol->list(*where, entries)) return false;
  for (const fat::Entry& entry : entries) out.push_back({entry.name, statusOf(entry)});
  return true;
}

std::vector<size_t> FatDrive::existingAmong(const std::string& dir, size_t count,
                                            const std::function<std::string(size_t)>& pathAt) {
  std::optional<std::string> where = volumePath(dir);
  fat::Volume* vol = named();
  std::vector<fat::Entry> entries;
  // Each new disk of a series comes with an empty directory, and every file
  // still waiting is checked against it: an empty one answers at once.
  if (where && vol != nullptr && vol->list(*where, entries) && entries.empty()) return {};
  return Dos::existingAmong(dir, count, pathAt);
}

std::unique_ptr<File> FatDrive::openRead(const std::string& path) {
  std::optional<std::string> where = volumePath(path);
  fat::Volume* vol = named();
  if (!where || vol == nullptr || where->empty() || isDeviceName(lastOf(*where))) return nullptr;
  std::unique_ptr<fat::FileReader> reader = vol->openRead(*where);
  if (!reader) return nullptr;
  return std::make_unique<ReadFile>(*this, std::move(reader));
}

void FatDrive::unsettle() {
  if (unsettled_) return;
  unsettled_ = true;
  posix::deferTerminatingSignals();
}

void FatDrive::settle() {
  if (!unsettled_) return;
  unsettled_ = false;
  posix::resumeTerminatingSignals();
}

// Only between two operations of the drive is the volume in a state that
// abandon() and a flush can finish. What a failing device keeps from them
// is at most lost clusters or a stale temporary entry, as ever.
void FatDrive::stopIfSignalled() {
  if (!unsettled_ || !posix::terminatingSignalPending()) return;
  for (auto& [path, temp] : temps_) {
    if (temp->writer) temp->writer->abandon();
  }
  for (std::unique_ptr<fat::FileWriter>& writer : renamed_) writer->abandon();
  if (volume_) volume_->close();
  // A new image that no batch named goes as a kill would leave it: not at
  // all (its hidden temporary name too).
  volume_.reset();
  device_.reset();
  posix::endRunForSignal();
}

void FatDrive::sweepLeftovers() {
  if (swept_ || !volume_) return;
  swept_ = true;
  // A failure leaves the leftovers where they are, which harms nothing.
  volume_->removeLeftovers();
}

std::string FatDrive::settleName(const std::string& path) {
  std::optional<std::string> where = volumePath(path);
  if (!where || where->empty()) return path;
  std::string stored = fat::storedName(lastOf(*where));
  // A name that cannot be stored at all fails where it is created.
  if (stored.empty()) return path;
  // Only a name with a '~' can be one that an alias would take: the others
  // need no setting aside. The names are settled once for the run and set
  // aside on every disk that comes in.
  if (stored.find('~') != std::string::npos) {
    aside_.emplace_back(parentOf(*where), stored);
    if (fat::Volume* vol = volume()) vol->setAsideName(parentOf(*where), stored);
  }
  size_t cut = path.find_last_of("\\/");
  if (cut == std::string::npos && path.size() >= 2 && path[1] == ':') cut = 1;
  return (cut == std::string::npos ? std::string() : path.substr(0, cut + 1)) + stored;
}

std::unique_ptr<File> FatDrive::createTemp(const std::string& dir, const std::string& name,
                                           std::string& path, IoResult& result) {
  result = IoResult::kFailed;
  std::optional<std::string> where = volumePath(dir);
  // Renamed copies keep waiting for the batch's sync: a name they will take
  // is refused to this one meanwhile all the same.
  fat::Volume* vol = writable();
  if (!where || vol == nullptr) return nullptr;
  unsettle();
  auto temp = std::make_shared<Temp>();
  temp->dir = *where;
  temp->stampSeconds = std::time(nullptr);
  temp->stamp = fat::dosStampFromUnix(temp->stampSeconds);
  // The final name's entries are set aside now, so that a full directory
  // shows before any data is written.
  temp->writer = vol->createTemp(*where, name);
  if (!temp->writer) {
    result = resultOf(vol->lastError());
    return nullptr;
  }
  // The name by which the logic knows the copy; the entry's own hidden name
  // is the volume's.
  std::string prefix = dir;
  if (!prefix.empty() && !isSeparator(prefix.back()) && prefix.back() != ':') prefix += '\\';
  path = prefix + "~QD" + std::to_string(++tempCounter_) + ".TMP";
  temps_[path] = temp;
  result = IoResult::kOk;
  return std::make_unique<WriteFile>(*this, temp);
}

IoResult FatDrive::rename(const std::string& from, const std::string& to) {
  stopIfSignalled();
  auto it = temps_.find(from);
  std::optional<std::string> target = volumePath(to);
  if (it == temps_.end() || !target || target->empty()) return IoResult::kFailed;
  Temp& temp = *it->second;
  // The copy is renamed in place: it cannot change directories.
  if (fat::asciiUpper(parentOf(*target)) != fat::asciiUpper(temp.dir) || temp.failed) {
    return IoResult::kFailed;
  }
  fat::FileWriter& writer = *temp.writer;
  // The copy takes the name its entries were set aside for, and no other.
  if (fat::asciiUpper(lastOf(*target)) != fat::asciiUpper(writer.finalName())) {
    return IoResult::kFailed;
  }
  if (!temp.finish()) {
    // The copy stays a copy in progress: its remove abandons it.
    return resultOf(writer.error());
  }
  // The name is checked and its slots are the copy's: the entry takes it at
  // the next sync, with the rest of the batch.
  renamed_.push_back(std::move(temp.writer));
  temps_.erase(it);
  return IoResult::kOk;
}

int FatDrive::remove(const std::string& path) {
  stopIfSignalled();
  auto it = temps_.find(path);
  if (it != temps_.end()) {
    // Ours, whatever its attributes.
    if (it->second->writer) it->second->writer->abandon();
    temps_.erase(it);
    return 0;
  }
  std::optional<std::string> where = volumePath(path);
  fat::Volume* vol = writable() != nullptr ? named() : nullptr;
  if (!where || vol == nullptr || where->empty()) return -1;
  std::optional<fat::Entry> entry = vol->lookup(*where);
  if (!entry || entry->isDirectory()) return -1;
  if ((entry->attributes & fat::kAttrReadOnly) != 0) return -1;  // as DOS refused it
  return vol->remove(*entry) ? 0 : -1;
}

RemoveResult FatDrive::removeSource(const SourceRef& source) {
  const Source* ours = dynamic_cast<const Source*>(&source);
  // Another disk may be in the drive since the source was opened.
  if (ours == nullptr || ours->drive != this || ours->generation != generation_) {
    return RemoveResult::kChanged;
  }
  if (!readOnlyLine_.empty()) return RemoveResult::kKept;  // the medium refuses writing
  fat::Volume* vol = writable() != nullptr ? named() : nullptr;
  if (vol == nullptr || ours->generation != generation_) return RemoveResult::kChanged;
  if ((ours->entry.attributes & fat::kAttrReadOnly) != 0) return RemoveResult::kKept;
  if (vol->remove(ours->entry)) return RemoveResult::kRemoved;
  return vol->lastError() == fat::Error::kChanged ? RemoveResult::kChanged : RemoveResult::kKept;
}

bool FatDrive::holds(const SourceRef& source) const {
  const Source* ours = dynamic_cast<const Source*>(&source);
  return ours != nullptr && ours->drive == this;
}

int FatDrive::makeDirectory(const std::string& path) {
  std::optional<std::string> where = volumePath(path);
  fat::Volume* vol = writable() != nullptr ? named() : nullptr;
  if (!where || vol == nullptr || where->empty()) return -1;
  if (vol->makeDirectory(*where)) return 0;
  return isFull(vol->lastError()) ? kNoRoom : -1;
}

std::string FatDrive::mediumMount(uint8_t, const std::string&) {
  // Only the destination's medium is asked.
  if (writable() == nullptr) return "";
  return std::string(1, letter_) + ":";
}

DiskOrigin FatDrive::diskOrigin(uint8_t) {
  if (volume() == nullptr) return DiskOrigin::kOther;
  if (made_) return DiskOrigin::kMadeNow;
  return map_.isSeries() ? DiskOrigin::kSeriesImage : DiskOrigin::kOther;
}

std::string FatDrive::passDisk(uint8_t drive) {
  if (diskOrigin(drive) != DiskOrigin::kSeriesImage) return "";
  std::string passed = mediumPath();
  nextDisk();
  return passed;
}

int FatDrive::syncDirectory(const std::string& dir) { return syncVolume(dir); }

int FatDrive::syncVolume(const std::string& dir) {
  if (!volumePath(dir)) return -1;
  // A disk not opened since the last key read holds nothing of ours to
  // sync; opening it here would make the next image of a series.
  if (!tried_) return 0;
  // After the error of the batch whose image lost its name.
  sayLost();
  if (!volume_) return -1;
  commitRenamed();
  bool flushed = volume_->flush();
  // A new image takes its name with its first batch, once every copy on it
  // is named or undone: until then none of the flushes above reached the
  // medium (the batch's first sync, before its names, is such a one), and
  // now one flush, the link and its directory's sync put it all there.
  if (flushed && !commitFailed_ && temps_.empty() && renamed_.empty() && !nameNewImage()) {
    flushed = false;
    if (device_->unnamed() != nullptr) loseDisk();
  }
  if (!volume_) return -1;
  bool ok = flushed && !commitFailed_ && stillAtItsPath();
  commitFailed_ = false;
  // Every copy is named or undone on the medium: a signal may end the run.
  if (flushed && temps_.empty() && renamed_.empty()) settle();
  return ok ? 0 : -1;
}

void FatDrive::letGoMedia() {
  releaseDisk();
  host_.letGoMedia();
}

int FatDrive::readKey() {
  releaseDisk();
  int key = host_.readKey();
  nextDisk();
  return key;
}

}  // namespace qd
