// Volumes of the less common geometries that mkfs.fat makes: a fixed root
// that ends inside a sector, 4 KiB sectors, FAT32 with few clusters.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "dos/fat/file_io.h"
#include "dos/fat/format.h"
#include "dos/fat/names.h"
#include "dos/fat/volume.h"

namespace qd::fat {
namespace {

// A BPB as written by hand: the derived figures come from the parser, which
// must accept it.
Bpb handMade(uint16_t bytesPerSector, uint8_t sectorsPerCluster, uint16_t rootEntries,
             uint32_t totalSectors, uint32_t fatSectors, FatType type, uint64_t deviceSize) {
  Bpb b;
  b.bytesPerSector = bytesPerSector;
  b.sectorsPerCluster = sectorsPerCluster;
  b.reservedSectors = type == FatType::kFat32 ? 32 : 1;
  b.fatCount = 2;
  b.rootEntries = rootEntries;
  b.totalSectors = totalSectors;
  b.media = 0xF8;
  b.fatSectors = fatSectors;
  b.sectorsPerTrack = 63;
  b.heads = 255;
  b.type = type;
  if (type == FatType::kFat32) {
    b.rootCluster = 2;
    b.fsInfoSector = 1;
    b.backupBootSector = 6;
  }
  std::memcpy(b.label.data(), "NO NAME    ", 11);
  std::memcpy(b.fsTypeText.data(), type == FatType::kFat32 ? "FAT32   " : "FAT12   ", 8);
  std::vector<uint8_t> boot(bytesPerSector, 0);
  encodeBpb(b, boot);
  std::string why;
  std::optional<Bpb> parsed = parseBpb(boot, deviceSize, &why);
  EXPECT_TRUE(parsed) << why;
  return parsed.value_or(b);
}

// The bytes of the root's last sector that lie past its last entry.
std::vector<uint8_t> rootTail(const MemoryDevice& dev, const Bpb& bpb) {
  uint64_t start = uint64_t{bpb.firstRootSector} * bpb.bytesPerSector;
  uint64_t used = uint64_t{bpb.rootEntries} * kDirEntrySize;
  uint64_t whole = uint64_t{bpb.rootDirSectors} * bpb.bytesPerSector;
  const auto& bytes = dev.bytes();
  return std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(start + used),
                              bytes.begin() + static_cast<ptrdiff_t>(start + whole));
}

TEST(OddRoot, WritesStayInsideARootThatEndsWithinASector) {
  struct Case {
    const char* what;
    uint16_t bytesPerSector;
    uint16_t rootEntries;
    uint32_t totalSectors;
    uint32_t fatSectors;
  };
  // mkfs.fat -r 20 (the root ends half-way through its second sector) and
  // mkfs.fat -S 4096 -r 16 (an eighth of one sector).
  const Case cases[] = {{"512-byte sectors, 20 entries", 512, 20, 2880, 9},
                        {"4 KiB sectors, 16 entries", 4096, 16, 360, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t size = uint64_t{c.totalSectors} * c.bytesPerSector;
    Bpb bpb = handMade(c.bytesPerSector, 1, c.rootEntries, c.totalSectors, c.fatSectors,
                       FatType::kFat12, size);
    ASSERT_NE(uint64_t{bpb.rootEntries} * kDirEntrySize % bpb.bytesPerSector, 0u);
    MemoryDevice dev(size);
    ASSERT_TRUE(formatVolume(dev, bpb, nullptr));
    // Whatever lies behind the root's last entry is not the volume's to
    // change: mark it, and see that it stays.
    uint64_t tailAt = uint64_t{bpb.firstRootSector} * bpb.bytesPerSector +
                      uint64_t{bpb.rootEntries} * kDirEntrySize;
    std::vector<uint8_t> marked(rootTail(dev, bpb).size(), 0xA5);
    ASSERT_TRUE(dev.write(tailAt, marked));
    auto vol = Volume::open(dev, nullptr);
    ASSERT_TRUE(vol);
    // Every slot of the root, so that the last sector is written many times.
    uint32_t written = 0;
    for (uint32_t i = 0; i < c.rootEntries + 2u; ++i) {
      auto w = vol->createTemp("", "F" + std::to_string(i) + ".DAT");
      if (!w) {
        EXPECT_EQ(vol->lastError(), Error::kDirectoryFull);
        break;
      }
      std::vector<uint8_t> data(100 + i, static_cast<uint8_t>(i));
      ASSERT_TRUE(w->write(data) && w->finish(0, 0x21, 0) && vol->flush() && w->commit() &&
                  vol->flush());
      ++written;
    }
    EXPECT_EQ(written, c.rootEntries);
    EXPECT_EQ(rootTail(dev, bpb), marked);
    auto e = vol->lookup("F3.DAT");
    ASSERT_TRUE(e);
    EXPECT_TRUE(vol->remove(*e));
    ASSERT_TRUE(vol->close());
    EXPECT_EQ(rootTail(dev, bpb), marked);
    // Read back by a fresh open: every file there, whole.
    auto again = Volume::open(dev, nullptr);
    ASSERT_TRUE(again);
    std::vector<Entry> entries;
    ASSERT_TRUE(again->list("", entries));
    EXPECT_EQ(entries.size(), c.rootEntries - 1u);
    for (const Entry& entry : entries) {
      auto r = again->openRead(entry.name);
      ASSERT_TRUE(r) << entry.name;
      std::vector<uint8_t> back(r->size());
      EXPECT_EQ(r->read(back), back.size());
    }
  }
}

TEST(SmallFat32, AVolumeOfFewClustersIsReadAndWrittenAsFat32) {
  // As mkfs.fat -F 32 -s 8 makes a 64 MiB volume (with a warning): 16,000
  // clusters, far below the count that would call for FAT32, a FAT16 FAT
  // size of 0 and valid FAT32 fields.
  const uint64_t size = 64ull << 20;
  const uint32_t sectors = static_cast<uint32_t>(size / 512);
  Bpb bpb = handMade(512, 8, 0, sectors, 128, FatType::kFat32, size);
  ASSERT_EQ(bpb.type, FatType::kFat32);
  EXPECT_LT(bpb.clusterCount, 65525u);
  MemoryDevice dev(size);
  ASSERT_TRUE(formatVolume(dev, bpb, nullptr));
  std::vector<uint8_t> data(100000, 0x5C);
  {
    std::string why;
    auto vol = Volume::open(dev, &why);
    ASSERT_TRUE(vol) << why;
    EXPECT_EQ(vol->fatType(), FatType::kFat32);
    EXPECT_EQ(vol->freeClusters(), bpb.clusterCount - 1);
    auto w = vol->createTemp("", "a long name on small FAT32.bin");
    ASSERT_TRUE(w && w->write(data) && w->finish(0, 0x21, 0) && vol->flush() && w->commit());
    ASSERT_TRUE(vol->makeDirectory("SUB") && vol->close());
  }
  auto vol = Volume::open(dev, nullptr);
  ASSERT_TRUE(vol);
  auto r = vol->openRead("A LONG NAME ON SMALL FAT32.BIN");
  ASSERT_TRUE(r);
  std::vector<uint8_t> back(r->size());
  EXPECT_EQ(r->read(back), data.size());
  EXPECT_EQ(back, data);
  EXPECT_TRUE(vol->lookup("SUB"));
}

TEST(SmallFat32, OnlyValidFat32FieldsMakeFewClustersFat32) {
  const uint64_t size = 64ull << 20;
  Bpb good = handMade(512, 8, 0, static_cast<uint32_t>(size / 512), 128, FatType::kFat32, size);
  auto put16 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto put32 = [&](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    put16(b, at, v);
    put16(b, at + 2, v >> 16);
  };
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> mutate;
    bool valid;
  };
  const Case cases[] = {
      {"as made", [](auto&) {}, true},
      {"root cluster 0", [&](auto& b) { put32(b, 44, 0); }, false},
      {"root cluster past the end", [&](auto& b) { put32(b, 44, 20000); }, false},
      {"version 1", [&](auto& b) { put16(b, 42, 1); }, false},
      {"a fixed root as well", [&](auto& b) { put16(b, 17, 512); }, false},
      {"no FAT32 FAT size", [&](auto& b) { put32(b, 36, 0); }, false},
      {"FAT too small", [&](auto& b) { put32(b, 36, 16); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> boot(512, 0);
    encodeBpb(good, boot);
    c.mutate(boot);
    auto bpb = parseBpb(boot, size, nullptr);
    EXPECT_EQ(bpb.has_value(), c.valid);
    if (bpb) {
      EXPECT_EQ(bpb->type, FatType::kFat32);
    }
  }
}

// The free count reads the FAT in pieces and compares blocks of entries at
// once: used entries at block and piece edges, in the last block's tail
// and at the very end are all seen, and a FAT32 entry whose reserved top
// bits alone are set is free.
TEST(FreeCount, EveryUsedEntryIsSeenWhereverItLies) {
  struct Case {
    const char* what;
    FatType type;
    uint64_t size;
    uint8_t sectorsPerCluster;
    uint32_t fatSectors;
  };
  // FAT32 of 512-byte clusters: about 161,000 clusters in a FAT of 640 KiB.
  const Case cases[] = {{"FAT16", FatType::kFat16, 32ull << 20, 1, 256},
                        {"FAT32", FatType::kFat32, 80ull << 20, 1, 1280}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t sectors = static_cast<uint32_t>(c.size / 512);
    Bpb bpb = handMade(512, c.sectorsPerCluster, c.type == FatType::kFat32 ? 0 : 512, sectors,
                       c.fatSectors, c.type, c.size);
    ASSERT_EQ(bpb.type, c.type);
    MemoryDevice dev(c.size);
    ASSERT_TRUE(formatVolume(dev, bpb, nullptr));
    const bool fat32 = c.type == FatType::kFat32;
    const uint32_t entryBytes = fat32 ? 4 : 2;
    const uint32_t last = bpb.clusterCount + 1;
    std::vector<uint32_t> used = {3, 17, 18, 33, 34, last - 1, last};
    if (fat32) {
      // Either side of the edge of a 256 KiB piece (65,536 entries).
      used.insert(used.end(), {65535, 65536, 65537, 131072});
    }
    auto put = [&](uint32_t cluster, uint32_t value) {
      for (uint32_t copy = 0; copy < bpb.fatCount; ++copy) {
        uint64_t at = (bpb.reservedSectors + uint64_t{copy} * bpb.fatSectors) * 512 +
                      uint64_t{cluster} * entryBytes;
        for (uint32_t i = 0; i < entryBytes; ++i) {
          dev.bytes()[at + i] = static_cast<uint8_t>(value >> (8 * i));
        }
      }
    };
    for (uint32_t cluster : used) put(cluster, fat32 ? 0x0FFFFFFF : 0xFFFF);
    if (fat32) put(100, 0xF0000000);
    const uint32_t taken = static_cast<uint32_t>(used.size()) + (fat32 ? 1 : 0);  // and the root
    auto vol = Volume::open(dev, nullptr);
    ASSERT_TRUE(vol);
    EXPECT_EQ(vol->freeClusters(), bpb.clusterCount - taken);
  }
}

}  // namespace
}  // namespace qd::fat
