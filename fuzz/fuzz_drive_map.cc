// Fuzzes the parse of a drive mapping (`PATH[,SIZE]`, as the environment
// gives it) and the image paths of the series it describes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dos/drive_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string why;
  std::optional<qd::DriveMap> map = qd::parseDriveMap(text, &why);
  // A mapping refused says why; one taken says nothing.
  if (!map) {
    if (why.empty()) std::abort();
    return 0;
  }
  if (!why.empty()) std::abort();
  if (map->path.empty() || !qd::isStandardFloppySize(map->sizeKb)) std::abort();
  if (text.compare(0, map->path.size(), map->path) != 0) std::abort();
  for (uint32_t disk : {1u, 9u, 10u, 12345u, 4294967295u}) {
    std::string image = map->imagePath(disk);
    if (!map->isSeries()) {
      if (image != map->path) std::abort();
      continue;
    }
    // Everything but the run is kept; the run became the number.
    std::string number = std::to_string(disk);
    size_t width = std::max(map->runWidth, number.size());
    if (image.size() != map->path.size() - map->runWidth + width) std::abort();
    if (image.compare(0, map->runStart, map->path, 0, map->runStart) != 0) std::abort();
    if (image.compare(map->runStart + width, std::string::npos, map->path,
                      map->runStart + map->runWidth) != 0) {
      std::abort();
    }
    if (std::stoul(image.substr(map->runStart, width)) != disk) std::abort();
  }
  return 0;
}
