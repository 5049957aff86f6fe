#include "dos/fat/volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include "dos/fat/block_device.h"
#include "dos/fat/file_io.h"
#include "dos/fat/format.h"
#include "dos/fat/layout.h"

namespace qd::fat {
namespace {

constexpr DosStamp kStamp{(13 << 11) | (45 << 5) | 15, (46 << 9) | (12 << 5) | 22};

std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 rng(seed);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

std::unique_ptr<MemoryDevice> floppy(uint32_t kb = 1440) {
  auto dev = std::make_unique<MemoryDevice>(uint64_t{kb} * 1024);
  EXPECT_TRUE(formatFloppy(*dev, kb, 1, nullptr));
  return dev;
}

// Writes one file the way a mover does: data, finish, flush, commit, flush.
bool putFile(Volume& vol, std::string_view dir, std::string_view name,
             const std::vector<uint8_t>& bytes, uint8_t attributes = 0) {
  auto w = vol.createTemp(dir, name);
  if (!w) return false;
  if (!w->write(bytes) || !w->finish(kStamp.time, kStamp.date, attributes)) return false;
  return vol.flush() && w->commit() && vol.flush();
}

std::optional<std::vector<uint8_t>> readAll(Volume& vol, std::string_view path) {
  auto r = vol.openRead(path);
  if (!r) return std::nullopt;
  std::vector<uint8_t> out(r->size());
  size_t got = 0;
  while (got < out.size()) {
    size_t n =
        r->read(std::span<uint8_t>(out).subspan(got, std::min<size_t>(7000, out.size() - got)));
    if (n == 0) break;
    got += n;
  }
  if (r->failed() || got != out.size()) return std::nullopt;
  return out;
}

uint32_t clustersOf(const Volume& vol, size_t bytes) {
  return static_cast<uint32_t>((bytes + vol.bytesPerCluster() - 1) / vol.bytesPerCluster());
}

TEST(Volume, FreeClustersAreCountedAsEntryByEntryOnOddSizes) {
  struct Case {
    FatType type;
    uint64_t bytes;  // of the volume, clusters of 512 bytes: odd cluster counts
  };
  // FAT12 entry by entry; FAT16 within one piece of the count; FAT32 across
  // pieces of 1 MiB, with the last FAT sector only partly used.
  const Case cases[] = {
      {FatType::kFat12, 1000 * 1024 + 3 * 512},
      {FatType::kFat16, 20011 * 512},
      {FatType::kFat32, 70001 * 512},
      {FatType::kFat32, 600011 * 512},
  };
  char pattern[] = "/tmp/qd-count-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string image = std::string(pattern) + "/count.img";
  uint32_t seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::remove(image.c_str());
    auto dev = FileDevice::open(image, true, c.bytes, nullptr);  // sparse
    ASSERT_TRUE(dev);
    std::optional<Bpb> bpb = volumeBpb(c.bytes, 1, c.type);
    ASSERT_TRUE(bpb);
    ASSERT_TRUE(formatVolume(*dev, *bpb, nullptr));
    const uint64_t fatAt = uint64_t{bpb->reservedSectors} * bpb->bytesPerSector;
    std::vector<uint8_t> fat(size_t{bpb->fatSectors} * bpb->bytesPerSector);
    ASSERT_TRUE(dev->read(fatAt, fat));
    const uint32_t last = bpb->clusterCount + 1;
    const uint32_t slack = static_cast<uint32_t>(fat.size() * 2 /
                                                 (c.type == FatType::kFat32   ? 8
                                                  : c.type == FatType::kFat16 ? 4
                                                                              : 3));
    std::mt19937 rng(++seed);
    // Runs of free and used entries, the used ones with any value: only the
    // reserved top bits set (free on FAT32), bad, ends of chains; the entries
    // past the last cluster are used too, and must not count.
    for (uint32_t cl = 2; cl < slack;) {
      uint32_t run = 1 + static_cast<uint32_t>(rng() % 300);
      uint32_t kind = static_cast<uint32_t>(rng() % 4);
      for (uint32_t i = 0; i < run && cl < slack; ++i, ++cl) {
        uint32_t v = kind == 0   ? 0
                     : kind == 1 ? 0xF0000000u
                                 : 2 + static_cast<uint32_t>(rng() % last);
        if (cl > last) v = 7;
        if (c.type == FatType::kFat12) v &= 0xFFF;
        if (c.type == FatType::kFat16) v &= 0xFFFF;
        if (c.type != FatType::kFat32 && v == 0xF0000000u) v = 0;
        fatSet(c.type, fat, cl, v);
        // The reserved bits go in by hand: the FAT's own writes keep them.
        if (c.type == FatType::kFat32) fat[size_t{cl} * 4 + 3] |= static_cast<uint8_t>(v >> 24);
      }
    }
    // The FAT32 root keeps its one cluster.
    if (c.type == FatType::kFat32) fatSet(c.type, fat, bpb->rootCluster, 0x0FFFFFFF);
    uint32_t naive = 0;
    for (uint32_t cl = 2; cl <= last; ++cl) {
      if ((fatGet(c.type, fat, cl) & 0x0FFFFFFFu) == 0) ++naive;
    }
    ASSERT_GT(naive, 0u);
    ASSERT_LT(naive, bpb->clusterCount);
    ASSERT_TRUE(dev->write(fatAt, fat));
    auto vol = Volume::open(*dev, nullptr);
    ASSERT_TRUE(vol);
    EXPECT_EQ(vol->totalClusters(), bpb->clusterCount);
    EXPECT_EQ(vol->freeClusters(), naive);
  }
  std::remove(image.c_str());
  std::remove(pattern);
}

TEST(Volume, WritesCommitsAndReadsBackEveryKindOfName) {
  struct Case {
    std::string name;
    size_t size;
    std::string alias;   // the 8.3 name the entry gets
    std::string lookAs;  // another spelling that finds it
  };
  const Case cases[] = {
      {"README.TXT", 5000, "README.TXT", "readme.txt"},
      {"EMPTY", 0, "EMPTY", "empty"},
      {"ONE.BIN", 1, "ONE.BIN", "One.Bin"},
      {"SECTOR.BIN", 512, "SECTOR.BIN", "SECTOR.BIN"},
      {"a long file name.txt", 513, "ALONGF~1.TXT", "A LONG FILE NAME.TXT"},
      {"lower.txt", 100000, "LOWER.TXT", "LOWER.TXT"},
      {"MIXED.txt", 10, "MIXED.TXT", "mixed.TXT"},
      {"ReadMe.md", 20, "README~1.MD", "readme.md"},
      {"\xC3\x9C"
       "ber Stra\xC3\x9F"
       "e.dat",
       3000, "_BERST~1.DAT",
       "\xC3\x9C"
       "BER STRA\xC3\x9F"
       "E.DAT"},
      {"bad\xFF"
       "byte.bin",
       10, "BAD_BY~1.BIN",
       "BAD\xFF"
       "BYTE.BIN"},
      {std::string(195, 'n'), 700, "NNNNNN~1", std::string(195, 'N')},
      {std::string(250, 'm') + ".dat", 9000, "MMMMMM~1.DAT", std::string(250, 'M') + ".DAT"},
  };
  auto dev = floppy();
  auto vol = Volume::open(*dev, nullptr);
  ASSERT_TRUE(vol);
  uint32_t free = vol->freeClusters();
  uint32_t seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(putFile(*vol, "", c.name, pattern(c.size, ++seed), kAttrReadOnly));
    free -= clustersOf(*vol, c.size);
    EXPECT_EQ(vol->freeClusters(), free);
  }
  // A fresh look at the medium sees the same.
  auto again = Volume::open(*dev, nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->freeClusters(), free);
  seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = again->lookup(c.lookAs);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, c.name[0] == 'b' ? std::string("bad\xEF\xBF\xBD"
                                                      "byte.bin")
                                        : c.name);
    EXPECT_EQ(e->shortName, c.alias);
    EXPECT_EQ(e->size, c.size);
    EXPECT_EQ(e->attributes, kAttrReadOnly | kAttrArchive);
    EXPECT_EQ(e->dosTime, kStamp.time);
    EXPECT_EQ(e->dosDate, kStamp.date);
    EXPECT_TRUE(again->lookup(c.alias));
    auto bytes = readAll(*again, c.name);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, pattern(c.size, ++seed));
  }
  std::vector<Entry> entries;
  ASSERT_TRUE(again->list("\\", entries));
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].shortName, cases[i].alias);
}

