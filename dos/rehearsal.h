// The drives of a plan: the same drives as the run's, over media that are
// only read. C: is the real host seen through a DryHost (dos/dry_host.h);
// A: and B:, when the run maps them, are FAT drives of the same mapping
// whose disks are in-memory volumes, so that every write the plan makes
// (entries, long names, clusters, a full root) lands where the run's would,
// and the real medium is never opened for writing:
//   - the first disk, and a later image of a series that exists already, is
//     the medium as it is now, opened read-only, with the plan's writes kept
//     in memory over it;
//   - a later image of a series that does not exist yet is a fresh floppy
//     of the mapping's size, labelled as the run would label it;
//   - a later disk of a single image or device is an empty volume of the
//     first disk's own geometry.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dos/drives.h"
#include "dos/dry_host.h"

namespace qd {

class Rehearsal {
 public:
  // Over the real host layer and the run's drives (whose FAT drives give the
  // mappings; they are never used).
  Rehearsal(Dos& host, const Drives& real);
  Rehearsal(const Rehearsal&) = delete;
  Rehearsal& operator=(const Rehearsal&) = delete;

  // The drives a plan runs on.
  Dos& dos() { return *drives_; }
  DryHost& host() { return host_; }
  // The plan's FAT drive of `letter`, nullptr when the run does not map it.
  FatDrive* fatDrive(char letter) const { return drives_->fatDrive(letter); }
  // The media passed over (Dos::passDisk) since the last call, in order.
  std::vector<std::string> takePassed();

 private:
  Medium open(const DriveMap& map, const std::string& path, uint32_t sizeKb,
              const std::string& label);

  // The plan's drives, noting each medium a disk cycle passes over.
  class PlanDrives : public Drives {
   public:
    using Drives::Drives;
    std::string passDisk(uint8_t drive) override;
    std::vector<std::string> passed;
  };

  DryHost host_;
  std::unique_ptr<PlanDrives> drives_;
};

}  // namespace qd
