// The plan: every disk of a run worked out as the run would fill it, with
// nothing written, deleted or asked. Admission, each disk's measurement and
// fill selection and the walk over it are the run's own, on the drives of a
// Rehearsal (dos/rehearsal.h), so the plan places what the run would.
#pragma once

#include <string>
#include <vector>

#include "dos/rehearsal.h"
#include "run/run.h"

namespace qd {

// True when the first argument is "--plan" and no entry of that name exists
// (it is then a source like any other).
bool planRequested(Run& run, const std::vector<std::string>& hostArgs);

// Plans the job of `hostArgs` (position 0 the program's path, the "--plan"
// taken out) on `rehearsal`'s drives, with `run` made over them: the banner,
// admission's messages, then per disk the files it takes (name as shown,
// size, clusters), a table of the disks and a summary line. Returns 0 when
// every admitted file is planned onto a disk; 1 when admission failed or
// admitted nothing, a disk was not ready, or files are left that no disk
// takes (after the run's own message); 3 as runProgram for an argument list
// too long to hold.
int runPlan(Run& run, Rehearsal& rehearsal, const std::vector<std::string>& hostArgs);

}  // namespace qd
