/*
 * Turns file names from one form into another: UTF-8 as callers give it, the space-padded 11-byte
 * 8.3 form and the UTF-16 long form. A name for a new entry is first trimmed and cleaned, then
 * stored as a short name with case flags if it fits; otherwise it needs a long name, and an alias
 * built from its basis with a numbered tail. The same code names temporary entries and packs a
 * cluster record into their date and time fields, which is read back only when the whole mark is
 * present. No state is kept between calls; the alias search resumes through a counter the caller
 * owns.
 */
#include "dos/fat/names.h"

#include <cstdio>
#include <cstring>

namespace qd::fat {

namespace {

// Characters an 8.3 name may hold besides upper-case letters and digits.
bool isShortNameSymbol(char c) {
  // strchr also finds the terminating NUL of its string, so without the second test a NUL byte
  // would count as an allowed symbol.
  return std::strchr("!#$%&'()-@^_`{}~", c) != nullptr && c != '\0';
}

bool isShortNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || isShortNameSymbol(c);
}

// Decodes one UTF-8 sequence at `text[at]`; returns the code point and sets
// `length`, or returns -1 (length 1) for a byte that starts no valid
// sequence: overlong forms, encoded surrogates and values past U+10FFFF
// included.
int32_t decodeUtf8(std::string_view text, size_t at, size_t& length) {
  length = 1;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t first = byte(at);
  if (first < 0x80) return first;
  size_t need;
  int32_t value;
  int32_t minimum;
  if ((first & 0xE0) == 0xC0) {
    need = 1, value = first & 0x1F, minimum = 0x80;
  } else if ((first & 0xF0) == 0xE0) {
    need = 2, value = first & 0x0F, minimum = 0x800;
  } else if ((first & 0xF8) == 0xF0) {
    need = 3, value = first & 0x07, minimum = 0x10000;
  } else {
    return -1;
  }
  // at + need is the index of the last continuation byte, so it must lie inside the text; a
  // sequence cut off by the end is invalid.
  if (at + need >= text.size()) return -1;
  for (size_t i = 1; i <= need; ++i) {
    uint8_t next = byte(at + i);
    if ((next & 0xC0) != 0x80) return -1;
    value = (value << 6) | (next & 0x3F);
  }
  // The minimum catches overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
  // reach. The length is still 1 on this return, so the caller resumes at the very next byte.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
  length = need + 1;
  return value;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The characters of `text` as an alias may hold them: one per code point
// (or per byte of invalid UTF-8), upper-cased, '_' for what an 8.3 name
// cannot hold, spaces dropped.
std::string aliasChars(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t length;
    int32_t cp = decodeUtf8(text, i, length);
    i += length;
    if (cp == ' ') continue;
    if (cp >= 'a' && cp <= 'z') cp -= 'a' - 'A';
    // Dots are kept for basisOf, which needs them to find the extension. An invalid byte arrives
    // as -1 and a NUL as 0; both fail the cp > 0 test and become '_'.
    if (cp == '.' || (cp > 0 && cp < 0x80 && isShortNameChar(static_cast<char>(cp)))) {
      out.push_back(static_cast<char>(cp));
    } else {
      out.push_back('_');
    }
  }
  return out;
}

}  // namespace

bool isValidShortName(std::string_view name) { return rawFromShortName(name).has_value(); }

// Strict form of an 8.3 name: lower-case letters are refused, so callers upper-case first. Only
// the first dot splits; a second one lands in the extension and fails the character test. "NAME."
// is refused for its empty extension.
std::optional<RawName> rawFromShortName(std::string_view name) {
  size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8) return std::nullopt;
  if (dot != std::string_view::npos && (ext.empty() || ext.size() > 3)) return std::nullopt;
  RawName raw;
  raw.fill(' ');
  for (size_t i = 0; i < base.size(); ++i) {
    if (!isShortNameChar(base[i])) return std::nullopt;
    raw[i] = static_cast<uint8_t>(base[i]);
  }
  for (size_t i = 0; i < ext.size(); ++i) {
    if (!isShortNameChar(ext[i])) return std::nullopt;
    raw[8 + i] = static_cast<uint8_t>(ext[i]);
  }
  return raw;
}

