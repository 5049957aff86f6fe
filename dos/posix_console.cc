#include "dos/posix_console.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dos/posix_signals.h"

namespace qd::posix {

namespace {

// 0, or the error number of the write that failed (the rest is lost).
int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

void openClosedStandardDescriptors() {
  // Each open takes the lowest free descriptor: the one found closed.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (open("/dev/null", O_RDWR) != fd) return;
  }
}

bool standardOutputIsTerminal() {
  openClosedStandardDescriptors();
  return isatty(STDOUT_FILENO) == 1;
}

}  // namespace

Console::Console()
    : held_(std::make_unique<char[]>(kHeldBytes)), outIsTerminal_(standardOutputIsTerminal()) {}

Console::~Console() { outputHeld(nullptr, 0); }

int Console::readKey() {
  flushOut();
  unsigned char key = 0;
  ssize_t n;
  bool terminal = isatty(STDIN_FILENO) == 1;
  struct termios saved;
  if (terminal && tcgetattr(STDIN_FILENO, &saved) == 0) {
    struct termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
    raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    terminalMadeRaw(saved);
    // TCSAFLUSH drops what was typed before the prompt: a key pressed during
    // the copy must not answer it before any disk is swapped. The drop and
    // the raw mode come in one step: a second flush after it would also drop
    // a key pressed once the terminal was seen raw, and the prompt would
    // wait for another.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
    // One key press may come as several bytes (an arrow or function key is
    // an escape sequence): the first answers, and the rest are taken with
    // it, or they would be left to the shell once the run ends.
    unsigned char press[64];
    do {
      n = ::read(STDIN_FILENO, press, sizeof press);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      key = press[0];
      n = 1;
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    terminalRestored();
  } else {
    do {
      n = ::read(STDIN_FILENO, &key, 1);
    } while (n < 0 && errno == EINTR);
  }
  // End of input or a lost terminal ends the run as Ctrl-C does.
  return n == 1 ? key : 3;
}

void Console::writeOut(std::string_view text) {
  if (outIsTerminal_) {
    noteOutput(writeAll(STDOUT_FILENO, text));
    return;
  }
  if (heldSize_ + text.size() > kHeldBytes) flushOut();
  if (text.size() >= kHeldBytes) {
    noteOutput(writeAll(STDOUT_FILENO, text));
    return;
  }
  std::memcpy(held_.get() + heldSize_, text.data(), text.size());
  heldSize_ += text.size();
  outputHeld(held_.get(), heldSize_);
}

void Console::writeErr(std::string_view text) {
  // A log of both streams (2>&1 | tee) keeps the order the screen shows.
  flushOut();
  // Nowhere is left to say that the error output was lost.
  writeAll(STDERR_FILENO, text);
}

// The first failure is the one to name: later writes fail for its reason.
void Console::noteOutput(int error) {
  if (outputError_ == 0) outputError_ = error;
}

void Console::flushOut() {
  if (heldSize_ == 0) return;
  outputFlushing(true);
  noteOutput(writeAll(STDOUT_FILENO, std::string_view(held_.get(), heldSize_)));
  heldSize_ = 0;
  outputHeld(held_.get(), 0);
  outputFlushing(false);
}

}  // namespace qd::posix
