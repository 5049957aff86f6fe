// Power cuts at every point of a mover's run over three floppies.
//
// A move of about 30 files (mixed sizes, 8.3 and long names) is run onto
// three floppy images through recording devices, as the mover runs it:
// batches of files written in two phases, the sources deleted after the
// second flush, the file in progress when a disk fills carried over to the
// next disk. Then every cut is replayed: each prefix of the writes (a
// kill), and for each run of writes between two flushes, subsets of it
// applied in random order (a power cut with a reordering write cache). Each
// image so made must pass fsck.fat -n with nothing worse than lost clusters
// (and FAT copies that differ only there), hold every file whose source had
// been deleted, whole, with its time, hold no target-named file that is
// partial, open in this layer with the true free space, and take a new run
// without harm to what is there: one that first removes what the cut-off
// run left, after which no cluster but a growing directory's is lost.
// A new image has no name until its first batch is on it (dos/medium.h):
// a cut before the link leaves no image at all, and one after it leaves
// one of the states checked here from that batch's last flush on.
//
// QD_CUTS_LONG=1 checks many more subsets, of every prefix, over several
// file sets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "dos/fat/file_io.h"
#include "dos/fat/format.h"
#include "dos/fat/volume.h"

namespace qd::fat {
namespace {

struct SourceFile {
  std::string name;
  std::vector<uint8_t> data;
  DosStamp stamp;
};

struct Deletion {
  size_t file;
  size_t afterEvent;  // the source was deleted once this many events were on the medium
};

struct DiskRun {
  uint32_t kb = 0;
  std::string dest;
  std::vector<uint8_t> base;  // the image before the run
  std::vector<RecordingDevice::Event> events;
  std::vector<Deletion> deletions;
  std::vector<size_t> started;  // files this disk was given (finished or not)
};

std::vector<SourceFile> makeFiles(uint32_t seed) {
  std::mt19937 rng(seed);
  auto roll = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  const char* longNames[] = {"report for march.doc",
                             "\xC3\x9C"
                             "bersicht der Ausgaben.xls",
                             "a.b.c.d",
                             "lower.txt",
                             "Game Save Slot.sav",
                             "name  with  spaces",
                             "many.dots.in.a.name.tar.gz",
                             "readme",
                             "Photo 2024-05-01 (1).jpg",
                             "\xE2\x82\xAC price list.txt"};
  std::vector<SourceFile> files;
  for (int i = 0; i < 30; ++i) {
    SourceFile f;
    if (i % 3 == 0) {
      f.name = "FILE" + std::to_string(i) + ".DAT";
    } else if (i % 10 == 4) {
      f.name = std::string(120 + size_t{roll(60)}, static_cast<char>('a' + i % 26)) + ".long";
    } else {
      f.name = std::to_string(i) + " " + longNames[static_cast<size_t>(i) % std::size(longNames)];
    }
    uint32_t kind = roll(10);
    size_t size = kind < 2 ? rng() % 600 : kind < 7 ? rng() % 30000 : 60000 + rng() % 240000;
    f.data.resize(size);
    for (auto& b : f.data) b = static_cast<uint8_t>(rng());
    int second = static_cast<int>(roll(60));
    f.stamp = encodeDosStamp(2000 + i % 20, 1 + i % 12, 1 + i % 28, i % 24, (i * 7) % 60, second);
    files.push_back(std::move(f));
  }
  return files;
}

std::vector<uint8_t> formatted(uint32_t kb) {
  MemoryDevice dev(uint64_t{kb} * 1024);
  EXPECT_TRUE(formatFloppy(dev, kb, kb, nullptr));
  return dev.bytes();
}

// Runs the mover over the disks: batches of up to four files, two flushes
// each, the sources deleted after the second.
std::vector<DiskRun> runMover(const std::vector<SourceFile>& files) {
  std::vector<DiskRun> disks(3);
  disks[0].kb = 720;
  disks[1].kb = 1440;
  disks[1].dest = "Copied Files";
  disks[2].kb = 360;
  // The last disk holds two files from an earlier run.
  {
    disks[2].base = formatted(360);
    MemoryDevice dev(disks[2].base);
    auto vol = Volume::open(dev, nullptr);
    for (const char* name : {"OLD.TXT", "an older long name.txt"}) {
      auto w = vol->createTemp("", name);
      std::vector<uint8_t> bytes(3000, static_cast<uint8_t>(name[0]));
      EXPECT_TRUE(w && w->write(bytes) && w->finish(0, 0x21, 0) && vol->flush() && w->commit());
    }
    EXPECT_TRUE(vol->close());
    disks[2].base = dev.bytes();
  }
  disks[0].base = formatted(720);
  disks[1].base = formatted(1440);
  size_t next = 0;
  for (DiskRun& disk : disks) {
    MemoryDevice mem(disk.base);
    RecordingDevice rec(mem);
    auto vol = Volume::open(rec, nullptr);
    EXPECT_TRUE(vol);
    if (!disk.dest.empty() && !vol->lookup(disk.dest)) {
      EXPECT_TRUE(vol->makeDirectory(disk.dest));
    }
    bool finished = false;
    while (next < files.size() && !finished) {
      std::vector<std::pair<size_t, std::unique_ptr<FileWriter>>> batch;
      while (batch.size() < 4 && next < files.size()) {
        const SourceFile& f = files[next];
        disk.started.push_back(next);
        auto w = vol->createTemp(disk.dest, f.name);
        if (!w) {
          EXPECT_TRUE(vol->lastError() == Error::kDirectoryFull ||
                      vol->lastError() == Error::kDiskFull);
          finished = true;
          break;
        }
        bool ok = true;
        for (size_t at = 0; ok && at < f.data.size(); at += 16384) {
          size_t n = std::min<size_t>(16384, f.data.size() - at);
          ok = w->write(std::span<const uint8_t>(f.data.data() + at, n));
        }
        ok = ok && w->finish(f.stamp.time, f.stamp.date, 0);
        if (!ok) {
          // The disk is finished: the file goes to the next one.
          EXPECT_EQ(w->error(), Error::kDiskFull);
          w->abandon();
          finished = true;
          break;
        }
        batch.emplace_back(next++, std::move(w));
      }
      if (batch.empty()) break;
      EXPECT_TRUE(vol->flush());
      for (auto& [index, w] : batch) EXPECT_TRUE(w->commit());
      EXPECT_TRUE(vol->flush());
      for (auto& [index, w] : batch) disk.deletions.push_back({index, rec.events().size()});
    }
    EXPECT_TRUE(vol->close());
    disk.events = rec.events();
  }
  EXPECT_GT(next, 12u) << "the three disks took too few files to mean much";
  return disks;
}

void apply(std::vector<uint8_t>& image, const RecordingDevice::Event& e) {
  if (e.isFlush) return;
  std::copy(e.bytes.begin(), e.bytes.end(), image.begin() + static_cast<ptrdiff_t>(e.offset));
}

struct CutImage {
  const DiskRun* disk;
  std::vector<uint8_t> bytes;
  size_t durableEvents;  // events known to be on the medium (for the deletions)
  std::string label;
};

// What fsck.fat -n said, and the kinds of findings.
struct FsckResult {
  std::string output;
  bool acceptable = false;
  bool lostClusters = false;
  uint32_t lostCount = 0;  // clusters fsck.fat would reclaim
  bool fatsDiffer = false;
};

// Runs fsck.fat -n on `image`, put at `path` first (when `onDisk` is
// given, it holds what the file holds and only what differs is written).
FsckResult runFsck(const std::vector<uint8_t>& image, const std::string& path,
                   std::vector<uint8_t>* onDisk = nullptr, bool fat32Hint = false) {
  FsckResult r;
  if (onDisk && onDisk->size() == image.size()) {
    FILE* f = std::fopen(path.c_str(), "r+b");
    for (size_t at = 0; f && at < image.size(); at += 4096) {
      size_t n = std::min<size_t>(4096, image.size() - at);
      if (std::memcmp(image.data() + at, onDisk->data() + at, n) == 0) continue;
      if (std::fseek(f, static_cast<long>(at), SEEK_SET) != 0 ||
          std::fwrite(image.data() + at, 1, n, f) != n) {
        std::fclose(f);
        f = nullptr;
      }
    }
    if (!f) {
      r.output = "cannot write " + path;
      return r;
    }
    std::fclose(f);
    *onDisk = image;
  } else {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(image.data(), 1, image.size(), f) != image.size()) {
      r.output = "cannot write " + path;
      if (f) std::fclose(f);
      return r;
    }
    std::fclose(f);
    if (onDisk) *onDisk = image;
  }
  FILE* p = popen(("PATH=\"$PATH:/usr/sbin:/sbin\" fsck.fat -n '" + path + "' 2>&1").c_str(), "r");
  if (!p) return r;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, p)) r.output.append(buffer, n);
  pclose(p);
  static const std::regex reclaimed(
      R"(Reclaimed \d+ unused clusters? \(\d+ bytes\)( in \d+ chains?)?\.)");
  static const std::regex summary(R"(.*: \d+ files, \d+/\d+ clusters)");
  static const std::regex unknownCount(R"(Free cluster summary uninitialized \(should be \d+\))");
  r.acceptable = true;
  size_t start = 0;
  while (start < r.output.size()) {
    size_t end = r.output.find('\n', start);
    if (end == std::string::npos) end = r.output.size();
    std::string line = r.output.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line.rfind("fsck.fat ", 0) == 0 ||
        line == "Leaving filesystem unchanged." || std::regex_match(line, summary)) {
      continue;
    }
    if (std::regex_match(line, reclaimed)) {
      r.lostClusters = true;
      r.lostCount += static_cast<uint32_t>(std::stoul(line.substr(std::strlen("Reclaimed "))));
      continue;
    }
    if (line == "FATs differ but appear to be intact." || line == "  Using first FAT.") {
      r.fatsDiffer = true;
      continue;
    }
    if (fat32Hint && std::regex_match(line, unknownCount)) continue;
    r.acceptable = false;
  }
  return r;
}

