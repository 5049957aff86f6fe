#include "dos/drive_map.h"

#include <algorithm>

namespace qd {

bool isStandardFloppySize(uint32_t sizeKb) {
  constexpr uint32_t kSizes[] = {160, 180, 320, 360, 720, 1200, 1440, 2880};
  return std::find(std::begin(kSizes), std::end(kSizes), sizeKb) != std::end(kSizes);
}

std::string DriveMap::imagePath(uint32_t disk) const {
  if (!isSeries()) return path;
  std::string number = std::to_string(disk);
  if (number.size() < runWidth) number.insert(0, runWidth - number.size(), '0');
  return path.substr(0, runStart) + number + path.substr(runStart + runWidth);
}

std::optional<DriveMap> parseDriveMap(std::string_view text) {
  DriveMap map;
  size_t comma = text.rfind(',');
  if (comma != std::string_view::npos) {
    std::string_view size = text.substr(comma + 1);
    // Nine digits cannot overflow; no standard size needs more.
    if (size.empty() || size.size() > 9) return std::nullopt;
    uint32_t value = 0;
    for (char c : size) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (!isStandardFloppySize(value)) return std::nullopt;
    map.sizeKb = value;
    text = text.substr(0, comma);
  }
  if (text.empty()) return std::nullopt;
  map.path = std::string(text);
  size_t first = map.path.find('#');
  if (first != std::string::npos) {
    size_t end = map.path.find_first_not_of('#', first);
    if (end == std::string::npos) end = map.path.size();
    // Two runs would leave open which one counts the disks.
    if (map.path.find('#', end) != std::string::npos) return std::nullopt;
    map.runStart = first;
    map.runWidth = end - first;
  }
  return map;
}

}  // namespace qd
