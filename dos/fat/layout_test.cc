/*
 * Checks the layout functions against known figures, exact bytes and round trips. The boot sector
 * tests start from a sector that encodeBpb produced, patch raw bytes in it and hand it to
 * parseBpb, so the encoder has to be right before a refusal means anything. The FAT and directory
 * entry tests compare single bytes as well as values read back, because a matching mistake in
 * reader and writer would survive a round trip. The time tests run in a fixture that pins the
 * process time zone.
 */
#include "dos/fat/layout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "dos/fat/format.h"

namespace qd::fat {
namespace {

// The parameter type admits only arrays of 12 characters, so a literal of the wrong length does
// not compile. Names are written padded with spaces and without a dot; the closing null is not
// copied.
RawName rawOf(const char (&text)[12]) {
  RawName raw;
  std::memcpy(raw.data(), text, 11);
  return raw;
}

// Patches a raw field with no regard for validity, which is how the tests below build sectors that
// encodeBpb would not be given.
void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  put16(b, at, v);
  put16(b, at + 2, v >> 16);
}

// The result of floppyBpb is dereferenced unchecked, so kb must be a size for which it returns a
// value.
std::vector<uint8_t> floppyBoot(uint32_t kb) {
  std::vector<uint8_t> sector(512, 0);
  encodeBpb(*floppyBpb(kb), sector);
  return sector;
}

// The cluster counts are what remains after the system areas: at 1440 KB, 2880 sectors less 33
// leave 2847 clusters of one sector.
TEST(Bpb, StandardFloppiesParseToTheirFigures) {
  struct Case {
    uint32_t kb;
    uint32_t clusters;
    uint32_t clusterBytes;
    uint32_t rootEntries;
  };
  const Case cases[] = {{160, 313, 512, 64},    {180, 351, 512, 64},    {320, 315, 1024, 112},
                        {360, 354, 1024, 112},  {720, 713, 1024, 112},  {1200, 2371, 512, 224},
                        {1440, 2847, 512, 224}, {2880, 2863, 1024, 240}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kb);
    std::string why;
    auto bpb = parseBpb(floppyBoot(c.kb), uint64_t{c.kb} * 1024, &why);
    // Asserts instead of expecting, because the lines after it dereference the result.
    ASSERT_TRUE(bpb) << why;
    EXPECT_EQ(bpb->type, FatType::kFat12);
    EXPECT_EQ(bpb->clusterCount, c.clusters);
    EXPECT_EQ(uint32_t{bpb->bytesPerSector} * bpb->sectorsPerCluster, c.clusterBytes);
    EXPECT_EQ(bpb->rootEntries, c.rootEntries);
  }
}

// The figures follow from each other: 1 reserved sector and two FATs of 9 put the root at 19, 224
// entries of 32 bytes fill 14 sectors, and the data starts at 33. Passing a null reason pointer is
// covered here as well.
TEST(Bpb, FigureOfA144Floppy) {
  auto bpb = parseBpb(floppyBoot(1440), 1474560, nullptr);
  ASSERT_TRUE(bpb);
  EXPECT_EQ(bpb->firstRootSector, 19u);
  EXPECT_EQ(bpb->rootDirSectors, 14u);
  EXPECT_EQ(bpb->firstDataSector, 33u);
  EXPECT_EQ(bpb->media, 0xF0);
  EXPECT_EQ(bpb->fatSectors, 9u);
}

