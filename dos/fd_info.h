// The start of a /proc/PID/fdinfo/FD file taken apart: the descriptor's
// access mode and the inode number of its file. The kernel writes
// "pos:", "flags:" (octal), "mnt_id:" and "ino:" (decimal) first, and lines
// of its own for some kinds of file after them.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string_view>

namespace qd {

struct FdInfo {
  int accessMode = O_RDWR;  // O_RDONLY, O_WRONLY or O_RDWR; O_RDWR when not given
  uint64_t ino = 0;         // 0 when not given
};

// Fills `info` from the "flags:" and "ino:" lines of `text`. A line cut off
// by the end of `text`, or whose number does not read, gives nothing, and
// `info` keeps what it held for that field.
void parseFdInfo(std::string_view text, FdInfo& info);

}  // namespace qd
