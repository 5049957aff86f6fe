// Names as a FAT directory stores them: what a long name cannot hold, the
// dots and spaces that other systems drop, and aliases that step over the
// names still to come.
#include <gtest/gtest.h>

#include <string>

#include "dos/fat/file_io.h"
#include "dos/fat/format.h"
#include "dos/fat/names.h"
#include "dos/fat/volume.h"

namespace qd::fat {
namespace {

// Each test formats a blank 1440 KB floppy in memory, opens a volume on it and checks names
// through createTemp, lookup and lastError. A file takes its name in a fixed order: createTemp
// reserves slots, write and finish complete the data, flush puts data and FAT out, and commit lays
// the real entry. The first tests cover how a given name is changed, refused or found to clash;
// the last two cover which numbered alias a long name gets.
std::unique_ptr<MemoryDevice> floppy() {
  auto dev = std::make_unique<MemoryDevice>(1440 * 1024);
  EXPECT_TRUE(formatFloppy(*dev, 1440, 1, nullptr));
  return dev;
}

// The && chain stops at the first failing step, and the writer's destructor then abandons the file
// and clears its slots. The second flush sends out the name that commit has only laid in memory.
bool putFile(Volume& vol, std::string_view name, size_t size = 100) {
  auto w = vol.createTemp("", name);
  std::vector<uint8_t> bytes(size, 0x61);
  return w && w->write(bytes) && w->finish(0, 0x21, 0) && vol.flush() && w->commit() && vol.flush();
}

TEST(StoredNames, NamesAreStoredAndFoundAsOtherSystemsHoldThem) {
  struct Case {
    const char* given;
    const char* stored;  // the name the entry shows
    const char* lookup;  // another spelling that finds it
  };
  const Case cases[] = {
      {"what?.txt", "what_.txt", "WHAT_.TXT"},
      {"c:d.txt", "c_d.txt", "c|d.txt"},
      {"trailing dot.", "trailing dot", "trailing dot..."},
      {"trailing spaces.txt  ", "trailing spaces.txt", "TRAILING SPACES.TXT"},
      {"dots and spaces . .", "dots and spaces", "dots and spaces"},
      {"  leading spaces.txt", "leading spaces.txt", "leading spaces.txt"},
      {"README.TXT.", "README.TXT", "readme.txt"},
      {"lower.txt ", "lower.txt", "LOWER.TXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // A fresh disk for each case keeps one case's name from clashing with another's.
    auto dev = floppy();
    auto vol = Volume::open(*dev, nullptr);
    ASSERT_TRUE(vol);
    auto w = vol->createTemp("", c.given);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write(std::vector<uint8_t>(10, 1)) && w->finish(0, 0x21, 0) && vol->flush() &&
                w->commit());
    ASSERT_TRUE(w->committed());
    // commit fills committed() by parsing the directory again, so this compares the name as its
    // slots decode.
    EXPECT_EQ(w->committed()->name, c.stored);
    for (const char* spelling : {c.given, c.stored, c.lookup}) {
      auto e = vol->lookup(spelling);
      ASSERT_TRUE(e) << spelling;
      EXPECT_EQ(e->name, c.stored);
    }
    // Whatever the spelling, the name is taken.
    for (const char* spelling : {c.given, c.stored, c.lookup}) {
      EXPECT_FALSE(vol->createTemp("", spelling)) << spelling;
      EXPECT_EQ(vol->lastError(), Error::kExists) << spelling;
    }
  }
}

TEST(StoredNames, ANameOfNothingButDotsAndSpacesIsRefused) {
  auto dev = floppy();
  auto vol = Volume::open(*dev, nullptr);
  ASSERT_TRUE(vol);
  for (const char* name : {" ", "   ", ". .", " ..."}) {
    SCOPED_TRACE(name);
    // The name is refused before any slot is reserved.
    EXPECT_FALSE(vol->createTemp("", name));
    EXPECT_EQ(vol->lastError(), Error::kInvalidName);
  }
}

TEST(StoredNames, APlainNameTakenBySubstitutionIsAClash) {
  auto dev = floppy();
  auto vol = Volume::open(*dev, nullptr);
  ASSERT_TRUE(vol);
  ASSERT_TRUE(putFile(*vol, "WHAT_.TXT"));
  ASSERT_TRUE(vol->makeDirectory("c_d"));
  // The forbidden character becomes an underscore and case is ignored, so "what|.txt" meets
  // WHAT_.TXT and "C|D" meets the directory c_d.
  for (const char* name : {"what?.txt", "what|.txt", "WHAT*.TXT", "c:d", "C|D"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(vol->lookup(name));
    EXPECT_FALSE(vol->createTemp("", name));
    EXPECT_EQ(vol->lastError(), Error::kExists);
    EXPECT_FALSE(vol->makeDirectory(name));
  }
  std::vector<Entry> root;
  ASSERT_TRUE(vol->list("", root));
  // The clash check comes before the reservation, so the refused calls leave no entries behind.
  EXPECT_EQ(root.size(), 2u);
}

TEST(Aliases, AnAliasStepsOverThePlainNamesOfTheBatch) {
  auto dev = floppy();
  auto vol = Volume::open(*dev, nullptr);
  ASSERT_TRUE(vol);
  ASSERT_TRUE(putFile(*vol, "LETTER~1.TXT"));
  ASSERT_TRUE(putFile(*vol, "LETTER~2.TXT"));
  // One batch: a long name whose alias would be LETTER~3.TXT, and a plain
  // file of that name, committed after it.
  auto longOne = vol->createTemp("", "letter to the bank.txt");
  // The reservation holds this name while the file is still pending, which lets the other writer's
  // alias search see it.
  auto plain = vol->createTemp("", "LETTER~3.TXT");
  ASSERT_TRUE(longOne && plain);
  for (auto* w : {longOne.get(), plain.get()}) {
    ASSERT_TRUE(w->write(std::vector<uint8_t>(700, 2)) && w->finish(0, 0x21, 0));
  }
  ASSERT_TRUE(vol->flush());
  // The long name must commit first: had it taken LETTER~3.TXT, the plain file's commit would fail
  // with kExists.
  ASSERT_TRUE(longOne->commit());
  EXPECT_TRUE(plain->commit()) << errorName(plain->error());
  ASSERT_TRUE(longOne->committed());
  EXPECT_EQ(longOne->committed()->shortName, "LETTER~4.TXT");
}

TEST(Aliases, AnAliasStepsOverTheNamesSetAsideForTheDisk) {
  auto dev = floppy();
  auto vol = Volume::open(*dev, nullptr);
  ASSERT_TRUE(vol);
  ASSERT_TRUE(vol->makeDirectory("OUT"));
  // Given in lower case, since the name is folded before it is kept.
  ASSERT_TRUE(vol->setAsideName("OUT", "letter~1.txt"));
  ASSERT_TRUE(vol->setAsideName("OUT", "LETTER~2.TXT"));
  // Set aside in another directory: no matter here.
  ASSERT_TRUE(vol->setAsideName("", "LETTER~3.TXT"));
  auto w = vol->createTemp("OUT", "Letter to the bank.txt");
  ASSERT_TRUE(w && w->write(std::vector<uint8_t>(10, 3)) && w->finish(0, 0x21, 0) && vol->flush() &&
              w->commit());
  // 1 and 2 are set aside in OUT, so 3 is the first free number.
  EXPECT_EQ(w->committed()->shortName, "LETTER~3.TXT");
  // A later batch brings the plain names.
  EXPECT_TRUE(vol->createTemp("OUT", "LETTER~1.TXT"));
  EXPECT_TRUE(vol->createTemp("OUT", "LETTER~2.TXT"));
}

}  // namespace
}  // namespace qd::fat