TEST(Volume, AliasesStayUniqueInADirectory) {
  auto dev = floppy();
  auto vol = Volume::open(*dev, nullptr);
  ASSERT_TRUE(vol);
  ASSERT_TRUE(vol->makeDirectory("GAMES"));
  for (int i = 1; i <= 12; ++i) {
    ASSERT_TRUE(
        putFile(*vol, "GAMES", "game number " + std::to_string(i) + ".exe", pattern(10, 1)));
  }
  // Same basis in another directory starts again at ~1.
  ASSERT_TRUE(putFile(*vol, "", "game number 1.exe", pattern(10, 1)));
  std::vector<Entry> entries;
  ASSERT_TRUE(vol->list("games", entries));
  ASSERT_EQ(entries.size(), 12u);
  for (int i = 1; i <= 12; ++i) {
    std::string want =
        i < 10 ? "GAMENU~" + std::to_string(i) + ".EXE" : "GAMEN~" + std::to_string(i) + ".EXE";
    EXPECT_EQ(entries[i - 1].shortName, want);
    auto e = vol->lookup("games\\" + want);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "game number " + std::to_string(i) + ".exe");
  }
  EXPECT_EQ(vol->lookup("GAMENU~1.EXE")->name, "game number 1.exe");
}

TEST(Volume, ExistingNamesAreRefusedInAnyCase) {
  auto dev = floppy();
  auto vol = Volume::open(*dev, nullptr);
  ASSERT_TRUE(vol);
  ASSERT_TRUE(putFile(*vol, "", "Report 2024.doc", pattern(5, 1)));
  ASSERT_TRUE(putFile(*vol, "", "DATA.BIN", pattern(5, 1)));
  for (const char* name : {"report 2024.DOC", "REPORT~1.DOC", "data.bin", "DATA.BIN"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(vol->createTemp("", name));
    EXPECT_EQ(vol->lastError(), Error::kExists);
  }
  // Two writers of one name: the second is refused while the first lives.
  auto first = vol->createTemp("", "new.txt");
  ASSERT_TRUE(first);
  EXPECT_FALSE(vol->createTemp("", "NEW.TXT"));
  EXPECT_EQ(vol->lastError(), Error::kExists);
  first->abandon();
  EXPECT_TRUE(vol->createTemp("", "NEW.TXT"));
  for (const char* name : {"", ".", "..", "a\\b", "a/b"}) {
    EXPECT_FALSE(vol->createTemp("", name)) << name;
    EXPECT_EQ(vol->lastError(), Error::kInvalidName);
  }
  EXPECT_FALSE(vol->createTemp("", std::string(256, 'x')));
  EXPECT_FALSE(vol->createTemp("NOWHERE", "x.txt"));
  EXPECT_EQ(vol->lastError(), Error::kNotFound);
  EXPECT_FALSE(vol->createTemp("DATA.BIN", "x.txt"));
  EXPECT_EQ(vol->lastError(), Error::kNotFound);
}

// Three flushes for the whole batch: the temporary entries with the
// clusters they record, then data and FAT, then the names.
TEST(Volume, ABatchSharesThreeFlushesAndNamesAppearOnlyAtCommit) {
  auto dev = floppy();
  auto vol = Volume::open(*dev, nullptr);
  ASSERT_TRUE(vol);
  uint64_t flushesBefore = dev->flushCount();
  std::vector<std::unique_ptr<FileWriter>> writers;
  // Long and short names mixed: a short name must not land in the slots a
  // pending long name holds.
  auto nameOf = [](int i) {
    return i % 2 ? "B" + std::to_string(i) + ".TXT" : "batch file " + std::to_string(i) + ".txt";
  };
  for (int i = 0; i < 5; ++i) {
    auto w = vol->createTemp("", nameOf(i));
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write(pattern(3000, static_cast<uint32_t>(i))));
    ASSERT_TRUE(w->finish(kStamp.time, kStamp.date, 0));
    writers.push_back(std::move(w));
  }
  EXPECT_FALSE(vol->lookup(nameOf(0)));
  EXPECT_FALSE(vol->lookup(nameOf(1)));
  std::vector<Entry> entries;
  ASSERT_TRUE(vol->list("", entries));
  ASSERT_EQ(entries.size(), 5u);
  for (const Entry& e : entries) {
    EXPECT_TRUE(isTemporaryName(e.shortName)) << e.shortName;
    EXPECT_EQ(e.attributes & kAttrHidden, kAttrHidden);
    EXPECT_EQ(e.size, 0u);
    EXPECT_EQ(e.firstCluster, 0u);
  }
  ASSERT_TRUE(vol->flush());
  for (auto& w : writers) {
    ASSERT_TRUE(w->commit());
    ASSERT_TRUE(w->committed());
    EXPECT_EQ(w->committed()->name, w->finalName());
  }
  ASSERT_TRUE(vol->flush());
  EXPECT_EQ(dev->flushCount() - flushesBefore, 3u);
  auto reopened = Volume::open(*dev, nullptr);
  ASSERT_TRUE(reopened->list("", entries));
  ASSERT_EQ(entries.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(entries[static_cast<size_t>(i)].name, nameOf(i));
    EXPECT_EQ(*readAll(*reopened, nameOf(i)), pattern(3000, static_cast<uint32_t>(i)));
  }
}

