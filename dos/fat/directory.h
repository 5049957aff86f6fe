// The directories of a volume: their slots cached in memory as on the
// medium, parsed into entries with indexes by long name, alias and 8.3
// name that every change to a slot keeps in step; paths resolved; slots
// reserved for new entries (inside one sector where the name fits, the
// directory grown by a cluster when full), names laid into them or marked
// deleted, and the changed sectors written. Operations return false (or
// nullptr, nullopt) on failure with the reason in the medium's lastError.
// Which names are valid and how aliases are formed is names.h's; the
// clusters are the FAT table's; when a laid name may reach the medium is
// the volume's (see the order of writes in volume.h).
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dos/fat/fat_table.h"
#include "dos/fat/medium.h"
#include "dos/fat/names.h"
#include "dos/fat/volume.h"

namespace qd::fat {

// The 8.3 names of the "." and ".." entries that open a subdirectory.
inline constexpr RawName kDotName = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
inline constexpr RawName kDotDotName = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// One parsed directory entry, with where it lies.
struct Parsed {
  Entry entry;
  std::u16string longName;  // empty when the entry has none
  RawName raw{};
};

// A directory in memory.
struct Dir {
  uint32_t first = 0;              // 0: the fixed root
  std::vector<uint32_t> clusters;  // empty for the fixed root
  std::vector<uint8_t> bytes;      // every slot, as on the medium (plus reservations)
  // The fixed root's last sector past its last slot, as read: a root that
  // ends inside a sector is written with these bytes behind it, unchanged.
  std::vector<uint8_t> tail;
  uint32_t end = 0;  // first slot of the free tail
  uint64_t lastUse = 0;
  uint32_t pins = 0;  // live reservations and changes in progress here
  // The parsed entries by the slot of their short entry (so in directory
  // order), and indexes of them, built on first use and kept in step with
  // `bytes` by every change to a slot, so that a look-up does not parse
  // the directory again.
  bool indexed = false;
  std::map<uint32_t, Parsed> parsed;
  std::unordered_map<std::u16string, std::vector<uint32_t>> byLongName;  // foldLong()
  std::unordered_map<std::string, std::vector<uint32_t>> byShortName;    // asciiUpper()
  // The 8.3 name of every short entry below `end` ("." and "..", labels
  // and temporary entries too), as the alias generator must avoid them.
  std::map<uint32_t, std::string> rawAt;
  std::unordered_map<std::string, std::vector<uint32_t>> byRawName;
  // The slots that live reservations hold (their long-name slots read as
  // deleted until the commit); sized with `bytes` when a reservation is made.
  std::vector<bool> held;
  // So that a search for free slots and a choice of alias go on where the
  // last one stopped rather than from the start: for each run length, a
  // slot before which no run of that many free slots starts (lowered by
  // every change that may free a slot); for each alias basis, the tail
  // to try first (forgotten when an alias leaves the directory).
  std::array<uint32_t, kMaxLongEntries + 2> runFrom{};
  std::unordered_map<std::string, uint32_t> aliasNext;
  // Sectors (by index within `bytes`) changed in memory and not yet
  // written: what a batch's files change in one sector goes out together.
  std::set<uint32_t> unwritten;
  uint32_t slots() const { return static_cast<uint32_t>(bytes.size() / kDirEntrySize); }
};

// The slots a new file holds in its directory from its creation until it
// commits or is abandoned, under a hidden temporary entry.
struct Reservation {
  uint32_t dirCluster = 0;
  uint32_t firstSlot = 0;     // first slot of the reserved run
  uint32_t markFrom = 0;      // first slot to write with it (skipped slots before the run)
  uint16_t slotCount = 0;     // long-name slots and the short entry
  RawName tempName{};         // the temporary entry's 8.3 name
  std::u16string foldedName;  // the final name, foldLong(), to refuse it to others meanwhile
  uint32_t shortSlot() const { return firstSlot + slotCount - 1; }
};

class Directories {
 public:
  Directories(Medium& medium, FatTable& fat) : m_(medium), fat_(fat) {}

  // The directory whose first cluster is `first` (0: the root), from the
  // cache or read and checked; nullptr when unreadable (kCorrupt, kIoError).
  Dir* load(uint32_t first);
  // The entry at `path` (see Volume::lookup()); nullopt (kNotFound,
  // kCorrupt, kIoError) when it cannot be reached.
  std::optional<Entry> lookup(std::string_view path);
  // The directory at `path`; nullptr (kNotFound, kCorrupt, kIoError) when
  // it cannot be reached.
  Dir* resolve(std::string_view path);
  // The entries of `d` by slot, parsed on first use.
  const std::map<uint32_t, Parsed>& parse(Dir& d);
  // The entry of `d` named `name` (long name or alias, any ASCII case); the
  // first in directory order when the medium holds more than one.
  const Parsed* find(Dir& d, std::string_view name);
  // True when a live reservation of directory `dirFirst` is for `name`.
  bool pendingNameTaken(uint32_t dirFirst, std::string_view name) const;
  // True when a live reservation holds the short entry at `slot` of `dirFirst`.
  bool reservedAt(uint32_t dirFirst, uint32_t slot) const;