std::string shortNameFromRaw(std::span<const uint8_t, 11> raw) {
  std::string base(reinterpret_cast<const char*>(raw.data()), 8);
  std::string ext(reinterpret_cast<const char*>(raw.data() + 8), 3);
  // On disk a first byte of 0xE5 marks a deleted entry, so a name that really begins with that
  // byte is stored with 0x05 and is turned back here.
  if (!base.empty() && static_cast<uint8_t>(base[0]) == 0x05) base[0] = static_cast<char>(0xE5);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  return ext.empty() ? base : base + "." + ext;
}

// Base and extension each have one case flag, so each part must be of a single case. "readme.TXT"
// gives kCaseLowerBase alone; "Readme.txt" gives nullopt and needs a long name. Digits and symbols
// set neither flag.
std::optional<CasedShortName> casedShortName(std::string_view name) {
  size_t dot = name.find('.');
  uint8_t flags = 0;
  for (int part = 0; part < 2; ++part) {
    std::string_view text = part == 0                       ? name.substr(0, dot)
                            : dot == std::string_view::npos ? std::string_view()
                                                            : name.substr(dot + 1);
    bool lower = false, upper = false;
    for (char c : text) {
      lower = lower || (c >= 'a' && c <= 'z');
      upper = upper || (c >= 'A' && c <= 'Z');
    }
    if (lower && upper) return std::nullopt;
    if (lower) flags |= part == 0 ? kCaseLowerBase : kCaseLowerExt;
  }
  std::optional<RawName> raw = rawFromShortName(asciiUpper(name));
  if (!raw) return std::nullopt;
  return CasedShortName{*raw, flags};
}

std::string shownShortName(std::span<const uint8_t, 11> raw, uint8_t caseFlags) {
  std::string name = shortNameFromRaw(raw);
  size_t dot = name.find('.');
  for (size_t i = 0; i < name.size(); ++i) {
    // Without an extension, dot is npos and every character counts as part of the base.
    bool lower = i < dot ? (caseFlags & kCaseLowerBase) : (caseFlags & kCaseLowerExt);
    if (lower && name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] + 32);
  }
  return name;
}

namespace {

// The basis of an alias: its base, whole, and its extension.
std::pair<std::string, std::string> basisOf(std::string_view longName) {
  // Leading dots go first, so that ".profile" yields a base and not an extension. For "My
  // file.tar.gz" the characters are "MYFILE.TAR.GZ"; the last dot splits off "GZ" and the other
  // dot is erased, which leaves the base "MYFILETAR".
  std::string chars = aliasChars(longName);
  size_t lead = chars.find_first_not_of('.');
  chars = lead == std::string::npos ? std::string() : chars.substr(lead);
  size_t lastDot = chars.rfind('.');
  std::string base = chars.substr(0, lastDot);
  std::string ext = lastDot == std::string::npos ? std::string() : chars.substr(lastDot + 1);
  std::erase(base, '.');
  if (ext.size() > 3) ext.resize(3);
  // Written as a character, not a literal: GCC 12 warns falsely (-Wrestrict)
  // on a short literal assigned to a std::string.
  if (base.empty()) base.push_back('_');
  return {base, ext};
}

}  // namespace

std::string aliasBasis(std::string_view longName) {
  // "Long report one.txt" and "Long report two.txt" both give "LONGRE.TXT", so one counter can
  // serve both.
  auto [base, ext] = basisOf(longName);
  // No alias keeps more than six characters of the base ("BASE~1"): names
  // alike in these have the same aliases to choose from.
  return base.substr(0, 6) + "." + ext;
}