TEST(Volume, ABatchOfSmallFilesWritesEachSharedDirectorySectorOncePerFlush) {
  auto dev = floppy();
  RecordingDevice recorder(*dev);
  auto vol = Volume::open(recorder, nullptr);
  ASSERT_TRUE(vol);
  ASSERT_TRUE(putFile(*vol, "", "FIRST.TXT", pattern(10, 9)));  // FSInfo and first writes done
  recorder.clearEvents();
  // 15 names fill the rest of the root's first sector; 15 more go on in
  // the second. All finished first, then named, as a copy batch does.
  std::vector<std::unique_ptr<FileWriter>> writers;
  for (int i = 0; i < 30; ++i) {
    auto w = vol->createTemp("", "S" + std::to_string(i) + ".DAT");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write(pattern(100 + static_cast<size_t>(i), static_cast<uint32_t>(i))));
    writers.push_back(std::move(w));
  }
  for (auto& w : writers) ASSERT_TRUE(w->finish(kStamp.time, kStamp.date, 0));
  ASSERT_TRUE(vol->flush());
  for (auto& w : writers) ASSERT_TRUE(w->commit());
  ASSERT_TRUE(vol->flush());
  const uint64_t rootAt = 19 * 512, rootEnd = rootAt + 14 * 512, dataAt = 33 * 512;
  size_t rootWrites = 0, dataWrites = 0, flushes = 0;
  std::vector<size_t> rootWritesPerFlush;
  for (const RecordingDevice::Event& e : recorder.events()) {
    if (e.isFlush) {
      ++flushes;
      rootWritesPerFlush.push_back(rootWrites);
      continue;
    }
    if (e.offset >= rootAt && e.offset < rootEnd) ++rootWrites;
    if (e.offset >= dataAt) {
      ++dataWrites;
      // Each file's data goes out whole with the zeros behind it.
      EXPECT_EQ(e.bytes.size() % 512, 0u) << e.offset;
    }
  }
  // The temporary entries with their records, then data and FAT, then the
  // names.
  EXPECT_EQ(flushes, 3u);
  EXPECT_EQ(dataWrites, 30u);
  // The two sectors, adjacent: one write of both for the temporary
  // entries, none with the FAT, one for the names.
  EXPECT_EQ(rootWritesPerFlush, (std::vector<size_t>{1, 1, 2}));
  auto fresh = Volume::open(*dev, nullptr);
  for (int i = 0; i < 30; ++i) {
    std::string name = "S" + std::to_string(i) + ".DAT";
    EXPECT_EQ(readAll(*fresh, name),
              pattern(100 + static_cast<size_t>(i), static_cast<uint32_t>(i)))
        << name;
  }
}

TEST(Volume, InterleavedWritersKeepTheirOwnBytes) {
  for (uint32_t kb : {1440u, 720u}) {
    SCOPED_TRACE(kb);
    auto dev = floppy(kb);
    auto vol = Volume::open(*dev, nullptr);
    auto a = vol->createTemp("", "first.bin");
    auto b = vol->createTemp("", "second.bin");
    std::vector<uint8_t> da = pattern(70001, 1), db = pattern(50003, 2);
    // Pieces of odd sizes, taken in turn, so that each run breaks mid-cluster.
    size_t pa = 0, pb = 0, step = 333;
    while (pa < da.size() || pb < db.size()) {
      size_t na = std::min(step, da.size() - pa), nb = std::min(step + 100, db.size() - pb);
      ASSERT_TRUE(a->write(std::span<const uint8_t>(da).subspan(pa, na)));
      ASSERT_TRUE(b->write(std::span<const uint8_t>(db).subspan(pb, nb)));
      pa += na, pb += nb, step = step * 7 % 5000 + 1;
    }
    ASSERT_TRUE(a->finish(kStamp.time, kStamp.date, 0));
    ASSERT_TRUE(b->finish(kStamp.time, kStamp.date, 0));
    ASSERT_TRUE(vol->flush() && a->commit() && b->commit() && vol->flush());
    auto again = Volume::open(*dev, nullptr);
    EXPECT_EQ(*readAll(*again, "first.bin"), da);
    EXPECT_EQ(*readAll(*again, "second.bin"), db);
  }
}

