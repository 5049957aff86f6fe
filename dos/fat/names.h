// What names a FAT directory holds and how they are formed, as pure
// functions: 8.3 validity and its case flags, the long name's stored form
// (UTF-16, characters it may not hold substituted), aliases, the hidden
// temporary names of entries not yet committed, and the splitting of paths.
// Nothing here touches a device or a directory: whether a name is taken is
// the caller's to say (directory.h); the bytes of entries are layout.h's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dos/fat/layout.h"

namespace qd::fat {

// True when `name` is a valid 8.3 name as DOS writes it: 1 to 8 characters,
// optionally a dot and 1 to 3 more, upper-case letters, digits and
// ! # $ % & ' ( ) - @ ^ _ ` { } ~ only. Anything else needs a long name.
bool isValidShortName(std::string_view name);
// The 11-byte form ("README  TXT") of a valid 8.3 name; nullopt otherwise.
std::optional<RawName> rawFromShortName(std::string_view name);
// "NAME.EXT" (or "NAME") from 11 raw bytes, trailing spaces dropped; a
// first byte 0x05 stands for 0xE5.
std::string shortNameFromRaw(std::span<const uint8_t, 11> raw);

// Case flags of a short entry: its name or its extension shows in lower
// case (an 8.3 name written in lower case needs no long name).
inline constexpr uint8_t kCaseLowerBase = 0x08;
inline constexpr uint8_t kCaseLowerExt = 0x10;
struct CasedShortName {
  RawName raw{};
  uint8_t caseFlags = 0;
};
// The 8.3 form of a name that is a valid 8.3 name once upper-cased and
// whose name part and extension are each in one case ("readme.txt",
// "README.txt"); nullopt for any other name ("ReadMe.txt" needs a long
// name).
std::optional<CasedShortName> casedShortName(std::string_view name);
// The name an 8.3 entry shows: shortNameFromRaw() with its case flags.
std::string shownShortName(std::span<const uint8_t, 11> raw, uint8_t caseFlags);
// The alias of a long name: the basis taken from the long name (upper-cased,
// spaces and extra dots dropped, characters that an 8.3 name may not hold
// made '_'), then "~N" with N = 1, 2, ... up to 999999 until `taken` says
// the raw name is free. With `next`, N starts at *next (when it is 1 to
// 999999) and wraps round to 1 after 999999, and *next is left at the N
// after the one chosen: a directory that keeps it per basis need not try
// again the tails it gave out. nullopt when every N is taken.
std::optional<RawName> makeAlias(std::string_view longName,
                                 const std::function<bool(const RawName&)>& taken,
                                 uint32_t* next = nullptr);
// What of makeAlias()'s basis an alias can keep: "BASE.EXT" with the first
// six characters of the base ("BASE." without an extension). Names alike
// in it have the same aliases to choose from: the key a directory keeps
// its next tail under.
std::string aliasBasis(std::string_view longName);
// True for an 8.3 name of the shape makeAlias() gives: "HEAD~N".
bool looksLikeAlias(std::span<const uint8_t, 11> raw);

// A long name in the form stored on the medium: UTF-16 from UTF-8. Bytes
// that are not valid UTF-8 each become U+FFFD; control characters and
// " * / : < > ? \ | (which a long name may not hold) become '_'. Empty when
// the name is empty or longer than 255 UTF-16 units.
std::u16string longNameFromUtf8(std::string_view name);
// UTF-8 from a stored long name; an unpaired surrogate becomes U+FFFD.
std::string utf8FromLongName(std::u16string_view name);
// ASCII upper case of a UTF-8 string, for the comparisons DOS made.
std::string asciiUpper(std::string_view text);

// A long name with ASCII letters in upper case: two names are the same
// name in a directory when their folded forms are equal.
std::u16string foldLong(std::u16string_view name);

// A name as an entry holds it, in UTF-8: leading spaces and trailing dots
// and spaces dropped (the common FAT systems drop them, and cannot open an
// entry that keeps them), then what a long name cannot hold substituted as
// longNameFromUtf8() does. Two names are the same name in a directory when
// their stored names are equal but for ASCII case. "" when nothing is left
// or the name is too long.
std::string storedName(std::string_view name);
// foldLong() of the stored name, to compare names by.
std::u16string foldedStoredName(std::string_view name);

// The forms a new entry's name is stored in: the 8.3 form of its stored
// name (`longName` left empty), or its long form (an alias is chosen when
// the entry is written). False for names that cannot be stored: holding
// '\' or '/', nothing left once stored ("", ".", "..", dots and spaces),
// or too long.
bool nameForms(std::string_view name, std::u16string& longName, CasedShortName& shortName);

// True for the hidden temporary 8.3 names that new entries are given until
// they commit ("~TMPxxxx.$$$", x a hex digit).
bool isTemporaryName(std::string_view shortName);
// The temporary 8.3 name numbered `n` ("~TMP002A.$$$" for 42).
RawName temporaryName(uint16_t n);

// What a temporary entry of ours records beside its name: the clusters its
// file has taken so far, so that the next run can take them back when this
// one was cut off. `contiguous`: they are clusters first .. first + count - 1;
// otherwise they form a chain from `first` of `count` clusters.
struct TempRecord {
  uint32_t first = 0;
  uint32_t count = 0;
  bool contiguous = true;
  bool operator==(const TempRecord&) const = default;
};
// Gives the short entry `se` of a temporary entry (hidden, size 0, no first
// cluster) our mark and `record`, in fields that such an entry leaves
// unused: a creation hundredth and time that no valid stamp has, the
// record in the creation and access dates and the write time and date.
void markTemporary(ShortEntry& se, const TempRecord& record);
// The record of a temporary entry of ours: a temporary name, hidden, not a
// directory, size 0, no first cluster, and our mark; nullopt for any other
// entry (a user's file of such a name included).
std::optional<TempRecord> temporaryRecord(const ShortEntry& se);

// The components of `path`, split on '\' or '/', empty ones dropped.
std::vector<std::string_view> splitPath(std::string_view path);
// `path` cut before its last component (trailing separators ignored): the
// parent ("" when none) and the name.
std::pair<std::string_view, std::string_view> splitLast(std::string_view path);

}  // namespace qd::fat
