#include "dos/fat/directory.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace qd::fat {

namespace {

// Directories kept in memory at once, in bytes; one that is in use by a
// writer stays regardless.
constexpr size_t kDirCacheBytes = 4u << 20;

// A long name takes at most kMaxLongEntries slots before its short entry:
// what a slot parses to depends on no slot more than this far before it,
// and a change to a slot alters no entry more than this far after it.
constexpr uint32_t kParseReach = kMaxLongEntries + 1;

template <typename Key>
void addSlot(std::unordered_map<Key, std::vector<uint32_t>>& index, Key key, uint32_t slot) {
  index[std::move(key)].push_back(slot);
}

template <typename Key>
void dropSlot(std::unordered_map<Key, std::vector<uint32_t>>& index, const Key& key,
              uint32_t slot) {
  auto it = index.find(key);
  if (it == index.end()) return;
  std::erase(it->second, slot);
  if (it->second.empty()) index.erase(it);
}

// The lowest slot that `key` has in `index`, or UINT32_MAX.
template <typename Key>
uint32_t firstSlot(const std::unordered_map<Key, std::vector<uint32_t>>& index, const Key& key) {
  auto it = index.find(key);
  if (it == index.end()) return UINT32_MAX;
  return *std::min_element(it->second.begin(), it->second.end());
}

std::string rawKey(const uint8_t* bytes) { return std::string(bytes, bytes + 11); }

std::span<uint8_t, kDirEntrySize> slotSpan(std::vector<uint8_t>& bytes, uint32_t slot) {
  return std::span<uint8_t, kDirEntrySize>(bytes.data() + size_t{slot} * kDirEntrySize,
                                           kDirEntrySize);
}

bool slotFree(const Dir& d, uint32_t s) {
  if (s < d.held.size() && d.held[s]) return false;
  uint8_t first = d.bytes[size_t{s} * kDirEntrySize];
  return s >= d.end || first == kEntryDeleted || first == kEntryEnd;
}

}  // namespace

uint32_t Directories::maxDirClusters() const {
  return std::max<uint32_t>(1, kMaxDirEntries * kDirEntrySize / m_.clusterBytes);
}

// Reads clusters into `out`, one read per run of adjacent clusters.
bool Directories::readClusters(const std::vector<uint32_t>& clusters, uint8_t* out) {
  size_t i = 0;
  while (i < clusters.size()) {
    size_t j = i + 1;
    while (j < clusters.size() && clusters[j] == clusters[j - 1] + 1) ++j;
    std::span<uint8_t> run(out + i * m_.clusterBytes, (j - i) * m_.clusterBytes);
    if (!m_.read(m_.clusterOffset(clusters[i]), run)) return false;
    i = j;
  }
  return true;
}

Dir* Directories::load(uint32_t first) {
  if (first == 0 && m_.bpb.type == FatType::kFat32) first = m_.bpb.rootCluster;
  for (auto& d : dirs_) {
    if (d->first == first) {
      d->lastUse = m_.tick();
      return d.get();
    }
  }
  auto d = std::make_unique<Dir>();
  d->first = first;
  if (first == 0) {
    d->bytes.resize(size_t{m_.bpb.rootEntries} * kDirEntrySize);
    std::vector<uint8_t> raw(size_t{m_.bpb.rootDirSectors} * m_.bps);
    if (!m_.read(m_.sectorOffset(m_.bpb.firstRootSector), raw)) return nullptr;
    std::memcpy(d->bytes.data(), raw.data(), d->bytes.size());
    d->tail.assign(raw.begin() + static_cast<ptrdiff_t>(d->bytes.size()), raw.end());
  } else {
    if (!fat_.chain(first, maxDirClusters(), d->clusters)) return nullptr;
    d->bytes.resize(d->clusters.size() * m_.clusterBytes);
    if (!readClusters(d->clusters, d->bytes.data())) return nullptr;
  }
  // Everything after the end mark is free: it is kept as zeros here so
  // that any sector written later carries no stale entries past it.
  d->end = d->slots();
  for (uint32_t s = 0; s < d->slots(); ++s) {
    if (d->bytes[size_t{s} * kDirEntrySize] == kEntryEnd) {
      d->end = s;
      std::fill(d->bytes.begin() + static_cast<ptrdiff_t>(size_t{s} * kDirEntrySize),
                d->bytes.end(), 0);
      break;
    }
  }
  d->lastUse = m_.tick();
  evict(d->bytes.size());
  dirs_.push_back(std::move(d));
  return dirs_.back().get();
}