TEST(Volume, CommitWithoutAFlushFlushesFirst) {
  auto dev = floppy();
  auto vol = Volume::open(*dev, nullptr);
  auto w = vol->createTemp("", "X.TXT");
  ASSERT_TRUE(w->write(pattern(100, 1)));
  EXPECT_FALSE(w->commit());
  EXPECT_EQ(w->error(), Error::kState);
  ASSERT_TRUE(w->finish(kStamp.time, kStamp.date, 0));
  uint64_t before = dev->flushCount();
  ASSERT_TRUE(w->commit());
  // The temporary entry's record, then data and FAT.
  EXPECT_EQ(dev->flushCount(), before + 2);
  EXPECT_FALSE(w->write(pattern(1, 1)));
}

TEST(Volume, FullRootIsDirectoryFullAndLongNamesStayInOneSector) {
  auto dev = floppy();
  auto vol = Volume::open(*dev, nullptr);
  ASSERT_TRUE(vol);
  // 15 short names leave one slot in the first sector; a 3-slot long name
  // goes to the next sector and the lone slot is marked deleted.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(putFile(*vol, "", "F" + std::to_string(i), {}));
  ASSERT_TRUE(putFile(*vol, "", "a name of twenty chars", pattern(1, 1)));
  auto e = vol->lookup("a name of twenty chars");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ref.slot, 18u);
  EXPECT_EQ(e->ref.slotCount, 3u);
  const uint32_t rootAt = 19 * 512;
  EXPECT_EQ(dev->bytes()[rootAt + 15 * 32], kEntryDeleted);
  // Fill the rest with short names: 224 slots in all.
  int made = 0;
  while (true) {
    auto w = vol->createTemp("", "G" + std::to_string(made));
    if (!w) break;
    ASSERT_TRUE(w->finish(kStamp.time, kStamp.date, 0));
    ASSERT_TRUE(w->commit());
    ++made;
  }
  EXPECT_EQ(vol->lastError(), Error::kDirectoryFull);
  // The skipped slot takes a short name later: 224 slots, 18 used before.
  EXPECT_EQ(made, 224 - 18);
  ASSERT_TRUE(vol->flush());
  // A removal frees a slot again.
  ASSERT_TRUE(vol->remove(*vol->lookup("G0")));
  EXPECT_TRUE(vol->createTemp("", "G0"));
}

TEST(Volume, FullDiskIsDiskFullAndAbandonGivesEverythingBack) {
  auto dev = floppy();
  auto vol = Volume::open(*dev, nullptr);
  ASSERT_TRUE(vol);
  const uint32_t free = vol->freeClusters();
  ASSERT_EQ(free, 2847u);
  auto w = vol->createTemp("", "too big.bin");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->write(pattern(free * 512 + 1, 1)));
  EXPECT_EQ(w->error(), Error::kDiskFull);
  EXPECT_EQ(vol->lastError(), Error::kDiskFull);
  EXPECT_EQ(vol->freeClusters(), 0u);
  w->abandon();
  EXPECT_EQ(vol->freeClusters(), free);
  ASSERT_TRUE(vol->flush());
  std::vector<Entry> entries;
  ASSERT_TRUE(vol->list("", entries));
  EXPECT_TRUE(entries.empty());
  auto reopened = Volume::open(*dev, nullptr);
  EXPECT_EQ(reopened->freeClusters(), free);
  // Exactly the free bytes fit; then one more byte does not.
  ASSERT_TRUE(putFile(*vol, "", "exact.bin", pattern(free * 512, 2)));
  EXPECT_EQ(vol->freeClusters(), 0u);
  auto more = vol->createTemp("", "more.bin");
  ASSERT_TRUE(more);
  EXPECT_TRUE(more->write({}));
  EXPECT_FALSE(more->write(pattern(1, 1)));
  EXPECT_EQ(more->error(), Error::kDiskFull);
  more.reset();  // destroying it abandons it
  EXPECT_EQ(*readAll(*vol, "EXACT.BIN"), pattern(free * 512, 2));
  // A full disk cannot grow a subdirectory.
  auto full = floppy();
  auto fvol = Volume::open(*full, nullptr);
  ASSERT_TRUE(fvol->makeDirectory("SUB"));
  for (int i = 0; i < 14; ++i) ASSERT_TRUE(putFile(*fvol, "SUB", "S" + std::to_string(i), {}));
  ASSERT_TRUE(putFile(*fvol, "", "rest.bin", pattern(fvol->freeClusters() * 512, 3)));
  EXPECT_FALSE(fvol->createTemp("SUB", "S14"));
  EXPECT_EQ(fvol->lastError(), Error::kDiskFull);
}

TEST(Volume, SubdirectoriesGrowAndPathsResolve) {
  auto dev = floppy();
  auto vol = Volume::open(*dev, nullptr);
  ASSERT_TRUE(vol->makeDirectory("Sub Dir"));
  ASSERT_TRUE(vol->makeDirectory("sub dir\\INNER"));
  EXPECT_FALSE(vol->makeDirectory("SUB DIR"));
  EXPECT_EQ(vol->lastError(), Error::kExists);
  EXPECT_FALSE(vol->makeDirectory("NONE\\X"));
  EXPECT_EQ(vol->lastError(), Error::kNotFound);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(putFile(*vol, "sub dir/inner", "inner file " + std::to_string(i) + ".bin",
                        pattern(static_cast<size_t>(i) * 100, static_cast<uint32_t>(i))));
  }
  std::vector<Entry> entries;
  ASSERT_TRUE(vol->list("/SUB DIR/INNER/", entries));
  EXPECT_EQ(entries.size(), 40u);
  for (const char* path : {"sub dir\\inner\\inner file 39.bin", "SUBDIR~1/INNER/INNERF~9.BIN",
                           "sub dir\\.\\inner\\..\\inner\\inner file 39.bin"}) {
    SCOPED_TRACE(path);
    auto e = vol->lookup(path);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->size, e->name == "inner file 39.bin" ? 3900u : 800u);
  }
  EXPECT_TRUE(vol->lookup("")->isDirectory());
  EXPECT_TRUE(vol->lookup("\\")->isDirectory());
  EXPECT_TRUE(vol->lookup("sub dir\\..")->isDirectory());
  EXPECT_FALSE(vol->lookup("sub dir\\inner\\inner file 1.bin\\x"));
  auto reopened = Volume::open(*dev, nullptr);
  EXPECT_EQ(*readAll(*reopened, "sub dir\\inner\\inner file 39.bin"), pattern(3900, 39));
  EXPECT_FALSE(reopened->openRead("sub dir"));
}

