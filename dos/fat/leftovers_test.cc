// What a killed run leaves on a volume, and what the next run sweeps: only
// the hidden temporary entries that carry our mark and the clusters they
// record, never a user's file of a like name or another tool's lost chain.
#include <gtest/gtest.h>

#include <string>

#include "dos/fat/file_io.h"
#include "dos/fat/format.h"
#include "dos/fat/names.h"
#include "dos/fat/volume.h"

namespace qd::fat {
namespace {

std::unique_ptr<MemoryDevice> floppy(uint32_t kb = 1440) {
  auto dev = std::make_unique<MemoryDevice>(uint64_t{kb} * 1024);
  EXPECT_TRUE(formatFloppy(*dev, kb, 1, nullptr));
  return dev;
}

bool putFile(Volume& vol, std::string_view dir, std::string_view name, size_t size,
             uint8_t attributes = 0) {
  auto w = vol.createTemp(dir, name);
  std::vector<uint8_t> bytes(size, static_cast<uint8_t>(size));
  return w && w->write(bytes) && w->finish(0, 0x21, attributes) && vol.flush() && w->commit() &&
         vol.flush();
}

std::vector<uint8_t> contentOf(Volume& vol, std::string_view path) {
  auto r = vol.openRead(path);
  if (!r) return {};
  std::vector<uint8_t> out(r->size());
  if (r->read(out) != out.size()) return {};
  return out;
}

// Chains `count` clusters from `first` in every FAT copy of a FAT12 image,
// as another tool that was cut off would leave them: owned by no entry.
void loseChain(MemoryDevice& dev, uint32_t first, uint32_t count) {
  std::vector<uint8_t> boot(512);
  ASSERT_TRUE(dev.read(0, boot));
  auto bpb = parseBpb(boot, dev.size(), nullptr);
  ASSERT_TRUE(bpb);
  for (uint32_t copy = 0; copy < bpb->fatCount; ++copy) {
    uint64_t at = (bpb->reservedSectors + uint64_t{copy} * bpb->fatSectors) * 512;
    std::vector<uint8_t> fat(size_t{bpb->fatSectors} * 512);
    ASSERT_TRUE(dev.read(at, fat));
    for (uint32_t i = 0; i < count; ++i) {
      fatSet(FatType::kFat12, fat, first + i, i + 1 == count ? 0xFFF : first + i + 1);
    }
    ASSERT_TRUE(dev.write(at, fat));
  }
}

TEST(Leftovers, OnlyOurMarkedTemporaryEntriesAreSweptAndTheirClustersReclaimed) {
  auto dev = floppy();
  auto vol = Volume::open(*dev, nullptr);
  ASSERT_TRUE(vol);
  // A user's own files under names like ours: one with data, one empty,
  // both hidden, as a temporary entry of ours is.
  ASSERT_TRUE(putFile(*vol, "", "~TMPBEEF.$$$", 5000, kAttrHidden));
  ASSERT_TRUE(putFile(*vol, "", "~TMPCAFE.$$$", 0, kAttrHidden));
  ASSERT_TRUE(vol->makeDirectory("SUB"));
  ASSERT_TRUE(putFile(*vol, "SUB", "~TMPF00D.$$$", 0, kAttrHidden));
  const uint32_t freeBefore = vol->freeClusters();
  // A copy of ours cut off after its data, FAT entries and temporary entry
  // reached the medium, and before its name did.
  auto w = vol->createTemp("", "cut off while copying.bin");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write(std::vector<uint8_t>(20 * 512, 0x77)) && w->finish(0, 0x21, 0) &&
              vol->flush());
  MemoryDevice cut(dev->bytes());
  w->abandon();
  // Another tool's lost chain: not ours to take.
  loseChain(cut, 2000, 5);

  auto after = Volume::open(cut, nullptr);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->freeClusters(), freeBefore - 20 - 5);
  ASSERT_TRUE(after->removeStaleTemporaries(""));
  ASSERT_TRUE(after->removeStaleTemporaries("SUB"));
  std::vector<Entry> root;
  ASSERT_TRUE(after->list("", root));
  std::vector<std::string> names;
  for (const Entry& e : root) names.push_back(e.shortName);
  EXPECT_EQ(names, (std::vector<std::string>{"~TMPBEEF.$$$", "~TMPCAFE.$$$", "SUB"}));
  EXPECT_EQ(contentOf(*after, "~TMPBEEF.$$$"), std::vector<uint8_t>(5000, 5000 & 0xFF));
  EXPECT_TRUE(after->lookup("SUB\\~TMPF00D.$$$"));
  EXPECT_EQ(after->freeClusters(), freeBefore - 5);
  ASSERT_TRUE(after->close());
  auto again = Volume::open(cut, nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->freeClusters(), freeBefore - 5);
}

