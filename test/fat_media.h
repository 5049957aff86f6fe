// Test media for FAT drives: in-memory devices kept by path across opens, as
// disks on a shelf, each open and close logged, every write and flush too.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dos/fat/block_device.h"
#include "dos/fat/file_io.h"
#include "dos/fat/format.h"
#include "dos/fat/volume.h"
#include "dos/fat_drive.h"

namespace qd {

class FatShelf {
 public:
  // One event on a medium: "open P", "write P", "flush P" or "close P",
  // with how many entries the host's log held at that moment.
  struct Event {
    std::string what;
    size_t hostLogSize = 0;
    uint64_t offset = 0;         // of a write
    std::vector<uint8_t> bytes;  // of a write
  };

  // The host's log, to place each event among the host's operations.
  const std::vector<std::string>* hostLog = nullptr;
  std::map<std::string, std::unique_ptr<fat::MemoryDevice>> media;
  std::map<std::string, std::vector<uint8_t>> initial;  // each medium as it was first made
  std::vector<std::string> opened;                      // paths, in the order they were opened
  std::vector<Event> events;
  // Paths that cannot be opened at all.
  std::vector<std::string> missing;
  // Paths that another program holds.
  std::vector<std::string> inUse;
  // Whether each open (as `opened` lists them) was for writing.
  std::vector<bool> openedForWriting;
  // A medium opened for reading is reported as taking no writes, as a real
  // one opened read-only.
  bool readOnlyWhenReading = false;
  // A medium made now comes as the real one does: a NewImage whose flushes
  // wait until it is named ("name P", after the one flush that counts).
  bool newImagesUnnamed = false;
  // Paths whose name another takes before a new image there is named.
  std::vector<std::string> namesTaken;

  // A formatted floppy of `kb` KB at `path`, labelled `label` unless empty.
  fat::MemoryDevice& floppy(const std::string& path, uint32_t kb, const std::string& label = "") {
    auto device = std::make_unique<fat::MemoryDevice>(uint64_t{kb} * 1024);
    if (label.empty()) {
      fat::formatFloppy(*device, kb, 0x1234, nullptr);
    } else {
      fat::formatFloppy(*device, kb, 0x1234, label, fat::DosStamp{0, 0x21}, nullptr);
    }
    initial[path] = device->bytes();
    return *(media[path] = std::move(device));
  }

  // Medium `path` as a cut at the moment the host's log held `hostLogSize`
  // entries would leave it when every write since its last flush was lost.
  std::unique_ptr<fat::MemoryDevice> durable(const std::string& path, size_t hostLogSize) const {
    std::vector<uint8_t> bytes = initial.at(path);
    std::vector<const Event*> pending;
    for (const Event& e : events) {
      if (e.hostLogSize > hostLogSize) break;
      if (e.what == "write " + path) pending.push_back(&e);
      if (e.what != "flush " + path) continue;
      for (const Event* w : pending) {
        std::copy(w->bytes.begin(), w->bytes.end(), bytes.begin() + static_cast<long>(w->offset));
      }
      pending.clear();
    }
    return std::make_unique<fat::MemoryDevice>(std::move(bytes));
  }

  // Opens as FatDrive::openMedium does for writing, whether asked to write
  // or not: a missing medium becomes a formatted floppy, but for an open
  // for writing that is not to make one (kMissing). A medium in `inUse` is
  // refused as another program's.
  FatDrive::Opener opener() {
    return [this](const std::string& path, uint32_t kb, const std::string& label, bool write,
                  bool makeMissing) -> Medium {
      opened.push_back(path);
      openedForWriting.push_back(write);
      Medium medium;
      if (write && !makeMissing && !media.count(path)) {
        medium.problem = MediumProblem::kMissing;
        return medium;
      }
      for (const std::string& m : missing) {
        if (m == path) {
          medium.problem = MediumProblem::kCannotOpen;
          return medium;
        }
      }
      for (const std::string& m : inUse) {
        if (m == path) {
          medium.problem = MediumProblem::kInUse;
          return medium;
        }
      }
      medium.made = !media.count(path);
      if (medium.made) floppy(path, kb, label);
      medium.writable = write || !readOnlyWhenReading;
      medium.device = std::make_unique<Logged>(*this, path, *media[path]);
      if (medium.made && newImagesUnnamed) {
        medium.device = std::make_unique<Unnamed>(*this, path, std::move(medium.device));
      }
      return medium;
    };
  }

