/*
 * Turns the text `PATH[,SIZE]` into a DriveMap and later expands that map into the path of a
 * numbered disk. Parsing cuts the size off at the last comma first and then looks for the run of
 * `#` in what is left, so the stored start and width index the stored path. The expansion can
 * therefore splice a number in without searching again.
 */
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
  // The test guards the unsigned subtraction, which would wrap for a number wider than the run.
  // Width 2 turns 1 into 01 and leaves 100 as it is.
  if (number.size() < runWidth) number.insert(0, runWidth - number.size(), '0');
  return path.substr(0, runStart) + number + path.substr(runStart + runWidth);
}

std::optional<DriveMap> parseDriveMap(std::string_view text, std::string* why) {
  auto refuse = [why](std::string reason) -> std::optional<DriveMap> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  constexpr const char* kSizes = "160, 180, 320, 360, 720, 1200, 1440 or 2880";
  DriveMap map;
  size_t comma = text.rfind(',');
  if (comma != std::string_view::npos) {
    std::string_view size = text.substr(comma + 1);
    bool digits = !size.empty() && size.find_first_not_of("0123456789") == std::string_view::npos;
    // Nine digits cannot overflow; no standard size needs more.
    uint32_t value = 0;
    // A longer digit string leaves the value at 0, which is no standard size, so the check below
    // refuses it: 000001440 gives 1440, 0000001440 fails.
    if (digits && size.size() <= 9) {
      for (char c : size) value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (size.empty()) return refuse("no size follows the last comma");
    if (!isStandardFloppySize(value)) {
      // Appended, not "\"" + ...: GCC 12 warns falsely (-Wrestrict) there.
      std::string shown(1, '"');
      shown.append(size).push_back('"');
      if (digits || size.find_first_of("0123456789") != std::string_view::npos) {
        return refuse("size " + shown + " after the last comma is not a floppy size in KB (" +
                      kSizes + ")");
      }
      // Letters after the comma: most likely a path that holds a comma.
      return refuse(shown + " after the last comma is not a floppy size in KB (" + kSizes +
                    "); a path that holds a comma needs ,SIZE after it");
    }
    map.sizeKb = value;
    text = text.substr(0, comma);
  }
  if (text.empty()) return refuse("no path is given");
  map.path = std::string(text);
  size_t first = map.path.find('#');
  if (first != std::string::npos) {
    size_t end = map.path.find_first_not_of('#', first);
    // A run that ends the path has nothing after it, so the path's length serves as its end:
    // `####` gives start 0 and width 4.
    if (end == std::string::npos) end = map.path.size();
    // Two runs would leave open which one counts the disks.
    if (map.path.find('#', end) != std::string::npos) {
      return refuse("the path holds two runs of # (one numbers the images of a series)");
    }
    map.runStart = first;
    map.runWidth = end - first;
  }
  return map;
}

}  // namespace qd
