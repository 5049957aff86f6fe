// The DOS services of a drive whose disk is a FAT volume that the programs
// read and write themselves (an image file or a block device, no mount).
//
// Paths name entries of the volume: "A:\GAMES\DOOM.EXE", "\GAMES\DOOM.EXE"
// and "A:GAMES/DOOM.EXE" are the same file; look-ups ignore case, for long
// names and their 8.3 aliases alike. Free space is the volume's own; times
// are DOS dates and times in local time; read-only, hidden and system are
// the directory entry's. Copies get the archive bit, and read-only when
// their permission bits deny the owner writing.
//
// A copy's name is given when it is created: the volume sets aside the
// slots of its final name under a hidden temporary entry at once (so a full
// directory shows before any data is written), and the copy's data goes
// straight into free clusters of the volume. The rename finishes the copy
// (its chain's FAT entries, its time and attributes) and queues it. The next
// sync (or any look-up before it, though not the creation of the next copy)
// flushes the temporary entries, then data and FAT, renames every queued
// entry in place onto its name (never replacing anything), and the sync
// flushes again: a batch of copies costs three flushes, the data reaches
// the medium before the names do, and the names before the mover deletes a
// source. An image made now (a NewImage, dos/medium.h) has no name until
// every copy of its first batch is named or undone: nothing in it can
// outlast the run until then, so its flushes wait, and that sync makes one
// flush, links it and syncs its directory (two flushes for an image that
// one batch fills). An image let go before that is named as it stands; one
// whose name another took meanwhile fails the sync, is dropped with what
// it held, and leaves the drive not ready until the next key read, with a
// line that it is in use, said at the drive's next sync or release (after
// the batch's error).
// Each hidden temporary entry carries a mark and records the clusters its
// copy holds, on the medium before the FAT shows them taken. Opening a disk
// for writing (before its plan) removes the marked entries that a killed run left
// anywhere on the volume and takes back the clusters they record that no
// entry holds; nothing else is touched, a user's file of such a name
// included.
// Names are stored as FAT systems store them (a long name's leading spaces
// and trailing dots and spaces dropped, '_' for what it cannot hold), and
// settleName() gives that form before a disk is planned. Times come and go
// as DOS dates and times: a time an entry cannot hold (before 1980, after
// 2107) is stored as the nearest it can, and another FAT entry's date and
// time words are copied unchanged.
//
// The disk in the drive is opened when it is first needed and let go at
// every key read: an image series then moves on to its next image, and a
// single image or device is read afresh. It is opened read-only, and for
// writing only once the run asks what only a destination or a deletion
// asks (the free space, the medium, a new file or directory, a removal),
// or from the start when the run deletes its sources or has its
// destination there (setDestination): a drive that the run only reads is
// not kept open for writing, and it shares the disk with other readers.
// A medium that cannot be opened, is in use (see
// dos/medium.h; the other drive letter of this run holding the same image
// counts as well), is mounted, or holds no valid FAT volume makes the drive
// not ready, after a line that says why where there is more to say than
// that.
//
// Operations that are not about the drive (heap, keys, output) go to the
// host layer it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "dos/drive_map.h"
#include "dos/fat/block_device.h"
#include "dos/fat/file_io.h"
#include "dos/fat/volume.h"
#include "dos/medium.h"

namespace qd {

class FatDrive : public Dos {
 public:
  // Opens the medium at `path`, for writing when `write` is set (a missing
  // image is then made as a standard floppy of `sizeKb` KB, labelled
  // `label` unless that is empty, when `makeMissing` is set, and is
  // kMissing otherwise), else for reading; the device is nullptr when it
  // cannot be had, with the reason.
  using Opener = std::function<Medium(const std::string& path, uint32_t sizeKb,
                                      const std::string& label, bool write, bool makeMissing)>;

  // The real media (openMediumAt in dos/medium.h).
  static Medium openMedium(const std::string& path, uint32_t sizeKb, const std::string& label,
                           bool write, bool makeMissing = true) {
    return openMediumAt(path, sizeKb, label, write, makeMissing);
  }
  // The label that disk `disk` of drive map `map` gets when it is made:
  // "DISK nn" in a series (fat::seriesLabel), none ("") otherwise.
  static std::string labelFor(const DriveMap& map, uint32_t disk);

  // Drive `letter` ('A' or 'B') on the media that `map` names.
  FatDrive(char letter, DriveMap map, Dos& host, Opener opener = openMedium);
  ~FatDrive() override;
  FatDrive(const FatDrive&) = delete;
  FatDrive& operator=(const FatDrive&) = delete;