TEST(Bpb, HostileValuesAreRefused) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*mutate)(std::vector<uint8_t>&);
    uint64_t deviceSize;
  };
  // Each case damages a good 1440 KB sector or offers it a medium that is too small. The medium of
  // 1474559 bytes is one byte short. Clearing the 16-bit total is enough for "no sectors", since
  // the encoder left the 32-bit one at 0. A FAT of one sector holds 512 bytes, far less than the
  // more than 2800 entries need. Four FATs of 65535 sectors give a data start above 262000, well
  // past the 2880 sectors of the volume.
  const Case cases[] = {
      {"no jump", [](auto& b) { b[0] = 0; }, 1474560},
      {"sector size 0", [](auto& b) { put16(b, 11, 0); }, 1474560},
      {"sector size 256", [](auto& b) { put16(b, 11, 256); }, 1474560},
      {"sector size 768", [](auto& b) { put16(b, 11, 768); }, 1474560},
      {"sector size 8192", [](auto& b) { put16(b, 11, 8192); }, 1ull << 30},
      {"cluster 0 sectors", [](auto& b) { b[13] = 0; }, 1474560},
      {"cluster 3 sectors", [](auto& b) { b[13] = 3; }, 1474560},
      {"cluster of 128 KiB", [](auto& b) { put16(b, 11, 4096), b[13] = 32; }, 1ull << 30},
      {"no reserved sector", [](auto& b) { put16(b, 14, 0); }, 1474560},
      {"no FAT", [](auto& b) { b[16] = 0; }, 1474560},
      {"255 FATs", [](auto& b) { b[16] = 255; }, 1474560},
      {"no root on FAT12", [](auto& b) { put16(b, 17, 0); }, 1474560},
      {"no sectors", [](auto& b) { put16(b, 19, 0); }, 1474560},
      {"larger than the medium", [](auto& b) { (void)b; }, 1474559},
      {"32-bit total beyond the medium", [](auto& b) { put16(b, 19, 0), put32(b, 32, 0xFFFFFFFF); },
       1474560},
      {"FAT of 0 sectors on FAT12 means FAT32 layout", [](auto& b) { put16(b, 22, 0); }, 1474560},
      {"FAT too small", [](auto& b) { put16(b, 22, 1); }, 1474560},
      {"bad media", [](auto& b) { b[21] = 0x12; }, 1474560},
      {"no data area", [](auto& b) { put16(b, 14, 2880); }, 1474560},
      {"regions overflow", [](auto& b) { put16(b, 22, 0xFFFF), b[16] = 4; }, 1474560},
      {"short sector", [](auto& b) { b.resize(511); }, 1474560},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so that one mutation does not carry over into the next.
    std::vector<uint8_t> boot = floppyBoot(1440);
    c.mutate(boot);
    std::string why;
    EXPECT_FALSE(parseBpb(boot, c.deviceSize, &why));
    // Only the presence of a reason is checked, not its wording, so a case also passes when a
    // different check catches it first.
    EXPECT_FALSE(why.empty());
  }
}