TEST(Volume, RemoveOnlyTheExpectedFile) {
  auto dev = floppy();
  auto vol = Volume::open(*dev, nullptr);
  const uint32_t free = vol->freeClusters();
  ASSERT_TRUE(putFile(*vol, "", "a file to remove.txt", pattern(5000, 1)));
  ASSERT_TRUE(putFile(*vol, "", "KEEP.TXT", pattern(700, 2)));
  auto e = vol->lookup("a file to remove.txt");
  ASSERT_TRUE(e);
  Entry changed = *e;
  changed.size += 1;
  EXPECT_FALSE(vol->remove(changed));
  EXPECT_EQ(vol->lastError(), Error::kChanged);
  Entry moved = *e;
  moved.ref.slot += 1;
  EXPECT_FALSE(vol->remove(moved));
  EXPECT_TRUE(vol->remove(*e));
  EXPECT_FALSE(vol->remove(*e));
  ASSERT_TRUE(vol->flush());
  EXPECT_FALSE(vol->lookup("a file to remove.txt"));
  EXPECT_FALSE(vol->lookup("AFILET~1.TXT"));
  EXPECT_EQ(vol->freeClusters(), free - 2);
  EXPECT_EQ(Volume::open(*dev, nullptr)->freeClusters(), free - 2);
  EXPECT_EQ(*readAll(*vol, "KEEP.TXT"), pattern(700, 2));
  ASSERT_TRUE(vol->makeDirectory("D"));
  EXPECT_FALSE(vol->remove(*vol->lookup("D")));
  EXPECT_EQ(vol->lastError(), Error::kState);
}