  // Lets the disk go (its volume closed, its device too), as the user may
  // now take it out. Copies not renamed yet are abandoned. False when the
  // volume could not be closed cleanly.
  bool releaseDisk();
  // After a key read: the next disk of a series, or the same path afresh.
  void nextDisk();
  // Number of the disk now in the drive, 1 for the first.
  uint32_t diskNumber() const { return disk_; }
  // The path of the medium now in the drive.
  std::string mediumPath() const { return map_.imagePath(disk_); }
  // The mapping the drive was made with.
  const DriveMap& map() const { return map_; }
  char letter() const { return letter_; }
  // The run deletes sources on this drive: it is opened for writing from
  // the start, so that a source is never copied from a disk that cannot
  // then be written.
  void setWritesSources(bool writes) { writesSources_ = writes; }
  // The run's destination is (or, while it is not settled, is likely to be)
  // on this drive: its first open is for writing, so that the disk is not
  // read first and opened again (a medium that cannot be had for writing
  // is then opened as a drive that is only read would be, and nothing is
  // made that would not be made anyway). When the destination turns out to
  // be elsewhere, a disk opened for writing with nothing of ours on it is
  // let go, and opened read-only when next used.
  void setDestination(bool destination);
  // The run's other FAT drive, to tell the user when both name one medium.
  void setOtherDrive(const FatDrive* other) { other_ = other; }
  // True when the disk now open in this drive is the file or device node
  // `dev`/`ino`.
  bool holdsMedium(dev_t dev, ino_t ino) const {
    return volume_ != nullptr && dev_ == dev && ino_ == ino;
  }

  // The volume path ("\GAMES\DOOM.EXE", "" for the root) that a DOS path
  // names on this drive; nothing for a path on another drive.
  std::optional<std::string> volumePath(const std::string& dosPath) const;

  // Presents a FAT volume's figures for the free-space query: its own
  // sector size, sectors per cluster and clusters while free clusters are at
  // most 32,766 (total clusters capped at 65,535); beyond, as the host
  // presents a large volume (presentVolume: the cluster doubled, free and
  // total clusters halved, until they are).
  static DiskFreeInfo presentFigures(uint32_t bytesPerSector, uint32_t sectorsPerCluster,
                                     uint64_t freeClusters, uint64_t totalClusters);

  // --- Dos ----------------------------------------------------------------
  DiskFreeInfo diskFree(uint8_t drive, const std::string& dirPath) override;
  uint8_t currentDrive() override { return host_.currentDrive(); }
  std::optional<FileStatus> stat(const std::string& path) override;
  bool listDirectory(const std::string& dir, std::vector<DirEntry>& out) override;
  bool entryExists(const std::string& path) override { return stat(path).has_value(); }
  // A directory that holds no entry answers for every path without one
  // being formed.
  std::vector<size_t> existingAmong(const std::string& dir, size_t count,
                                    const std::function<std::string(size_t)>& pathAt) override;
  int makeDirectory(const std::string& path) override;
  // `path` with its name as the volume stores it; the name is set aside so
  // that aliases chosen on this disk avoid it.
  std::string settleName(const std::string& path) override;
  // "A:" (the drive's letter) while a valid volume is in the drive, else "".
  std::string mediumMount(uint8_t drive, const std::string& dirPath) override;
  DiskOrigin diskOrigin(uint8_t drive) override;
  std::string passDisk(uint8_t drive) override;
  uint32_t freeHeap() override { return host_.freeHeap(); }
  void* heapAlloc(size_t bytes) override { return host_.heapAlloc(bytes); }
  void heapFree(void* block) override { host_.heapFree(block); }
  uint64_t clockMillis() override { return host_.clockMillis(); }
  std::unique_ptr<File> openRead(const std::string& path) override;
  std::unique_ptr<File> createTemp(const std::string& dir, const std::string& name,
                                   std::string& path, IoResult& result) override;
  IoResult rename(const std::string& from, const std::string& to) override;
  int remove(const std::string& path) override;
  // Deletes the source only while the same disk is in the drive and its
  // entry still holds the very file that was opened (same slot, short name,
  // first cluster, size and time).
  RemoveResult removeSource(const SourceRef& source) override;
  int syncDirectory(const std::string& dir) override;
  int syncVolume(const std::string& dir) override;
  // A signal handler cannot write a FAT volume: from a copy's creation
  // until the flush that follows the last copy named or abandoned, a
  // terminating signal is deferred (dos/posix_signals.h), and the next
  // operation of the drive abandons every copy not yet named, flushes and
  // ends the run (an image made now and not named yet is dropped, as a kill
  // would leave it).
  void setCleanupPath(const std::string&) override {}
  // The host's key read; the disk is let go before it and the next one
  // taken after it.
  void letGoMedia() override;
  int readKey() override;
  void writeOut(std::string_view text) override { host_.writeOut(text); }
  void writeErr(std::string_view text) override { host_.writeErr(text); }
  void flushOut() override { host_.flushOut(); }

