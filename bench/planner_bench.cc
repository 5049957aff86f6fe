// planFill at its limits: 7,281 entries on 32,766 free clusters, for the
// classes of lists that matter, next to the plain transcription where that
// finishes in reasonable time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>

#include <unistd.h>

#include "dos/fake_dos.h"
#include "planner/capacity.h"
#include "planner/fill.h"
#include "test/reference_planner.h"

namespace qd {
namespace {

// Free clusters that PlanSetup reports for the disk, and the sum a list must exceed in makeClass
// before it counts as too big to fit whole.
constexpr uint16_t kAvail = 32766;
// The longest list that can be allocated: the test of buildCopyList sees 7,282 sources refused for
// lack of memory.
constexpr size_t kEntries = 7281;

// Many one-cluster files, one file each of 2 to `runTop` clusters and one
// large file, 7,281 in all: a directory of small files with one archive or
// disk image among them.
std::vector<uint16_t> onesRunAndLarge(uint16_t runTop, uint16_t large) {
  // The three parts add up to kEntries whatever `runTop` is: 64 gives 7,217 ones, 63 files of 2 to
  // 64 and the large one, 7,281 together.
  std::vector<uint16_t> clusters(kEntries - runTop, 1);
  for (uint16_t x = 2; x <= runTop; ++x) clusters.push_back(x);
  clusters.push_back(large);
  std::sort(clusters.begin(), clusters.end());
  return clusters;
}

// Returns the cluster counts of class `id` in ascending order, the order a sorted copy list has.
// Ids 13 to 15 and 17 to 20 are fixed lists that ignore `seed`; the rest are filled by the switch,
// where equal seeds give equal lists.
std::vector<uint16_t> drawClass(int id, uint32_t seed) {
  if (id == 13) return onesRunAndLarge(64, kAvail);
  if (id == 14) return onesRunAndLarge(141, kAvail);
  if (id == 15) return onesRunAndLarge(141, 22400);
  if (id == 17) return onesRunAndLarge(255, 255);
  std::vector<uint16_t> distinct;
  // The factor is 3 for id 18 and 4 for id 19, so the last values are 21,843 and 29,124, both
  // below kAvail. The lists are built ascending and need no sort.
  if (id == 18 || id == 19) {
    for (uint16_t i = 1; i <= kEntries; ++i)
      distinct.push_back(static_cast<uint16_t>(i * (id - 15)));
    return distinct;
  }
  if (id == 20) {
    // 70 values, 100 times each, make 7,000 entries; the next loop adds 281 single ones, 71 to
    // 351.
    for (uint16_t x = 1; x <= 70; ++x) distinct.insert(distinct.end(), 100, x);
    for (uint16_t x = 71; distinct.size() < kEntries; ++x) distinct.push_back(x);
    return distinct;
  }
  std::mt19937 rng(seed);
  // Both ends are included: uniform(1, 8) adds 1 to a remainder of 0 to 7.
  auto uniform = [&](uint32_t lo, uint32_t hi) {
    return static_cast<uint16_t>(lo + rng() % (hi - lo + 1));
  };
  // The first parameter is the mean of the logarithm, so log(20) puts the median at 20; a larger
  // second one lengthens the tail of big files.
  std::lognormal_distribution<double> logNormal(std::log(20.0), 1.0);
  std::lognormal_distribution<double> wideLogNormal(std::log(20.0), 1.6);
  std::lognormal_distribution<double> midLogNormal(std::log(20.0), 1.35);
  std::lognormal_distribution<double> muThree(3.0, 1.0);
  std::vector<uint16_t> clusters(kEntries);
  for (auto& c : clusters) {
    switch (id) {
      case 0:
        c = uniform(1, 8);
        break;
      case 1:
        c = uniform(1, 100);
        break;
      case 2:
        c = static_cast<uint16_t>(2 * uniform(1, 32));
        break;
      case 3:
        c = static_cast<uint16_t>(7 * uniform(1, 50));
        break;
      case 4:
        c = 2;
        break;
      case 5:
        // The clamp comes before the cast: a draw below 1 would become a file of no clusters, and
        // a huge one would not fit 16 bits. The cast drops the fraction, so 19.9 becomes 19.
        c = static_cast<uint16_t>(std::clamp(logNormal(rng), 1.0, 32766.0));
        break;
      case 6:
        c = uniform(1, 32766);
        break;
      case 7:
        c = uniform(1, 4);
        break;
      case 8:
        c = uniform(4, 5);
        break;
      case 9:
        c = rng() % 64 == 0 ? uniform(1000, 30000) : uniform(1, 100);
        break;
      case 10:
        c = rng() % 2 == 0 ? uniform(1, 3) : uniform(200, 800);
        break;
      case 12:
        c = static_cast<uint16_t>(std::clamp(midLogNormal(rng), 1.0, 32766.0));
        break;
      case 11:
        c = static_cast<uint16_t>(std::clamp(wideLogNormal(rng), 1.0, 32766.0));
        break;
      case 16:
        c = static_cast<uint16_t>(std::clamp(muThree(rng), 1.0, 32766.0));
        break;
    }
  }
  std::sort(clusters.begin(), clusters.end());
  // Replacing the last value after the sort keeps the order, since the clamp left nothing above
  // 32,766.
  if (id == 16) clusters.back() = kAvail;
  return clusters;
}

// A list of the class whose files do not all fit together, where the class
// allows it, so that the main pass runs.
std::vector<uint16_t> makeClass(int id) {
  std::vector<uint16_t> clusters;
  // Ids 0 and 8 average 4.5 clusters a file, about 32,764 in all, so a draw can fall on either
  // side of kAvail and another seed may be needed. Id 4 (14,562 in all) and id 7 (at most 29,124)
  // cannot exceed it; they stop at the seed bound with the last list drawn.
  for (uint32_t seed = static_cast<uint32_t>(1000 + id);; seed += 100) {
    clusters = drawClass(id, seed);
    uint64_t sum = 0;
    for (uint16_t c : clusters) sum += c;
    if (sum > kAvail || seed > 100000) return clusters;
  }
}

// Indexed by class id: a class added to drawClass needs its name at the same position and a wider
// range for BM_PlanFill.
const char* kClassNames[] = {"uniform 1-8",
                             "uniform 1-100",
                             "even 2-64",
                             "7 to 350 by 7",
                             "all 2",
                             "log-normal median 20",
                             "uniform 1-32766",
                             "uniform 1-4",
                             "4 or 5",
                             "1-100 and 1 in 64 of 1000-30000",
                             "1-3 or 200-800",
                             "log-normal median 20, sigma 1.6",
                             "log-normal median 20, sigma 1.35",
                             "7,217 ones, 2 to 64, one of 32,766",
                             "7,140 ones, 2 to 141, one of 32,766",
                             "7,140 ones, 2 to 141, one of 22,400",
                             "log-normal mu 3, largest 32,766",
                             "7,027 ones, 2 to 255 (most whole groups)",
                             "3 to 21,843 by 3, one each (long scans)",
                             "4 to 29,124 by 4, one each (long scans, trie)",
                             "70 groups of 100, then one each (trie)"};

// A run whose list takes the given clusters on a disk of 512-byte clusters.
struct PlanSetup {
  explicit PlanSetup(const std::vector<uint16_t>& clusters) : run(dos, kCopierVariant) {
    run.copyCount = static_cast<uint16_t>(clusters.size());
    run.copyList = zeroAlloc<CopyEntry>(dos, run.copyCount, 9);
    for (size_t i = 0; i < clusters.size(); ++i)
      run.copyList[i] = CopyEntry{uint32_t{clusters[i]} * 512, 0, 0, 0};
    run.destDrive = "C:";
    DiskFreeInfo info;
    info.availClusters = kAvail;
    // With one 512-byte sector to a cluster, a size converts back to the count it came from: 7
    // clusters are stored as 3,584 bytes.
    info.bytesPerSector = 512;
    info.sectorsPerCluster = 1;
    dos.freeAnswers = {info};
  }
  // Must stay ahead of `run`, which is constructed from it: members are built in the order of
  // declaration and destroyed in reverse.
  FakeDos dos;
  Run run;
};

// Times planFill alone. The list is built once; the reset, prepareDisk and the release of the
// tables run with the clock stopped.
void BM_PlanFill(benchmark::State& state) {
  std::vector<uint16_t> clusters = makeClass(static_cast<int>(state.range(0)));
  PlanSetup setup(clusters);
  for (auto _ : state) {
    state.PauseTiming();
    setup.run.diskNumber = 0;
    setup.dos.out.clear();
    setup.dos.transcript.clear();
    if (prepareDisk(setup.run) != 0) state.SkipWithError("prepareDisk failed");
    state.ResumeTiming();
    planFill(setup.run);
    benchmark::DoNotOptimize(setup.run.lastPick.data());
    state.PauseTiming();
    // Dropping both tables here lets the next iteration start without them, the state dropCopied
    // leaves between disks.
    setup.run.lastPick.reset();
    setup.run.sameAs.reset();
    state.ResumeTiming();
  }
  state.SetLabel(kClassNames[state.range(0)]);
}
// DenseRange includes both ends, which makes 21 classes, one for each name.
BENCHMARK(BM_PlanFill)->DenseRange(0, 20)->Unit(benchmark::kMillisecond);

// `tables` is local to the iteration, so its destruction is part of the time measured, unlike the
// releases in BM_PlanFill.
void BM_Transcription(benchmark::State& state) {
  std::vector<uint16_t> clusters = makeClass(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ReferenceTables tables = referencePlan(clusters, kAvail);
    benchmark::DoNotOptimize(tables.lastPick.data());
  }
  state.SetLabel(kClassNames[state.range(0)]);
}
// The classes the plain transcription plans within seconds; uniform 1-8 takes
// minutes and runs only when asked for by name.
BENCHMARK(BM_Transcription)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Arg(5)
    ->Arg(6)
    ->Arg(9)
    ->Arg(10)
    ->Arg(11)
    ->Arg(12)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// The second name lets a filter tell the groups apart: `BM_Transcription/` matches the classes
// above but none of these.
BENCHMARK(BM_Transcription)
    ->Name("BM_TranscriptionSlow")
    ->Arg(0)
    ->Arg(7)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The console report, followed by the slowest class of BM_PlanFill.
class WorstClassReporter : public benchmark::ConsoleReporter {
 public:
  // Colour is dropped when the output is not a terminal, so that no escape sequences end up in a
  // redirected report.
  WorstClassReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  // `Run` is the reporter's own type here, inherited from the library; it hides qd::Run inside
  // this class.
  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
      // With repetitions, the median of each class counts.
      if (run.run_type == Run::RT_Aggregate ? run.aggregate_name != "median" : run.repetitions > 1)
        continue;
      // A search backwards from position 0 can match only at the start, so this is a prefix test.
      if (run.benchmark_name().rfind("BM_PlanFill/", 0) != 0) continue;
      double ms = run.GetAdjustedRealTime();
      // A negative worstMs_ means that no run has counted yet. On equal times the earlier class
      // stays.
      if (worstMs_ < 0 || ms > worstMs_) {
        worstMs_ = ms;
        worst_ = run.benchmark_name() + " " + run.report_label;
      }
    }
  }
  // Prints nothing when a filter left out every BM_PlanFill class.
  void printWorst() const {
    if (worstMs_ >= 0) std::printf("worst class: %s, %.2f ms\n", worst_.c_str(), worstMs_);
  }

 private:
  double worstMs_ = -1;
  std::string worst_;
};

}  // namespace
}  // namespace qd

// Written out instead of using the library's macro, because the reporter must outlive the runs to
// print its last line.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from `argv`, so whatever is left is a mistyped
  // argument.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qd::WorstClassReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printWorst();
  benchmark::Shutdown();
  return 0;
}
