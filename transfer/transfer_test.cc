/*
 * Exercises the buffer sizing, the stamp comparison and whole single-file transfers against a fake
 * DOS that holds its files in memory. A transfer test sets up a source, a destination and a
 * one-entry copy list, injects a fault or a change where it needs one, calls transferFile, and
 * then judges the fake's text output, its remaining files and its log of operations. The log is
 * what makes step sizes and the order of operations visible. The catalog tests at the end also
 * write a real catalog in a temporary directory, since its text is part of what they check.
 */
#include "transfer/transfer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "catalog/catalog.h"
#include "catalog/sha256.h"
#include "test/test_util.h"

namespace qd {
namespace {

// Pins the arithmetic of sizeBuffers at its edges. With 512-byte clusters the reserve is 0xFFFE +
// 1024 = 66558 bytes, so a heap of 100000 leaves 33442, which is 65 whole clusters; an ample heap
// is held to 65536 / 512 = 128. The stream buffer is the largest whole number of clusters within
// 0x7FFF bytes: 63 * 512 = 32256, and 0 once a cluster is 32768 or more.
TEST(SizeBuffers, Figures) {
  struct Case {
    uint32_t freeHeap;
    uint32_t clusterBytes;
    uint16_t clustersPerBuffer;
    uint16_t streamBufferSize;
  };
  const uint32_t ample = 0x00FFFFF0;
  // A heap below the reserve does not give zero: 1000 - 66558 wraps in 32 bits, the quotient
  // 8388479 is cut to 16 bits as 65407, and the 64 KiB bound then brings it down to 128. At 32768
  // bytes a cluster, twice the cluster size is 65536, which is 0 in 16 bits, so the reserve there
  // is 0xFFFE alone.
  const Case cases[] = {
      {ample, 512, 128, 32256},
      {ample, 1024, 64, 31744},
      {ample, 2048, 32, 30720},
      {ample, 4096, 16, 28672},
      {ample, 8192, 8, 24576},
      {ample, 16384, 4, 16384},
      {ample, 32768, 2, 0},
      {100000, 512, 65, 32256},
      {0xFFFE + 1024, 512, 0, 0},        // exactly the reserve
      {0xFFFE + 1024 + 511, 512, 0, 0},  // one byte short of a cluster more
      {0xFFFE + 1024 + 512, 512, 1, 512},
      {1000, 512, 128, 32256},  // below the reserve: the quotient wraps
      {1000, 4, 16384, 0x7FFC},
      {1000, 32768, 2, 0},
      {ample, 65536, 1, 0},
      {ample, 131072, 1, 0},     // larger clusters get one cluster
      {ample, 16u << 20, 1, 0},  // however large: more than the heap count
      {ample, 1u << 30, 1, 0},
      {1000, 1u << 30, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.freeHeap << " / " << c.clusterBytes);
    BufferSizing s = sizeBuffers(c.freeHeap, c.clusterBytes);
    EXPECT_EQ(s.clustersPerBuffer, c.clustersPerBuffer);
    EXPECT_EQ(s.streamBufferSize, c.streamBufferSize);
  }
}

// The mover build is the default, so a successful transfer here also deletes its source. Tests
// that need the copier, or a fresh fake for each row of a table, build their own FakeRun instead
// of using f.
class TransferTest : public ::testing::Test {
 protected:
  explicit TransferTest(const Variant& variant = kMoverVariant) : f(variant) {}