// Asks `taken` about one candidate after another and returns the first that is free, or nullopt
// once all 999999 tails are taken. `next` may be null; a value out of range starts the search at
// 1.
std::optional<RawName> makeAlias(std::string_view longName,
                                 const std::function<bool(const RawName&)>& taken, uint32_t* next) {
  const auto [base, ext] = basisOf(longName);
  constexpr uint32_t kLast = 999999;
  const uint32_t start = next != nullptr && *next >= 1 && *next <= kLast ? *next : 1;
  // From `start` to the last tail, then the tails below `start` that a
  // deletion may have freed since.
  for (uint32_t i = 0; i < kLast; ++i) {
    // With start 5, i = 0 gives 5, i = 999994 gives 999999 and i = 999995 wraps to 1, so each tail
    // is tried once.
    uint32_t n = (start - 1 + i) % kLast + 1;
    std::string tail(1, '~');  // not "~" + ...: see basisOf
    tail += std::to_string(n);
    // The head shrinks as the tail grows, which keeps the two within the 8 bytes copied below:
    // base "LONGNAME" gives "LONGNA~1", then "LONGN~10".
    std::string head = base.substr(0, 8 - tail.size());
    RawName raw;
    raw.fill(' ');
    std::string name = head + tail;
    std::memcpy(raw.data(), name.data(), name.size());
    std::memcpy(raw.data() + 8, ext.data(), ext.size());
    if (!taken(raw)) {
      // After the last tail this stores 1000000, which the next call finds out of range and takes
      // as 1.
      if (next != nullptr) *next = n + 1;
      return raw;
    }
  }
  return std::nullopt;
}

bool looksLikeAlias(std::span<const uint8_t, 11> raw) {
  // "HEAD~N" in the 8-character base, padded with spaces: a head of at
  // least one character, then digits.
  size_t tilde = 1;
  while (tilde < 8 && raw[tilde] != '~') ++tilde;
  // A tilde in the last position leaves no room for a digit, and raw[i] below would then read the
  // first byte of the extension.
  if (tilde >= 7) return false;
  size_t i = tilde + 1;
  if (raw[i] < '0' || raw[i] > '9') return false;
  while (i < 8 && raw[i] >= '0' && raw[i] <= '9') ++i;
  while (i < 8 && raw[i] == ' ') ++i;
  return i == 8;
}

// Replaces what a long name cannot hold and never shortens: a name over kMaxLongNameUnits comes
// back empty, which callers must take as a refusal.
std::u16string longNameFromUtf8(std::string_view name) {
  std::u16string out;
  for (size_t i = 0; i < name.size();) {
    size_t length;
    int32_t cp = decodeUtf8(name, i, length);
    i += length;
    if (cp < 0) cp = 0xFFFD;
    // The test for control characters has to come first: it catches NUL, which strchr would
    // otherwise match as the end of its string.
    if (cp < 0x20 || (cp < 0x80 && std::strchr("\"*/:<>?\\|", static_cast<char>(cp)))) {
      cp = '_';
    }
    if (cp >= 0x10000) {
      // U+1F600 becomes 0xF600 here; its upper ten bits give D83D and its lower ten DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    if (out.size() > kMaxLongNameUnits) return {};
  }
  return out;
}

std::string utf8FromLongName(std::u16string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    uint32_t unit = name[i];
    // Only a high surrogate followed directly by a low one is joined; a surrogate standing alone
    // becomes U+FFFD, since UTF-8 has no valid form for it.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
        name[i + 1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (name[i + 1] - 0xDC00u));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      appendUtf8(out, 0xFFFD);
    } else {
      appendUtf8(out, unit);
    }
  }
  return out;
}

std::string asciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}

// Folds ASCII letters only, so long names that differ in the case of an accented letter stay
// different.
std::u16string foldLong(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  }
  return out;
}

// The name as it will read back from the volume: "  notes. . " becomes "notes", while a leading
// dot is kept. The trip through UTF-16 and back applies the same replacements as storing does.
// Empty means that no name can be stored.
std::string storedName(std::string_view name) {
  size_t lead = name.find_first_not_of(' ');
  if (lead == std::string_view::npos) return {};
  name.remove_prefix(lead);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  std::u16string stored = longNameFromUtf8(name);
  return stored.empty() ? std::string() : utf8FromLongName(stored);
}

