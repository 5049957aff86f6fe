// Fuzzes the DOS text rules: wildcard matching, the pattern prefix, the path
// split and upper-casing. Input: a pattern, a zero byte, a name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dos/services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t zero = input.find('\0');
  std::string pattern = input.substr(0, zero);
  std::string name = zero == std::string::npos ? pattern : input.substr(zero + 1);

  bool matches = qd::matchesPattern(pattern, name);
  // A name always matches itself and "*.*"; case never matters.
  if (!qd::hasWildcards(name) && !qd::matchesPattern(name, name)) std::abort();
  if (!qd::matchesPattern("*.*", name)) std::abort();
  if (matches != qd::matchesPattern(qd::upperCased(pattern), qd::upperCased(name))) std::abort();

  std::string_view prefix = qd::patternPrefix(pattern);
  if (pattern.compare(0, prefix.size(), prefix) != 0) std::abort();

  qd::PathParts parts = qd::splitPath(pattern);
  // The parts put back together give the path again.
  if (parts.drive + parts.dir + parts.name + parts.ext != pattern) std::abort();
  if (parts.hasDrive != (pattern.size() >= 2 && pattern[1] == ':')) std::abort();
  std::string upper = qd::upperCased(pattern);
  if (upper.size() != pattern.size()) std::abort();
  return 0;
}