void Directories::evict(size_t incoming) {
  while (true) {
    size_t total = incoming;
    for (auto& d : dirs_) total += d->bytes.size();
    if (total <= kDirCacheBytes) return;
    auto victim = dirs_.end();
    for (auto it = dirs_.begin(); it != dirs_.end(); ++it) {
      if ((*it)->pins == 0 && (*it)->unwritten.empty() &&
          (victim == dirs_.end() || (*it)->lastUse < (*victim)->lastUse)) {
        victim = it;
      }
    }
    if (victim == dirs_.end()) return;
    dirs_.erase(victim);
  }
}

// Byte offset on the medium of byte `at` of directory `d`.
uint64_t Directories::byteOffset(const Dir& d, size_t at) const {
  if (d.first == 0) return m_.sectorOffset(m_.bpb.firstRootSector) + at;
  return m_.clusterOffset(d.clusters[at / m_.clusterBytes]) + at % m_.clusterBytes;
}

bool Directories::writeSlots(Dir& d, uint32_t from, uint32_t to) {
  uint32_t bps = m_.bps;
  size_t lo = size_t{from} * kDirEntrySize / bps * bps;
  size_t hi = (size_t{to} * kDirEntrySize + bps - 1) / bps * bps;
  // Only the fixed root may end inside a sector, and then by its tail.
  return writeBytes(d, lo, std::min(hi, d.bytes.size() + d.tail.size()));
}

void Directories::writeLater(Dir& d, uint32_t from, uint32_t to) {
  uint32_t bps = m_.bps;
  size_t hi = std::min(size_t{to} * kDirEntrySize, d.bytes.size());
  for (size_t at = size_t{from} * kDirEntrySize / bps * bps; at < hi; at += bps) {
    d.unwritten.insert(static_cast<uint32_t>(at / bps));
  }
}

bool Directories::writeUnwritten() {
  uint32_t bps = m_.bps;
  for (auto& d : dirs_) {
    while (!d->unwritten.empty()) {
      // A run of noted sectors adjacent in the directory; writeBytes splits
      // it where the medium does not follow.
      auto it = d->unwritten.begin();
      uint32_t first = *it, last = first;
      while (++it != d->unwritten.end() && *it == last + 1) last = *it;
      size_t end = std::min(size_t{last + 1} * bps, d->bytes.size() + d->tail.size());
      if (!writeBytes(*d, size_t{first} * bps, end)) {
        return false;
      }
      d->unwritten.erase(d->unwritten.lower_bound(first), d->unwritten.upper_bound(last));
    }
  }
  return true;
}

// Writes bytes [lo, hi) of `d`, whole sectors, and forgets them as noted.
bool Directories::writeBytes(Dir& d, size_t lo, size_t hi) {
  uint32_t bps = m_.bps;
  size_t start = lo;
  while (start < hi) {
    size_t stop = start + bps;
    while (stop < hi && byteOffset(d, stop) == byteOffset(d, stop - bps) + bps) {
      stop += bps;
    }
    std::span<const uint8_t> run(d.bytes.data() + start, std::min(stop, d.bytes.size()) - start);
    std::vector<uint8_t> whole;
    if (stop > d.bytes.size()) {
      whole.assign(run.begin(), run.end());
      whole.insert(whole.end(), d.tail.begin(), d.tail.end());
      run = whole;
    }
    if (!m_.write(byteOffset(d, start), run)) return false;
    d.unwritten.erase(d.unwritten.lower_bound(static_cast<uint32_t>(start / bps)),
                      d.unwritten.lower_bound(static_cast<uint32_t>((stop + bps - 1) / bps)));
    start = stop;
  }
  return true;
}