std::u16string foldedStoredName(std::string_view name) {
  return foldLong(longNameFromUtf8(storedName(name)));
}

// On success an empty longName means that shortName alone holds the name. Otherwise longName is
// filled and shortName left untouched, so the caller has to find an alias.
bool nameForms(std::string_view name, std::u16string& longName, CasedShortName& shortName) {
  if (name.find_first_of("\\/") != std::string_view::npos) return false;
  // "." and ".." are left with nothing, as is a name of dots and spaces.
  std::string stored = storedName(name);
  if (stored.empty()) return false;
  if (std::optional<CasedShortName> cased = casedShortName(stored)) {
    longName.clear();
    shortName = *cased;
    return true;
  }
  longName = longNameFromUtf8(stored);
  return !longName.empty();
}

bool isTemporaryName(std::string_view name) {
  if (name.size() != 12 || name.substr(0, 4) != "~TMP" || name.substr(8) != ".$$$") return false;
  for (char c : name.substr(4, 4)) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

RawName temporaryName(uint16_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "~TMP%04X.$$$", unsigned{n});
  // The dereference relies on %04X giving exactly four upper-case hex digits for 16 bits, so the
  // text always fits 8.3.
  return *rawFromShortName(text);
}

namespace {
// Our mark: hundredths above 199 and the hour 31 are in no valid stamp.
constexpr uint8_t kMarkTenths = 0xC9;
constexpr uint16_t kMarkTime = 0xFFFF;
// The top bit of the stored count is set when the clusters are not contiguous, which leaves 31
// bits for the count itself.
constexpr uint32_t kRecordChained = 0x80000000;
}  // namespace

// The record takes the place of dates and times, split into 16-bit halves with the low half first.
// A count of 20 that is not contiguous is kept as 0x80000014: writeTime 0x0014, writeDate 0x8000.
void markTemporary(ShortEntry& se, const TempRecord& record) {
  se.createTenths = kMarkTenths;
  se.createTime = kMarkTime;
  se.createDate = static_cast<uint16_t>(record.first);
  se.accessDate = static_cast<uint16_t>(record.first >> 16);
  uint32_t count = (record.count & ~kRecordChained) | (record.contiguous ? 0 : kRecordChained);
  se.writeTime = static_cast<uint16_t>(count);
  se.writeDate = static_cast<uint16_t>(count >> 16);
}

std::optional<TempRecord> temporaryRecord(const ShortEntry& se) {
  // The name alone proves nothing, as a user may have a hidden file called "~TMPBEEF.$$$"; every
  // part of the mark must match. Size and first cluster must be 0, because our clusters are
  // recorded only in the stamps.
  if (!isTemporaryName(shortNameFromRaw(se.name)) || (se.attributes & kAttrHidden) == 0 ||
      (se.attributes & (kAttrDirectory | kAttrVolumeId)) != 0 || se.size != 0 ||
      se.firstCluster != 0 || se.createTenths != kMarkTenths || se.createTime != kMarkTime) {
    return std::nullopt;
  }
  TempRecord r;
  r.first = se.createDate | (uint32_t{se.accessDate} << 16);
  uint32_t count = se.writeTime | (uint32_t{se.writeDate} << 16);
  r.contiguous = (count & kRecordChained) == 0;
  r.count = count & ~kRecordChained;
  return r;
}

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the end so that the last part is closed like the others. Empty parts from
  // leading, doubled or trailing separators are dropped; the parts are views into `path`.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::pair<std::string_view, std::string_view> splitLast(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  // Trailing separators are cut off first, so "A\B\" gives "A" and "B". A path without a separator
  // has an empty directory, and one made only of separators gives two empty views.
  while (cut != std::string_view::npos && cut + 1 == path.size()) {
    path = path.substr(0, cut);
    cut = path.find_last_of("\\/");
  }
  if (cut == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, cut), path.substr(cut + 1)};
}

}  // namespace qd::fat
