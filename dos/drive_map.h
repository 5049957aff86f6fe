// The mapping of drives A: and B: onto FAT images or devices, as the
// environment gives it: `PATH[,SIZE]`. A run of `#` in PATH numbers an image
// series (disk n is PATH with the run replaced by n, zero-padded to the run's
// width); SIZE is the size in KB of a standard floppy made when an image does
// not exist yet, 1440 when absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qd {

struct DriveMap {
  std::string path;        // as given, the run of `#` included
  uint32_t sizeKb = 1440;  // one of the standard floppy sizes
  size_t runStart = 0;     // where the run of `#` begins in `path`
  size_t runWidth = 0;     // its length; 0 for a single image or device
  bool isSeries() const { return runWidth != 0; }
  // The path of disk `disk` (1 for the first) of a series: the run replaced
  // by the number, zero-padded to the run's width (a wider number is written
  // whole). A single image or device is `path` for every disk.
  std::string imagePath(uint32_t disk) const;
};

// True for the sizes in KB of the standard floppy formats: 160, 180, 320,
// 360, 720, 1200, 1440 and 2880.
bool isStandardFloppySize(uint32_t sizeKb);

// Parses `PATH[,SIZE]`. SIZE follows the last comma and is written in
// decimal digits. Nothing for an empty PATH, a SIZE that is not a standard
// floppy size, or a PATH with more than one run of `#`; `*why` (when given)
// then says which, in words for the user.
std::optional<DriveMap> parseDriveMap(std::string_view text, std::string* why = nullptr);

}  // namespace qd