// Adds to the entries and indexes of `d` the entries whose short entries
// lie in slots [from, to), parsing from far enough back to see their long
// names.
void Directories::parseRange(Dir& d, uint32_t from, uint32_t to) {
  std::array<char16_t, kMaxLongEntries * kLongEntryChars> units{};
  uint32_t longCount = 0;  // entries of the long name being gathered
  uint32_t expect = 0;     // order of the next long-name entry, 0: none
  uint8_t sum = 0;
  for (uint32_t s = from > kParseReach ? from - kParseReach : 0; s < to; ++s) {
    auto bytes = slotSpan(d.bytes, s);
    uint8_t first = bytes[0];
    uint8_t attr = bytes[11];
    if (first == kEntryDeleted) {
      expect = 0;
      continue;
    }
    if ((attr & 0x3F) == kAttrLongName) {
      LongEntry le = decodeLongEntry(bytes);
      uint32_t order = le.order & 0x1F;
      if (le.order & 0x40) {
        if (order == 0 || order > kMaxLongEntries) {
          expect = 0;
          continue;
        }
        longCount = order;
        sum = le.checksum;
        units.fill(0xFFFF);
      } else if (expect == 0 || order != expect || le.checksum != sum) {
        expect = 0;
        continue;
      }
      std::copy(le.chars.begin(), le.chars.end(), units.begin() + (order - 1) * kLongEntryChars);
      expect = order - 1;
      if (expect == 0) expect = 0x100;  // complete: the short entry comes next
      continue;
    }
    bool complete = expect == 0x100;
    expect = 0;
    if (s < from) continue;
    ShortEntry se = decodeShortEntry(bytes);
    if (se.name == kDotName || se.name == kDotDotName) continue;
    if ((attr & kAttrVolumeId) != 0) continue;
    Parsed p;
    p.raw = se.name;
    p.entry.shortName = shortNameFromRaw(se.name);
    if (complete && longNameChecksum(se.name) == sum) {
      std::u16string name(units.begin(), units.begin() + longCount * kLongEntryChars);
      size_t stop = name.find(u'\0');
      if (stop != std::u16string::npos) name.resize(stop);
      if (!name.empty()) {
        p.longName = name;
        p.entry.ref.slotCount = static_cast<uint16_t>(longCount + 1);
      }
    }
    if (p.longName.empty()) p.entry.ref.slotCount = 1;
    p.entry.name =
        p.longName.empty() ? shownShortName(se.name, se.caseFlags) : utf8FromLongName(p.longName);
    p.entry.attributes = attr;
    p.entry.size = se.size;
    p.entry.dosTime = se.writeTime;
    p.entry.dosDate = se.writeDate;
    p.entry.firstCluster =
        m_.bpb.type == FatType::kFat32 ? se.firstCluster : se.firstCluster & 0xFFFF;
    p.entry.ref.dirCluster = d.first;
    p.entry.ref.slot = s;
    addParsed(d, s, std::move(p));
  }
}

void Directories::addParsed(Dir& d, uint32_t slot, Parsed p) {
  if (!p.longName.empty()) addSlot(d.byLongName, foldLong(p.longName), slot);
  addSlot(d.byShortName, asciiUpper(p.entry.shortName), slot);
  d.parsed.emplace(slot, std::move(p));
}

void Directories::addRawNames(Dir& d, uint32_t from, uint32_t to) {
  for (uint32_t s = from; s < to; ++s) {
    const uint8_t* b = d.bytes.data() + size_t{s} * kDirEntrySize;
    if (b[0] == kEntryDeleted || (b[11] & 0x3F) == kAttrLongName) continue;
    std::string key = rawKey(b);
    addSlot(d.byRawName, key, s);
    d.rawAt.emplace(s, std::move(key));
  }
}

