// The media of drive C: over POSIX: the free space of the volume that holds
// a directory, presented so that a volume of any size is planned whole, and
// the mount that holds it, whose answer tells the caller whether a medium is
// there at all, and the room of just-deleted files settled before a plan.
// Every other drive is not ready. Resolving the directory is left to
// dos/posix_paths.h; syncing a volume for the copies, to dos/posix_commit.h.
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
// Makes the room of files deleted just before (by the user, or by the sweep
// of a killed run's copies) count as free on a volume that shows it only
// once its transaction commits (btrfs): syncs that volume. Nothing
// elsewhere, and nothing reported: the figures are then merely as the
// volume gives them.
void settleFreedRoom(HostPaths& paths, uint8_t drive, const std::string& dirPath);
// The mount point of the volume holding `dirPath` (or its nearest existing
// ancestor): the topmost directory on the same device; "" for a drive that
// is not ready or a failed query.
std::string mediumMount(HostPaths& paths, uint8_t drive, const std::string& dirPath);

}  // namespace qd::posix
