// The console over POSIX: one key read raw from the terminal (or whatever
// stands in for it), the program's output buffered unless it goes to a
// terminal, and its errors written at once. What the caches do at a prompt
// is left to the caller (dos/posix_dos.h); restoring the terminal when a
// signal ends the run, to dos/posix_signals.h.
#pragma once

#include <string>
#include <string_view>

namespace qd::posix {

class Console {
 public:
  Console();

  // One key, with what was typed before the prompt dropped; 3 (as Ctrl-C)
  // at the end of input or for a lost terminal.
  int readKey();
  // Output, written at once to a terminal and otherwise gathered until
  // `flushOut`, a prompt or 64 KiB; a write that fails is lost.
  void writeOut(std::string_view text);
  // Error output, written at once, after what standard output gathered.
  void writeErr(std::string_view text);
  void flushOut();

 private:
  std::string outBuffer_;
  bool outIsTerminal_;
};

}  // namespace qd::posix
