// What a terminating signal does to a run over POSIX: interrupt, quit,
// hang-up and termination remove every registered temporary file, restore
// the terminal that a prompt left raw, write out the standard output that
// the console holds back, and end the run with exit code 1.
// This holds the registry the signal handler reads and the handler itself;
// which files to register is left to dos/posix_commit.h, the raw terminal to
// dos/posix_console.h.
#pragma once

#include <signal.h>
#include <termios.h>

#include <cstddef>
#include <string>

namespace qd::posix {

// Installs the handler of the terminating signals (but of those ignored when
// the program started, which stay ignored), and ignores SIGPIPE so
// that a closed output pipe does not kill a run in the middle of a copy.
void installSignalHandlers();
// Registers `host` for removal by a signal; the slot, or -1 when none is
// free or the path is too long. A signal meanwhile finds it registered or
// not, never half: the signals need not be held back. Not reentrant: the
// handler never registers.
int registerCleanup(const std::string& host);
// Frees `slot` (-1 or a free slot is let be).
void releaseCleanup(int slot);
// Frees every slot at once: no registered file is removed by a signal.
void releaseAllCleanups();
// The terminal state a signal restores, from now until `terminalRestored`.
void terminalMadeRaw(const struct termios& saved);
void terminalRestored();
// The standard output held back (for a file or a pipe), which a signal
// writes out before the run ends: a log then names every file that the
// lines before the signal said was placed. `size` bytes at `data` are held
// once this returns; the data stay where they are until the next call.
void outputHeld(const char* data, size_t size);
// The held output is being written out by the program itself: a signal
// meanwhile writes none of it again.
void outputFlushing(bool flushing);

// While a writer of a medium that a handler cannot mend (a FAT drive with
// copies not yet named) defers the signals, the first terminating signal is
// only recorded: the writer looks at safe points, undoes its copies and
// calls `endRunForSignal`. A second signal ends the run at once, as
// always. Deferrals nest; the last `resumeTerminatingSignals` ends the run
// when a signal was recorded meanwhile.
void deferTerminatingSignals();
void resumeTerminatingSignals();
// True when a deferred signal waits for the run to end.
bool terminatingSignalPending();
// What the handler does: removes the registered files, restores the
// terminal, writes out the held output and exits with code 1.
[[noreturn]] void endRunForSignal();

}  // namespace qd::posix
