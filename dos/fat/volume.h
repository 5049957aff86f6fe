// A FAT12, FAT16 or FAT32 volume over a block device: look-ups, listings,
// reading, and writing new files in two phases so that a file mover can
// never lose a file, whenever the power goes. The volume opens and checks
// the medium and ties its parts together in the order of writes below;
// the parts are the FAT table (fat_table.h), the directories
// (directory.h), names and aliases (names.h), and the files' writers and
// readers (file_io.h, which users of createTemp() and openRead() include).
//
// ORDER OF WRITES
// A new file reaches the medium in this order; a batch of files runs steps 1
// to 3 for each file, the flushes of step 4, step 5 for each file, one flush.
//   1. Data, into free clusters only, in long contiguous runs. Nothing
//      refers to those clusters yet: a cut leaves at most lost clusters.
//   2. The new chain's FAT entries, in every FAT copy. The changed FAT
//      sectors are kept and written at the next flush as contiguous runs,
//      one write per run and copy, so that a FAT12 entry that straddles two
//      sectors is never torn. Until an entry refers to the chain, a cut
//      leaves lost clusters (and FAT copies that differ in those entries),
//      which the temporary entry records (step 3).
//   3. The directory entry, under a hidden temporary 8.3 name, with size 0
//      and no first cluster, carrying our mark and a record of the clusters
//      its file holds (temporaryRecord()). Before any FAT sector is written
//      (at a flush, or when a FAT window is let go early) every live file's
//      record is brought up to date, written and flushed: whatever part of
//      the FAT a cut keeps, the clusters it shows taken by a file of ours
//      are recorded, and removeLeftovers() takes them back. The entry
//      reserves the slots that the final name needs and refers to nothing:
//      steps 1 to 3 are not yet flushed, and a cut
//      may keep any of their writes and lose the others, so an entry that
//      already named the chain could survive while the chain's FAT entries
//      were lost, and the next allocation would cross-link it. (Replaying
//      cuts with the chain named here, fsck.fat found "contains a free
//      cluster" in about one cut image in six, and a new file written onto
//      those images shared clusters with the temporary entry.)
//   4. Flush: the temporary entries and their records written and flushed,
//      then the FAT written, then flushed. Data and FAT entries are now on
//      the medium.
//   5. Commit: the entry's slots rewritten in place, in memory, and
//      written by the next flush with every other change to their sector
//      (one write per run of adjacent sectors, however many files of the
//      batch share them; the temporary entries of step 3 go out so at the
//      flush of step 4): the long-name entries, the alias (or the 8.3
//      name), the attributes, the first cluster and the size together. A
//      cut leaves either the
//      empty temporary entry or the whole file, never a target-named file
//      of the wrong size. commit() flushes first itself when step 4 has not
//      been done since the file was finished.
//   6. Flush. Only now may the caller delete the source.
// The slots of one name are kept inside one sector whenever the name fits
// in one (16 slots in a 512-byte sector: names of up to 195 characters), so
// that step 5 is a single sector write. A longer name may span sectors:
// they are written by one write where adjacent on the medium, else one
// write each, and a cut between them can leave an orphaned long-name part
// or the file under its alias alone, never a wrong size.
// Writes go out in the order above within each step; between two flushes
// the medium may keep any subset of them, and every such subset is sound.
// Slots skipped at the end of a directory to keep a name in one sector are
// marked deleted, never left as the end mark, so that nothing lies beyond
// the end of a directory.
// Other changes:
//   - A directory grows by a cluster that is zeroed and marked end of chain,
//     then a flush, then linked: a cut never links a cluster of old data
//     into a directory. A cut before the link leaves that one cluster lost,
//     unrecorded.
//   - A new directory: a temporary entry in the parent that records its
//     cluster, its cluster ("." and ".." and zeros) and its FAT entry (the
//     record flushed first, as in step 4), a flush, then its entry in the
//     parent in place of the temporary one (like step 5).
//   - remove(): the entry's slots marked deleted but for its short entry,
//     which becomes a temporary entry of ours that records the chain; a
//     flush, then the chain freed in every FAT copy, a flush, then that
//     entry marked deleted too. A cut leaves at most clusters that the
//     record names, which the next run takes back, never an entry that
//     points at free (and soon reused) clusters.
//   - abandon(): the temporary entry's slots marked deleted and the chain
//     freed. The entry never referred to the chain, so no flush is needed
//     between the two.
//   - FSInfo (FAT32) is a hint and is never trusted: free clusters are
//     counted from the FAT at open. Before the first FAT change after open
//     its free count and next-free hint are set to "unknown" and flushed, so
//     that no cut leaves a stale count; close() writes the counted figures.
//   - A flush with nothing written since the last one does not reach the
//     device.
//
// A Volume is used from one thread. Every count read from the medium is
// checked before use (cluster numbers, chains that loop or leave the
// volume, directory sizes, entry sizes against their chains); a hostile
// image makes open() or the operation fail, never crash, hang or write
// outside the device.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dos/fat/block_device.h"
#include "dos/fat/layout.h"
#include "dos/fat/names.h"

