// Fuzzes the reading of /proc/self/mountinfo lines: the octal escapes and
// the fields around the " - " separator. Input: one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "dos/fat/mount_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  // Undoing escapes never lengthens a field.
  if (qd::fat::unescapeMountField(line).size() > line.size()) std::abort();
  std::optional<qd::fat::MountInfoLine> mount = qd::fat::parseMountInfoLine(line);
  if (mount && mount->mountPoint.size() > line.size()) std::abort();
  return 0;
}