TEST(Volume, AnInterruptedWriteLeavesAHiddenEmptyEntryThatCanBeCleared) {
  auto dev = floppy();
  std::vector<uint8_t> cut;
  {
    auto vol = Volume::open(*dev, nullptr);
    ASSERT_TRUE(putFile(*vol, "", "OLD.TXT", pattern(100, 1)));
    auto w = vol->createTemp("", "a new long name.txt");
    ASSERT_TRUE(w->write(pattern(20000, 2)));
    ASSERT_TRUE(w->finish(kStamp.time, kStamp.date, 0));
    ASSERT_TRUE(vol->flush());
    cut = dev->bytes();  // the power goes here
  }
  MemoryDevice after(cut);
  auto vol = Volume::open(after, nullptr);
  ASSERT_TRUE(vol);
  std::vector<Entry> entries;
  ASSERT_TRUE(vol->list("", entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(isTemporaryName(entries[1].shortName));
  EXPECT_EQ(entries[1].size, 0u);
  EXPECT_FALSE(vol->lookup("a new long name.txt"));
  // Its clusters are lost, not free: nothing else can be given them.
  EXPECT_EQ(vol->freeClusters(), 2847u - 1 - 40);
  ASSERT_TRUE(vol->removeStaleTemporaries(""));
  ASSERT_TRUE(vol->list("", entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(putFile(*vol, "", "a new long name.txt", pattern(20000, 2)));
  EXPECT_EQ(*readAll(*vol, "OLD.TXT"), pattern(100, 1));
}

TEST(Volume, DeviceFailuresAreIoErrors) {
  auto dev = floppy();
  auto vol = Volume::open(*dev, nullptr);
  auto w = vol->createTemp("", "X.BIN");
  ASSERT_TRUE(w);
  dev->failWritesFrom(0);
  EXPECT_FALSE(w->write(pattern(300000, 1)));
  EXPECT_EQ(w->error(), Error::kIoError);
  w->abandon();
  dev->failWritesFrom(-1);
  auto w2 = vol->createTemp("", "Y.BIN");
  ASSERT_TRUE(w2->write(pattern(1000, 1)));
  ASSERT_TRUE(w2->finish(kStamp.time, kStamp.date, 0));
  dev->failFlushes(true);
  EXPECT_FALSE(vol->flush());
  EXPECT_EQ(vol->lastError(), Error::kIoError);
  EXPECT_FALSE(w2->commit());
  EXPECT_EQ(w2->error(), Error::kIoError);
  dev->failFlushes(false);
  EXPECT_TRUE(w2->commit());
  dev->failReads(true);
  EXPECT_FALSE(Volume::open(*dev, nullptr));
}

std::unique_ptr<MemoryDevice> bigVolume(uint64_t bytes, uint32_t spc, FatType type) {
  auto dev = std::make_unique<MemoryDevice>(bytes);
  EXPECT_TRUE(formatVolume(*dev, *volumeBpb(bytes, spc, type), nullptr));
  return dev;
}

uint32_t fsInfoFree(const MemoryDevice& dev) {
  const uint8_t* p = dev.bytes().data() + 512 + 488;
  return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) | (uint32_t{p[3]} << 24);
}

TEST(Volume, Fat16AndFat32VolumesWorkTheSame) {
  for (FatType type : {FatType::kFat16, FatType::kFat32}) {
    SCOPED_TRACE(static_cast<int>(type));
    auto dev = bigVolume(type == FatType::kFat16 ? 32ull << 20 : 40ull << 20, 1, type);
    auto vol = Volume::open(*dev, nullptr);
    ASSERT_TRUE(vol);
    EXPECT_EQ(vol->fatType(), type);
    uint32_t free = vol->freeClusters();
    // Enough names to grow a FAT32 root past its first cluster.
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(putFile(*vol, "", "file number " + std::to_string(i) + ".dat",
                          pattern(static_cast<size_t>(i) * 3000, static_cast<uint32_t>(i))));
    }
    ASSERT_TRUE(vol->makeDirectory("dir"));
    ASSERT_TRUE(putFile(*vol, "dir", "inside.dat", pattern(70000, 99)));
    if (type == FatType::kFat32) {
      EXPECT_EQ(fsInfoFree(*dev), 0xFFFFFFFFu);
    }
    ASSERT_TRUE(vol->close());
    auto again = Volume::open(*dev, nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->freeClusters(), vol->freeClusters());
    EXPECT_LT(again->freeClusters(), free);
    if (type == FatType::kFat32) {
      EXPECT_EQ(fsInfoFree(*dev), again->freeClusters());
    }
    for (int i = 0; i < 30; ++i) {
      EXPECT_EQ(*readAll(*again, "FILE NUMBER " + std::to_string(i) + ".DAT"),
                pattern(static_cast<size_t>(i) * 3000, static_cast<uint32_t>(i)));
    }
    EXPECT_EQ(*readAll(*again, "dir/inside.dat"), pattern(70000, 99));
  }
}

// Offsets into a 1.44 MB image made by the helper below.
constexpr size_t kFat1 = 512;
constexpr size_t kRoot = 19 * 512;

void setFat12(std::vector<uint8_t>& img, uint32_t cluster, uint32_t value) {
  for (size_t copy = 0; copy < 2; ++copy) {
    std::span<uint8_t> fat(img.data() + kFat1 + copy * 9 * 512, 9 * 512);
    fatSet(FatType::kFat12, fat, cluster, value);
  }
}

// A 1.44 MB image with FILE.BIN (3 clusters, from 2), a subdirectory SUB
// (cluster 5) holding one long-named file, as this layer writes them.
std::vector<uint8_t> sampleImage() {
  auto dev = floppy();
  auto vol = Volume::open(*dev, nullptr);
  EXPECT_TRUE(putFile(*vol, "", "FILE.BIN", pattern(1500, 1)));
  EXPECT_TRUE(vol->makeDirectory("SUB"));
  EXPECT_TRUE(putFile(*vol, "SUB", "long name inside.txt", pattern(600, 2)));
  return dev->bytes();
}

TEST(Volume, HostileImagesFailCleanly) {
  struct Case {
    const char* what;
    void (*mutate)(std::vector<uint8_t>&);
    bool opens;
    bool fileReads;  // FILE.BIN reads back whole
    bool subLists;   // SUB can be listed
  };
  const Case cases[] = {
      {"as made", [](auto&) {}, true, true, true},
      {"chain loops on itself", [](auto& img) { setFat12(img, 3, 3); }, true, false, true},
      {"chain loops back", [](auto& img) { setFat12(img, 4, 2); }, true, false, true},
      {"chain leaves the volume", [](auto& img) { setFat12(img, 3, 4000); }, true, false, true},
      {"chain meets a free cluster", [](auto& img) { setFat12(img, 3, 0); }, true, false, true},
      {"chain ends early", [](auto& img) { setFat12(img, 3, 0xFFF); }, true, false, true},
      {"chain runs long", [](auto& img) { setFat12(img, 4, 100), setFat12(img, 100, 0xFFF); }, true,
       false, true},
      {"size past the chain", [](auto& img) { img[kRoot + 28] = 0xFF, img[kRoot + 29] = 0xFF; },
       true, false, true},
      {"first cluster 1", [](auto& img) { img[kRoot + 26] = 1; }, true, false, true},
      {"directory cluster out of range",
       [](auto& img) { img[kRoot + 32 + 26] = 0xFF, img[kRoot + 32 + 27] = 0xFF; }, true, true,
       false},
      {"directory chain loops", [](auto& img) { setFat12(img, 5, 5); }, true, true, false},
      {"boot sector zeroed", [](auto& img) { std::fill(img.begin(), img.begin() + 512, 0); }, false,
       false, false},
      {"image cut short", [](auto& img) { img.resize(1474560 - 512); }, false, false, false},
      {"root entry count huge", [](auto& img) { img[17] = 0xFF, img[18] = 0xFF; }, false, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> img = sampleImage();
    c.mutate(img);
    MemoryDevice dev(img);
    auto vol = Volume::open(dev, nullptr);
    ASSERT_EQ(vol != nullptr, c.opens);
    if (!vol) continue;
    auto bytes = readAll(*vol, "FILE.BIN");
    EXPECT_EQ(bytes.has_value() && *bytes == pattern(1500, 1), c.fileReads);
    std::vector<Entry> entries;
    EXPECT_EQ(vol->list("SUB", entries), c.subLists);
    // Writing still works, and stays inside the medium.
    EXPECT_TRUE(putFile(*vol, "", "after.bin", pattern(2000, 3)));
    EXPECT_EQ(*readAll(*vol, "after.bin"), pattern(2000, 3));
    EXPECT_EQ(dev.bytes().size(), img.size());
  }
}

TEST(Volume, ALongNameWithABadChecksumShowsAsItsAlias) {
  std::vector<uint8_t> img = sampleImage();
  MemoryDevice good(img);
  auto entry = Volume::open(good, nullptr)->lookup("SUB\\long name inside.txt");
  ASSERT_TRUE(entry);
  // SUB is cluster 5: slots 0 and 1 are "." and "..", then the long name.
  size_t sub = 33 * 512 + (5 - 2) * 512;
  ASSERT_EQ(img[sub + 64 + 11], kAttrLongName);
  img[sub + 64 + 13] ^= 1;
  MemoryDevice bad(img);
  auto vol = Volume::open(bad, nullptr);
  EXPECT_FALSE(vol->lookup("SUB\\long name inside.txt"));
  auto alias = vol->lookup("SUB\\LONGNA~1.TXT");
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->name, "LONGNA~1.TXT");
}

std::string swapCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
  }
  return out;
}