TEST(Leftovers, AChainCutOffBeforeItsFileWasFinishedIsReclaimed) {
  auto dev = floppy(360);
  auto vol = Volume::open(*dev, nullptr);
  ASSERT_TRUE(vol);
  const uint32_t freeBefore = vol->freeClusters();
  // A large copy in progress, its data half written, while the batch
  // before it is flushed: its FAT entries reach the medium with the batch.
  auto big = vol->createTemp("", "a large file in progress.dat");
  ASSERT_TRUE(big);
  ASSERT_TRUE(big->write(std::vector<uint8_t>(90 * 1024, 0x11)));
  ASSERT_TRUE(putFile(*vol, "", "SMALL.TXT", 1500));
  ASSERT_TRUE(big->write(std::vector<uint8_t>(10 * 1024, 0x22)));
  ASSERT_TRUE(vol->flush());
  MemoryDevice cut(dev->bytes());
  big->abandon();

  auto after = Volume::open(cut, nullptr);
  ASSERT_TRUE(after);
  EXPECT_LT(after->freeClusters(), freeBefore - 2);
  ASSERT_TRUE(after->removeStaleTemporaries(""));
  EXPECT_EQ(after->freeClusters(), freeBefore - 2);
  EXPECT_EQ(contentOf(*after, "SMALL.TXT"), std::vector<uint8_t>(1500, 1500 & 0xFF));
  std::vector<Entry> root;
  ASSERT_TRUE(after->list("", root));
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].name, "SMALL.TXT");
}

// A mover deletes each source on a FAT drive once its copy is safe. A kill
// after the entry is gone and before its freed chain reaches the FAT left
// the chain lost for good (69 clusters of a floppy in one kill of a move
// from A: to B:); the next run that writes the volume takes it back, and
// nothing of a name is left behind.
TEST(Leftovers, AChainCutOffWhileItsFileWasRemovedIsReclaimed) {
  for (const char* name : {"GONE.DAT", "a removed file with a long name.dat"}) {
    SCOPED_TRACE(name);
    auto dev = floppy(360);
    auto vol = Volume::open(*dev, nullptr);
    ASSERT_TRUE(vol);
    ASSERT_TRUE(putFile(*vol, "", "KEPT.TXT", 1500));
    const uint32_t freeBefore = vol->freeClusters();
    ASSERT_TRUE(putFile(*vol, "", name, 30 * 1024));
    auto entry = vol->lookup(name);
    ASSERT_TRUE(entry);
    ASSERT_TRUE(vol->remove(*entry));
    MemoryDevice cut(dev->bytes());

    auto after = Volume::open(cut, nullptr);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->lookup(name));
    ASSERT_TRUE(after->removeLeftovers());
    EXPECT_EQ(after->freeClusters(), freeBefore);
    EXPECT_EQ(contentOf(*after, "KEPT.TXT"), std::vector<uint8_t>(1500, 1500 & 0xFF));
    std::vector<Entry> root;
    ASSERT_TRUE(after->list("", root));
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].name, "KEPT.TXT");
    ASSERT_TRUE(after->close());
    // The run that removed it goes on as before.
    ASSERT_TRUE(vol->close());
    auto whole = Volume::open(*dev, nullptr);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->freeClusters(), freeBefore);
  }
}

TEST(Leftovers, ClustersThatAnotherFileHasTakenSinceAreNotFreed) {
  auto dev = floppy(360);
  auto vol = Volume::open(*dev, nullptr);
  ASSERT_TRUE(vol);
  auto w = vol->createTemp("", "cut off.bin");
  ASSERT_TRUE(w && w->write(std::vector<uint8_t>(8 * 1024, 0x33)) && w->finish(0, 0x21, 0) &&
              vol->flush());
  MemoryDevice cut(dev->bytes());
  w->abandon();
  // A checker freed the lost chain and another tool then wrote a file into
  // those very clusters; the temporary entry is still there.
  {
    std::vector<uint8_t> boot(512);
    ASSERT_TRUE(cut.read(0, boot));
    auto bpb = parseBpb(boot, cut.size(), nullptr);
    ASSERT_TRUE(bpb);
    for (uint32_t copy = 0; copy < bpb->fatCount; ++copy) {
      uint64_t at = (bpb->reservedSectors + uint64_t{copy} * bpb->fatSectors) * 512;
      std::vector<uint8_t> fat(size_t{bpb->fatSectors} * 512);
      ASSERT_TRUE(cut.read(at, fat));
      for (uint32_t c = 2; c < 2 + 4; ++c) fatSet(FatType::kFat12, fat, c, 0);
      ASSERT_TRUE(cut.write(at, fat));
    }
  }
  std::vector<uint8_t> theirs(4 * 1024, 0x44);
  {
    auto other = Volume::open(cut, nullptr);
    ASSERT_TRUE(other);
    auto t = other->createTemp("", "THEIRS.DAT");
    ASSERT_TRUE(t && t->write(theirs) && t->finish(0, 0x21, 0) && other->flush() && t->commit() &&
                other->close());
  }
  auto after = Volume::open(cut, nullptr);
  ASSERT_TRUE(after);
  auto theirsEntry = after->lookup("THEIRS.DAT");
  ASSERT_TRUE(theirsEntry);
  const uint32_t freeBefore = after->freeClusters();
  ASSERT_TRUE(after->removeStaleTemporaries(""));
  // Only what is still lost is ours to take back; THEIRS.DAT keeps its own.
  EXPECT_EQ(contentOf(*after, "THEIRS.DAT"), theirs);
  EXPECT_EQ(after->freeClusters(), freeBefore + 4);
  EXPECT_TRUE(putFile(*after, "", "NEW.DAT", 20000));
  EXPECT_EQ(contentOf(*after, "THEIRS.DAT"), theirs);
  std::vector<Entry> root;
  ASSERT_TRUE(after->list("", root));
  EXPECT_EQ(root.size(), 2u);
}

}  // namespace
}  // namespace qd::fat
