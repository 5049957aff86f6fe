#include "candidates/copy_list.h"

#include <cstring>
#include <unordered_set>

#include "run/reports.h"
#include "run/targets.h"

namespace qd {

uint16_t buildCopyList(Run& run) {
  run.copyList = zeroAlloc<CopyEntry>(run.dos, run.copyCount, kCopyEntryBytes);
  if (!run.copyList) {
    reportNoMemory(run);
    return 1;
  }
  // Two entries with one target would overwrite each other's copy, and the
  // mover would already have deleted the first source.
  std::unordered_set<std::string> admittedTargets;
  admittedTargets.reserve(run.copyCount);
  uint16_t admitted = 0;
  for (uint32_t index = 1; index <= run.copyCount; ++index) {
    // The argument keeps its typed case for every look-up; it is shown
    // upper-cased.
    const std::string& arg = run.argVector[index];
    if (arg.size() >= 79) {
      printErr(run.dos, "\nFilespec is too long.  Terminating.\n");
      return 1;
    }
    std::string target = targetPathOf(run, arg);
    // A named file is taken whether hidden or not: its attribute is not read.
    std::optional<FileStatus> status = queryKindAndSize(run.dos, arg);
    if (!status || status->kind != EntryKind::kRegular) {
      printErr(run.dos, "File %s does not exist; removing from copy list.\n",
               shownName(arg).c_str());
      continue;
    }
    // The 32-bit size would describe a smaller file than the one copied.
    if (status->tooLarge) {
      printErr(run.dos, "File %s is too large; removing from copy list.\n", shownName(arg).c_str());
      continue;
    }
    // A link that leads nowhere holds the name as well: the copy's rename
    // would replace it.
    std::string folded = upperCased(target);
    if (admittedTargets.count(folded) || run.dos.entryExists(target)) {
      printErr(run.dos, "File %s already exists; removing from copy list.\n",
               shownName(target).c_str());
      continue;
    }
    admittedTargets.insert(std::move(folded));
    CopyEntry& entry = run.copyList[admitted];
    entry.argIndex = static_cast<uint16_t>(index);
    entry.size = status->size;
    entry.clusters = 0;
    entry.flags = 0;
    ++admitted;
  }
  run.copyCount = admitted;
  if (admitted == 0) return 1;
  printOut(run.dos, "\n");
  return 0;
}

void swapEntries(Run& run, uint16_t a, uint16_t b) { std::swap(run.copyList[a], run.copyList[b]); }

void sortCopyList(Run& run, uint16_t first, uint16_t last) {
  // The smaller side recurses and the larger one loops, which bounds the
  // depth; the two sides are disjoint, so the arrangement is the same.
  int32_t lo = first;
  int32_t hi = last;
  while (lo < hi) {
    int32_t i = lo;
    int32_t j = hi;
    const uint32_t pivot = run.copyList[static_cast<size_t>((lo + hi) / 2)].size;
    while (i <= j) {
      while (run.copyList[static_cast<size_t>(i)].size < pivot) ++i;
      while (run.copyList[static_cast<size_t>(j)].size > pivot) --j;
      if (i <= j) {
        swapEntries(run, static_cast<uint16_t>(i), static_cast<uint16_t>(j));
        ++i;
        --j;
      }
    }
    bool left = lo < j;
    bool right = i < hi;
    if (left && right) {
      if (j - lo < hi - i) {
        sortCopyList(run, static_cast<uint16_t>(lo), static_cast<uint16_t>(j));
        lo = i;
      } else {
        sortCopyList(run, static_cast<uint16_t>(i), static_cast<uint16_t>(hi));
        hi = j;
      }
    } else if (left) {
      hi = j;
    } else if (right) {
      lo = i;
    } else {
      break;
    }
  }
}

void removeEntry(Run& run, uint16_t p) {
  CopyEntry* list = run.copyList.data();
  size_t after = static_cast<size_t>(run.copyCount) - p - 1;
  std::memmove(list + p, list + p + 1, after * sizeof(CopyEntry));
}

void dropCopied(Run& run) {
  run.lastPick.reset();
  run.sameAs.reset();
  for (int32_t p = static_cast<int32_t>(run.copyCount) - 1; p >= 0; --p) {
    if (run.copyList[static_cast<size_t>(p)].flags & COPIED) {
      removeEntry(run, static_cast<uint16_t>(p));
      --run.copyCount;
    }
  }
}

}  // namespace qd
