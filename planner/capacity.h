// The destination disk's capacity: the new-disk prompt, the free-space query
// and report, every entry's cluster count and the `fitCount` table.
#pragma once

#include <cstdint>

#include "run/run.h"

namespace qd {

// Starts a disk cycle. At the first disk it notes where the destination's
// medium is mounted and whether the destination directory exists (making
// it first on an image the run has just made). From the second disk on it
// asks for a new disk, unless the last disk was passed over (and asks
// again, after "There is no disk in drive %s\n", while the destination had
// a medium of its own and that mount is not there). On every disk it removes from the copy list
// every entry whose target exists on it or is stored alike with an earlier entry's
// (refuseExistingTargets(): "File %s already exists; removing from copy
// list.\n"), and from the second disk on it makes the destination
// directory, with its missing parents, when it existed at the first disk
// (or this disk is an image just made) and this disk lacks it. Then it
// reads and reports the free space and sets `clusterBytes`, every entry's
// `clusters`, `firstFilled` and `fitCount`; an existing image of a series
// on which nothing fits is passed over (passOverDisk) and the next image
// planned. Returns 0 when at least one file can be placed, and 0 with
// `copyCount` 0 when every entry left was refused on this disk; kDiskFull
// after the disk-full line when a later disk has no room for the
// destination directory (the next disk is to be asked for); 1 after its
// message on Ctrl-C or end of input at the prompt, a failed query, a
// refused table or when nothing fits.
uint16_t prepareDisk(Run& run);

// In an image series, puts the disk in the drive aside when it is an image
// that existed before the run (not one it has just made) and takes the
// next image without asking, after "%s in drive %s can take none of the
// files: going on with the next image.\n" (the image, `destDrive`). False,
// saying nothing, for any other disk.
bool passOverDisk(Run& run);

// Syncs the destination volume, prints the new-disk prompt and waits for one
// key. Returns 0 for any key but Ctrl-C; 1 after "^C\n" for Ctrl-C (and for
// end of input, which the key read reports as Ctrl-C).
uint16_t promptNewDisk(Run& run);

// True when the disk in the drive may take files: the destination had no
// medium of its own at the first disk, or the same mount holds it now.
bool diskInDrive(Run& run);

// Removes from the copy list, in list order, every entry whose target path,
// as the disk will store it (Dos::settleName(), which also sets the name
// aside on the disk), names an entry of any kind on the disk in the drive or
// is the stored name of an earlier entry, each after "File %s already
// exists; removing from copy list.\n" on the standard error stream.
void refuseExistingTargets(Run& run);

// "Disk in drive %s has %lu bytes free.\n" on standard output, the figure
// formed in 64 bits.
void reportFreeSpace(Run& run);
// "%s: Not enough space to copy a file.\n" on the standard error stream.
void reportNoSpace(Run& run);

// Clusters a file of `size` bytes takes with clusters of `clusterBytes`
// bytes (above 0): the size rounded up, saturated at 65,535.
uint16_t clustersFor(uint32_t size, uint32_t clusterBytes);

}  // namespace qd
