#include "planner/fill.h"

namespace qd {

uint16_t isPicked(const Run& run, uint16_t cell, uint16_t position) {
  uint16_t c = cell;
  for (;;) {
    if (run.sameAs[c] != 0) c = static_cast<uint16_t>(run.sameAs[c] - 1);
    uint16_t pick = run.lastPick[c];
    if (pick == 0) return 0;
    if (pick == position) return 1;
    c = static_cast<uint16_t>(c - run.copyList[pick - 1u].clusters);
  }
}

namespace {

uint16_t clustersAt(const Run& run, uint32_t position) {
  return run.copyList[position - 1].clusters;
}

void mainPass(Run& run, uint16_t smallest, uint16_t avail) {
  const uint32_t lowest = run.firstFilled + 1u;
  for (uint32_t c = smallest; c <= avail; ++c) {
    if (run.lastPick[c] != 0) continue;
    run.sameAs[c] = run.sameAs[c - 1] != 0 ? run.sameAs[c - 1] : static_cast<uint16_t>(c);
    uint16_t pick = run.lastPick[c - 1];
    uint16_t fill = run.bestFill[c - 1];
    for (uint32_t p = run.fitCount[c]; p >= lowest; --p) {
      uint16_t x = clustersAt(run, p);
      uint16_t r = static_cast<uint16_t>(c - x);
      uint16_t total = static_cast<uint16_t>(x + run.bestFill[r]);
      if (total > fill && isPicked(run, r, static_cast<uint16_t>(p)) == 0) {
        fill = total;
        pick = static_cast<uint16_t>(p);
        run.sameAs[c] = 0;
        if (fill == c) break;
      }
    }
    run.lastPick[c] = pick;
    run.bestFill[c] = fill;
  }
}

}  // namespace

uint16_t buildPlan(Run& run) {
  const uint16_t avail = run.diskFree.availClusters;
  const uint16_t cells = static_cast<uint16_t>(avail + 1);
  const uint32_t k = run.fitCount[avail];
  const uint32_t lowest = run.firstFilled + 1u;

  run.lastPick = zeroAlloc<uint16_t>(run.dos, cells, 2);
  if (run.lastPick) run.bestFill = zeroAlloc<uint16_t>(run.dos, cells, 2);
  if (run.bestFill) run.sameAs = zeroAlloc<uint16_t>(run.dos, cells, 2);
  if (!run.sameAs) {
    reportNoMemory(run);
    return 1;
  }

  if (k >= lowest) {
    const uint16_t smallest = clustersAt(run, lowest);
    for (uint32_t p = lowest; p <= k; ++p) {
      uint16_t x = clustersAt(run, p);
      run.lastPick[x] = static_cast<uint16_t>(p);
      run.bestFill[x] = x;
    }
    uint32_t s = 0;
    bool exceeded = false;
    for (uint32_t p = k; p >= lowest; --p) {
      s += clustersAt(run, p);
      if (s > avail) {
        exceeded = true;
        break;
      }
      run.lastPick[s] = static_cast<uint16_t>(p);
      run.bestFill[s] = static_cast<uint16_t>(s);
    }
    if (!exceeded) {
      for (uint32_t c = s + 1; c <= avail; ++c) {
        run.lastPick[c] = run.lastPick[s];
        run.bestFill[c] = static_cast<uint16_t>(s);
        run.sameAs[c] = static_cast<uint16_t>(s + 1);
      }
    } else {
      mainPass(run, smallest, avail);
    }
  }

  return 0;
}

uint16_t planFill(Run& run) {
  if (buildPlan(run) != 0) return 1;
  run.bestFill.reset();
  run.fitCount.reset();
  printOut(run.dos, "\r                        \n");
  return 0;
}

}  // namespace qd