namespace qd::fat {

// Why an operation failed.
enum class Error : uint8_t {
  kNone,
  kDirectoryFull,  // no slot left: a full fixed root, or a directory at its size limit
  kDiskFull,       // no free cluster left
  kIoError,        // the device failed a read, write or flush
  kNotFound,       // a path component does not exist, or is not a directory
  kExists,         // the name is already taken in that directory
  kInvalidName,    // empty, too long, or "." / ".."
  kCorrupt,        // the medium holds something invalid (bad chain, bad directory)
  kChanged,        // remove(): the entry is no longer the file that was expected
  kState,          // an operation out of order (commit before finish, ...)
};

// Name of an `Error` value, for messages and tests.
const char* errorName(Error error);

// Where a directory entry lives.
struct EntryRef {
  uint32_t dirCluster = 0;  // first cluster of the directory; 0: the fixed root of FAT12/16
  uint32_t slot = 0;        // index of the short entry within the directory
  uint16_t slotCount = 0;   // long-name entries and the short entry
  bool operator==(const EntryRef&) const = default;
};

struct Entry {
  std::string name;       // the long name (UTF-8) if any, else shortName in the case its
                          // entry records ("readme.txt" for README.TXT with both case flags)
  std::string shortName;  // "NAME.EXT", or "NAME" without an extension
  uint8_t attributes = 0;
  uint32_t size = 0;
  uint16_t dosTime = 0;
  uint16_t dosDate = 0;
  uint32_t firstCluster = 0;
  EntryRef ref;
  bool isDirectory() const { return (attributes & kAttrDirectory) != 0; }
};

class FileWriter;
class FileReader;

class Volume {
 public:
  // Reads and checks the boot sector, counts the free clusters from the FAT
  // (every entry checked) and returns the volume; nullptr when `device`
  // holds no valid FAT volume or cannot be read, with the reason in `*why`
  // when given. `device` must outlive the volume.
  static std::unique_ptr<Volume> open(BlockDevice& device, std::string* why);
  ~Volume();
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  uint32_t bytesPerSector() const;
  uint32_t sectorsPerCluster() const;
  uint32_t bytesPerCluster() const;
  // Data clusters of the volume.
  uint32_t totalClusters() const;
  // Free data clusters, counted from the FAT and kept up to date.
  uint32_t freeClusters() const;
  FatType fatType() const;
  const Bpb& bpb() const;

  // Why the last failing call failed; kNone when none did.
  Error lastError() const;

  // The entry at `path`: components split on '\' or '/', "." and ".."
  // understood, "" or "\" the root (a directory entry named "\" with
  // cluster 0 / the FAT32 root cluster). Long names and aliases are matched
  // without regard to ASCII case. nullopt when absent or unreadable
  // (lastError() tells which).
  std::optional<Entry> lookup(std::string_view path);
  // The entries of directory `dirPath` in directory order, "." and "..",
  // deleted entries and the volume label left out (hidden temporary entries
  // included: they are files on the medium). False when it is not a
  // directory or cannot be read.
  bool list(std::string_view dirPath, std::vector<Entry>& out);
  // Creates the directory `path`; its parent must exist. False when it
  // exists (kExists), the parent is missing (kNotFound), or the directory
  // or disk is full. Flushes as it goes (see the order above).
  bool makeDirectory(std::string_view path);

  // Starts a new file to be named `finalName` in directory `dirPath`:
  // checks the name is free and reserves the slots it needs. nullptr when
  // the directory is full (kDirectoryFull), no cluster is left to grow it
  // (kDiskFull), the name is taken (kExists) or invalid (kInvalidName), or
  // the device fails (kIoError); lastError() tells which.
  std::unique_ptr<FileWriter> createTemp(std::string_view dirPath, std::string_view finalName);
  // Writes the changed FAT sectors to every copy and flushes the device.
  // False when the device fails (kIoError).
  bool flush();
  // flush(), then on FAT32 the counted free clusters and next-free hint
  // written to FSInfo and flushed. The volume stays usable.
  bool close();

  // Opens the file at `path` for reading; nullptr when it is absent, a
  // directory, or its chain is invalid (kCorrupt).
  std::unique_ptr<FileReader> openRead(std::string_view path);
  // Deletes the file `expected` (as lookup() or list() gave it) only if its
  // slot still holds the same file: same short name, first cluster, size
  // and time (else kChanged). Frees its chain in every FAT copy. Refuses
  // directories (kState). Flushes between the two (see the order above).
  bool remove(const Entry& expected);
  // Deletes the hidden temporary entries of ours (isTemporaryName() and our
  // mark, see temporaryRecord()) that an interrupted run left in `dirPath`
  // and that no live writer owns, after taking back the clusters each
  // records that no entry of the volume holds. Every other entry, a user's
  // file of such a name included, and every other lost cluster are left
  // alone. False on failure.
  bool removeStaleTemporaries(std::string_view dirPath);
  // The same for every directory of the volume.
  bool removeLeftovers();
  // Sets `name` aside for a file still to come in directory `dirPath`
  // (which may not exist yet): aliases chosen there avoid its stored name
  // (storedName()) for as long as the volume is open. False (kInvalidName)
  // for a name that cannot be stored.
  bool setAsideName(std::string_view dirPath, std::string_view name);

  // The volume's state and workings, private to volume.cc.
  struct Impl;

 private:
  friend class FileWriter;
  explicit Volume(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qd::fat