// Works like the floppy cases but on a FAT32 volume, where the table also holds mutations that
// must stay valid.
TEST(Bpb, Fat32FieldsAreChecked) {
  auto good = volumeBpb(64ull << 20, 1, FatType::kFat32);
  ASSERT_TRUE(good);
  struct Case {
    const char* what;
    void (*mutate)(std::vector<uint8_t>&);
    bool valid;
  };
  // 0xFFFF in the FSInfo field means that there is none, so that case parses. Sector 40 has to be
  // refused because it is not among the reserved sectors. In 0x83, bit 7 turns mirroring off and
  // the low bits ask for FAT 3, which the volume does not have.
  const Case cases[] = {
      {"as made", [](auto&) {}, true},
      {"root cluster 0", [](auto& b) { put32(b, 44, 0); }, false},
      {"root cluster past the end", [](auto& b) { put32(b, 44, 0x0FFFFFF0); }, false},
      {"FSInfo inside the FAT", [](auto& b) { put16(b, 48, 40); }, false},
      {"no FSInfo", [](auto& b) { put16(b, 48, 0xFFFF); }, true},
      {"fixed root on FAT32", [](auto& b) { put16(b, 17, 512); }, false},
      {"version 1", [](auto& b) { put16(b, 42, 1); }, false},
      {"active FAT 3 of 2", [](auto& b) { put16(b, 40, 0x83); }, false},
      {"FAT too small", [](auto& b) { put32(b, 36, 16); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> boot(512, 0);
    encodeBpb(*good, boot);
    c.mutate(boot);
    auto bpb = parseBpb(boot, 64ull << 20, nullptr);
    EXPECT_EQ(bpb.has_value(), c.valid);
    // Refused cases hold no value to look at, so the type is checked only where parsing succeeded.
    if (bpb) {
      EXPECT_EQ(bpb->type, FatType::kFat32);
    }
  }
}

// Tests both sides of each limit. Being off by one here would change the entry width, and with it
// the meaning of the whole FAT.
TEST(Bpb, FatTypeFollowsTheClusterCount) {
  EXPECT_EQ(fatTypeFor(4084), FatType::kFat12);
  EXPECT_EQ(fatTypeFor(4085), FatType::kFat16);
  EXPECT_EQ(fatTypeFor(65524), FatType::kFat16);
  EXPECT_EQ(fatTypeFor(65525), FatType::kFat32);
}

TEST(PartitionTable, TellsAPartitionedMediumFromOthers) {
  // A partition table: its signature and a used entry (boot flag, type).
  auto table = [](uint8_t flag, uint8_t type, bool signed_) {
    std::vector<uint8_t> sector(512, 0);
    // The first entry stays all zero, so a positive answer shows that the search goes on past an
    // unused entry.
    sector[446 + 16] = flag;  // the second entry
    sector[446 + 16 + 4] = type;
    // A start sector makes the entry look real; holdsPartitionTable does not read it.
    put32(sector, 446 + 16 + 8, 2048);
    if (signed_) {
      sector[510] = 0x55;
      sector[511] = 0xAA;
    }
    return sector;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> sector;
    bool partitioned;
  };
  // The flag 0x41 stands for other data in the table's place: a signature and a nonzero type byte
  // are not enough. The 100-byte sector checks that the length is tested before the signature
  // bytes are read.
  std::vector<Case> cases = {
      {"one FAT16 partition", table(0x00, 0x06, true), true},
      {"a bootable one", table(0x80, 0x0C, true), true},
      {"no signature", table(0x00, 0x06, false), false},
      {"every entry empty", table(0x00, 0x00, true), false},
      {"a flag that no table holds", table(0x41, 0x06, true), false},
      {"zeros", std::vector<uint8_t>(512, 0), false},
      {"too short", std::vector<uint8_t>(100, 0x55), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(holdsPartitionTable(c.sector), c.partitioned) << c.what;
  }
}

// Clusters 2 and 3 share bytes 3 to 5. 0x123 gives 0x23 and a low half of 1; 0x456 gives a high
// half of 6 and then 0x45, so the shared middle byte becomes 0x61.
TEST(FatEntries, Fat12PacksOddAndEvenEntriesIntoPairs) {
  std::vector<uint8_t> fat(12, 0);
  fatSet(FatType::kFat12, fat, 2, 0x123);
  fatSet(FatType::kFat12, fat, 3, 0x456);
  EXPECT_EQ(fat[3], 0x23);
  EXPECT_EQ(fat[4], 0x61);
  EXPECT_EQ(fat[5], 0x45);
  // Rewriting one half of a pair keeps the other.
  fatSet(FatType::kFat12, fat, 2, 0xFFF);
  EXPECT_EQ(fatGet(FatType::kFat12, fat, 3), 0x456u);
  fatSet(FatType::kFat12, fat, 3, 0x000);
  EXPECT_EQ(fatGet(FatType::kFat12, fat, 2), 0xFFFu);
  EXPECT_EQ(fat[3], 0xFF);
  EXPECT_EQ(fat[4], 0x0F);
  EXPECT_EQ(fat[5], 0x00);
  struct Case {
    uint32_t cluster;
    uint64_t offset;
  };
  // Cluster 341 starts at 341 + 170 = 511, so its entry crosses from one 512-byte sector into the
  // next. Code that handles the FAT sector by sector must have both at hand.
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{2, 3}, Case{3, 4}, Case{341, 511}, Case{342, 513}}) {
    EXPECT_EQ(fatEntryOffset(FatType::kFat12, c.cluster), c.offset) << c.cluster;
  }
  // 2849 entries of one and a half bytes come to 4273.5, which has to round up or the last entry
  // would lose half a byte.
  EXPECT_EQ(fatBytesFor(FatType::kFat12, 2849), 4274u);
}

// All the entries are written before any is read back, so damage that a write does to an earlier
// neighbour shows up too. The 0xA5 fill reveals bits that a write failed to replace.
TEST(FatEntries, EveryValueSurvivesNeighboursInEachType) {
  for (FatType type : {FatType::kFat12, FatType::kFat16, FatType::kFat32}) {
    SCOPED_TRACE(static_cast<int>(type));
    // The end-of-chain mark has all the bits of an entry set, so it serves as the mask for test
    // values.
    uint32_t mask = fatEndOfChain(type);
    std::vector<uint8_t> fat(static_cast<size_t>(fatBytesFor(type, 64)), 0xA5);
    std::vector<uint32_t> want(64);
    for (uint32_t c = 0; c < 64; ++c) {
      // The product wraps modulo 2^32. As the multiplier is odd, the 64 values stay distinct even
      // when cut to 12 bits, so a mix-up of entries cannot go unnoticed.
      want[c] = (c * 2654435761u) & mask;
      fatSet(type, fat, c, want[c]);
    }
    for (uint32_t c = 0; c < 64; ++c) EXPECT_EQ(fatGet(type, fat, c), want[c]) << c;
  }
}

// Entry 2 occupies bytes 8 to 11, with the reserved bits at the top of byte 11. The second write
// has zeros there and 0xF0 must remain, so the bits come from the old contents, not from the
// value.
TEST(FatEntries, Fat32KeepsTheTopFourBits) {
  std::vector<uint8_t> fat(16, 0);
  fat[8 + 3] = 0xF0;
  fatSet(FatType::kFat32, fat, 2, 0xFFFFFFFF);
  EXPECT_EQ(fat[8 + 3], 0xFF);
  fatSet(FatType::kFat32, fat, 2, 5);
  EXPECT_EQ(fat[8 + 3], 0xF0);
  EXPECT_EQ(fatGet(FatType::kFat32, fat, 2), 5u);
}

// The bad-cluster mark lies directly below the lowest end mark, so a limit one too low would take
// a bad cluster for the end of a file.
TEST(FatEntries, EndAndBadMarks) {
  EXPECT_TRUE(fatIsEndOfChain(FatType::kFat12, 0xFF8));
  EXPECT_FALSE(fatIsEndOfChain(FatType::kFat12, 0xFF7));
  EXPECT_EQ(fatBadCluster(FatType::kFat12), 0xFF7u);
  EXPECT_TRUE(fatIsEndOfChain(FatType::kFat16, 0xFFF8));
  EXPECT_FALSE(fatIsEndOfChain(FatType::kFat16, 0xFFF7));
  EXPECT_TRUE(fatIsEndOfChain(FatType::kFat32, 0x0FFFFFF8));
  EXPECT_FALSE(fatIsEndOfChain(FatType::kFat32, 0x0FFFFFF7));
}

TEST(LongNames, ChecksumMatchesOtherWriters) {
  // Checksums that another writer stored beside these aliases.
  EXPECT_EQ(longNameChecksum(rawOf("ALONGF~1TXT")), 0x02);
  // The trailing space belongs to the 11 bytes and enters the sum.
  EXPECT_EQ(longNameChecksum(rawOf("MAKEFILEAM ")), 0x20);
}

// The lengths sit on the edges: 14 units are the fewest that need a second entry, 13 fill one with
// no room for a terminator, and 255 need 20 entries, which have 260 places.
TEST(LongNames, EntriesHoldThirteenUnitsPadded) {
  std::u16string name = u"abcdefghijklmn";  // 14 units: two entries
  ASSERT_EQ(longEntryCount(name), 2u);
  LongEntry first = makeLongEntry(name, 0, 0x5A);
  LongEntry last = makeLongEntry(name, 1, 0x5A);
  EXPECT_EQ(first.order, 1);
  // Sequence number 2 with the last-entry flag 0x40.
  EXPECT_EQ(last.order, 0x42);
  EXPECT_EQ(last.chars[0], u'n');
  EXPECT_EQ(last.chars[1], u'\0');
  EXPECT_EQ(last.chars[2], u'\xFFFF');
  EXPECT_EQ(longEntryCount(std::u16string(13, u'x')), 1u);
  EXPECT_EQ(makeLongEntry(std::u16string(13, u'x'), 0, 0).chars[12], u'x');
  EXPECT_EQ(longEntryCount(std::u16string(255, u'x')), 20u);

  std::array<uint8_t, kDirEntrySize> bytes{};
  encodeLongEntry(last, bytes);
  EXPECT_EQ(bytes[0], 0x42);
  EXPECT_EQ(bytes[1], 'n');
  EXPECT_EQ(bytes[11], kAttrLongName);
  EXPECT_EQ(bytes[13], 0x5A);
  // Bytes 26 and 27 lie between the eleventh unit at 24 and the twelfth at 28, and must be zero,
  // not padding.
  EXPECT_EQ(bytes[26], 0);
  EXPECT_EQ(bytes[27], 0);
  EXPECT_EQ(bytes[30], 0xFF);
  LongEntry back = decodeLongEntry(bytes);
  EXPECT_EQ(back.chars, last.chars);
  EXPECT_EQ(back.checksum, 0x5A);
}

// The first cluster is split: 0x0012 goes to byte 20 and 0x3456 to byte 26, with the write time
// and date between them. Using different digits throughout exposes swapped halves or bytes, and
// the size has its top bit set to catch sign trouble.
TEST(ShortEntries, RoundTripWithClusterHalves) {
  ShortEntry e;
  e.name = rawOf("README  TXT");
  e.attributes = kAttrArchive | kAttrReadOnly;
  e.firstCluster = 0x00123456;
  e.writeTime = 0x1234;
  e.writeDate = 0x5678;
  e.size = 0xDEADBEEF;
  std::array<uint8_t, kDirEntrySize> bytes{};
  encodeShortEntry(e, bytes);
  EXPECT_EQ(bytes[20], 0x12);
  EXPECT_EQ(bytes[21], 0x00);
  EXPECT_EQ(bytes[26], 0x56);
  EXPECT_EQ(bytes[27], 0x34);
  EXPECT_EQ(bytes[22], 0x34);
  EXPECT_EQ(bytes[28], 0xEF);
  ShortEntry back = decodeShortEntry(bytes);
  EXPECT_EQ(back.name, e.name);
  EXPECT_EQ(back.firstCluster, e.firstCluster);
  EXPECT_EQ(back.size, e.size);
  EXPECT_EQ(back.writeTime, e.writeTime);
  EXPECT_EQ(back.writeDate, e.writeDate);
  EXPECT_EQ(back.attributes, e.attributes);
}

// Both conversions use local time, so the expected numbers hold only in a fixed zone. The setting
// affects the whole process and has to be undone after each test.
class DosTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may no longer be valid after setenv.
    saved_ = tz ? tz : "";
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the changed variable; TearDown needs the same call after
    // restoring it.
    tzset();
  }
  void TearDown() override {
    // hadTz_ tells a variable that was unset from one that was empty, which saved_ alone cannot.
    if (hadTz_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string saved_;
  bool hadTz_ = false;
};

// Seconds 30 and 31 both store 15. The year 2026 is stored as 46 and 2107 as 127, the most that
// seven bits hold. In the last case second 60 is first cut to 59 and then stored as 29.
TEST_F(DosTime, EncodeRoundsDownToEvenSecondsWithinTheYearBounds) {
  struct Case {
    int y, mo, d, h, mi, s;
    uint16_t date, time;
  };
  const Case cases[] = {
      {1980, 1, 1, 0, 0, 0, 0x0021, 0x0000},
      {1980, 1, 1, 0, 0, 1, 0x0021, 0x0000},
      {2026, 12, 22, 13, 45, 31, ((46 << 9) | (12 << 5) | 22), ((13 << 11) | (45 << 5) | 15)},
      {2026, 12, 22, 13, 45, 30, ((46 << 9) | (12 << 5) | 22), ((13 << 11) | (45 << 5) | 15)},
      {2107, 12, 31, 23, 59, 59, ((127 << 9) | (12 << 5) | 31), ((23 << 11) | (59 << 5) | 29)},
      {1979, 12, 31, 23, 59, 59, 0x0021, 0x0000},
      {1970, 1, 1, 0, 0, 0, 0x0021, 0x0000},
      {2108, 1, 1, 0, 0, 0, ((127 << 9) | (12 << 5) | 31), ((23 << 11) | (59 << 5) | 29)},
      {2000, 2, 29, 12, 0, 60, ((20 << 9) | (2 << 5) | 29), ((12 << 11) | 29)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s);
    DosStamp s = encodeDosStamp(c.y, c.mo, c.d, c.h, c.mi, c.s);
    EXPECT_EQ(s.date, c.date);
    EXPECT_EQ(s.time, c.time);
  }
}

// The largest and smallest inputs are still within 2^40 seconds of zero, so they pass through
// localtime_r and are clamped by their year, not by the early bounds check.
TEST_F(DosTime, PosixTimesBothWays) {
  struct Case {
    int64_t unix;
    int64_t back;  // what the stamp reads back as
  };
  const Case cases[] = {
      {315532800, 315532800},                              // 1980-01-01 00:00:00
      {315532801, 315532800},                              // odd second rounded down
      {1798000001, 1798000000},                            // 2026-12-23
      {0, 315532800},                                      // before 1980
      {-5000000000, 315532800}, {4354819198, 4354819198},  // 2107-12-31 23:59:58
      {4354819199, 4354819198}, {99999999999, 4354819198},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unix);
    auto back = unixFromDosStamp(dosStampFromUnix(c.unix));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.back);
  }
}