  // True when `source` came from a file this drive opened.
  bool holds(const SourceRef& source) const;

 private:
  struct Temp;
  class ReadFile;
  class WriteFile;
  class Source;
  class Device;

  // The volume of the disk in the drive, opened on first use; nullptr while
  // the drive is not ready.
  fat::Volume* volume();
  // volume(), opened for writing (opened afresh when it was open only for
  // reading).
  fat::Volume* writable();
  // Which refusals openDisk() leaves unsaid, returning false with the disk
  // unopened: none; a medium that refuses writing for want of permission
  // (remembered in readOnlyLine_); or any at all (nothing is remembered).
  enum class Quiet : uint8_t { kNo, kIfReadOnly, kAlways };
  // Opens the disk in the drive for writing or reading, after the line
  // that says why it cannot be had, but for what `quiet` leaves unsaid. A
  // missing image is made for writing only with `makeMissing`.
  bool openDisk(bool write, Quiet quiet = Quiet::kNo, bool makeMissing = true);
  // Writes `line` to the standard error stream, once per disk.
  void say(const std::string& line);
  // volume(), with every renamed copy under its name, for a look-up.
  fat::Volume* named();
  // Flushes, then gives every renamed copy its name. False when that
  // failed for any of them (those are abandoned; the next sync fails).
  bool commitRenamed();
  // Abandons every copy not renamed yet.
  void abandonCopies();
  // Gives the image made now its name (NewImage::giveName), when it has
  // none yet. False when that failed: the image is then still unnamed
  // (unless only its directory's sync failed), and when another took the
  // name meanwhile, the line that says so waits for sayLost().
  bool nameNewImage();
  // Drops a new image that could not take its name, with every copy on it:
  // the drive is not ready until the next key read.
  void loseDisk();
  // Says the line that a lost name left, if any.
  void sayLost();
  // True while the medium's path still names the file or device node that
  // was opened; otherwise leaves the line that says so for sayLost() and
  // returns false.
  bool stillAtItsPath();
  static FileStatus statusOf(const fat::Entry& entry);
  // Removes what a killed run left on the volume, once per disk, as it is
  // opened for writing: before the disk is planned, so that the plan has
  // the clusters back.
  void sweepLeftovers();
  // The signals are deferred while the medium holds copies of ours that
  // are neither named nor undone on it: from `unsettle` to `settle`.
  void unsettle();
  void settle();
  // At a safe point: when a deferred signal is pending, abandons every copy
  // not yet named, flushes and ends the run.
  void stopIfSignalled();

  char letter_;
  DriveMap map_;
  Dos& host_;
  Opener opener_;
  uint32_t disk_ = 1;
  bool tried_ = false;           // the disk now in the drive was opened, or failed to open
  bool writing_ = false;         // ... for writing
  bool deviceWritable_ = false;  // its device takes writes
  bool made_ = false;            // ... and it was made by this run just now
  bool writesSources_ = false;
  bool destination_ = false;  // the run's destination is on this drive
  // The disk refused writing (a read-only image, a write-protected medium):
  // it is open for reading, its sources are kept, and this line says why
  // when the run would write it.
  std::string readOnlyLine_;
  const FatDrive* other_ = nullptr;
  dev_t dev_ = 0;  // the medium's file or device node
  ino_t ino_ = 0;
  std::vector<std::string> said_;  // lines said about the disk now in the drive
  std::string lostLine_;           // why the new image lost its name, until said
  std::unique_ptr<Device> device_;
  std::unique_ptr<fat::Volume> volume_;
  std::map<std::string, std::shared_ptr<Temp>> temps_;     // by temporary DOS path
  std::vector<std::unique_ptr<fat::FileWriter>> renamed_;  // finished, awaiting their names
  bool commitFailed_ = false;                              // since the last sync
  bool swept_ = false;                                     // leftovers removed on this disk
  std::vector<std::pair<std::string, std::string>>
      aside_;  // (directory, name) settled in this run that an alias could take
  unsigned tempCounter_ = 0;
  bool unsettled_ = false;   // the signals are deferred
  uint64_t generation_ = 0;  // raised whenever the disk is let go
};

}  // namespace qd