// What a directory holds, as a volume sees it: each entry's names and where
// it lies, and what a look-up of each name in the other case finds.
std::vector<std::string> directoryView(Volume& vol, const std::string& dir) {
  std::vector<Entry> entries;
  EXPECT_TRUE(vol.list(dir, entries));
  std::vector<std::string> view;
  for (const Entry& e : entries) {
    view.push_back(e.name + "|" + e.shortName + "|" + std::to_string(e.ref.slot) + "/" +
                   std::to_string(e.ref.slotCount) + "|" + std::to_string(e.size) + "|" +
                   std::to_string(e.firstCluster));
    for (const std::string& name : {swapCase(e.name), swapCase(e.shortName)}) {
      std::optional<Entry> found = vol.lookup(dir + "\\" + name);
      view.push_back(name + " -> " + (found ? std::to_string(found->ref.slot) : "none"));
    }
  }
  return view;
}

// The volume keeps what it parsed of each directory and changes it with
// every entry it writes; after every step of a long mix of creates, commits,
// abandons, removals and new directories, what it answers must be what a
// volume freshly opened on the same medium reads there.
TEST(Volume, ChangedDirectoriesReadTheSameAsAfterAReopen) {
  auto dev = bigVolume(40ull << 20, 1, FatType::kFat32);
  auto vol = Volume::open(*dev, nullptr);
  ASSERT_TRUE(vol);
  ASSERT_TRUE(vol->makeDirectory("D"));
  std::mt19937 rng(7);
  auto roll = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  // Names of one, two and several slots; many share an alias basis.
  auto nameOf = [](uint32_t k) {
    switch (k % 4) {
      case 0:
        return "f" + std::to_string(k) + ".txt";
      case 1:
        return "NAME" + std::to_string(k);
      case 2:
        return "game number " + std::to_string(k) + ".exe";
      default:
        return std::string(10 + k % 50, 'x') + " Long " + std::to_string(k) + ".Dat";
    }
  };
  std::vector<std::string> present;  // names the directory holds, as created
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    uint32_t op = roll(10);
    std::string name = nameOf(roll(120));
    bool exists = std::any_of(present.begin(), present.end(), [&](const std::string& p) {
      return asciiUpper(p) == asciiUpper(name);
    });
    if (op < 5) {
      // A create of a name the directory holds is refused in any case.
      std::string asked = roll(2) ? swapCase(name) : name;
      auto w = vol->createTemp("d", asked);
      if (exists) {
        EXPECT_FALSE(w);
        EXPECT_EQ(vol->lastError(), Error::kExists);
        continue;
      }
      ASSERT_TRUE(w);
      ASSERT_TRUE(w->write(pattern(roll(2000), static_cast<uint32_t>(step))));
      ASSERT_TRUE(w->finish(kStamp.time, kStamp.date, 0));
      if (op == 4) {
        w->abandon();
      } else {
        ASSERT_TRUE(vol->flush() && w->commit() && vol->flush());
        present.push_back(asked);
      }
    } else if (op < 8) {
      if (present.empty()) continue;
      size_t at = roll(static_cast<uint32_t>(present.size()));
      std::optional<Entry> e = vol->lookup("D/" + swapCase(present[at]));
      ASSERT_TRUE(e);
      if (e->isDirectory()) continue;
      ASSERT_TRUE(vol->remove(*e));
      EXPECT_FALSE(vol->lookup("D/" + e->name));
      EXPECT_FALSE(vol->lookup("D/" + swapCase(e->shortName)));
      present.erase(present.begin() + static_cast<ptrdiff_t>(at));
    } else if (op == 8) {
      ASSERT_EQ(vol->makeDirectory("d\\" + name), !exists);
      if (!exists) present.push_back(name);
    } else {
      // Every name the directory holds is found in the other case.
      for (const std::string& p : present) EXPECT_TRUE(vol->lookup("D\\" + swapCase(p)));
      continue;
    }
    ASSERT_TRUE(vol->flush());
    auto fresh = Volume::open(*dev, nullptr);
    ASSERT_TRUE(fresh);
    ASSERT_EQ(directoryView(*vol, "D"), directoryView(*fresh, "D"));
  }
  // Aliases stay unique among entries written after removals.
  std::vector<Entry> entries;
  ASSERT_TRUE(vol->list("D", entries));
  EXPECT_EQ(entries.size(), present.size());
  std::vector<std::string> aliases;
  for (const Entry& e : entries) aliases.push_back(e.shortName);
  std::sort(aliases.begin(), aliases.end());
  EXPECT_EQ(std::adjacent_find(aliases.begin(), aliases.end()), aliases.end());
}

TEST(Volume, AliasesFreedByRemovalsAreTakenAgainLowestFirst) {
  auto dev = floppy();
  auto vol = Volume::open(*dev, nullptr);
  ASSERT_TRUE(vol);
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(putFile(*vol, "", "game number " + std::to_string(i) + ".exe", pattern(10, 1)));
  }
  for (const char* alias : {"gamenu~5.exe", "GAMENU~2.EXE"}) {
    std::optional<Entry> e = vol->lookup(alias);
    ASSERT_TRUE(e);
    ASSERT_TRUE(vol->remove(*e));
  }
  EXPECT_FALSE(vol->lookup("Game Number 2.EXE"));
  EXPECT_FALSE(vol->lookup("gamenu~2.exe"));
  // Names of four slots, too long for the freed runs of three.
  ASSERT_TRUE(putFile(*vol, "", "GAME NUMBER 2 OF A LONGER KIND.EXE", pattern(10, 1)));
  ASSERT_TRUE(putFile(*vol, "", "game number 7 of a longer kind.exe", pattern(10, 1)));
  ASSERT_TRUE(putFile(*vol, "", "game number 8.exe", pattern(10, 1)));
  const std::pair<const char*, const char*> want[] = {
      {"game number 2 of a longer kind.exe", "GAMENU~2.EXE"},
      {"game number 7 of a longer kind.exe", "GAMENU~5.EXE"},
      {"game number 8.exe", "GAMENU~7.EXE"},
      {"gamenu~1.exe", "GAMENU~1.EXE"},
  };
  for (const auto& [name, alias] : want) {
    SCOPED_TRACE(name);
    std::optional<Entry> e = vol->lookup(name);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->shortName, alias);
  }
  auto fresh = Volume::open(*dev, nullptr);
  EXPECT_EQ(directoryView(*vol, ""), directoryView(*fresh, ""));
}

