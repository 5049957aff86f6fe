/*
 * Applies the DOS rules for names and patterns, and builds larger operations from the primitive
 * calls of the `Dos` passed in. A wildcard query cuts the directory prefix off the pattern, lists
 * that directory, filters the entries by name and sorts them; argument expansion keeps the
 * ordinary files, a status query the first entry. Both try the literal name first. Formatted
 * output is built whole as a string before it is handed on. No state is kept between calls.
 */
#include "dos/services.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>

namespace qd {

// Compares plain byte ranges, so the locale plays no part and bytes above 0x7F stay as they are.
void upperCase(std::string& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

std::string upperCased(std::string_view text) {
  std::string result(text);
  upperCase(result);
  return result;
}

bool hasWildcards(std::string_view text) {
  return text.find_first_of("*?") != std::string_view::npos;
}

// The four parts joined in order give the path back: `C:\A.B\README` splits into `C:`, `\A.B\`,
// `README` and an empty extension.
PathParts splitPath(std::string_view path) {
  PathParts parts;
  if (path.size() >= 2 && path[1] == ':') {
    parts.hasDrive = true;
    parts.drive = std::string(path.substr(0, 2));
    path.remove_prefix(2);
  }
  size_t lastSep = path.find_last_of("\\/");
  std::string_view last = path;
  if (lastSep != std::string_view::npos) {
    parts.dir = std::string(path.substr(0, lastSep + 1));
    last = path.substr(lastSep + 1);
  }
  // Searched in the last component only, so a dot in a directory name starts no extension. The dot
  // stays with `ext`, unlike in nameAndExtension.
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) {
    parts.name = std::string(last);
  } else {
    parts.name = std::string(last.substr(0, dot));
    parts.ext = std::string(last.substr(dot));
  }
  return parts;
}

bool isDeviceName(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kDevices = {
      "CON", "PRN", "AUX", "NUL", "COM1", "COM2", "COM3", "COM4", "LPT1", "LPT2", "LPT3", "CLOCK$"};
  // Cut at the first dot, so `nul.tar.gz` counts as NUL. A drive or directory is not stripped:
  // pass a bare name.
  std::string base = upperCased(name.substr(0, name.find('.')));
  return std::find(kDevices.begin(), kDevices.end(), base) != kDevices.end();
}

namespace {

char upperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// `j` is the next unmatched character of `text`. A `*` accepts at once, so whatever follows it in
// the part is ignored: `A*Z` matches `AB`.
bool matchesPart(std::string_view pattern, std::string_view text) {
  size_t j = 0;
  for (char p : pattern) {
    if (p == '*') return true;
    if (p == '?') {
      // At the end of its part `?` matches nothing.
      if (j < text.size()) ++j;
      continue;
    }
    if (j >= text.size() || upperChar(p) != upperChar(text[j])) return false;
    ++j;
  }
  return j == text.size();
}

// `README` and `README.` both give an empty extension, so `*.*` matches either, but `*` alone does
// not match `A.TXT`.
std::pair<std::string_view, std::string_view> nameAndExtension(std::string_view text) {
  size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) return {text, {}};
  return {text.substr(0, dot), text.substr(dot + 1)};
}

// Entries of the pattern's directory that match it, sorted by upper-cased
// name; the sort is stable so names equal but for case keep directory order.
std::vector<DirEntry> matchingEntries(Dos& dos, std::string_view pattern) {
  std::string_view prefix = patternPrefix(pattern);
  std::string_view filePattern = pattern.substr(prefix.size());
  std::vector<DirEntry> entries;
  // A directory that cannot be listed looks the same to callers as one without matches.
  if (!dos.listDirectory(std::string(prefix), entries)) return {};
  std::erase_if(entries, [&](const DirEntry& e) { return !matchesPattern(filePattern, e.name); });
  std::stable_sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) {
    return upperCased(a.name) < upperCased(b.name);
  });
  return entries;
}

}  // namespace

bool matchesPattern(std::string_view pattern, std::string_view name) {
  auto [patternName, patternExt] = nameAndExtension(pattern);
  auto [fileName, fileExt] = nameAndExtension(name);
  return matchesPart(patternName, fileName) && matchesPart(patternExt, fileExt);
}

std::string_view patternPrefix(std::string_view pattern) {
  size_t last = pattern.find_last_of("\\:/");
  return last == std::string_view::npos ? std::string_view{} : pattern.substr(0, last + 1);
}

std::vector<std::string> expandArguments(Dos& dos, const std::vector<std::string>& args) {
  std::vector<std::string> result;
  result.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (i == 0 || !hasWildcards(arg) || dos.stat(arg)) {
      result.push_back(arg);
      continue;
    }
    // An unchanged count after the loop covers both no match and matches that were all skipped
    // (directories, hidden or system files).
    size_t before = result.size();
    std::string prefix(patternPrefix(arg));
    for (const DirEntry& e : matchingEntries(dos, arg)) {
      const FileStatus& st = e.status;
      if (st.kind != EntryKind::kRegular || st.hidden || st.system) continue;
      result.push_back(prefix + e.name);
    }
    if (result.size() == before) result.push_back(arg);
  }
  return result;
}

