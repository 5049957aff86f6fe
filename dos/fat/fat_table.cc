#include "dos/fat/fat_table.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qd::fat {

namespace {

// A FAT window: a multiple of 3 bytes (whole FAT12 pairs), of 4 (FAT32
// entries) and of every sector size, so no entry straddles two windows.
constexpr uint32_t kWindowBytes = 3 * 32768;
constexpr size_t kMaxWindows = 16;

// The free count reads the FAT in pieces of this many bytes (a multiple of
// 2 and of 4, so no FAT16 or FAT32 entry straddles two).
constexpr size_t kCountBytes = 1u << 18;

// How many of the `entries` words of type T at `bytes` are zero once
// masked with `mask`. Blocks of a fixed number of entries let the compiler
// compare many at once.
template <typename T, T mask>
uint32_t countZero(const uint8_t* bytes, size_t entries) {
  constexpr size_t kBlock = 64 / sizeof(T);
  uint32_t count = 0;
  size_t i = 0;
  for (; i + kBlock <= entries; i += kBlock) {
    T block[kBlock];
    std::memcpy(block, bytes + i * sizeof(T), sizeof block);
    uint32_t zero = 0;
    for (size_t k = 0; k < kBlock; ++k) zero += (block[k] & mask) == 0 ? 1u : 0u;
    count += zero;
  }
  for (; i < entries; ++i) {
    T v;
    std::memcpy(&v, bytes + i * sizeof(T), sizeof v);
    count += (v & mask) == 0 ? 1u : 0u;
  }
  return count;
}

// The FSInfo sector's signatures, and where its two figures lie.
constexpr uint32_t kFsInfoLead = 0x41615252;
constexpr uint32_t kFsInfoStruct = 0x61417272;

uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

uint32_t FatTable::entriesPerWindow() const {
  switch (m_.bpb.type) {
    case FatType::kFat12:
      return kWindowBytes / 3 * 2;
    case FatType::kFat16:
      return kWindowBytes / 2;
    case FatType::kFat32:
      break;
  }
  return kWindowBytes / 4;
}

uint64_t FatTable::copyOffset(uint32_t copy) const {
  return m_.sectorOffset(m_.bpb.reservedSectors + uint64_t{copy} * m_.bpb.fatSectors);
}

FatTable::Window* FatTable::window(uint32_t cluster) {
  uint64_t base = uint64_t{cluster / entriesPerWindow()} * kWindowBytes;
  for (Window& w : windows_) {
    if (w.base == base) {
      w.lastUse = m_.tick();
      return &w;
    }
  }
  if (windows_.size() >= kMaxWindows) {
    auto victim = std::min_element(windows_.begin(), windows_.end(),
                                   [](auto& a, auto& b) { return a.lastUse < b.lastUse; });
    // Writing a window out early is harmless: FAT changes may reach the
    // medium at any time before the flush that precedes the entry that
    // refers to them.
    if (!writeWindow(*victim)) return nullptr;
    windows_.erase(victim);
  }
  Window w;
  w.base = base;
  w.lastUse = m_.tick();
  w.bytes.resize(static_cast<size_t>(std::min<uint64_t>(kWindowBytes, copyBytes_ - base)));
  if (!m_.read(copyOffset(m_.bpb.activeFat) + base, w.bytes)) return nullptr;
  windows_.push_back(std::move(w));
  return &windows_.back();
}

std::optional<uint32_t> FatTable::get(uint32_t cluster) {
  Window* w = window(cluster);
  if (!w) return std::nullopt;
  return fatGet(m_.bpb.type, w->bytes, cluster % entriesPerWindow());
}

bool FatTable::set(uint32_t cluster, uint32_t value) {
  Window* w = window(cluster);
  if (!w) return false;
  uint32_t local = cluster % entriesPerWindow();
  fatSet(m_.bpb.type, w->bytes, local, value);
  size_t at = static_cast<size_t>(fatEntryOffset(m_.bpb.type, local));
  w->dirtyLo = std::min(w->dirtyLo, at);
  w->dirtyHi = std::max(w->dirtyHi, at + (m_.bpb.type == FatType::kFat32 ? 4 : 2));
  return true;
}

// Writes a window's changed sectors to every FAT copy, one write per copy:
// a FAT12 entry that straddles two sectors goes out whole.
bool FatTable::writeWindow(Window& w) {
  if (w.dirtyLo >= w.dirtyHi) return true;
  if (beforeWrite_ && !beforeWrite_()) return false;
  if (!markFsInfoUnknown()) return false;
  uint32_t bps = m_.bps;
  size_t lo = w.dirtyLo / bps * bps;
  size_t hi = std::min(w.bytes.size(), (w.dirtyHi + bps - 1) / bps * bps);
  std::span<const uint8_t> run(w.bytes.data() + lo, hi - lo);
  for (uint32_t copy = 0; copy < m_.bpb.fatCount; ++copy) {
    if (!m_.bpb.mirrored && copy != m_.bpb.activeFat) continue;
    if (!m_.write(copyOffset(copy) + w.base + lo, run)) return false;
  }
  w.dirtyLo = SIZE_MAX;
  w.dirtyHi = 0;
  return true;
}

bool FatTable::flush() {
  for (Window& w : windows_) {
    if (!writeWindow(w)) return false;
  }
  // Nothing written since the last flush: the medium already has it all.
  if (m_.unflushed && !m_.sync()) return false;
  ++flushes_;
  return true;
}

// FSInfo is only a hint, but a stale count there is a finding for a
// checker; so it reads "unknown" from before the first FAT change until
// close() writes the counted figure.
bool FatTable::markFsInfoUnknown() {
  if (fsInfoUnknown_ || m_.bpb.type != FatType::kFat32 || m_.bpb.fsInfoSector == 0) return true;
  fsInfoUnknown_ = true;
  return writeFsInfo(0xFFFFFFFF, 0xFFFFFFFF) && m_.sync();
}

bool FatTable::writeFsInfo(uint32_t free, uint32_t next) {
  std::vector<uint8_t> sector(m_.bps);
  if (!m_.read(m_.sectorOffset(m_.bpb.fsInfoSector), sector)) return false;
  if (get32(&sector[0]) != kFsInfoLead || get32(&sector[484]) != kFsInfoStruct) return true;
  put32(&sector[488], free);
  put32(&sector[492], next);
  return m_.write(m_.sectorOffset(m_.bpb.fsInfoSector), sector);
}

bool FatTable::writeCountedFsInfo() {
  if (m_.bpb.type != FatType::kFat32 || !fsInfoUnknown_) return true;
  if (!writeFsInfo(freeClusters_, rover_)) return m_.fail(Error::kIoError);
  if (!m_.sync()) return false;
  fsInfoUnknown_ = false;
  return true;
}

// Counting is the whole cost of opening a large volume (a 32 GiB FAT32
// volume of 4 KiB clusters has a FAT of 32 MiB), so FAT16 and FAT32 are
// read in large pieces and compared a machine word at a time, without the
// windows: the count leaves no window behind to be evicted.
bool FatTable::countFree(uint32_t& count) {
  count = 0;
  const bool fat32 = m_.bpb.type == FatType::kFat32;
  const uint32_t entryBytes = fat32 ? 4 : 2;
  uint64_t at = uint64_t{2} * entryBytes;
  const uint64_t end = (uint64_t{m_.maxCluster} + 1) * entryBytes;
  const uint64_t base = copyOffset(m_.bpb.activeFat);
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(kCountBytes, end - at)));
  while (at < end) {
    size_t bytes = static_cast<size_t>(std::min<uint64_t>(piece.size(), end - at));
    std::span<uint8_t> part(piece.data(), bytes);
    if (!m_.read(base + at, part)) return false;
    size_t entries = bytes / entryBytes;
    if (fat32) {
      // The top four bits of a FAT32 entry (its last byte's high half) are
      // reserved: free means the other 28 are zero.
      constexpr uint32_t kUsed =
          std::endian::native == std::endian::little ? 0x0FFFFFFFu : 0xFFFFFFF0u;
      count += countZero<uint32_t, kUsed>(piece.data(), entries);
    } else {
      count += countZero<uint16_t, 0xFFFFu>(piece.data(), entries);
    }
    at += bytes;
  }
  return true;
}