std::optional<std::vector<uint8_t>> readAll(Volume& vol, const std::string& path) {
  auto r = vol.openRead(path);
  if (!r) return std::nullopt;
  std::vector<uint8_t> out(r->size());
  if (r->read(out) != out.size() || r->failed()) return std::nullopt;
  return out;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "\\" + name;
}

// The layer's own checks of a cut image; returns what is wrong. Where the
// FAT copies differ, the image as a reader of the second copy sees it is
// checked as well.
std::vector<std::string> checkWithLayer(const CutImage& cut, const std::vector<SourceFile>& files,
                                        const std::string& scratchPath, bool secondCopy = false) {
  std::vector<std::string> problems;
  auto problem = [&](const std::string& what) { problems.push_back(cut.label + ": " + what); };
  const DiskRun& disk = *cut.disk;
  std::vector<uint8_t> image = cut.bytes;
  MemoryDevice dev(image);
  std::string why;
  auto vol = Volume::open(dev, &why);
  if (!vol) {
    problem("does not open: " + why);
    return problems;
  }
  // Free space is what the first FAT says, counted here on its own.
  const Bpb& bpb = vol->bpb();
  std::span<const uint8_t> fat1(image.data() + size_t{bpb.reservedSectors} * 512,
                                size_t{bpb.fatSectors} * 512);
  std::span<const uint8_t> fat2(fat1.data() + fat1.size(), fat1.size());
  uint32_t zero = 0;
  for (uint32_t c = 2; c < bpb.clusterCount + 2; ++c) zero += fatGet(FatType::kFat12, fat1, c) == 0;
  if (zero != vol->freeClusters()) problem("free clusters differ from the FAT");

  // Every entry: a complete target, an empty temporary entry, a directory,
  // or what was there before the run.
  std::map<std::string, size_t> byName;
  for (size_t i = 0; i < files.size(); ++i) byName[asciiUpper(files[i].name)] = i;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> present;
  std::vector<std::string> dirs = {""};
  if (!disk.dest.empty()) dirs.push_back(disk.dest);
  for (const std::string& dir : dirs) {
    std::vector<Entry> entries;
    if (!vol->list(dir, entries)) {
      if (!dir.empty()) continue;  // not made yet at this cut
      problem("root cannot be listed");
      continue;
    }
    for (const Entry& e : entries) {
      std::string path = joinPath(dir, e.name);
      if (e.isDirectory()) continue;
      if (isTemporaryName(e.shortName)) {
        if (e.size != 0 || e.firstCluster != 0 || !(e.attributes & kAttrHidden)) {
          problem("temporary entry holds data: " + e.shortName);
        }
        continue;
      }
      auto bytes = readAll(*vol, path);
      if (!bytes) {
        problem("cannot read " + path);
        continue;
      }
      auto it = byName.find(asciiUpper(e.name));
      if (it != byName.end() && dir == disk.dest) {
        const SourceFile& f = files[it->second];
        if (*bytes != f.data) problem("target-named file is partial: " + path);
        if (e.dosTime != f.stamp.time || e.dosDate != f.stamp.date) problem("wrong time: " + path);
      } else if (e.name != "OLD.TXT" && e.name != "an older long name.txt") {
        problem("unexpected entry " + path);
      } else if (*bytes != std::vector<uint8_t>(3000, static_cast<uint8_t>(e.name[0]))) {
        problem("earlier file damaged: " + path);
      }
      present.emplace_back(path, *bytes);
    }
  }
  if (!secondCopy && !std::equal(fat1.begin(), fat1.end(), fat2.begin())) {
    CutImage other{cut.disk, cut.bytes, cut.durableEvents, cut.label + " (second FAT)"};
    std::copy(fat2.begin(), fat2.end(),
              other.bytes.begin() + static_cast<ptrdiff_t>(size_t{bpb.reservedSectors} * 512));
    FsckResult fsck = runFsck(other.bytes, scratchPath);
    if (!fsck.acceptable) problem("fsck.fat -n of the second FAT copy:\n" + fsck.output);
    for (auto& p : checkWithLayer(other, files, scratchPath, true)) problems.push_back(p);
  }
  // Every source deleted by now has its whole copy here.
  for (const Deletion& d : disk.deletions) {
    if (d.afterEvent > cut.durableEvents) continue;
    const SourceFile& f = files[d.file];
    auto bytes = readAll(*vol, joinPath(disk.dest, f.name));
    if (!bytes || *bytes != f.data) problem("deleted source missing: " + f.name);
  }
  // A new run onto the cut image works and harms nothing, and first takes
  // back what the cut-off run left.
  if (!vol->removeLeftovers()) {
    problem(std::string("leftovers cannot be removed: ") + errorName(vol->lastError()));
    return problems;
  }
  if (!disk.dest.empty() && !vol->lookup(disk.dest) && !vol->makeDirectory(disk.dest)) {
    problem("cannot make the destination again");
    return problems;
  }
  std::vector<uint8_t> extra(std::min<size_t>(20000, size_t{vol->freeClusters()} * 512), 0x5A);
  auto w = vol->createTemp(disk.dest, "written after the cut.bin");
  if (!w || !w->write(extra) || !w->finish(0, 0x21, 0) || !vol->flush() || !w->commit() ||
      !vol->close()) {
    problem(std::string("a new file cannot be written: ") + errorName(vol->lastError()));
    return problems;
  }
  auto again = Volume::open(dev, &why);
  if (!again) {
    problem("does not open after a new write: " + why);
    return problems;
  }
  for (const auto& [path, bytes] : present) {
    auto now = readAll(*again, path);
    if (!now || *now != bytes) problem("a new write damaged " + path);
  }
  auto back = readAll(*again, joinPath(disk.dest, "written after the cut.bin"));
  if (!back || *back != extra) problem("the new file does not read back");
  FsckResult after = runFsck(dev.bytes(), scratchPath);
  if (!after.acceptable) problem("fsck.fat after a new write:\n" + after.output);
  // Every cluster the cut-off run took is back, except the one cluster by
  // which a directory was growing at the cut: it was flushed as end of
  // chain before the link, and nothing records it.
  if (after.lostCount > 1) {
    problem("clusters still lost after a new run: " + std::to_string(after.lostCount));
  }
  return problems;
}

