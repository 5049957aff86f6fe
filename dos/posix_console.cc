#include "dos/posix_console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "dos/posix_signals.h"

namespace qd::posix {

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nothing sensible is left to do with lost output
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Console::Console() : outIsTerminal_(isatty(STDOUT_FILENO) == 1) {}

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
    do {
      n = ::read(STDIN_FILENO, &key, 1);
    } while (n < 0 && errno == EINTR);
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
    writeAll(STDOUT_FILENO, text);
    return;
  }
  outBuffer_.append(text);
  if (outBuffer_.size() >= 65536) flushOut();
}

void Console::writeErr(std::string_view text) {
  // A log of both streams (2>&1 | tee) keeps the order the screen shows.
  flushOut();
  writeAll(STDERR_FILENO, text);
}

void Console::flushOut() {
  writeAll(STDOUT_FILENO, outBuffer_);
  outBuffer_.clear();
}

}  // namespace qd::posix
