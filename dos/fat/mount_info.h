// The lines of /proc/self/mountinfo taken apart. The kernel writes a space,
// tab, newline or backslash in a path as an octal escape (\040, \011, \012,
// \134); the fields given here have those undone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qd::fat {

// One mount: its device numbers, its mount point, its file system type and
// its source (a device path, an image for a loop, or a word such as "tmpfs").
struct MountInfoLine {
  unsigned major = 0;
  unsigned minor = 0;
  std::string mountPoint;
  std::string type;
  std::string source;
};

// `field` with every backslash and three octal digits replaced by the byte
// they stand for; any other text, a lone backslash included, is kept.
std::string unescapeMountField(std::string_view field);

// The mount that `line` describes; nullopt when it is not a mountinfo line
// (too few fields, device numbers that do not read, no " - " separator).
std::optional<MountInfoLine> parseMountInfoLine(std::string_view line);

}  // namespace qd::fat
