#include "dos/posix_signals.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace qd::posix {

namespace {

// What the signal handler needs, kept where a handler may touch it.
// The files a signal removes: every temporary copy not yet renamed onto its
// target, a whole batch of them at most (and the few a caller registers).
// Their paths are packed into one arena, emptied whenever no slot is in use;
// pages never written cost no memory.
constexpr size_t kCleanupSlots = 4096;
constexpr size_t kCleanupArena = size_t{8} << 20;
struct CleanupSlot {
  volatile sig_atomic_t used;
  uint32_t offset;  // of the path in gCleanupArena
};
CleanupSlot gCleanup[kCleanupSlots];
char gCleanupArena[kCleanupArena];
size_t gArenaUsed = 0;  // these three are the program's own: the handler reads none
size_t gSlotsUsed = 0;
size_t gSlotHint = 0;
struct termios gSavedTerminal;
volatile sig_atomic_t gTerminalRaw = 0;

// The console's held output; the handler writes it unless the program is
// writing it itself.
const char* volatile gHeldOutput = nullptr;
volatile size_t gHeldSize = 0;
volatile sig_atomic_t gFlushing = 0;
volatile sig_atomic_t gEnding = 0;

// The deferrals are the program's, the pending signal the handler's.
volatile sig_atomic_t gDeferrals = 0;
volatile sig_atomic_t gPending = 0;

// Only async-signal-safe calls: the handler runs this.
[[noreturn]] void endRun() {
  for (CleanupSlot& slot : gCleanup) {
    if (slot.used) unlink(gCleanupArena + slot.offset);
  }
  if (gTerminalRaw) tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
  if (!gEnding && !gFlushing) {
    gEnding = 1;
    // A reader that does not read (a stopped pager) would keep the write
    // waiting: a second signal, no longer held back, ends the run at once.
    sigset_t terminating;
    sigemptyset(&terminating);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&terminating, sig);
    sigprocmask(SIG_UNBLOCK, &terminating, nullptr);
    const char* data = gHeldOutput;
    size_t left = gHeldSize;
    while (data != nullptr && left > 0) {
      ssize_t n = write(STDOUT_FILENO, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data += n;
      left -= static_cast<size_t>(n);
    }
  }
  _exit(1);
}

extern "C" void onTerminatingSignal(int) {
  if (gDeferrals > 0 && !gPending) {
    gPending = 1;
    return;
  }
  endRun();
}

}  // namespace

void installSignalHandlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = onTerminatingSignal;
  // A deferred signal returns from the handler: calls it interrupted go on,
  // and a second signal, held until then, finds it recorded.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int held : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&action.sa_mask, held);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    // A signal ignored when the run started (nohup, a background job of a
    // shell without job control) stays ignored, as in other programs.
    struct sigaction before;
    if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
  // A closed output pipe must not kill a run in the middle of a copy.
  signal(SIGPIPE, SIG_IGN);
}

// The path and its offset are in place before the slot is marked used: a
// handler that runs at any point between finds the slot free or whole, so
// no signal needs to be held back meanwhile.
int registerCleanup(const std::string& host) {
  if (gSlotsUsed == 0) gArenaUsed = 0;
  if (gSlotsUsed == kCleanupSlots || kCleanupArena - gArenaUsed <= host.size()) return -1;
  size_t i = gSlotHint;
  while (gCleanup[i].used) i = (i + 1) % kCleanupSlots;
  std::memcpy(gCleanupArena + gArenaUsed, host.c_str(), host.size() + 1);
  gCleanup[i].offset = static_cast<uint32_t>(gArenaUsed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  gCleanup[i].used = 1;
  gArenaUsed += host.size() + 1;
  ++gSlotsUsed;
  gSlotHint = (i + 1) % kCleanupSlots;
  return static_cast<int>(i);
}

// The store that frees the slot is a single one: the handler sees the slot
// used or not, never half-released.
void releaseCleanup(int slot) {
  if (slot < 0 || !gCleanup[slot].used) return;
  gCleanup[slot].used = 0;
  --gSlotsUsed;
}

void releaseAllCleanups() {
  for (CleanupSlot& slot : gCleanup) slot.used = 0;
  gSlotsUsed = 0;
}

// The saved state is in place before the handler may read it.
void terminalMadeRaw(const struct termios& saved) {
  gSavedTerminal = saved;
  gTerminalRaw = 1;
}

void terminalRestored() { gTerminalRaw = 0; }

// The bytes are in place before the handler may count them.
void outputHeld(const char* data, size_t size) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  gHeldOutput = data;
  gHeldSize = size;
}

void outputFlushing(bool flushing) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  gFlushing = flushing ? 1 : 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void deferTerminatingSignals() { gDeferrals = gDeferrals + 1; }

// A signal between the store and the test finds no deferral and ends the
// run itself; one before the store is pending by the test.
void resumeTerminatingSignals() {
  if (gDeferrals > 0) gDeferrals = gDeferrals - 1;
  if (gDeferrals == 0 && gPending) endRun();
}

bool terminatingSignalPending() { return gPending != 0; }

void endRunForSignal() { endRun(); }

}  // namespace qd::posix