std::vector<CutImage> cutImages(const DiskRun& disk, std::mt19937& rng, uint32_t subsetsPerRun,
                                bool subsetsOfEveryPrefix, size_t& prefixes, size_t& subsets) {
  std::vector<CutImage> cuts;
  const auto& ev = disk.events;
  std::vector<uint8_t> image = disk.base;
  size_t durable = 0;  // events up to the last flush
  std::vector<uint8_t> durableImage = image;
  auto addSubsets = [&](size_t from, size_t to, uint32_t count, const std::string& where) {
    std::vector<size_t> writes;
    for (size_t i = from; i < to; ++i) {
      if (!ev[i].isFlush) writes.push_back(i);
    }
    if (writes.empty()) return;
    std::vector<std::vector<size_t>> chosen;
    // Each write alone, and all but each one, then random subsets.
    for (size_t i = 0; i < writes.size() && writes.size() > 1; ++i) {
      chosen.push_back({writes[i]});
      std::vector<size_t> rest = writes;
      rest.erase(rest.begin() + static_cast<ptrdiff_t>(i));
      chosen.push_back(rest);
    }
    for (uint32_t k = 0; k < count; ++k) {
      std::vector<size_t> pick;
      for (size_t i : writes) {
        if (rng() & 1) pick.push_back(i);
      }
      chosen.push_back(pick);
    }
    for (auto& pick : chosen) {
      std::shuffle(pick.begin(), pick.end(), rng);
      std::vector<uint8_t> cut = durableImage;
      for (size_t i : pick) apply(cut, ev[i]);
      cuts.push_back({&disk, std::move(cut), durable, where + " subset"});
      ++subsets;
    }
  };
  for (size_t k = 0; k <= ev.size(); ++k) {
    cuts.push_back(
        {&disk, image, k, "disk " + std::to_string(disk.kb) + " prefix " + std::to_string(k)});
    ++prefixes;
    if (k == ev.size()) break;
    if (ev[k].isFlush) {
      addSubsets(durable, k, subsetsPerRun,
                 "disk " + std::to_string(disk.kb) + " before flush " + std::to_string(k));
      durable = k + 1;
      durableImage = image;
    } else {
      apply(image, ev[k]);
      if (subsetsOfEveryPrefix) {
        addSubsets(durable, k + 1, 8,
                   "disk " + std::to_string(disk.kb) + " at " + std::to_string(k));
      }
    }
  }
  return cuts;
}

