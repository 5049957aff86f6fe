// The medium of a FAT drive taken from the host: an image file or a block
// device, opened for reading or for writing and held under an
// open-file-description lock (shared for reading, exclusive for writing)
// for as long as it is open, so that one volume has one writer.
//
// A medium that another holder has (a lock of another run or of the other
// drive letter, another process with the file open, a loop device over the
// image, a mount) is refused as in use; a loop device is held together
// with the image behind it, so that a holder of that image (or of another
// loop device over it) holds this volume too, and a write-protected device
// is refused when it is to be written. A missing image is made, when
// writing, as an empty standard floppy that has no name yet (an unnamed
// file; where the file system refuses that, a hidden temporary image, and
// the ones whose process is gone are swept): its device is a NewImage,
// which takes its name only when its user gives it one, so that the image
// appears whole, with what was put in it first, or not at all.
// No image is ever made in a device file system (devtmpfs, or under /dev).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "dos/fat/block_device.h"

namespace qd {

// Why a medium could not be had.
enum class MediumProblem : uint8_t {
  kNone,
  kMissing,      // no image there, and it was opened for reading: none is made
  kInUse,        // another holder has it
  kNoDevice,     // nothing at a path in a device file system
  kNoDirectory,  // the directory that is to hold the image does not exist
  kCannotOpen,   // any other failure; `detail` says what the system said
};

// The device of an image made now, while it has no name. Nothing in it
// outlives the run until it is named (the kernel frees an unnamed file, and
// the next run sweeps a hidden temporary one), so its flushes wait: flush()
// does nothing until then, and giveName() makes the one flush that counts.
// Dropped unnamed, it leaves nothing behind.
class NewImage : public fat::BlockDevice {
 public:
  // Flushes the image, links it into place under its path (never replacing
  // anything there) and syncs the directory that holds it. False with errno
  // set when it failed: EEXIST when something took the name meanwhile. The
  // image is then unnamed still unless named() says otherwise (only the
  // directory's sync failed).
  virtual bool giveName() = 0;
  // True once the image is under its name.
  virtual bool named() const = 0;
};

struct Medium {
  std::unique_ptr<fat::BlockDevice> device;  // nullptr when `problem` is set; a NewImage when
                                             // `made`
  MediumProblem problem = MediumProblem::kNone;
  std::string detail;     // for kCannotOpen, the system's reason
  int error = 0;          // ... and its error number
  bool made = false;      // a new image was formatted now (not named yet)
  bool writable = false;  // the device takes writes
  // The file or device node at the path, or of the new image (0 when there
  // is none).
  dev_t dev = 0;
  ino_t ino = 0;
};

// Opens the medium at `path`, for writing when `write` is set (a missing
// image is then made as an empty standard floppy of `sizeKb` KB, labelled
// `label` unless that is empty, with a fresh volume serial; without
// `makeMissing` it is kMissing, as when reading), else read-only. See above
// for what is refused.
Medium openMediumAt(const std::string& path, uint32_t sizeKb, const std::string& label, bool write,
                    bool makeMissing = true);

// True when a process other than this one has the file or device `fd`
// refers to open: any of them when `anyMode`, else only those that may
// write it. Processes whose descriptors cannot be read are not counted.
bool heldByAnotherProcess(int fd, bool anyMode);

// True when a loop device has the regular file `fd` refers to as its backing
// file.
bool backsLoopDevice(int fd);

// True when the directory `dir` lies in a device file system: under /dev
// once its links are resolved, or on a devtmpfs.
bool inDeviceFileSystem(const std::string& dir);

}  // namespace qd