bool FatTable::open() {
  copyBytes_ = uint64_t{m_.bpb.fatSectors} * m_.bps;
  uint32_t count = 0;
  if (m_.bpb.type == FatType::kFat12) {
    // At most 4,084 clusters, packed in 12 bits: entry by entry is cheap.
    for (uint32_t c = 2; c <= m_.maxCluster; ++c) {
      std::optional<uint32_t> v = get(c);
      if (!v) return false;
      if (*v == 0) ++count;
    }
  } else if (!countFree(count)) {
    return false;
  }
  freeClusters_ = count;
  if (m_.bpb.type == FatType::kFat32 && m_.bpb.fsInfoSector != 0) {
    std::vector<uint8_t> info(m_.bps);
    if (m_.device.read(m_.sectorOffset(m_.bpb.fsInfoSector), info) &&
        get32(&info[0]) == kFsInfoLead && get32(&info[484]) == kFsInfoStruct) {
      uint32_t next = get32(&info[492]);
      if (m_.validCluster(next)) rover_ = next;
    }
  }
  return true;
}

uint32_t FatTable::allocate(uint32_t hint) {
  if (freeClusters_ == 0) {
    m_.fail(Error::kDiskFull);
    return 0;
  }
  if (m_.validCluster(hint)) {
    std::optional<uint32_t> v = get(hint);
    if (!v) return 0;
    if (*v == 0) return take(hint);
  }
  uint32_t span = m_.maxCluster - 1;
  for (uint32_t i = 0; i < span; ++i) {
    uint32_t c = rover_;
    rover_ = rover_ >= m_.maxCluster ? 2 : rover_ + 1;
    std::optional<uint32_t> v = get(c);
    if (!v) return 0;
    if (*v == 0) return take(c);
  }
  // The count said there was one; the FAT says otherwise.
  freeClusters_ = 0;
  m_.fail(Error::kDiskFull);
  return 0;
}

uint32_t FatTable::take(uint32_t c) {
  if (!set(c, fatEndOfChain(m_.bpb.type))) return 0;
  --freeClusters_;
  rover_ = c >= m_.maxCluster ? 2 : c + 1;
  return c;
}

bool FatTable::release(uint32_t c) {
  if (!set(c, 0)) return false;
  ++freeClusters_;
  return true;
}

bool FatTable::chain(uint32_t first, uint32_t limit, std::vector<uint32_t>& out) {
  out.clear();
  uint32_t c = first;
  while (true) {
    if (!m_.validCluster(c) || out.size() >= limit) return m_.fail(Error::kCorrupt);
    out.push_back(c);
    std::optional<uint32_t> next = get(c);
    if (!next) return false;
    if (fatIsEndOfChain(m_.bpb.type, *next)) return true;
    c = *next;
  }
}

bool FatTable::freeChain(const std::vector<uint32_t>& clusters) {
  for (uint32_t c : clusters) {
    if (!release(c)) return false;
  }
  return true;
}

}  // namespace qd::fat