// What a directory must give when every alias is chosen as the lowest free
// tail: the expected alias of each long name "Report N final.txt" (basis
// REPORT.TXT), with `taken` the aliases the directory holds.
std::string lowestFreeAlias(std::set<std::string>& taken) {
  for (int n = 1;; ++n) {
    std::string tail = "~" + std::to_string(n);
    std::string alias = std::string("REPORT").substr(0, 8 - tail.size()) + tail + ".TXT";
    if (taken.insert(alias).second) return alias;
  }
}

TEST(Volume, ManyNamesSharingAPrefixGetUniqueAliasesLowestFreeFirst) {
  auto dev = bigVolume(40ull << 20, 1, FatType::kFat32);
  auto vol = Volume::open(*dev, nullptr);
  ASSERT_TRUE(vol);
  std::set<std::string> taken;
  // An 8.3 name of the aliases' shape is stepped over like an alias.
  ASSERT_TRUE(putFile(*vol, "", "REPORT~4.TXT", {}));
  taken.insert("REPORT~4.TXT");
  std::map<std::string, std::string> want;  // long name -> alias
  // Batches of writers open at once, as a copy batch holds them.
  int made = 0;
  auto batch = [&](int count, const std::string& prefix) {
    std::vector<std::unique_ptr<FileWriter>> writers;
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i, ++made) {
      names.push_back(prefix + " " + std::to_string(made) + " final.txt");
      writers.push_back(vol->createTemp("", names.back()));
      ASSERT_TRUE(writers.back());
      ASSERT_TRUE(writers.back()->finish(kStamp.time, kStamp.date, 0));
    }
    ASSERT_TRUE(vol->flush());
    for (size_t i = 0; i < writers.size(); ++i) {
      ASSERT_TRUE(writers[i]->commit());
      want[names[i]] = lowestFreeAlias(taken);
    }
    ASSERT_TRUE(vol->flush());
  };
  batch(700, "Report");
  batch(700, "report");
  // Removals free tails of every length; the next names take them, lowest
  // first, and then go on after the highest.
  for (int k : {1002, 40, 2}) {
    std::string name = (k < 700 ? "Report " : "report ") + std::to_string(k) + " final.txt";
    ASSERT_TRUE(vol->remove(*vol->lookup(name)));
    taken.erase(want[name]);
    want.erase(name);
  }
  batch(5, "Report again");
  auto check = [&](Volume& v) {
    std::vector<Entry> entries;
    ASSERT_TRUE(v.list("", entries));
    std::set<std::string> aliases;
    for (const Entry& e : entries) EXPECT_TRUE(aliases.insert(e.shortName).second) << e.shortName;
    EXPECT_EQ(aliases.size(), want.size() + 1);
    for (const auto& [name, alias] : want) {
      std::optional<Entry> e = v.lookup(name);
      ASSERT_TRUE(e) << name;
      ASSERT_EQ(e->shortName, alias) << name;
    }
  };
  check(*vol);
  // A fresh look at the medium chooses as the running volume did.
  auto fresh = Volume::open(*dev, nullptr);
  ASSERT_TRUE(fresh);
  check(*fresh);
  vol = std::move(fresh);
  batch(3, "Report later");
  check(*vol);
}

TEST(Volume, SlotsFreedByRemovalsAndAbandonsAreFoundAgain) {
  auto dev = bigVolume(32ull << 20, 1, FatType::kFat16);
  auto vol = Volume::open(*dev, nullptr);
  ASSERT_TRUE(vol);
  int made = 0;
  while (putFile(*vol, "", "F" + std::to_string(made), {})) ++made;
  EXPECT_EQ(vol->lastError(), Error::kDirectoryFull);
  ASSERT_EQ(made, 512);
  // Lone slots, and a run of three inside one sector (16 slots each).
  std::set<uint32_t> freed;
  for (int i : {3, 100, 101, 102, 257, 511}) {
    std::optional<Entry> e = vol->lookup("F" + std::to_string(i));
    ASSERT_TRUE(e);
    freed.insert(e->ref.slot);
    ASSERT_TRUE(vol->remove(*e));
  }
  // A three-slot name takes the run; lone slots take 8.3 names, also from
  // writers open at once; one abandoned gives its slot back.
  ASSERT_TRUE(putFile(*vol, "", "a name of twenty chars", {}));
  EXPECT_EQ(vol->lookup("a name of twenty chars")->ref.slot, 102u);
  auto abandoned = vol->createTemp("", "GONE");
  ASSERT_TRUE(abandoned);
  abandoned->abandon();
  std::vector<std::unique_ptr<FileWriter>> open;
  for (const char* name : {"G1", "G2", "G3"}) {
    open.push_back(vol->createTemp("", name));
    ASSERT_TRUE(open.back()) << name;
    ASSERT_TRUE(open.back()->finish(kStamp.time, kStamp.date, 0));
  }
  EXPECT_FALSE(vol->createTemp("", "G4"));
  EXPECT_EQ(vol->lastError(), Error::kDirectoryFull);
  ASSERT_TRUE(vol->flush());
  for (auto& w : open) ASSERT_TRUE(w->commit());
  ASSERT_TRUE(vol->flush());
  std::set<uint32_t> used;
  for (const char* name : {"a name of twenty chars", "G1", "G2", "G3"}) {
    used.insert(vol->lookup(name)->ref.slot);
  }
  EXPECT_EQ(used.size(), 4u);
  for (uint32_t slot : used) EXPECT_TRUE(freed.contains(slot)) << slot;
  auto fresh = Volume::open(*dev, nullptr);
  EXPECT_EQ(directoryView(*vol, ""), directoryView(*fresh, ""));
}

}  // namespace
}  // namespace qd::fat
