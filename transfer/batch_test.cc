/*
 * Runs the mover over the fake DOS layer and checks the transcript, the files left on both sides
 * and the COPIED bits. prepare sets up sources and scripted free-space answers, copyFile fills a
 * CopyBatch, and commitBatch or a failing copyFile then lands it. Faults go in only after the
 * copies that must succeed. The last test checks the byte bound without a run.
 */
#include "transfer/batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "test/test_util.h"
#include "transfer/transfer.h"

namespace qd {
namespace {

// Sources SRC\F1.DAT ... of the given sizes for OUT\ by the mover, with the
// free-space answers given.
void prepare(FakeRun& f, const std::vector<uint32_t>& sizes,
             const std::vector<uint16_t>& freeAfter) {
  f.setList(sizes);
  f.dos.addDirectory("OUT");
  f.run.destPath = "OUT\\";
  // Matches freeInfo's single 512-byte sector per cluster, so an answer of 90 stands for 46,080
  // bytes free.
  f.run.clusterBytes = 512;
  for (uint16_t free : freeAfter) f.dos.freeAnswers.push_back(freeInfo(free));
}

// Every entry copied into `batch`.
void copyAll(FakeRun& f, CopyBatch& batch) {
  // ASSERT_EQ leaves only this helper when it fails; the calling test goes on.
  for (uint16_t i = 0; i < f.run.copyCount; ++i) ASSERT_EQ(copyFile(f.run, i, batch), 0);
}

std::string begun(int n, uint32_t size) {
  return formatted("%-45s(%6lu)   ", ("SRC\\F" + std::to_string(n) + ".DAT").c_str(),
                   static_cast<unsigned long>(size));
}

std::string line(int n, uint32_t size, uint64_t free) {
  return begun(n, size) + formatted("C:%7lu bytes free\n", static_cast<unsigned long>(free));
}

TEST(Batch, LinesAreCompletedOnlyOnceTheFilesAreNamedOnTheMedium) {
  FakeRun f(kMoverVariant);
  CopyBatch batch;
  prepare(f, {100, 200, 300}, {90, 80, 70});
  copyAll(f, batch);
  // Only the first line stands open while the batch waits.
  EXPECT_EQ(f.dos.transcript, begun(1, 100));
  // rfind from 0 matches only a prefix: no entry logged before the commit may begin with "rename".
  for (const std::string& entry : f.dos.log) EXPECT_NE(entry.rfind("rename", 0), 0u) << entry;
  // The names took two clusters more than the copies' data: every figure is
  // the disk's free space after its file.
  f.dos.freeAnswers = {freeInfo(68)};
  ASSERT_EQ(commitBatch(f.run, batch), 0);
  // namingCost finds (70 - 68) * 512 = 1,024 bytes and takes them off each figure, so 90, 80 and
  // 70 clusters become 88, 78 and 68.
  EXPECT_EQ(f.dos.transcript,
            line(1, 100, 88 * 512) + line(2, 200, 78 * 512) + line(3, 300, 68 * 512));
  EXPECT_EQ(f.dos.removed.size(), 3u);
}

TEST(Batch, EachFailureEndsTheLineOfItsFileInOrder) {
  struct Case {
    const char* name;
    std::function<void(FakeRun&)> inject;
    uint16_t result;
    std::string transcript;
    std::vector<std::string> named;  // on the disk afterwards
    std::vector<int> kept;           // sources kept
  };
  // The other file appears just before F2's rename, and the commit must not replace it: the F2.DAT
  // listed afterwards is theirs, and the source stays.
  const auto taken = [](FakeRun& r) {
    r.dos.beforeRename = [&r](const std::string&, const std::string& to) {
      if (to == "OUT\\F2.DAT") r.dos.addFile(to, "theirs");
      return IoResult::kOk;
    };
  };
  // Only F2's rename reports kFull, so F3's kept source and cleared bit show that naming stops at
  // the first copy without room.
  const auto noRoom = [](FakeRun& r) {
    // F1 is the last copy named and its own figure is 90 clusters, so the naming cost is 0.
    r.dos.freeAnswers = {freeInfo(90)};  // the copies not named are gone
    r.dos.beforeRename = [](const std::string&, const std::string& to) {
      return to == "OUT\\F2.DAT" ? IoResult::kFull : IoResult::kOk;
    };
  };
  // F2 is already named when its source proves changed, so the error follows its completed line
  // and F3 still lands.
  const auto changed = [](FakeRun& r) {
    r.dos.beforeRemoveSource = [&r](const std::string& key) {
      if (key == "SRC\\F2.DAT") r.dos.find(key)->data += "new line";
    };
  };
  // Volume sync 1 comes before the renames and sync 2 after them. When 1 fails the temporary
  // copies are removed; when 2 fails the names stay, but no source goes.
  const Case cases[] = {
      {"a name taken at the commit",
       taken,
       1,
       line(1, 100, 90 * 512) + begun(2, 200) + "\nError writing file.\n" + line(3, 300, 70 * 512),
       {"F1.DAT", "F2.DAT", "F3.DAT"},
       {2}},
      {"no room for a name",
       noRoom,
       kDiskFull,
       line(1, 100, 90 * 512) + begun(2, 200) + "\nDisk in drive C: is full.\n",
       {"F1.DAT"},
       {2, 3}},
      {"a source that changed before its deletion",
       changed,
       1,
       line(1, 100, 90 * 512) + line(2, 200, 80 * 512) + "\nError reading file.\n" +
           line(3, 300, 70 * 512),
       {"F1.DAT", "F2.DAT", "F3.DAT"},
       {2}},
      {"the sync of the data fails",
       [](FakeRun& r) { r.dos.failVolumeSyncs = {1}; },
       1,
       begun(1, 100) + "\nError writing file.\n",
       {},
       {1, 2, 3}},
      {"the sync of the names fails",
       [](FakeRun& r) { r.dos.failVolumeSyncs = {2}; },
       1,
       begun(1, 100) + "\nError writing file.\n",
       {"F1.DAT", "F2.DAT", "F3.DAT"},
       {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRun f(kMoverVariant);
    CopyBatch batch;
    prepare(f, {100, 200, 300}, {90, 80, 70});
    copyAll(f, batch);
    // Set by hand so that the checks below can tell a bit that commitBatch cleared from one never
    // set.
    for (uint16_t i = 0; i < 3; ++i) f.run.copyList[i].flags |= COPIED;
    c.inject(f);
    EXPECT_EQ(commitBatch(f.run, batch), c.result);
    EXPECT_EQ(f.dos.transcript, c.transcript);
    std::vector<DirEntry> entries;
    f.dos.listDirectory("OUT", entries);
    std::vector<std::string> names;
    for (const DirEntry& e : entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.named);  // no temporary copy is left
    for (int n = 1; n <= 3; ++n) {
      bool kept = std::find(c.kept.begin(), c.kept.end(), n) != c.kept.end();
      EXPECT_EQ(f.dos.find("SRC\\F" + std::to_string(n) + ".DAT") != nullptr, kept) << n;
    }
    if (c.result == kDiskFull) {
      // What was not named waits for the next disk.
      EXPECT_EQ(f.run.copyList[0].flags & COPIED, COPIED);
      EXPECT_EQ(f.run.copyList[1].flags & COPIED, 0);
      EXPECT_EQ(f.run.copyList[2].flags & COPIED, 0);
    }
  }
}

// The third copyFile has to commit the two waiting copies itself before it reports its own
// failure, hence no commitBatch call here.
TEST(Batch, ACopyThatFailsLetsTheCopiesBeforeItLandFirst) {
  struct Case {
    const char* name;
    std::function<void(FakeRun&)> inject;
    uint16_t result;
    std::string end;  // what follows the two landed lines
  };
  const Case cases[] = {
      {"its source cannot be opened",
       [](FakeRun& r) { r.dos.readFaults["SRC\\F3.DAT"].failOpen = true; }, 1,
       begun(3, 300) + "\nCould not open source file.\n"},
      {"the disk fills during its copy",
       [](FakeRun& r) {
         r.dos.writeFaults.shortAt = 1;
         r.dos.writeFaults.failure = IoResult::kFull;
       },
       kDiskFull, begun(3, 300) + "\nDisk in drive C: is full.\n"},
      {"no memory for its buffer",
       [](FakeRun& r) { r.dos.refuseAllocation.insert(r.dos.allocations + 1); }, 1,
       begun(3, 300) + "\nQUENDRAL: Not enough memory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRun f(kMoverVariant);
    CopyBatch batch;
    prepare(f, {100, 200, 300}, {90, 80});
    ASSERT_EQ(copyFile(f.run, 0, batch), 0);
    ASSERT_EQ(copyFile(f.run, 1, batch), 0);
    // Added after two good copies, so that the counted fault, allocations + 1, falls in the third.
    c.inject(f);
    EXPECT_EQ(copyFile(f.run, 2, batch), c.result);
    EXPECT_EQ(f.dos.transcript, line(1, 100, 90 * 512) + line(2, 200, 80 * 512) + c.end);
    EXPECT_TRUE(batch.copies.empty());
    EXPECT_EQ(f.dos.find("SRC\\F1.DAT"), nullptr);
    EXPECT_EQ(f.dos.find("SRC\\F2.DAT"), nullptr);
    EXPECT_NE(f.dos.find("SRC\\F3.DAT"), nullptr);
    EXPECT_EQ(f.dos.find("OUT\\F3.DAT"), nullptr);
  }
}

TEST(CopyBatch, ACopyThatWouldOverflowTheBatchBeginsItsOwn) {
  CopyBatch batch;
  EXPECT_FALSE(batch.overflowedBy(0xFFFFFFFFu));  // an empty batch takes any file
  batch.copies.resize(1);
  // Leaves room for exactly 10 bytes: 10 more reach the bound, which is allowed, and 11 pass it.
  batch.bytes = CopyBatch::kMaxBytes - 10;
  EXPECT_FALSE(batch.overflowedBy(10));
  EXPECT_TRUE(batch.overflowedBy(11));
}

}  // namespace
}  // namespace qd