namespace {

// Unlike argument expansion, this lets directories, hidden and system entries count.
std::optional<FileStatus> firstMatch(Dos& dos, const std::string& path) {
  if (!hasWildcards(path)) return std::nullopt;
  std::vector<DirEntry> entries = matchingEntries(dos, path);
  if (entries.empty()) return std::nullopt;
  return entries.front().status;
}

}  // namespace

std::optional<FileStatus> queryStatus(Dos& dos, const std::string& path) {
  if (auto st = dos.stat(path)) return st;
  return firstMatch(dos, path);
}

std::optional<FileStatus> queryKindAndSize(Dos& dos, const std::string& path) {
  if (auto st = dos.statKindAndSize(path)) return st;
  return firstMatch(dos, path);
}

// For `C:\A\B` the prefixes tried are `C:\A` and `C:\A\B`. An empty path or a bare root has no
// component, so it returns 0 without asking `dos`.
int makeDirectories(Dos& dos, const std::string& path) {
  // Each leading part in turn, so that only what is missing is made and
  // every parent exists before its child is asked for.
  size_t start = path.size() >= 2 && path[1] == ':' ? 2 : 0;
  while (start < path.size() && isSeparator(path[start])) ++start;
  while (start < path.size()) {
    size_t end = start;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    std::string prefix = path.substr(0, end);
    std::optional<FileStatus> status = dos.stat(prefix);
    // An existing entry that is not a directory blocks the path.
    if (status && status->kind != EntryKind::kDirectory) return -1;
    if (!status) {
      int made = dos.makeDirectory(prefix);
      if (made != 0) return made == Dos::kNoRoom ? Dos::kNoRoom : -1;
    }
    start = end;
    while (start < path.size() && isSeparator(path[start])) ++start;
  }
  return 0;
}

std::string shownName(std::string_view name) {
  std::string shown = upperCased(name);
  for (char& c : shown) {
    // A plain `char` may be signed; without the cast, bytes from 0x80 up would be negative and be
    // shown as `?`.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return shown;
}

DiskFreeInfo presentVolume(uint64_t unitBytes, uint64_t freeUnits, uint64_t totalUnits) {
  // Beyond 1 GiB the product of two 16-bit fields cannot stay exact; 32,766
  // such clusters are more than any copy list can hold.
  constexpr uint64_t kLargestCluster = uint64_t{1} << 30;
  DiskFreeInfo info;
  // Set first, so that each early return below reports failure.
  info.sectorsPerCluster = kDriveQueryFailed;
  if (unitBytes == 0) return info;
  uint64_t cluster = unitBytes;
  // 100,000 free units of 4096 bytes become 50,000 of 8192, then 25,000 of 16,384. Only the free
  // count drives the loop, so the total may still exceed 16 bits.
  while (freeUnits > 32766 && cluster * 2 <= kLargestCluster) {
    cluster *= 2;
    freeUnits /= 2;
    totalUnits /= 2;
  }
  uint64_t sector = 512;
  // Sectors double only while the quotient is even, which keeps sector times count equal to the
  // cluster. A 64 MiB cluster goes from 131,072 sectors of 512 bytes to 32,768 of 2048.
  if (cluster % 512 != 0) {
    sector = cluster;
  } else {
    while (cluster / sector > 0xFFFE && sector < 32768 && (cluster / sector) % 2 == 0) sector *= 2;
  }
  // A count of 0xFFFF is excluded because it would read as the failure mark.
  if (sector > 0xFFFF || cluster / sector > 0xFFFE) return info;
  // This cap takes effect only when the cluster limit stopped the doubling early.
  info.availClusters = static_cast<uint16_t>(std::min<uint64_t>(freeUnits, 32766));
  info.totalClusters = static_cast<uint16_t>(std::min<uint64_t>(totalUnits, 0xFFFF));
  info.bytesPerSector = static_cast<uint16_t>(sector);
  info.sectorsPerCluster = static_cast<uint16_t>(cluster / sector);
  return info;
}

HeapArray<uint8_t> largeZeroAlloc(Dos& dos, uint32_t count, uint32_t unitSize) {
  // Widened before multiplying: 65,536 times 65,536 would wrap to 0 in 32 bits.
  uint64_t bytes = uint64_t{count} * unitSize;
  if (bytes == 0 || bytes > 0xFFFFFFFFu) return {};
  void* block = dos.heapAlloc(static_cast<size_t>(bytes));
  if (block == nullptr) return {};
  // The array frees the block through `dos`, which must therefore outlive it.
  return HeapArray<uint8_t>(&dos, static_cast<uint8_t*>(block), static_cast<size_t>(bytes));
}

namespace {

// Measures first, then writes. The measuring pass uses up its argument list, hence the copy;
// `args` itself is spent on return, and callers may only end it. An empty result and a formatting
// error both give an empty string.
std::string formatText(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed <= 0) return {};
  // One byte more for the terminator that vsnprintf writes; the resize drops it again.
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(needed));
  return text;
}

}  // namespace

std::string formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = formatText(format, args);
  va_end(args);
  return text;
}

void printOut(Dos& dos, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = formatText(format, args);
  va_end(args);
  dos.writeOut(text);
}

void printErr(Dos& dos, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = formatText(format, args);
  va_end(args);
  dos.writeErr(text);
}

// `text` goes in as a value, so a percent sign in it is printed as it stands.
void reportNotEnoughMemory(Dos& dos, const char* text) {
  printErr(dos, "%s: %s\n", text, "Not enough memory");
}

}  // namespace qd
