#include "dos/fat/mount_info.h"

#include <cstdio>
#include <vector>

namespace qd::fat {

namespace {

// The space-separated words of `text`; the kernel never writes two spaces
// in a row, but a hand-fed line may.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

std::string unescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) &&
        isOctal(field[i + 2]) && isOctal(field[i + 3])) {
      int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      out.push_back(static_cast<char>(value));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

std::optional<MountInfoLine> parseMountInfoLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::vector<std::string_view> fields = words(line);
  // id, parent, major:minor, root, mount point, options, then optional
  // fields up to the lone "-", then type and source.
  size_t dash = 6;
  while (dash < fields.size() && fields[dash] != "-") ++dash;
  if (dash + 1 >= fields.size()) return std::nullopt;
  MountInfoLine mount;
  std::string numbers(fields[2]);
  char rest = 0;
  if (std::sscanf(numbers.c_str(), "%u:%u%c", &mount.major, &mount.minor, &rest) != 2) {
    return std::nullopt;
  }
  mount.mountPoint = unescapeMountField(fields[4]);
  mount.type = unescapeMountField(fields[dash + 1]);
  mount.source = dash + 2 < fields.size() ? unescapeMountField(fields[dash + 2]) : std::string();
  return mount;
}

}  // namespace qd::fat