// Brings the entries and indexes of `d` up to date after slots
// [from, to) changed (or the end mark moved over them).
void Directories::touched(Dir& d, uint32_t from, uint32_t to) {
  if (from >= to) return;
  mayFree(d, from);
  if (!d.indexed) return;
  uint32_t reach = to + std::min(kParseReach, UINT32_MAX - to);
  for (auto it = d.parsed.lower_bound(from); it != d.parsed.end() && it->first < reach;) {
    const Parsed& p = it->second;
    if (!p.longName.empty()) dropSlot(d.byLongName, foldLong(p.longName), it->first);
    dropSlot(d.byShortName, asciiUpper(p.entry.shortName), it->first);
    it = d.parsed.erase(it);
  }
  std::vector<std::string> gone;
  for (auto it = d.rawAt.lower_bound(from); it != d.rawAt.end() && it->first < to;) {
    dropSlot(d.byRawName, it->second, it->first);
    if (looksLikeAlias(std::span<const uint8_t, 11>(
            reinterpret_cast<const uint8_t*>(it->second.data()), 11))) {
      gone.push_back(it->second);
    }
    it = d.rawAt.erase(it);
  }
  addRawNames(d, from, std::min(to, d.end));
  // An alias that left the directory frees its tail for the next name of
  // its basis, whichever basis that is.
  for (const std::string& raw : gone) {
    if (!d.byRawName.contains(raw)) d.aliasNext.clear();
  }
  parseRange(d, from, std::min(reach, d.end));
}

const std::map<uint32_t, Parsed>& Directories::parse(Dir& d) {
  if (d.indexed) return d.parsed;
  d.parsed.clear();
  d.byLongName.clear();
  d.byShortName.clear();
  d.rawAt.clear();
  d.byRawName.clear();
  addRawNames(d, 0, d.end);
  parseRange(d, 0, d.end);
  d.indexed = true;
  return d.parsed;
}

const Parsed* Directories::find(Dir& d, std::string_view name) {
  const std::map<uint32_t, Parsed>& parsed = parse(d);
  // The name as it would be stored finds what it would clash with; the
  // name as given finds an entry that another system stored unchanged.
  uint32_t slot = UINT32_MAX;
  for (const std::string& form : {storedName(name), std::string(name)}) {
    if (form.empty()) continue;
    slot = std::min(slot, firstSlot(d.byShortName, asciiUpper(form)));
    std::u16string wantLong = foldLong(longNameFromUtf8(form));
    if (!wantLong.empty()) slot = std::min(slot, firstSlot(d.byLongName, wantLong));
  }
  if (slot == UINT32_MAX) return nullptr;
  return &parsed.at(slot);
}

Entry Directories::rootEntry() const {
  Entry e;
  // Built from a character, not a literal: GCC 12 warns falsely
  // (-Wrestrict) on a short literal assigned to a std::string.
  e.name.assign(1, '\\');
  e.shortName.assign(1, '\\');
  e.attributes = kAttrDirectory;
  e.firstCluster = m_.rootFirst();
  return e;
}

Dir* Directories::resolve(std::string_view path) {
  std::optional<Entry> e = lookup(path);
  if (!e) return nullptr;
  if (!e->isDirectory()) {
    m_.fail(Error::kNotFound);
    return nullptr;
  }
  return load(e->firstCluster);
}

std::optional<Entry> Directories::lookup(std::string_view path) {
  std::vector<Entry> stack{rootEntry()};
  for (std::string_view part : splitPath(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (stack.size() > 1) stack.pop_back();
      continue;
    }
    if (!stack.back().isDirectory()) {
      m_.fail(Error::kNotFound);
      return std::nullopt;
    }
    Dir* d = load(stack.back().firstCluster);
    if (!d) return std::nullopt;
    const Parsed* p = find(*d, part);
    if (!p) {
      m_.fail(Error::kNotFound);
      return std::nullopt;
    }
    stack.push_back(p->entry);
  }
  return stack.back();
}

// A slot from `from` on may have become free: a run that holds it may
// start up to the longest run's length before it.
void Directories::mayFree(Dir& d, uint32_t from) {
  for (uint32_t count = 1; count < d.runFrom.size(); ++count) {
    uint32_t start = from - std::min(from, count - 1);
    d.runFrom[count] = std::min(d.runFrom[count], start);
  }
}

bool Directories::pendingFolded(uint32_t dirFirst, const std::u16string& folded) const {
  auto [from, to] = pendingNames_.equal_range(folded);
  return std::any_of(from, to, [&](const auto& each) { return each.second == dirFirst; });
}

