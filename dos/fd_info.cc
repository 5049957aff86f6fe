#include "dos/fd_info.h"

namespace qd {

namespace {

// The number after `key` (and its blanks) at the start of a whole line of
// `text`, in `base` (8 or 10).
bool fieldOf(std::string_view text, std::string_view key, unsigned base, uint64_t& value) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // A line cut short holds no whole number.
    if (end == std::string_view::npos) return false;
    if (text.compare(at, key.size(), key) == 0) {
      size_t i = at + key.size();
      while (i < end && (text[i] == ' ' || text[i] == '\t')) ++i;
      if (i == end) return false;
      uint64_t number = 0;
      for (; i < end; ++i) {
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        if (digit >= base || number > (UINT64_MAX - digit) / base) return false;
        number = number * base + digit;
      }
      value = number;
      return true;
    }
    at = end + 1;
  }
  return false;
}

}  // namespace

void parseFdInfo(std::string_view text, FdInfo& info) {
  uint64_t value = 0;
  if (fieldOf(text, "flags:", 8, value)) info.accessMode = static_cast<int>(value & O_ACCMODE);
  if (fieldOf(text, "ino:", 10, value)) info.ino = value;
}

}  // namespace qd
