// Fuzzes the reading of /proc/PID/fdinfo text (the flags and inode lines
// among whatever else a kind of file adds). Input: the text as read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dos/fd_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qd::FdInfo info;
  qd::parseFdInfo(std::string_view(reinterpret_cast<const char*>(data), size), info);
  // An access mode is only ever the two access bits.
  if (info.accessMode < 0 || info.accessMode > 3) std::abort();
  return 0;
}