  void note(const std::string& what) {
    Event event;
    event.what = what;
    event.hostLogSize = hostLog != nullptr ? hostLog->size() : 0;
    events.push_back(std::move(event));
  }

 private:
  class Logged : public fat::BlockDevice {
   public:
    Logged(FatShelf& shelf, std::string path, fat::BlockDevice& inner)
        : shelf_(shelf), path_(std::move(path)), inner_(inner) {
      shelf_.note("open " + path_);
    }
    ~Logged() override { shelf_.note("close " + path_); }
    bool read(uint64_t offset, std::span<uint8_t> out) override { return inner_.read(offset, out); }
    bool write(uint64_t offset, std::span<const uint8_t> data) override {
      if (!inner_.write(offset, data)) return false;
      shelf_.note("write " + path_);
      shelf_.events.back().offset = offset;
      shelf_.events.back().bytes.assign(data.begin(), data.end());
      return true;
    }
    bool flush() override {
      shelf_.note("flush " + path_);
      return inner_.flush();
    }
    uint64_t size() const override { return inner_.size(); }

   private:
    FatShelf& shelf_;
    std::string path_;
    fat::BlockDevice& inner_;
  };

  class Unnamed : public NewImage {
   public:
    Unnamed(FatShelf& shelf, std::string path, std::unique_ptr<fat::BlockDevice> inner)
        : shelf_(shelf), path_(std::move(path)), inner_(std::move(inner)) {}
    bool read(uint64_t offset, std::span<uint8_t> out) override {
      return inner_->read(offset, out);
    }
    bool write(uint64_t offset, std::span<const uint8_t> data) override {
      return inner_->write(offset, data);
    }
    bool flush() override { return !named_ || inner_->flush(); }
    uint64_t size() const override { return inner_->size(); }
    bool giveName() override {
      if (named_) return true;
      if (!inner_->flush()) return false;
      for (const std::string& taken : shelf_.namesTaken) {
        if (taken == path_) {
          errno = EEXIST;
          return false;
        }
      }
      shelf_.note("name " + path_);
      named_ = true;
      return true;
    }
    bool named() const override { return named_; }

   private:
    FatShelf& shelf_;
    std::string path_;
    std::unique_ptr<fat::BlockDevice> inner_;
    bool named_ = false;
  };
};

// Every file of directory `dir` of the volume on `device`: name -> bytes.
inline std::map<std::string, std::string> filesOn(fat::BlockDevice& device,
                                                  const std::string& dir = "") {
  std::map<std::string, std::string> files;
  std::unique_ptr<fat::Volume> volume = fat::Volume::open(device, nullptr);
  if (!volume) return files;
  std::vector<fat::Entry> entries;
  volume->list(dir, entries);
  for (const fat::Entry& entry : entries) {
    if (entry.isDirectory()) continue;
    std::unique_ptr<fat::FileReader> reader = volume->openRead(dir + "\\" + entry.name);
    std::string data(entry.size, '\0');
    size_t got = 0;
    while (reader && got < data.size()) {
      size_t n = reader->read(
          std::span<uint8_t>(reinterpret_cast<uint8_t*>(data.data()) + got, data.size() - got));
      if (n == 0) break;
      got += n;
    }
    files[entry.name] = got == data.size() ? data : "<unreadable>";
  }
  return files;
}

}  // namespace qd
