#include "dos/rehearsal.h"

#include <array>
#include <ctime>
#include <utility>

#include "dos/fat/format.h"
#include "dos/fat/layout.h"
#include "dos/overlay_device.h"

namespace qd {

namespace {

// A fresh floppy in memory, as FatDrive::openMedium makes one (the serial
// does not matter to a plan).
std::unique_ptr<fat::BlockDevice> freshFloppy(uint32_t sizeKb, const std::string& label) {
  auto device = std::make_unique<OverlayDevice>(nullptr, uint64_t{sizeKb} * 1024);
  bool made = label.empty() ? fat::formatFloppy(*device, sizeKb, 1, nullptr)
                            : fat::formatFloppy(*device, sizeKb, 1, label,
                                                fat::dosStampFromUnix(std::time(nullptr)), nullptr);
  if (!made) return nullptr;
  return device;
}

// An empty volume with the geometry of the one on `first`.
std::unique_ptr<fat::BlockDevice> emptyLike(fat::BlockDevice& first) {
  std::array<uint8_t, 4096> boot{};
  if (first.size() < 512 || !first.read(0, std::span<uint8_t>(boot.data(), 512))) return nullptr;
  std::optional<fat::Bpb> bpb = fat::parseBpb(boot, first.size(), nullptr);
  if (!bpb) return nullptr;
  auto device = std::make_unique<OverlayDevice>(nullptr, first.size());
  if (!fat::formatVolume(*device, *bpb, nullptr)) return nullptr;
  return device;
}

}  // namespace

std::string Rehearsal::PlanDrives::passDisk(uint8_t drive) {
  std::string medium = Drives::passDisk(drive);
  if (!medium.empty()) passed.push_back(medium);
  return medium;
}

std::vector<std::string> Rehearsal::takePassed() { return std::exchange(drives_->passed, {}); }

Rehearsal::Rehearsal(Dos& host, const Drives& real) : host_(host) {
  auto planned = [this, &real](char letter) -> std::unique_ptr<FatDrive> {
    FatDrive* drive = real.fatDrive(letter);
    if (drive == nullptr) return nullptr;
    DriveMap map = drive->map();
    return std::make_unique<FatDrive>(
        letter, map, host_,
        [this, map](const std::string& path, uint32_t sizeKb, const std::string& label, bool,
                    bool) { return open(map, path, sizeKb, label); });
  };
  drives_ = std::make_unique<PlanDrives>(host_, planned('A'), planned('B'));
  // A mapping that does not read is said in a plan as in the run.
  drives_->setProblem('A', real.problemOf('A'));
  drives_->setProblem('B', real.problemOf('B'));
}

Medium Rehearsal::open(const DriveMap& map, const std::string& path, uint32_t sizeKb,
                       const std::string& label) {
  // Read-only, under the shared lock, refused as the run's would be (in
  // use, a device that is not there, a missing image directory).
  Medium medium = openMediumAt(path, sizeKb, label, false);
  // Only a medium that is not there at all is made; one that cannot be
  // read leaves the drive not ready, as in the run.
  if (!medium.device && medium.problem != MediumProblem::kMissing) return medium;
  Medium planned;
  planned.writable = true;  // the plan's writes stay in memory
  planned.dev = medium.dev;
  planned.ino = medium.ino;
  if (!medium.device) {
    planned.device = freshFloppy(sizeKb, label);
    planned.made = planned.device != nullptr;
  } else if (map.isSeries() || host_.disk() == 1) {
    uint64_t size = medium.device->size();
    planned.device = std::make_unique<OverlayDevice>(std::move(medium.device), size);
  } else {
    planned.device = emptyLike(*medium.device);
  }
  if (!planned.device) planned.problem = MediumProblem::kCannotOpen;
  return planned;
}

}  // namespace qd
