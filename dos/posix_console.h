// The console over POSIX: one key read raw from the terminal (or whatever
// stands in for it), the program's output buffered unless it goes to a
// terminal, and its errors written at once. What the caches do at a prompt
// is left to the caller (dos/posix_dos.h); restoring the terminal and
// writing out the held output when a signal ends the run, to
// dos/posix_signals.h.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qd::posix {

class Console {
 public:
  // Opens /dev/null on each standard descriptor that is closed: the next
  // file opened (a copy, the catalog) would take it, and the screen's text
  // would be written into that file.
  Console();
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // One key, with what was typed before the prompt dropped; 3 (as Ctrl-C)
  // at the end of input or for a lost terminal.
  int readKey();
  // Output, written at once to a terminal and otherwise gathered until
  // `flushOut`, a prompt, 64 KiB or a terminating signal; a write that fails
  // is lost, and outputError() says so.
  void writeOut(std::string_view text);
  // Error output, written at once, after what standard output gathered.
  void writeErr(std::string_view text);
  void flushOut();
  // 0 while every byte of standard output was written; else the error
  // number of the first write that failed (a full disk, a closed pipe).
  int outputError() const { return outputError_; }

 private:
  void noteOutput(int error);
  static constexpr size_t kHeldBytes = 65536;
  // A buffer that never moves: a signal handler may write it out.
  std::unique_ptr<char[]> held_;
  size_t heldSize_ = 0;
  bool outIsTerminal_;
  int outputError_ = 0;
};

}  // namespace qd::posix