bool haveFsck() {
  return std::system("PATH=\"$PATH:/usr/sbin:/sbin\" command -v fsck.fat >/dev/null 2>&1") == 0;
}

TEST(PowerCut, EveryCutLeavesASoundVolumeAndNoLostFile) {
  if (!haveFsck()) {
    if (std::getenv("CI")) FAIL() << "fsck.fat is needed under CI";
    GTEST_SKIP() << "fsck.fat is needed";
  }
  const bool longRun = std::getenv("QD_CUTS_LONG") != nullptr;
  const uint32_t seeds = longRun ? 4 : 1;
  char dirPattern[] = "/tmp/qd-cuts-XXXXXX";
  ASSERT_NE(mkdtemp(dirPattern), nullptr);
  const std::string scratch = dirPattern;

  size_t prefixes = 0, subsets = 0, lost = 0, differ = 0, imagesChecked = 0;
  std::vector<std::string> problems;
  for (uint32_t seed = 1; seed <= seeds; ++seed) {
    std::vector<SourceFile> files = makeFiles(seed);
    std::vector<DiskRun> disks = runMover(files);
    std::mt19937 rng(seed * 7919);
    std::vector<CutImage> cuts;
    for (const DiskRun& disk : disks) {
      auto some = cutImages(disk, rng, longRun ? 200 : 20, longRun, prefixes, subsets);
      for (auto& c : some) cuts.push_back(std::move(c));
    }
    // fsck.fat runs in parallel processes; the layer's checks beside them.
    std::atomic<size_t> nextCut{0};
    std::mutex lock;
    unsigned threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        std::string path = scratch + "/cut" + std::to_string(t) + ".img";
        while (true) {
          size_t i = nextCut++;
          if (i >= cuts.size()) return;
          const CutImage& cut = cuts[i];
          FsckResult fsck = runFsck(cut.bytes, path);
          std::vector<std::string> found = checkWithLayer(cut, files, path);
          std::lock_guard<std::mutex> hold(lock);
          ++imagesChecked;
          lost += fsck.lostClusters;
          differ += fsck.fatsDiffer;
          if (!fsck.acceptable) found.push_back(cut.label + ": fsck.fat -n:\n" + fsck.output);
          for (auto& p : found) problems.push_back(p);
        }
      });
    }
    for (auto& th : pool) th.join();
  }
  (void)std::system(("rm -rf '" + scratch + "'").c_str());
  std::printf(
      "power cuts: %zu prefixes and %zu subsets checked (%zu images); fsck.fat found lost "
      "clusters in %zu and differing FAT copies in %zu, nothing else\n",
      prefixes, subsets, imagesChecked, lost, differ);
  EXPECT_GT(prefixes, 60u);
  EXPECT_GT(subsets, prefixes);
  for (size_t i = 0; i < std::min<size_t>(problems.size(), 10); ++i) ADD_FAILURE() << problems[i];
  EXPECT_EQ(problems.size(), 0u);
}

}  // namespace
}  // namespace qd::fat