  // Leaves f ready for transferFile(f.run, 0). A test injects its faults after this call, because
  // it sets the list, the free-space answers and the source anew.
  void prepare(std::string data, uint32_t clusterBytes = 512) {
    source = data;
    f.dos.addDirectory("OUT");
    f.dos.addDirectory("SRC");
    // The stamp has a nonzero digit in each decimal place of its nanoseconds, so a copy whose time
    // was cut at any precision differs from it in an exact comparison.
    f.dos.addFile("SRC\\F1.DAT", data, {123456789, 987654321});
    f.setArgs({"SRC\\F1.DAT"});
    // Allocated through the fake, so the list counts as a live block: it is the one block that the
    // leak checks expect to remain after a transfer.
    f.run.copyList = zeroAlloc<CopyEntry>(f.dos, 1, 9);
    // The size must be that of the data: copyFile copies exactly this many bytes and then fails
    // with a read error if the source reports another size or still has a byte to give.
    f.run.copyList[0] = CopyEntry{static_cast<uint32_t>(data.size()), 0, 1, 0};
    f.run.copyCount = 1;
    // The trailing separator is needed: copyFile gets the bare file name by cutting destPath's
    // length off the front of the target path.
    f.run.destPath = "OUT\\";
    f.run.destDrive = "C:";
    f.run.clusterBytes = clusterBytes;
    f.dos.freeAnswers = {freeInfo(100)};
  }
  // Lists whatever stands in OUT, so a temporary copy left behind shows up here as an extra name.
  std::vector<std::string> destinationNames() {
    std::vector<DirEntry> entries;
    f.dos.listDirectory("OUT", entries);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    return names;
  }
  // Takes the last word of each read line in the log, which is the item size and the item count:
  // 512x128 is one read of 128 items of 512 bytes.
  std::vector<std::string> readsLogged() {
    std::vector<std::string> reads;
    for (const auto& line : f.dos.log)
      if (line.rfind("read ", 0) == 0) reads.push_back(line.substr(line.rfind(' ') + 1));
    return reads;
  }
  FakeRun f;
  std::string source;
};

// 196609 bytes are three buffers of 128 clusters and one byte over, so both the whole-cluster step
// and the remainder step run. The expected line comes in two parts: copyFile begins it with the
// name padded to 45 columns and the size, and the commit ends it with the free space, 100 clusters
// of 512 bytes.
TEST_F(TransferTest, CopiesStampsReportsAndDeletes) {
  prepare(std::string(3 * 128 * 512 + 1, 'x'));
  ASSERT_EQ(transferFile(f.run, 0), 0);
  EXPECT_EQ(f.dos.out,
            "SRC\\F1.DAT                                   (196609)   C:  51200 bytes free\n");
  EXPECT_EQ(f.dos.err, "");
  // Three steps of whole buffers and one of a single byte, then the read
  // that finds the end.
  EXPECT_EQ(readsLogged(),
            (std::vector<std::string>{"512x128", "512x128", "512x128", "1x1", "1x1"}));
  FakeDos::Node* copy = f.dos.find("OUT\\F1.DAT");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->data, source);
  EXPECT_EQ(copy->stamp, (Stamp{123456789, 987654321}));
  EXPECT_EQ(f.dos.find("SRC\\F1.DAT"), nullptr);
  EXPECT_EQ(destinationNames(), (std::vector<std::string>{"F1.DAT"}));
  EXPECT_EQ(f.dos.liveBlocks(), 1u);  // only the list
  EXPECT_TRUE(f.dos.liveStreams().empty());
}

// Checks the order that protects the data of a moved file, which the final state of the files
// cannot show. Each operation is reduced to its name and compared as one sequence, so a step that
// is missing, repeated or moved fails the test.
TEST_F(TransferTest, CopyIsSafeBeforeTheSourceGoes) {
  prepare("abc");
  ASSERT_EQ(transferFile(f.run, 0), 0);
  std::vector<std::string> order;
  for (const auto& line : f.dos.log) {
    std::string op = line.substr(0, line.find(' '));
    // The list also names operations that the expected order does not contain, sync and syncdir,
    // so that their appearance would be noticed rather than filtered out.
    if (op == "flush" || op == "stamp" || op == "chmod" || op == "sync" || op == "close" ||
        op == "rename" || op == "syncvol" || op == "syncdir" || op == "removesource" ||
        op == "diskfree")
      order.push_back(op);
  }
  // The data, time and mode on the medium before the name; the name, and
  // what the volume allocated for it, before the line says so and the
  // source goes.
  EXPECT_EQ(order,
            (std::vector<std::string>{"close", "flush", "stamp", "chmod", "close", "diskfree",
                                      "syncvol", "rename", "syncvol", "diskfree", "removesource"}));
}

// Shows how a size is split into steps at 512 bytes a cluster: full buffers, then the whole
// clusters left over, then the bytes of a partial cluster as items of one byte. For 130 clusters
// that is 128 and 2; for 128 clusters and 3 bytes the tail is 1x3. An empty file skips the loop
// altogether, so its only read is the one that looks for the end.
TEST_F(TransferTest, StepShapes) {
  struct Case {
    size_t size;
    std::vector<std::string> reads;
  };
  const Case cases[] = {
      {0, {"1x1"}},  // each copy ends with the read that finds the end
      {100, {"1x100", "1x1"}},
      {512, {"512x1", "1x1"}},
      {5 * 512, {"512x5", "1x1"}},
      {128 * 512 + 3, {"512x128", "1x3", "1x1"}},
      {130 * 512, {"512x128", "512x2", "1x1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // A fresh fake for each row, so that the log holds the reads of this size alone.
    FakeRun local(kCopierVariant);
    local.dos.addDirectory("OUT");
    local.dos.addFile("F.DAT", std::string(c.size, 'q'));
    local.setArgs({"F.DAT"});
    local.run.copyList = zeroAlloc<CopyEntry>(local.dos, 1, 9);
    local.run.copyList[0] = CopyEntry{static_cast<uint32_t>(c.size), 0, 1, 0};
    local.run.copyCount = 1;
    local.run.destPath = "OUT\\";
    local.run.destDrive = "C:";
    local.run.clusterBytes = 512;
    local.dos.freeAnswers = {freeInfo(100)};
    ASSERT_EQ(transferFile(local.run, 0), 0);
    std::vector<std::string> reads;
    for (const auto& line : local.dos.log)
      if (line.rfind("read ", 0) == 0) reads.push_back(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(reads, c.reads);
    ASSERT_NE(local.dos.find("OUT\\F.DAT"), nullptr);
    EXPECT_EQ(local.dos.find("OUT\\F.DAT")->data.size(), c.size);
    EXPECT_NE(local.dos.find("F.DAT"), nullptr);  // the copier keeps the source
  }
}

// Checks the bytes of memory rather than the cluster count, which is 1 for every cluster above 64
// KiB and so cannot tell a whole cluster from a piece. The switch lies just past 1 MiB: a cluster
// of exactly 1 MiB is held whole, one of 1 MiB + 512 gets 65536 bytes.
TEST(SizeBuffers, TheCopyBufferIsBoundedWhateverTheCluster) {
  struct Case {
    uint32_t freeHeap;
    uint32_t clusterBytes;
    uint32_t bufferBytes;
  };
  const uint32_t ample = 0x00FFFFF0;
  const Case cases[] = {
      {ample, 512, 65536},
      {ample, 4096, 65536},
      {ample, 65536, 65536},
      {0xFFFE + 1024 + 512, 512, 512},
      {0xFFFE + 1024, 512, 0},
      {ample, 131072, 131072},  // a cluster up to the piece size is held whole
      {ample, 1u << 20, 1u << 20},
      {ample, (1u << 20) + 512, 65536},  // a larger one moves in pieces
      {ample, 16u << 20, 65536},
      {ample, 1u << 30, 65536},
      {1000, 1u << 30, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.freeHeap << " / " << c.clusterBytes);
    EXPECT_EQ(sizeBuffers(c.freeHeap, c.clusterBytes).bufferBytes, c.bufferBytes);
  }
}

// Runs real copies on both sides of the two limits, 64 KiB and 1 MiB, and checks the steps, the
// contents and the peak memory together. Reads counted in items of one byte mark the copy in
// pieces, or the partial cluster at the end of a file.
TEST(Transfer, ClustersAbove64KiBMoveInBoundedPieces) {
  struct Case {
    uint32_t clusterBytes;
    size_t size;
    std::vector<std::string> reads;
  };
  const std::string piece = "1x" + std::to_string(kLargeClusterPiece);
  // The steps expected when a file moves in pieces: full pieces, the remainder if there is one,
  // and the read that finds the end. Two clusters of 1 MiB + 512 bytes plus 3 are 2098179 bytes,
  // hence 32 full pieces, then 1x1027, then 1x1, with no short step where the first cluster ends.
  auto pieces = [&](size_t size) {
    std::vector<std::string> reads(size / kLargeClusterPiece, piece);
    if (size % kLargeClusterPiece != 0)
      reads.push_back("1x" + std::to_string(size % kLargeClusterPiece));
    reads.push_back("1x1");
    return reads;
  };
  const Case cases[] = {
      // Up to 64 KiB a step is whole clusters, as always.
      {65536, 3 * 65536 + 7, {"65536x1", "65536x1", "65536x1", "1x7", "1x1"}},
      // Up to the piece size a step is one whole cluster.
      {131072, 2 * 131072 + 10, {"131072x1", "131072x1", "1x10", "1x1"}},
      {1u << 20, (1u << 20) + 1, {"1048576x1", "1x1", "1x1"}},
      {(1u << 20) + 512, 2 * 65536 + 3, {"1x65536", "1x65536", "1x3", "1x1"}},
      // Beyond it the cluster's bytes, whole or partial, move a piece at a time.
      {3u << 20, 3 * 65536 + 5, {piece, piece, piece, "1x5", "1x1"}},
      {256u << 20, 2 * 65536 + 9, {piece, piece, "1x9", "1x1"}},
      // Across clusters the pieces run on: a cluster boundary needs no step.
      {(1u << 20) + 512, 2 * ((1u << 20) + 512) + 3, pieces(2 * ((1u << 20) + 512) + 3)},
      {1u << 30, 100, {"1x100", "1x1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.clusterBytes << " / " << c.size);
    FakeRun local(kCopierVariant);
    std::string data(c.size, '\0');
    // i * 7 alone repeats every 256 bytes, which would make all pieces of 64 KiB alike. The second
    // term makes bytes 65536 apart differ by 16 or 17, so a piece written twice or in the wrong
    // place changes the contents.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4093);
    local.dos.addDirectory("OUT");
    local.dos.addFile("F.DAT", data);
    local.setArgs({"F.DAT"});
    local.run.copyList = zeroAlloc<CopyEntry>(local.dos, 1, 9);
    local.run.copyList[0] = CopyEntry{static_cast<uint32_t>(c.size), 0, 1, 0};
    local.run.copyCount = 1;
    local.run.destPath = "OUT\\";
    local.run.destDrive = "C:";
    local.run.clusterBytes = c.clusterBytes;
    local.dos.freeAnswers = {freeInfo(100)};
    ASSERT_EQ(transferFile(local.run, 0), 0) << local.dos.err;
    std::vector<std::string> reads;
    for (const auto& line : local.dos.log)
      if (line.rfind("read ", 0) == 0) reads.push_back(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(reads, c.reads);
    ASSERT_NE(local.dos.find("OUT\\F.DAT"), nullptr);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, and
    // they run to megabytes here.
    EXPECT_TRUE(local.dos.find("OUT\\F.DAT")->data == data);
    // The copy buffer, the list and nothing of the cluster's size.
    EXPECT_LE(local.dos.peakLiveBytes, size_t{kWholeClusterBound} + 4096);
  }
}

// A read-only source is no failure even in the mover build: the copy is named, the result is 0,
// and only the deletion is left out. That choice falls in the commit, as copyFile does not look at
// the attribute.
TEST_F(TransferTest, ReadOnlySourceIsCopiedAndKept) {
  prepare("data");
  f.dos.find("SRC\\F1.DAT")->status.readOnly = true;
  ASSERT_EQ(transferFile(f.run, 0), 0);
  EXPECT_NE(f.dos.find("SRC\\F1.DAT"), nullptr);
  EXPECT_NE(f.dos.find("OUT\\F1.DAT"), nullptr);
}

// Covers the two places where a taken name is caught. A file or directory that is there from the
// start is refused by copyFile's check before a temporary file is created; a name that appears
// later is refused by the rename in the commit, after the data was copied. Both end in the same
// message and leave the other entry and the source as they were.
TEST_F(TransferTest, TargetNamesAreNeverReplaced) {
  struct Case {
    const char* name;
    std::function<void(FakeRun&)> inject;
    bool copied;  // the data was copied before the name was found taken
  };
  const Case cases[] = {
      {"a file stands at the target", [](FakeRun& r) { r.dos.addFile("OUT\\F1.DAT", "old"); },
       false},
      {"a directory stands at the target", [](FakeRun& r) { r.dos.addDirectory("OUT\\F1.DAT"); },
       false},
      {"the name appears while the copy is written",
       [](FakeRun& r) {
         // Puts the file in place at the last moment, just as the commit renames. The hook returns
         // kOk so that the rename itself goes ahead and meets the taken name, instead of failing
         // because the hook said so.
         r.dos.beforeRename = [&r](const std::string&, const std::string& to) {
           r.dos.addFile(to, "old");
           return IoResult::kOk;
         };
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRun r(kMoverVariant);
    r.dos.addDirectory("OUT");
    r.dos.addFile("SRC\\F1.DAT", "new data");
    r.setArgs({"SRC\\F1.DAT"});
    r.run.copyList = zeroAlloc<CopyEntry>(r.dos, 1, 9);
    r.run.copyList[0] = CopyEntry{8, 0, 1, 0};
    r.run.copyCount = 1;
    r.run.destPath = "OUT\\";
    r.run.destDrive = "C:";
    r.run.clusterBytes = 512;
    r.dos.freeAnswers = {freeInfo(100)};
    c.inject(r);
    EXPECT_EQ(transferFile(r.run, 0), 1);
    EXPECT_EQ(r.dos.err, "\nError writing file.\n");
    FakeDos::Node* target = r.dos.find("OUT\\F1.DAT");
    ASSERT_NE(target, nullptr);
    // A file in the way must still hold its old contents; a directory has none, so its data is
    // expected to be empty.
    EXPECT_EQ(target->data, c.copied || target->status.kind == EntryKind::kRegular ? "old" : "");
    ASSERT_NE(r.dos.find("SRC\\F1.DAT"), nullptr);
    EXPECT_EQ(r.dos.find("SRC\\F1.DAT")->data, "new data");
    bool created = false;
    // The create lines in the log tell whether a temporary file was ever made, which the final
    // listing cannot, since a removed one leaves no trace there.
    for (const auto& line : r.dos.log) created |= line.rfind("create ", 0) == 0;
    EXPECT_EQ(created, c.copied);  // a name taken beforehand costs no copy
    std::vector<DirEntry> entries;
    r.dos.listDirectory("OUT", entries);
    EXPECT_EQ(entries.size(), 1u);  // no temporary file left
  }
}

// One row for the two failure tables below. The first table uses targetComplete, the second
// atTheNaming; both default to false, so a row states them only when the failure comes late, in
// the commit.
struct FailureCase {
  const char* name;
  std::function<void(FakeRun&)> inject;
  const char* err;
  bool targetComplete = false;  // the copy stands complete under its name
  bool atTheNaming = false;     // it failed as the commit named it
};

// Breaks one step of a mover transfer at a time, in copyFile or in the commit, and expects the
// same end from each: result 1, the message on standard error, the source still present and
// nothing partial in OUT. The one exception is the second volume sync, which fails after the
// rename, so there the complete copy stands under its name.
TEST_F(TransferTest, EveryFailureKeepsTheSourceAndLeavesNoPartialTarget) {
  const std::string key = "SRC\\F1.DAT";
  // The 5000 bytes are read as 512x9, then 1x392, then the 1x1 that finds the end, so a fault at
  // read 2 hits the partial cluster. The copy buffer is the first allocation after the list, hence
  // allocations + 1. A heap of 0xFFFE + 1024 leaves a buffer of zero clusters, which is reported
  // as lack of memory.
  const FailureCase cases[] = {
      {"no copy buffer", [](FakeRun& r) { r.dos.refuseAllocation.insert(r.dos.allocations + 1); },
       "\nQUENDRAL: Not enough memory\n"},
      {"no heap left", [](FakeRun& r) { r.dos.freeHeapCount = 0xFFFE + 1024; },
       "\nQUENDRAL: Not enough memory\n"},
      {"source cannot be opened", [&](FakeRun& r) { r.dos.readFaults[key].failOpen = true; },
       "\nCould not open source file.\n"},
      {"no source stream buffer", [&](FakeRun& r) { r.dos.readFaults[key].failSetBuffer = true; },
       "\nQUENDRAL: Not enough memory\n"},
      {"target cannot be opened", [](FakeRun& r) { r.dos.writeFaults.failOpen = true; },
       "\nCould not open source file.\n"},
      {"no target stream buffer", [](FakeRun& r) { r.dos.writeFaults.failSetBuffer = true; },
       "\nQUENDRAL: Not enough memory\n"},
      {"short read", [&](FakeRun& r) { r.dos.readFaults[key].shortAt = 2; },
       "\nError reading file.\n"},
      {"short write", [](FakeRun& r) { r.dos.writeFaults.shortAt = 1; }, "\nError writing file.\n"},
      {"source close fails", [&](FakeRun& r) { r.dos.readFaults[key].failClose = true; },
       "\nError closing file.\n"},
      {"target flush fails", [](FakeRun& r) { r.dos.writeFaults.failFlush = true; },
       "\nError writing file.\n"},
      {"the sync of the data fails", [](FakeRun& r) { r.dos.failVolumeSyncs = {1}; },
       "\nError writing file.\n"},
      // Named, but not known to be on the medium: no line says it is.
      {"the sync of the names fails", [](FakeRun& r) { r.dos.failVolumeSyncs = {2}; },
       "\nError writing file.\n", true},
      {"stamp cannot be set", [](FakeRun& r) { r.dos.writeFaults.failStamp = true; },
       "\nError writing file.\n"},
      {"stamp does not hold",
       [](FakeRun& r) {
         r.dos.writeFaults.stampKept = Stamp{1700000000, 0};
       },
       "\nError writing file.\n"},
      {"permissions cannot be set", [](FakeRun& r) { r.dos.writeFaults.failPermissions = true; },
       "\nError writing file.\n"},
      {"more bytes than the size says",
       [&](FakeRun& r) { r.dos.readFaults[key].extraBytes = "tail"; }, "\nError reading file.\n"},
      {"rename fails",
       [](FakeRun& r) {
         r.dos.beforeRename = [](const std::string&, const std::string&) {
           return IoResult::kFailed;
         };
       },
       "\nError writing file.\n"},
      {"target close fails", [](FakeRun& r) { r.dos.writeFaults.failClose = true; },
       "\nError closing file.\n"},
      {"a read-only copy fails at its close",
       [&](FakeRun& r) {
         // The mode 0444 is already on the temporary copy when its close fails, so this row shows
         // that a read-only temporary file is removed as well.
         r.dos.find(key)->permissions = 0444;
         r.dos.writeFaults.failClose = true;
       },
       "\nError closing file.\n"},
      {"source shrank since admission", [&](FakeRun& r) { r.dos.find(key)->data.resize(1000); },
       "\nError reading file.\n"},
      {"source grew during the copy",
       [&](FakeRun& r) {
         // The hook runs after the reads, so the file has the right size when it is opened and
         // another one by the time copyFile compares the two.
         r.dos.afterRead = [&r](const std::string&) { r.dos.find("SRC\\F1.DAT")->data += "m"; };
       },
       "\nError reading file.\n"},
      {"source rewritten during the copy",
       [&](FakeRun& r) {
         // Size and contents stay as they were; only the difference between the stamps taken
         // before and after the copy gives the rewrite away.
         r.dos.afterRead = [&r](const std::string&) { r.dos.find("SRC\\F1.DAT")->stamp.seconds++; };
       },
       "\nError reading file.\n"},
      {"free-space query fails",
       [](FakeRun& r) {
         DiskFreeInfo failed;
         failed.sectorsPerCluster = kDriveQueryFailed;
         r.dos.freeAnswers = {failed};
       },
       "\nQUENDRAL: error reading drive information"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRun r(kMoverVariant);
    r.dos.addDirectory("OUT");
    r.dos.addDirectory("SRC");
    std::string data(5000, 'z');
    r.dos.addFile(key, data);
    r.setArgs({key});
    r.run.copyList = zeroAlloc<CopyEntry>(r.dos, 1, 9);
    r.run.copyList[0] = CopyEntry{5000, 0, 1, 0};
    r.run.copyCount = 1;
    r.run.destPath = "OUT\\";
    r.run.destDrive = "C:";
    r.run.clusterBytes = 512;
    r.dos.freeAnswers = {freeInfo(100)};
    // Injected after the setup, because a row may count from the allocations made so far, change
    // the source or replace the free-space answers.
    c.inject(r);
    EXPECT_EQ(transferFile(r.run, 0), 1);
    // No line is completed: the message ends it.
    EXPECT_EQ(r.dos.out, "SRC\\F1.DAT                                   (  5000)   ");
    EXPECT_EQ(r.dos.err, c.err);
    ASSERT_NE(r.dos.find(key), nullptr);  // the source is kept
    std::vector<DirEntry> entries;
    r.dos.listDirectory("OUT", entries);
    if (c.targetComplete) {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(r.dos.find("OUT\\F1.DAT")->data, data);
    } else {
      EXPECT_TRUE(entries.empty()) << entries[0].name;  // no partial or temporary file
    }
    EXPECT_EQ(r.dos.cleanupPath, "");
  }
}

// A full disk is not an ordinary failure: the result is kDiskFull, the notice goes to standard
// output and standard error stays empty, whichever step finds the lack of room. The rows go
// through the creation of the temporary file, a write, the flush, the close and the rename.
TEST_F(TransferTest, FullDiskRemovesTheCopyAndKeepsTheEntry) {
  const FailureCase cases[] = {
      {"writes go beyond the free space",
       [](FakeRun& r) {
         r.dos.freeAnswers.clear();
         FakeDos::Disk disk;
         // Three clusters are too few for the file: 5000 bytes at 512 bytes a cluster take ten.
         disk.clusters = 3;
         r.dos.useDisks("OUT", {disk});
       },
       ""},
      {"a write reports the medium full",
       [](FakeRun& r) {
         r.dos.writeFaults.shortAt = 1;
         r.dos.writeFaults.failure = IoResult::kFull;
       },
       ""},
      {"the last data reports the medium full",
       [](FakeRun& r) {
         r.dos.writeFaults.failFlush = true;
         r.dos.writeFaults.failure = IoResult::kFull;
       },
       ""},
      {"the close reports the medium full",
       [](FakeRun& r) {
         r.dos.writeFaults.failClose = true;
         r.dos.writeFaults.failure = IoResult::kFull;
       },
       ""},
      {"the directory holds no more entries",
       [](FakeRun& r) {
         r.dos.freeAnswers.clear();
         FakeDos::Disk disk;
         disk.clusters = 100;
         // OTHER takes the single directory entry, so the temporary file cannot even be created,
         // although there is plenty of room for data.
         disk.entries = 1;
         r.dos.useDisks("OUT", {disk});
         r.dos.addFile("OUT\\OTHER", "x");
       },
       ""},
      {"the directory has no room for the name",
       [](FakeRun& r) {
         r.dos.beforeRename = [](const std::string&, const std::string&) {
           return IoResult::kFull;
         };
       },
       "", false, true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRun r(kMoverVariant);
    r.dos.addDirectory("OUT");
    r.dos.addFile("SRC\\F1.DAT", std::string(5000, 'z'));
    r.setArgs({"SRC\\F1.DAT"});
    r.run.copyList = zeroAlloc<CopyEntry>(r.dos, 1, 9);
    // The entry starts out marked COPIED, so that the row that fails at the rename can show that
    // the commit takes the mark back.
    r.run.copyList[0] = CopyEntry{5000, 0, 1, COPIED};
    r.run.copyCount = 1;
    r.run.destPath = "OUT\\";
    r.run.destDrive = "C:";
    r.run.clusterBytes = 512;
    r.dos.freeAnswers = {freeInfo(100)};
    c.inject(r);
    EXPECT_EQ(transferFile(r.run, 0), kDiskFull);
    EXPECT_EQ(
        r.dos.out,
        "SRC\\F1.DAT                                   (  5000)   \nDisk in drive C: is full.\n");
    EXPECT_EQ(r.dos.err, "");
    ASSERT_NE(r.dos.find("SRC\\F1.DAT"), nullptr);
    EXPECT_EQ(r.dos.find("OUT\\F1.DAT"), nullptr);
    std::vector<DirEntry> entries;
    r.dos.listDirectory("OUT", entries);
    // Looks for temporary names instead of expecting an empty directory, because one row keeps its
    // own file in OUT.
    for (const DirEntry& e : entries) EXPECT_EQ(e.name.find("TMP"), std::string::npos) << e.name;
    if (c.atTheNaming) {
      EXPECT_EQ(r.run.copyList[0].flags & COPIED, 0);  // not placed after all
    }
  }
}

// Changes the source in the last window there is: the copy is complete and named, and the mover is
// about to delete. copyFile's own checks are over by then, so the commit must notice the change
// through the reference to the file that was read. A changed or missing source gives a read error
// and result 1; one made read-only is merely kept, with result 0.
TEST_F(TransferTest, SourceThatChangedBeforeItsDeletionIsKept) {
  struct Case {
    const char* name;
    std::function<void(FakeDos&, const std::string&)> change;
    uint16_t result;
    const char* err;
  };
  const Case cases[] = {
      {"replaced by an editor's save",
       [](FakeDos& d, const std::string& k) {
         d.addFile(k, "new version", {1000, 0});
       },
       1, "\nError reading file.\n"},
      {"appended to", [](FakeDos& d, const std::string& k) { d.find(k)->data += "more"; }, 1,
       "\nError reading file.\n"},
      {"rewritten in place",
       [](FakeDos& d, const std::string& k) { d.find(k)->stamp.nanoseconds += 1; }, 1,
       "\nError reading file.\n"},
      {"renamed away",
       [](FakeDos& d, const std::string& k) {
         FakeDos::Node moved = *d.find(k);
         d.remove(k);
         d.addFile("SRC\\ELSEWHERE.DAT", moved.data, moved.stamp);
       },
       1, "\nError reading file.\n"},
      {"made read-only",
       [](FakeDos& d, const std::string& k) { d.find(k)->status.readOnly = true; }, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRun r(kMoverVariant);
    r.dos.addDirectory("OUT");
    r.dos.addDirectory("SRC");
    const std::string key = "SRC\\F1.DAT";
    r.dos.addFile(key, "the data", {1000, 0});
    r.setArgs({key});
    r.run.copyList = zeroAlloc<CopyEntry>(r.dos, 1, 9);
    r.run.copyList[0] = CopyEntry{8, 0, 1, 0};
    r.run.copyCount = 1;
    r.run.destPath = "OUT\\";
    r.run.destDrive = "C:";
    r.run.clusterBytes = 512;
    r.dos.freeAnswers = {freeInfo(100)};
    std::string changedData;
    // Records the contents right after the change, so that the check below compares the source
    // with what the user left there and not with what was copied. When the name is gone there is
    // nothing to record, and that check is skipped.
    r.dos.beforeRemoveSource = [&](const std::string& k) {
      c.change(r.dos, k);
      if (r.dos.find(k)) changedData = r.dos.find(k)->data;
    };
    EXPECT_EQ(transferFile(r.run, 0), c.result);
    EXPECT_EQ(r.dos.err, c.err);
    ASSERT_NE(r.dos.find("OUT\\F1.DAT"), nullptr);  // the copy is complete
    EXPECT_EQ(r.dos.find("OUT\\F1.DAT")->data, "the data");
    for (const auto& line : r.dos.log) {
      EXPECT_NE(line.rfind("removesource ", 0), 0u) << line;  // nothing of the user's deleted
    }
    if (r.dos.find(key)) {
      EXPECT_EQ(r.dos.find(key)->data, changedData);
    }
  }
}

// The accepted rows are cuts toward the past: 123456789 ns cut to 10 ms is 120000000, and second
// 1001 cut to 2 seconds is 1000. For -3 the remainder is first made positive, which gives -4 and
// not -2. A stamp that was rounded up, or that is off by one nanosecond, matches no cut and is
// refused.
TEST(StampHeld, PrecisionsOfTheMedia) {
  struct Case {
    Stamp wanted;
    Stamp kept;
    bool held;
  };
  const Case cases[] = {
      {{1000, 123456789}, {1000, 123456789}, true},   // nanoseconds
      {{1000, 123456789}, {1000, 123456700}, true},   // 100 ns
      {{1000, 123456789}, {1000, 123456000}, true},   // microseconds
      {{1000, 123456789}, {1000, 120000000}, true},   // 10 ms
      {{1000, 123456789}, {1000, 0}, true},           // seconds
      {{1001, 123456789}, {1000, 0}, true},           // 2 seconds
      {{-3, 5}, {-4, 0}, true},                       // 2 seconds before 1970
      {{1001, 123456789}, {1002, 0}, false},          // rounded up
      {{1000, 123456789}, {1000, 123456788}, false},  // not a cut
      {{1000, 123456789}, {1000, 123456790}, false},
      {{1000, 0}, {1700000000, 0}, false},  // the moment of writing
      {{1000, 0}, {999, 0}, false},         // a second lost
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.wanted.seconds << "." << c.wanted.nanoseconds << " "
                                      << c.kept.seconds << "." << c.kept.nanoseconds);
    EXPECT_EQ(stampHeld(c.wanted, c.kept), c.held);
  }
}

// copyFile masks the source's mode with 0777, so 04755 arrives as 755 and 01777 as 777. The mode
// is checked on the finished copy and in the log, where its place before the rename can be seen.
TEST_F(TransferTest, CopyGetsThePermissionBitsButNoSetIdOrSticky) {
  struct Case {
    uint16_t source;
    const char* logged;
  };
  const Case cases[] = {{0600, "chmod OUT\\F1.DAT 600"},
                        {0755, "chmod OUT\\F1.DAT 755"},
                        {04755, "chmod OUT\\F1.DAT 755"},
                        {01777, "chmod OUT\\F1.DAT 777"},
                        {0444, "chmod OUT\\F1.DAT 444"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    FakeRun r(kCopierVariant);
    r.dos.addDirectory("OUT");
    r.dos.addFile("F1.DAT", "x");
    r.dos.find("F1.DAT")->permissions = c.source;
    r.setArgs({"F1.DAT"});
    r.run.copyList = zeroAlloc<CopyEntry>(r.dos, 1, 9);
    r.run.copyList[0] = CopyEntry{1, 0, 1, 0};
    r.run.copyCount = 1;
    r.run.destPath = "OUT\\";
    r.run.destDrive = "C:";
    r.run.clusterBytes = 512;
    r.dos.freeAnswers = {freeInfo(100)};
    ASSERT_EQ(transferFile(r.run, 0), 0);
    EXPECT_EQ(r.dos.find("OUT\\F1.DAT")->permissions, c.source & 0777);
    // Set on the temporary file, before it takes its name.
    std::vector<std::string> ops;
    for (const auto& line : r.dos.log)
      if (line.rfind("chmod", 0) == 0 || line.rfind("rename", 0) == 0) ops.push_back(line);
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].substr(0, 10), "chmod OUT\\");
    // The log names the temporary file, whose name is not known here, so only the ends are
    // compared: from position 16 the expected text is the space and the three octal digits, as are
    // the last four characters of the logged line.
    EXPECT_EQ(ops[0].substr(ops[0].size() - 4), std::string(c.logged).substr(16));
    EXPECT_EQ(ops[1].rfind("rename", 0), 0u);
  }
}

// The mover's way through clusters above 64 KiB: three steps of one whole 131072-byte cluster,
// five single bytes, and the read that finds the end.
TEST_F(TransferTest, LargeClustersCopy) {
  prepare(std::string(3 * 131072 + 5, 'L'), 131072);
  ASSERT_EQ(transferFile(f.run, 0), 0);
  EXPECT_EQ(readsLogged(),
            (std::vector<std::string>{"131072x1", "131072x1", "131072x1", "1x5", "1x1"}));
  EXPECT_EQ(f.dos.find("OUT\\F1.DAT")->data, source);
}

}  // namespace
}  // namespace qd

namespace qd {
namespace {

// With a catalog: the line of each copy, with the SHA-256 of the bytes
// written, is in the catalog before its source goes; a catalog that cannot
// be written deletes nothing.
class CatalogTransferTest : public TransferTest {
 protected:
  // mkdtemp writes the unique name into the template itself, so dir has to be a writable array and
  // holds the real path only after the call.
  void SetUp() override {
    char dir[] = "/tmp/qd-transfer-catalog-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/catalog.tsv";
  }
  // The file must go before its directory, as rmdir removes only an empty one. A test that never
  // wrote a catalog at path_ is fine too: the unlink then finds nothing.
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string catalogText() {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Hashes the data in one call, as a reference for the digest that the transfer builds up piece
  // by piece.
  static std::string digestOf(const std::string& data) {
    Sha256 hash;
    hash.update(data.data(), data.size());
    return hash.hex();
  }
  std::string dir_;
  std::string path_;
};

// Adds the size parameter to the catalog fixture. The sizes lie on both sides of the 1 MiB from
// which CopyHash uses the worker; the largest is 48 full buffers and a tail of 333 bytes, so a
// short last piece goes through the worker as well.
class CatalogSizes : public CatalogTransferTest, public ::testing::WithParamInterface<size_t> {};

// Small files are hashed in line, large ones on the catalog's worker.
INSTANTIATE_TEST_SUITE_P(Sizes, CatalogSizes,
                         ::testing::Values(size_t{0}, size_t{700}, size_t{3} << 20,
                                           (size_t{3} << 20) + 333));

TEST_P(CatalogSizes, EachFileIsHashedFromTheBytesWrittenBeforeTheSourceGoes) {
  {
    const size_t size = GetParam();
    std::string data(size, '\0');
    // The pattern repeats every 251 bytes, which does not divide the 65536 of a buffer, so
    // neighbouring pieces differ and hashing them out of order would change the digest.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7919 % 251);
    prepare(data);
    f.run.diskNumber = 2;
    Catalog catalog(
        path_, [](int disk) { return "medium" + std::to_string(disk); }, nullptr);
    ASSERT_TRUE(catalog.begin(0, "QUENDRAL", {}, "OUT\\"));
    f.run.catalog = &catalog;
    ASSERT_EQ(transferFile(f.run, 0), 0) << f.dos.err;
    EXPECT_EQ(f.dos.find("OUT\\F1.DAT")->data, data);
    EXPECT_EQ(f.dos.find("SRC\\F1.DAT"), nullptr);
    std::string text = catalogText();
    std::string line = "2\tmedium2\tOUT\\F1.DAT\t" + std::to_string(size) +
                       "\t1973-11-29T21:33:09.987654321Z\t" + digestOf(data) + "\n";
    // Only the end of the catalog is compared, since more text may come before the file's line.
    // The length is checked first because the subtraction below would wrap around on a shorter
    // text.
    ASSERT_GE(text.size(), line.size());
    EXPECT_EQ(text.substr(text.size() - line.size()), line);
  }
}

// The directories in the catalog's path do not exist, so the copy itself succeeds and the failure
// comes in the commit, when the line is to be written. The source must stay, because a deletion
// would leave a moved file without its catalog line.
TEST_F(CatalogTransferTest, ACatalogThatCannotBeWrittenKeepsTheSource) {
  prepare(std::string(5000, 'c'));
  Catalog catalog(dir_ + "/no/such/catalog.tsv", nullptr, nullptr);
  f.run.catalog = &catalog;
  EXPECT_EQ(transferFile(f.run, 0), 1);
  EXPECT_EQ(f.dos.err, "Catalog " + dir_ + "/no/such/catalog.tsv cannot be written.\n");
  EXPECT_NE(f.dos.find("SRC\\F1.DAT"), nullptr);
  for (const std::string& line : f.dos.log) EXPECT_NE(line.rfind("removesource", 0), 0u) << line;
}

TEST_F(CatalogTransferTest, AFailedLargeCopyLetsTheWorkerGoFirst) {
  // The copy ends while pieces are queued on the worker: their buffers must
  // outlive the hashing (the sanitizer build sees a buffer freed too soon).
  prepare(std::string(size_t{4} << 20, 'q'));
  // 4 MiB at 512 bytes a cluster are 64 reads of 128 clusters, so a fault at read 20 comes after
  // 19 pieces were handed to the worker.
  f.dos.readFaults["SRC\\F1.DAT"].shortAt = 20;
  Catalog catalog(path_, nullptr, nullptr);
  ASSERT_TRUE(catalog.begin(0, "QUENDRAL", {}, "OUT\\"));
  f.run.catalog = &catalog;
  EXPECT_EQ(transferFile(f.run, 0), 1);
  EXPECT_EQ(f.dos.err, "\nError reading file.\n");
  EXPECT_NE(f.dos.find("SRC\\F1.DAT"), nullptr);
  // Only the copy list is left: the copy buffer and the other buffers of the ring were freed on
  // the failure path, after CopyHash's destructor had waited for the worker.
  EXPECT_EQ(f.dos.liveBlocks(), 1u);
}

}  // namespace
}  // namespace qd
