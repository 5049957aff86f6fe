// The media of drive C: over POSIX: the free space of the volume that holds
// a directory, presented so that a volume of any size is planned whole, and
// the mount that holds it, whose answer tells the caller whether a medium is
// there at all. Every other drive is not ready. Resolving the directory is
// left to dos/posix_paths.h; syncing a volume, to dos/posix_commit.h.
#pragma once

#include <cstdint>
#include <string>

#include "dos/dos.h"
#include "dos/posix_paths.h"

namespace qd::posix {

// The free space of the volume holding `dirPath` (or, if it does not exist
// yet, its nearest existing ancestor); `sectorsPerCluster` kDriveQueryFailed
// for a drive that is not ready or a failed query.
DiskFreeInfo diskFree(HostPaths& paths, uint8_t drive, const std::string& dirPath);
// The mount point of the volume holding `dirPath` (or its nearest existing
// ancestor): the topmost directory on the same device; "" for a drive that
// is not ready or a failed query.
std::string mediumMount(HostPaths& paths, uint8_t drive, const std::string& dirPath);

}  // namespace qd::posix