TEST_F(DosTime, InvalidStampsReadAsNoTime) {
  // Packs the fields without clamping, which encodeDosStamp would not do for the seconds. The last
  // argument is the stored half: 29 means 58 seconds, and 30 would mean 60 and is refused.
  auto stamp = [](int y, int mo, int d, int h, int mi, int s2) {
    return DosStamp{static_cast<uint16_t>((h << 11) | (mi << 5) | s2),
                    static_cast<uint16_t>(((y - 1980) << 9) | (mo << 5) | d)};
  };
  EXPECT_TRUE(unixFromDosStamp(stamp(2024, 2, 29, 23, 59, 29)));
  EXPECT_FALSE(unixFromDosStamp(stamp(2023, 2, 29, 0, 0, 0)));
  EXPECT_FALSE(unixFromDosStamp(stamp(2023, 0, 1, 0, 0, 0)));
  // Month 13, hour 24 and minute 60 all fit in their bit fields, so a damaged entry on disk can
  // really contain them.
  EXPECT_FALSE(unixFromDosStamp(stamp(2023, 13, 1, 0, 0, 0)));
  EXPECT_FALSE(unixFromDosStamp(stamp(2023, 4, 31, 0, 0, 0)));
  EXPECT_FALSE(unixFromDosStamp(stamp(2023, 1, 0, 0, 0, 0)));
  EXPECT_FALSE(unixFromDosStamp(stamp(2023, 1, 1, 24, 0, 0)));
  EXPECT_FALSE(unixFromDosStamp(stamp(2023, 1, 1, 0, 60, 0)));
  EXPECT_FALSE(unixFromDosStamp(stamp(2023, 1, 1, 0, 0, 30)));
}

}  // namespace
}  // namespace qd::fat
