// Helpers built on the primitive operations of `Dos`: text rules of DOS
// (upper-casing, path split, wildcard matching), the argument expansion, the
// status query with wildcard meaning, allocation with DOS's size limits, and
// formatted output. The real layer and the fake share all of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dos/dos.h"

namespace qd {

// Changes a to z into A to Z and nothing else.
void upperCase(std::string& text);
std::string upperCased(std::string_view text);

// True for a backslash or a forward slash.
inline bool isSeparator(char c) { return c == '\\' || c == '/'; }

// True when `text` holds `*` or `?`.
bool hasWildcards(std::string_view text);

// The parts of a path. `drive` is a letter and a colon when the second
// character is a colon; `dir` runs to the last separator after it; `ext`
// starts at the last dot of the last component. Names are taken whole, not
// cut to 8.3. Absent parts are empty.
struct PathParts {
  bool hasDrive = false;
  std::string drive;
  std::string dir;
  std::string name;
  std::string ext;
};
PathParts splitPath(std::string_view path);

// True when `name` is a DOS device name (CON, PRN, AUX, NUL, COM1-COM4,
// LPT1-LPT3, CLOCK$), with any extension, in any case.
bool isDeviceName(std::string_view name);

// DOS matching of one file name against a pattern without directory: name
// and extension (after the last dot) are matched separately, `*` matches the
// rest of its part, `?` one character or nothing at the end of its part. A
// pattern without a dot has an empty extension part. Case is ignored.
bool matchesPattern(std::string_view pattern, std::string_view name);

// The text of `pattern` up to and including its last backslash, colon or
// forward slash: the prefix kept before every match.
std::string_view patternPrefix(std::string_view pattern);

// Expands each argument (position 0 excepted) that holds `*` or `?` and does
// not name an existing entry as written into the ordinary files it matches,
// sorted by upper-cased name, each prefixed by the pattern's prefix. A
// pattern that matches nothing stays as typed.
std::vector<std::string> expandArguments(Dos& dos, const std::vector<std::string>& args);

// Status of `path`: the entry it names literally, otherwise, when it holds
// wildcards, the first entry of any kind that it matches (in upper-cased name
// order). Nothing when neither exists.
std::optional<FileStatus> queryStatus(Dos& dos, const std::string& path);

// queryStatus for callers that need no hidden and system bits: for a path
// named literally they may read false although set (Dos::statKindAndSize).
std::optional<FileStatus> queryKindAndSize(Dos& dos, const std::string& path);

// Creates directory `path` with every missing directory above it, from the
// top down. 0 when it exists as a directory afterwards; -1 when a directory
// could not be made (the ones made before stay), Dos::kNoRoom when the
// medium had no room for it.
int makeDirectories(Dos& dos, const std::string& path);

// `name` as it may be shown on a terminal: upper-cased, with every control
// character (bytes below 0x20, and 0x7F) shown as `?`.
std::string shownName(std::string_view name);

// A volume's figures as the free-space query presents them: the cluster is
// `unitBytes` doubled (free and total units halved, rounded down) while free
// clusters exceed 32,766, so that a volume of any size is planned whole;
// free clusters are capped at 32,766 and total clusters at 65,535. Sectors
// are 512 bytes while a cluster holds at most 65,534 of them, larger (by
// powers of two, up to 32 KiB) beyond, so the product stays exact; the
// cluster stops doubling at 1 GiB, so a volume of more than 32 TiB is
// presented as 32,766 clusters of 1 GiB. A unit that is no multiple of 512
// bytes is one sector. A unit of 0, or one that no 16-bit pair describes,
// fails (0xFFFF).
DiskFreeInfo presentVolume(uint64_t unitBytes, uint64_t freeUnits, uint64_t totalUnits);

// A block of `T` from the `Dos` heap, released when it goes.
template <typename T>
class HeapArray {
 public:
  HeapArray() = default;
  HeapArray(Dos* dos, T* data, size_t size) : dos_(dos), data_(data), size_(size) {}
  HeapArray(const HeapArray&) = delete;
  HeapArray& operator=(const HeapArray&) = delete;
  HeapArray(HeapArray&& other) noexcept { *this = std::move(other); }
  HeapArray& operator=(HeapArray&& other) noexcept {
    if (this != &other) {
      reset();
      dos_ = std::exchange(other.dos_, nullptr);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~HeapArray() { reset(); }

  void reset() {
    if (data_ != nullptr) dos_->heapFree(data_);
    data_ = nullptr;
    size_ = 0;
  }
  explicit operator bool() const { return data_ != nullptr; }
  T* data() const { return data_; }
  size_t size() const { return size_; }
  T& operator[](size_t i) const { return data_[i]; }

 private:
  Dos* dos_ = nullptr;
  T* data_ = nullptr;
  size_t size_ = 0;
};

// DOS's zero-filled allocation: `count` elements of `elementSize` bytes,
// refused when the product is 0 or above 65,535 bytes or the heap refuses.
// The elements are held as `T`, which may be wider in memory.
template <typename T>
HeapArray<T> zeroAlloc(Dos& dos, uint32_t count, uint32_t elementSize) {
  uint64_t bytes = uint64_t{count} * elementSize;
  if (bytes == 0 || bytes > 0xFFFF) return {};
  void* block = dos.heapAlloc(sizeof(T) * count);
  if (block == nullptr) return {};
  return HeapArray<T>(&dos, static_cast<T*>(block), count);
}

// The large zero-filled allocation: `count` units of `unitSize` bytes,
// refused when the product is 0 or the heap refuses.
HeapArray<uint8_t> largeZeroAlloc(Dos& dos, uint32_t count, uint32_t unitSize);

// The text that printf would write for `format` and the values.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formatted output to standard output and to the standard error stream.
void printOut(Dos& dos, const char* format, ...) __attribute__((format(printf, 2, 3)));
void printErr(Dos& dos, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The error-number report for the out-of-memory number: "TEXT: Not enough
// memory\n" on the standard error stream.
void reportNotEnoughMemory(Dos& dos, const char* text);

}  // namespace qd
