/*
 * Sends each drive operation either to a mapped FAT drive or to the host. A path is reduced to its
 * letter and a drive number is turned into one; a letter with no FAT drive behind it falls through
 * to the host, after any stored complaint about its mapping has been written. Operations that name
 * no drive, such as letting disks go or removing a source, visit both FAT drives. The factory at
 * the end parses the environment and builds the whole set.
 */
#include "dos/drives.h"

#include <cstdlib>

namespace qd {

namespace {

// The drive letter a path names, upper-cased; 0 for a path without one.
char letterOf(const std::string& path) {
  // The 0 matches neither FAT drive, so a path such as SRC\X.TXT ends up at the host.
  if (path.size() < 2 || path[1] != ':') return 0;
  char c = path[0];
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

Drives::Drives(Dos& host, std::unique_ptr<FatDrive> a, std::unique_ptr<FatDrive> b)
    : host_(host), a_(std::move(a)), b_(std::move(b)) {
  // Each drive can be told of the other only when both exist. They get plain pointers; the
  // ownership stays with a_ and b_.
  if (a_ && b_) {
    a_->setOtherDrive(b_.get());
    b_->setOtherDrive(a_.get());
  }
}

void Drives::setProblem(char letter, std::string line) {
  if (letter == 'A' || letter == 'B') problem_[letter - 'A'] = std::move(line);
}

void Drives::sayProblem(char letter) {
  if (letter != 'A' && letter != 'B') return;
  std::string& line = problem_[letter - 'A'];
  if (line.empty()) return;
  // Ordinary output is flushed first so that the complaint appears after what the run has already
  // printed.
  host_.flushOut();
  host_.writeErr(line);
  line.clear();
}

FatDrive* Drives::fatDrive(char letter) const {
  if (letter == 'A') return a_.get();
  if (letter == 'B') return b_.get();
  return nullptr;
}

// The lookup has a side effect: reaching an unmapped A: or B: writes its stored complaint. A
// nullptr means that the host answers, for C: and for an unmapped drive alike.
FatDrive* Drives::fatFor(const std::string& path) {
  char letter = letterOf(path);
  FatDrive* fat = fatDrive(letter);
  if (fat == nullptr) sayProblem(letter);
  return fat;
}

Dos& Drives::route(const std::string& path) {
  FatDrive* fat = fatFor(path);
  return fat != nullptr ? *fat : host_;
}

FatDrive* Drives::fatNumbered(uint8_t drive) {
  if (drive != 1 && drive != 2) return nullptr;
  // Drive 2 becomes 'A' + 2 - 1, which is 'B'.
  char letter = static_cast<char>('A' + drive - 1);
  FatDrive* fat = fatDrive(letter);
  if (fat == nullptr) sayProblem(letter);
  return fat;
}

DiskFreeInfo Drives::diskFree(uint8_t drive, const std::string& dirPath) {
  FatDrive* fat = fatNumbered(drive);
  if (fat != nullptr) return fat->diskFree(drive, dirPath);
  return host_.diskFree(drive, dirPath);
}

std::string Drives::mediumMount(uint8_t drive, const std::string& dirPath) {
  FatDrive* fat = fatNumbered(drive);
  if (fat != nullptr) return fat->mediumMount(drive, dirPath);
  return host_.mediumMount(drive, dirPath);
}

DiskOrigin Drives::diskOrigin(uint8_t drive) {
  FatDrive* fat = fatNumbered(drive);
  return fat != nullptr ? fat->diskOrigin(drive) : host_.diskOrigin(drive);
}

std::string Drives::passDisk(uint8_t drive) {
  FatDrive* fat = fatNumbered(drive);
  return fat != nullptr ? fat->passDisk(drive) : host_.passDisk(drive);
}

void Drives::setDestination(const std::string& path) {
  char letter = letterOf(path);
  for (FatDrive* drive : {a_.get(), b_.get()}) {
    if (drive != nullptr) drive->setDestination(drive->letter() == letter);
  }
}

std::optional<FileStatus> Drives::stat(const std::string& path) { return route(path).stat(path); }

std::optional<FileStatus> Drives::statKindAndSize(const std::string& path) {
  return route(path).statKindAndSize(path);
}

bool Drives::listDirectory(const std::string& dir, std::vector<DirEntry>& out) {
  return route(dir).listDirectory(dir, out);
}

std::unique_ptr<File> Drives::openRead(const std::string& path) {
  return route(path).openRead(path);
}

std::unique_ptr<File> Drives::createTemp(const std::string& dir, const std::string& name,
                                         std::string& path, IoResult& result) {
  return route(dir).createTemp(dir, name, path, result);
}

IoResult Drives::rename(const std::string& from, const std::string& to) {
  Dos& layer = route(from);
  // Compares layers, not letters: a path without a drive and one on C: both resolve to the host
  // and may be renamed, while A: to C: stops here.
  if (&layer != &route(to)) return IoResult::kFailed;
  return layer.rename(from, to);
}

RemoveResult Drives::removeSource(const SourceRef& source) {
  // No path is given to route by, so each mapped drive is asked whether the source is its own; the
  // host takes what neither claims.
  for (FatDrive* drive : {a_.get(), b_.get()}) {
    if (drive != nullptr && drive->holds(source)) return drive->removeSource(source);
  }
  return host_.removeSource(source);
}

int Drives::remove(const std::string& path) { return route(path).remove(path); }

int Drives::syncDirectory(const std::string& dir) { return route(dir).syncDirectory(dir); }

int Drives::syncVolume(const std::string& dir) { return route(dir).syncVolume(dir); }

void Drives::setCleanupPath(const std::string& path) {
  // A signal handler can only remove a host file; a FAT drive undoes its
  // copies itself before a signal ends the run (fat_drive.h).
  if (fatFor(path) == nullptr) host_.setCleanupPath(path);
}

void Drives::letGoMedia() {
  for (FatDrive* drive : {a_.get(), b_.get()}) {
    if (drive != nullptr) drive->releaseDisk();
  }
  host_.letGoMedia();
}

int Drives::readKey() {
  for (FatDrive* drive : {a_.get(), b_.get()}) {
    if (drive != nullptr) drive->releaseDisk();
  }
  // The wait must stay between the two loops: disks are released before it and the next ones are
  // put in only after it. Both drives move on, whatever key was pressed.
  int key = host_.readKey();
  for (FatDrive* drive : {a_.get(), b_.get()}) {
    if (drive != nullptr) drive->nextDisk();
  }
  return key;
}

std::unique_ptr<Drives> drivesFromEnvironment(Dos& host, bool writesSources) {
  // Parsing runs before the Drives object exists, so refusals wait here until setProblem hands
  // them over; an empty entry means there is nothing to say.
  std::string problems[2];
  auto fromVariable = [&](char letter) -> std::unique_ptr<FatDrive> {
    std::string name = std::string("SPACEWISE_") + letter;
    const char* text = std::getenv(name.c_str());
    if (text == nullptr) return nullptr;
    std::string why;
    std::optional<DriveMap> map = parseDriveMap(text, &why);
    if (!map) {
      // The newline belongs to the text because sayProblem writes it as it stands, for example
      // `SPACEWISE_B: no path is given`.
      problems[letter - 'A'] = name + ": " + why + "\n";
      return nullptr;
    }
    auto drive = std::make_unique<FatDrive>(letter, std::move(*map), host);
    drive->setWritesSources(writesSources);
    return drive;
  };
  std::unique_ptr<FatDrive> a = fromVariable('A');
  std::unique_ptr<FatDrive> b = fromVariable('B');
  auto drives = std::make_unique<Drives>(host, std::move(a), std::move(b));
  drives->setProblem('A', problems[0]);
  drives->setProblem('B', problems[1]);
  return drives;
}

}  // namespace qd