  // Finds `count` free slots for one name, inside one sector when the name
  // fits in one; grows a cluster directory when it has none (kDirectoryFull
  // for a full fixed root or a directory at its size limit). Marks the
  // slots skipped past the end mark as deleted and sets `markFrom` to the
  // first of them (the first slot when none was skipped): they must reach
  // the medium with the name. Returns the first slot.
  std::optional<uint32_t> reserveSlots(Dir& d, uint32_t count, uint32_t& markFrom);
  // Reserves the slots of a new file's name in `d` and lays its temporary
  // entry there (hidden, empty, under a fresh temporary name), in memory
  // only. The reservation lives until release(); nullptr on failure.
  Reservation* reserve(Dir& d, std::u16string_view foldedName, uint16_t count);
  // Ends a reservation (its slots are the caller's to clear or commit).
  void release(Reservation* r);

  // Sets `foldedName` (foldedStoredName()) aside in directory `dirFirst`:
  // aliases chosen there from now on avoid it.
  void setAside(uint32_t dirFirst, std::u16string foldedName);
  // A name free in `d` for the alias of `name`, other than the entry at
  // `exceptSlot`, and not the name of a live reservation of `d` or one set
  // aside there; false (kDirectoryFull) when every alias is taken.
  bool makeAliasFor(Dir& d, std::string_view name, uint32_t exceptSlot, RawName& out);
  // A temporary 8.3 name that no entry of `d` has, reserved ones included;
  // nullopt (kDirectoryFull) when every one is taken.
  std::optional<RawName> freshTempName(Dir& d);
  // The short entry in `slot` of `d` as it is in memory, and its change.
  ShortEntry shortAt(Dir& d, uint32_t slot);
  void writeShort(Dir& d, uint32_t slot, const ShortEntry& se);
  // Lays the long-name entries and the short entry of a name into slots
  // [first, first + count).
  void layName(Dir& d, uint32_t first, uint16_t count, std::u16string_view longName,
               const ShortEntry& se);
  // Marks slots [first, first + count) deleted.
  void clearSlots(Dir& d, uint32_t first, uint32_t count);
  // Writes the sectors that hold slots [from, to), one write per run of
  // sectors adjacent on the medium.
  bool writeSlots(Dir& d, uint32_t from, uint32_t to);
  // Notes the sectors that hold slots [from, to) to be written by the next
  // writeUnwritten(); until then the directory stays in memory.
  void writeLater(Dir& d, uint32_t from, uint32_t to);
  // Writes every noted sector of every directory, one write per run of
  // sectors adjacent on the medium.
  bool writeUnwritten();

 private:
  uint32_t maxDirClusters() const;
  bool readClusters(const std::vector<uint32_t>& clusters, uint8_t* out);
  void evict(size_t incoming);
  uint64_t byteOffset(const Dir& d, size_t at) const;
  bool writeBytes(Dir& d, size_t lo, size_t hi);
  void parseRange(Dir& d, uint32_t from, uint32_t to);
  void addParsed(Dir& d, uint32_t slot, Parsed p);
  void addRawNames(Dir& d, uint32_t from, uint32_t to);
  void touched(Dir& d, uint32_t from, uint32_t to);
  static void mayFree(Dir& d, uint32_t from);
  bool grow(Dir& d);
  bool shortTaken(Dir& d, const RawName& raw, uint32_t exceptSlot);
  bool heldFor(uint32_t dirFirst, const RawName& raw) const;
  bool pendingFolded(uint32_t dirFirst, const std::u16string& folded) const;
  Entry rootEntry() const;

  Medium& m_;
  FatTable& fat_;
  std::vector<std::unique_ptr<Dir>> dirs_;
  std::list<Reservation> reservations_;
  // The live reservations by address and by final name (foldedName, with
  // their directories), so that a batch of many files neither looks for a
  // name nor ends a reservation by a walk of the whole batch.
  std::unordered_map<const Reservation*, std::list<Reservation>::iterator> reservationAt_;
  std::unordered_multimap<std::u16string, uint32_t> pendingNames_;
  std::map<uint32_t, std::set<std::u16string>> setAside_;  // by directory
  uint16_t tempCounter_ = 0;
};

}  // namespace qd::fat