namespace qd::fat {
namespace {

// FAT32 keeps a free-cluster count in FSInfo that checkers compare with
// the FAT. While changes are in flight it reads "unknown", which fsck.fat
// notes as uninitialized; no cut may leave a stale count (or anything worse
// than lost clusters). Every prefix of a batch, and subsets of each
// unflushed run, of a small FAT32 volume.
TEST(PowerCut, Fat32CutsLeaveNoStaleFreeCount) {
  if (!haveFsck()) {
    if (std::getenv("CI")) FAIL() << "fsck.fat is needed under CI";
    GTEST_SKIP() << "fsck.fat is needed";
  }
  const uint64_t bytes = 34ull << 20;
  MemoryDevice mem(bytes);
  ASSERT_TRUE(formatVolume(mem, *volumeBpb(bytes, 1, FatType::kFat32), nullptr));
  std::vector<uint8_t> base = mem.bytes();
  RecordingDevice rec(mem);
  {
    auto vol = Volume::open(rec, nullptr);
    ASSERT_TRUE(vol);
    ASSERT_TRUE(vol->makeDirectory("a directory"));
    std::vector<std::unique_ptr<FileWriter>> batch;
    for (int i = 0; i < 8; ++i) {
      auto w = vol->createTemp(i % 2 ? "a directory" : "", "fat32 file " + std::to_string(i));
      ASSERT_TRUE(w);
      ASSERT_TRUE(w->write(std::vector<uint8_t>(static_cast<size_t>(i) * 1500, 0x33)));
      ASSERT_TRUE(w->finish(0, 0x21, 0));
      batch.push_back(std::move(w));
    }
    ASSERT_TRUE(vol->flush());
    for (auto& w : batch) ASSERT_TRUE(w->commit());
    ASSERT_TRUE(vol->flush());
    auto e = vol->lookup("fat32 file 4");
    ASSERT_TRUE(e && vol->remove(*e) && vol->close());
  }
  char dirPattern[] = "/tmp/qd-cuts32-XXXXXX";
  ASSERT_NE(mkdtemp(dirPattern), nullptr);
  std::string path = std::string(dirPattern) + "/cut.img";
  const auto& ev = rec.events();
  std::vector<uint8_t> image = base, durable = base, onDisk;
  std::mt19937 rng(32);
  size_t checked = 0, lastFlush = 0;
  std::vector<std::string> problems;
  auto check = [&](const std::vector<uint8_t>& cut, const std::string& label) {
    ++checked;
    FsckResult r = runFsck(cut, path, &onDisk, true);
    if (!r.acceptable) problems.push_back(label + ":\n" + r.output);
    MemoryDevice dev(cut);
    if (!Volume::open(dev, nullptr)) problems.push_back(label + ": does not open");
  };
  for (size_t k = 0; k <= ev.size(); ++k) {
    check(image, "prefix " + std::to_string(k));
    if (k == ev.size()) break;
    if (!ev[k].isFlush) {
      apply(image, ev[k]);
      continue;
    }
    for (int n = 0; n < 4; ++n) {
      std::vector<size_t> pick;
      for (size_t i = lastFlush; i < k; ++i) {
        if (!ev[i].isFlush && (rng() & 1)) pick.push_back(i);
      }
      std::shuffle(pick.begin(), pick.end(), rng);
      std::vector<uint8_t> cut = durable;
      for (size_t i : pick) apply(cut, ev[i]);
      check(cut, "subset before flush " + std::to_string(k));
    }
    durable = image;
    lastFlush = k + 1;
  }
  (void)std::system(("rm -rf '" + std::string(dirPattern) + "'").c_str());
  std::printf("FAT32 power cuts: %zu images checked\n", checked);
  for (size_t i = 0; i < std::min<size_t>(problems.size(), 5); ++i) ADD_FAILURE() << problems[i];
  EXPECT_EQ(problems.size(), 0u);
}

}  // namespace
}  // namespace qd::fat
