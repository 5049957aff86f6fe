#include "dos/posix_dos.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cstdlib>

#include "dos/posix_media.h"
#include "dos/posix_signals.h"

namespace qd {

namespace {

// The descriptors open now (standard streams, what the parent left open).
size_t openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 16;
  size_t count = 0;
  while (struct dirent* e = readdir(dir)) count += e->d_name[0] != '.';
  closedir(dir);
  return count > 0 ? count - 1 : 0;  // the listing's own
}

// Descriptors kept free for one more copy (its source, its directory, its
// copy) and for what the layer opens besides: listings, held directories
// for statuses, a FAT image.
constexpr size_t kDescriptorReserve = 64;

}  // namespace

PosixDos::PosixDos() {
  posix::installSignalHandlers();
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    descriptorLimit_ = static_cast<size_t>(files.rlim_cur);
  }
  descriptorsAtStart_ = openDescriptors();
}

bool PosixDos::descriptorsShort() {
  if (descriptorLimit_ == 0) return false;
  const size_t held = posix::SourceDirectory::held + commit_.heldDescriptors();
  return descriptorsAtStart_ + held + kDescriptorReserve >= descriptorLimit_;
}

PosixDos::~PosixDos() { console_.flushOut(); }

DiskFreeInfo PosixDos::diskFree(uint8_t drive, const std::string& dirPath) {
  return posix::diskFree(paths_, drive, dirPath);
}

std::optional<FileStatus> PosixDos::stat(const std::string& path) {
  return paths_.status(path, true);
}

std::optional<FileStatus> PosixDos::statKindAndSize(const std::string& path) {
  return paths_.status(path, false);
}

bool PosixDos::listDirectory(const std::string& dir, std::vector<DirEntry>& out) {
  return paths_.listDirectory(dir, out);
}

bool PosixDos::entryExists(const std::string& path) { return paths_.entryExists(path); }

int PosixDos::makeDirectory(const std::string& path) { return paths_.makeDirectory(path); }

std::string PosixDos::mediumMount(uint8_t drive, const std::string& dirPath) {
  return posix::mediumMount(paths_, drive, dirPath);
}

void* PosixDos::heapAlloc(size_t bytes) { return std::calloc(bytes == 0 ? 1 : bytes, 1); }

void PosixDos::heapFree(void* block) { std::free(block); }

std::unique_ptr<File> PosixDos::openRead(const std::string& path) {
  return sources_.openRead(path);
}

// A host directory sets no room aside for a name: the name matters only at
// the rename.
std::unique_ptr<File> PosixDos::createTemp(const std::string& dir, const std::string&,
                                           std::string& path, IoResult& result) {
  return commit_.createTemp(dir, path, result);
}

IoResult PosixDos::rename(const std::string& from, const std::string& to) {
  return commit_.rename(from, to);
}

int PosixDos::remove(const std::string& path) { return commit_.remove(path); }

RemoveResult PosixDos::removeSource(const SourceRef& source) {
  return commit_.removeSource(source);
}

int PosixDos::syncDirectory(const std::string& dir) { return commit_.syncDirectory(dir); }

int PosixDos::syncVolume(const std::string& dir) { return commit_.syncVolume(dir); }

void PosixDos::sweepLeftovers(const std::string& dir) {
  commit_.sweepDirectory(dir);
  posix::settleFreedRoom(paths_, 3, dir);
}

void PosixDos::setCleanupPath(const std::string& path) { commit_.setCleanupPath(path); }

void PosixDos::letGoMedia() {
  sources_.releaseLast();
  paths_.forget();
  commit_.releaseVolumes();
}

int PosixDos::readKey() {
  // Another disk may be in the drive after the key, and no directory held
  // here may keep the user from taking one out.
  letGoMedia();
  return console_.readKey();
}

void PosixDos::writeOut(std::string_view text) { console_.writeOut(text); }

void PosixDos::writeErr(std::string_view text) { console_.writeErr(text); }

void PosixDos::flushOut() { console_.flushOut(); }

}  // namespace qd
