// The driver: the entry point's sequence, banner and usage, the disk cycle
// and the walk over each disk's selection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dos/rehearsal.h"
#include "run/run.h"

namespace qd {

// Runs the whole program on the arguments as the host handed them (position
// 0 the program's path): expands patterns, prints the banner, then the usage
// text or the job; a sole "--help", "-h" or "/?" shows the banner and the
// usage text, "--version" the banner. Returns the exit code: 0 (usage or
// banner shown, or every admitted file placed or refused on a later disk),
// 1 (a step failed after printing its message) or 3 (the argument list does
// not fit, after "Abnormal program termination\r\n").
// With `rehearsal` given, "--plan" as the first argument (see
// driver/plan.h) plans the job on its drives instead and returns as runPlan.
int runProgram(Run& run, const std::vector<std::string>& hostArgs, Rehearsal* rehearsal = nullptr);

// Expands the patterns of `hostArgs` into the run's arguments, prints the
// banner and, when no source is given, the usage text. Returns the exit code
// when the run ends there: 0 after the usage text, 3 after "Abnormal program
// termination\r\n" for a list too long to hold; nullopt when there is a job.
std::optional<int> takeArguments(Run& run, const std::vector<std::string>& hostArgs);

// What a sole argument asks for: "--help", "-h" or "/?" the banner and the
// usage text, "--version" the banner; nothing when an entry of that name
// exists (it is then a source) or the arguments are others.
enum class HelpRequest : uint8_t { kNone, kUsage, kVersion };
HelpRequest helpRequested(Run& run, const std::vector<std::string>& hostArgs);

// "\n%s  Spacewise File %s  Version 1.00  Jun 24 1991\n" and a notice line.
void printBanner(Run& run);
// The usage text.
void printUsage(Run& run);

// Transfers the selection of the top cell in chain order, marking each entry
// COPIED, then every empty file, in batches (transfer/transfer.h), and
// commits the last batch before it returns, whatever the outcome. A disk that
// fills first is finished: the entries not placed stay in the list. Returns
// 0; or 1 when a transfer failed, or when the disk filled before it took any
// file (after "%s: Not enough space to copy a file.\n").
uint16_t walkSelection(Run& run);

// The positions of the top cell's selection in the order walkSelection
// places them: chain order, then every empty file.
std::vector<uint16_t> selectionOrder(const Run& run);

}  // namespace qd
