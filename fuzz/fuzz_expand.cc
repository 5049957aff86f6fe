// Fuzzes the argument expansion and the status query of patterns over an
// in-memory directory. Input: lines; the first is the pattern, the others
// name entries (a leading '/' makes a directory, '.' names are hidden).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "dos/fake_dos.h"
#include "dos/services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream lines(std::string(reinterpret_cast<const char*>(data), size));
  std::string pattern;
  std::getline(lines, pattern);
  qd::FakeDos dos;
  dos.addDirectory("D");
  std::string line;
  int entries = 0;
  while (std::getline(lines, line) && entries++ < 64) {
    bool directory = !line.empty() && line[0] == '/';
    std::string name = directory ? line.substr(1) : line;
    if (name.empty() || name.find_first_of("\\/:") != std::string::npos) continue;
    if (directory) {
      dos.addDirectory("D\\" + name);
    } else {
      dos.addFile("D\\" + name, "x");
    }
  }
  // Patterns with their own directory part are the path split's business.
  if (pattern.find_first_of("\\/:") != std::string::npos) return 0;
  std::string arg = "D\\" + pattern;
  std::vector<std::string> out = qd::expandArguments(dos, {"PROG", arg});
  if (out.empty() || out[0] != "PROG") std::abort();
  for (size_t i = 1; i < out.size(); ++i) {
    if (out.size() == 2 && out[1] == arg) break;  // left as typed
    // Every match is an ordinary file of that directory matching the pattern.
    if (out[i].rfind("D\\", 0) != 0) std::abort();
    std::string name = out[i].substr(2);
    auto st = dos.stat(out[i]);
    if (!st || st->kind != qd::EntryKind::kRegular || st->hidden) std::abort();
    if (!qd::matchesPattern(pattern, name)) std::abort();
  }
  qd::queryStatus(dos, arg);
  return 0;
}