bool Directories::pendingNameTaken(uint32_t dirFirst, std::string_view name) const {
  return pendingFolded(dirFirst, foldedStoredName(name));
}

bool Directories::reservedAt(uint32_t dirFirst, uint32_t slot) const {
  return std::any_of(reservations_.begin(), reservations_.end(), [&](const Reservation& r) {
    return r.dirCluster == dirFirst && r.shortSlot() == slot;
  });
}

std::optional<uint32_t> Directories::reserveSlots(Dir& d, uint32_t count, uint32_t& markFrom) {
  uint32_t perSector = m_.bps / kDirEntrySize;
  // Lengths beyond the table (never asked for) are searched from the start.
  uint32_t unused = 0;
  uint32_t& from = count < d.runFrom.size() ? d.runFrom[count] : unused;
  while (true) {
    uint32_t run = 0;
    for (uint32_t s = from; s < d.slots(); ++s) {
      if (count <= perSector && s % perSector == 0) run = 0;
      run = slotFree(d, s) ? run + 1 : 0;
      if (run == count) {
        uint32_t first = s + 1 - count;
        // The run is taken: none of this length starts before its end.
        from = s + 1;
        markFrom = first;
        if (s + 1 > d.end) {
          markFrom = std::min(first, d.end);
          // The slots between the old end and this run become deleted
          // entries; the end moves behind the run.
          for (uint32_t k = d.end; k < first; ++k)
            d.bytes[size_t{k} * kDirEntrySize] = kEntryDeleted;
          uint32_t oldEnd = d.end;
          d.end = s + 1;
          touched(d, oldEnd, d.end);
        }
        return first;
      }
    }
    // No run of this length starts early enough to end in the slots there
    // are; one may still run on into a grown cluster.
    if (d.slots() + 1 >= count) from = std::max(from, d.slots() + 1 - count);
    if (d.first == 0) {
      m_.fail(Error::kDirectoryFull);
      return std::nullopt;
    }
    if (!grow(d)) return std::nullopt;
  }
}

// Adds a zeroed cluster to directory `d`: zeros and end-of-chain mark,
// a flush, then the link (see the order of writes in volume.h): a cut
// never links a cluster of old data into the directory.
bool Directories::grow(Dir& d) {
  if (d.clusters.size() >= maxDirClusters()) return m_.fail(Error::kDirectoryFull);
  uint32_t c = fat_.allocate(d.clusters.back() + 1);
  if (c == 0) return false;
  std::vector<uint8_t> zeros(m_.clusterBytes, 0);
  if (!m_.write(m_.clusterOffset(c), zeros) || !fat_.flush()) {
    fat_.release(c);
    return false;
  }
  if (!fat_.set(d.clusters.back(), c)) return false;
  d.clusters.push_back(c);
  d.bytes.resize(d.bytes.size() + m_.clusterBytes, 0);
  return true;
}

// A temporary name that no entry of `d` has (reserved ones included).
std::optional<RawName> Directories::freshTempName(Dir& d) {
  for (uint32_t tries = 0; tries <= 0xFFFF; ++tries) {
    RawName raw = temporaryName(tempCounter_++);
    if (!shortTaken(d, raw, UINT32_MAX)) return raw;
  }
  m_.fail(Error::kDirectoryFull);
  return std::nullopt;
}

// True when some entry of `d` other than the one at `exceptSlot` has
// 8.3 name `raw` (reserved temporary entries included).
bool Directories::shortTaken(Dir& d, const RawName& raw, uint32_t exceptSlot) {
  parse(d);
  auto it = d.byRawName.find(rawKey(raw.data()));
  if (it == d.byRawName.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](uint32_t s) { return s != exceptSlot; });
}

Reservation* Directories::reserve(Dir& d, std::u16string_view foldedName, uint16_t count) {
  std::optional<RawName> temp = freshTempName(d);
  if (!temp) return nullptr;
  uint32_t markFrom = 0;
  std::optional<uint32_t> first = reserveSlots(d, count, markFrom);
  if (!first) return nullptr;
  Reservation& r = reservations_.emplace_back();
  reservationAt_[&r] = std::prev(reservations_.end());
  pendingNames_.emplace(std::u16string(foldedName), d.first);
  r.dirCluster = d.first;
  r.firstSlot = *first;
  r.markFrom = markFrom;
  r.slotCount = count;
  r.tempName = *temp;
  r.foldedName = std::u16string(foldedName);
  if (d.held.size() < d.slots()) d.held.resize(d.slots(), false);
  for (uint32_t i = 0; i < count; ++i) d.held[r.firstSlot + i] = true;
  // The temporary entry is laid into the slots now, so that no other name
  // takes them; it refers to nothing, so it may reach the medium early.
  clearSlots(d, r.firstSlot, count);
  ShortEntry se;
  se.name = r.tempName;
  se.attributes = kAttrHidden | kAttrArchive;
  markTemporary(se, TempRecord{});
  writeShort(d, r.shortSlot(), se);
  ++d.pins;
  return &r;
}

void Directories::release(Reservation* r) {
  for (auto& d : dirs_) {
    if (d->first != r->dirCluster) continue;
    if (d->pins > 0) --d->pins;
    for (uint32_t i = 0; i < r->slotCount && r->firstSlot + i < d->held.size(); ++i) {
      d->held[r->firstSlot + i] = false;
    }
    mayFree(*d, r->firstSlot);
  }
  auto [from, to] = pendingNames_.equal_range(r->foldedName);
  for (auto it = from; it != to; ++it) {
    if (it->second == r->dirCluster) {
      pendingNames_.erase(it);
      break;
    }
  }
  if (auto at = reservationAt_.find(r); at != reservationAt_.end()) {
    reservations_.erase(at->second);
    reservationAt_.erase(at);
  }
}

void Directories::setAside(uint32_t dirFirst, std::u16string foldedName) {
  setAside_[dirFirst].insert(std::move(foldedName));
}

bool Directories::heldFor(uint32_t dirFirst, const RawName& raw) const {
  std::u16string folded = foldLong(longNameFromUtf8(shortNameFromRaw(raw)));
  if (auto it = setAside_.find(dirFirst); it != setAside_.end() && it->second.count(folded)) {
    return true;
  }
  return pendingFolded(dirFirst, folded);
}

bool Directories::makeAliasFor(Dir& d, std::string_view name, uint32_t exceptSlot, RawName& out) {
  // Names that share a basis would otherwise try every tail given out
  // before theirs. An alias also steps over the names still to come: those
  // of files in progress, and those set aside for the disk's plan.
  uint32_t& next = d.aliasNext[aliasBasis(name)];
  std::optional<RawName> alias = makeAlias(
      name,
      [&](const RawName& raw) { return shortTaken(d, raw, exceptSlot) || heldFor(d.first, raw); },
      &next);
  if (!alias) return m_.fail(Error::kDirectoryFull);
  out = *alias;
  return true;
}

ShortEntry Directories::shortAt(Dir& d, uint32_t slot) {
  return decodeShortEntry(slotSpan(d.bytes, slot));
}

void Directories::writeShort(Dir& d, uint32_t slot, const ShortEntry& se) {
  encodeShortEntry(se, slotSpan(d.bytes, slot));
  touched(d, slot, slot + 1);
}

void Directories::layName(Dir& d, uint32_t first, uint16_t count, std::u16string_view longName,
                          const ShortEntry& se) {
  uint8_t sum = longNameChecksum(se.name);
  for (uint32_t i = 0; i + 1 < count; ++i) {
    LongEntry le = makeLongEntry(longName, count - 2 - i, sum);
    encodeLongEntry(le, slotSpan(d.bytes, first + i));
  }
  encodeShortEntry(se, slotSpan(d.bytes, first + count - 1));
  touched(d, first, first + count);
}

void Directories::clearSlots(Dir& d, uint32_t first, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    auto b = slotSpan(d.bytes, first + i);
    std::fill(b.begin(), b.end(), 0);
    b[0] = kEntryDeleted;
  }
  touched(d, first, first + count);
}

}  // namespace qd::fat
