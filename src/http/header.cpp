/*
 * Keeps HTTP header fields in one byte buffer, with entries_ holding each field's offset and name
 * and value lengths, kept sorted by name with arrival order inside a name. Appends that come out
 * of order clear sorted_, and the first read after them sorts lazily under one shared mutex. set
 * and del leave dead bytes, which garbage_ counts and dropGarbage compacts; names_ counts distinct
 * names. Free functions check tokens and field values, build canonical names, search
 * comma-separated lists and parse Content-Length.
 */
#include "http/header.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <ostream>
#include <stdexcept>

namespace http {
namespace {

// The token characters of HTTP field names; every other byte, including those above 0x7F, stays
// false.
constexpr std::array<bool, 256> makeTokenTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr auto kTokenTable = makeTokenTable();

char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

}  // namespace

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isValidFieldValue(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Control bytes other than tab, and DEL, are refused; bytes at 0x80 and above are allowed.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

bool isTokenChar(unsigned char c) {
  return kTokenTable[c];
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A name holding any non-token byte comes back unchanged; otherwise "content-TYPE" becomes
// "Content-Type", with a capital at the start and after each '-'.
std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (char c : name) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
    upper = c == '-';
  }
  return out;
}

Header::Header(const Header& other) {
  // The source is sorted first, so the copy starts with entries in name order.
  other.ensureSorted();
  buffer_ = other.buffer_;
  entries_ = other.entries_;
  names_ = other.names_;
  garbage_ = other.garbage_;
}

Header::Header(Header&& other) noexcept
    : buffer_(std::move(other.buffer_)),
      entries_(std::move(other.entries_)),
      sorted_(other.sorted_.load(std::memory_order_relaxed)),
      names_(other.names_),
      garbage_(other.garbage_) {
  // Leaves the source empty and sorted, so it stays usable.
  other.clear();
}

Header& Header::operator=(const Header& other) {
  if (this != &other) *this = Header(other);
  return *this;
}

Header& Header::operator=(Header&& other) noexcept {
  if (this != &other) {
    buffer_ = std::move(other.buffer_);
    entries_ = std::move(other.entries_);
    sorted_.store(other.sorted_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    names_ = other.names_;
    garbage_ = other.garbage_;
    other.clear();
  }
  return *this;
}

void Header::clear() {
  buffer_.clear();
  entries_.clear();
  sorted_.store(true, std::memory_order_relaxed);
  names_ = 0;
  garbage_ = 0;
}

Header::Entry Header::append(std::string_view name, std::string_view value) {
  const std::size_t offset = buffer_.size();
  // Entries hold 32-bit offsets and lengths, so the buffer must never pass UINT32_MAX bytes.
  if (offset + name.size() + value.size() > UINT32_MAX) {
    throw std::length_error("header fields over 4 GiB");
  }
  buffer_.append(name);
  buffer_.append(value);
  return Entry{std::uint32_t(offset), std::uint32_t(name.size()), std::uint32_t(value.size())};
}

void Header::reserve(std::size_t fields, std::size_t bytes) {
  entries_.reserve(entries_.size() + fields);
  buffer_.reserve(buffer_.size() + bytes);
}

void Header::add(std::string_view name, std::string_view value) {
  addCanonical(canonicalHeaderKey(name), value);
}

// The name must already be canonical. names_ is only kept up to date while the entries are sorted:
// after "B", adding "A" clears sorted_ and sortEntries recounts, while adding "B" again counts
// nothing.
void Header::addCanonical(std::string_view name, std::string_view value) {
  if (sorted_.load(std::memory_order_relaxed)) {
    if (entries_.empty()) {
      names_ = 1;
    } else {
      std::string_view last = nameOf(entries_.back());
      if (name < last) {
        sorted_.store(false, std::memory_order_relaxed);
      } else if (name != last) {
        ++names_;
      }
    }
  }
  entries_.push_back(append(name, value));
}

void Header::set(std::string_view name, std::string_view value) {
  const std::string key = canonicalHeaderKey(name);
  // range sorts first, so the insertion point found below keeps the order.
  auto [first, last] = range(key);
  if (first != last) {
    for (std::size_t i = first; i < last; ++i) {
      garbage_ += entries_[i].nameSize + entries_[i].valueSize;
    }
    // The first entry is reused with newly appended bytes; the old bytes of every entry in the
    // group were counted as garbage above.
    entries_[first] = append(key, value);
    entries_.erase(entries_.begin() + std::ptrdiff_t(first) + 1,
                   entries_.begin() + std::ptrdiff_t(last));
  } else {
    entries_.insert(entries_.begin() + std::ptrdiff_t(first), append(key, value));
    ++names_;
  }
  dropGarbage();
}

void Header::del(std::string_view name) {
  auto [first, last] = range(canonicalHeaderKey(name));
  if (first == last) return;
  for (std::size_t i = first; i < last; ++i) {
    garbage_ += entries_[i].nameSize + entries_[i].valueSize;
  }
  entries_.erase(entries_.begin() + std::ptrdiff_t(first), entries_.begin() + std::ptrdiff_t(last));
  // The whole group goes, so exactly one name is removed.
  --names_;
  dropGarbage();
}

void Header::dropGarbage() {
  if (entries_.empty()) {
    // With no fields left the buffer is released outright, whatever garbage_ says.
    clear();
    return;
  }
  // Compacts only when the dead bytes reach 4096 and half the buffer: a 10000-byte buffer is
  // rewritten at 5000 dead bytes but not at 3000.
  if (garbage_ < 4096 || garbage_ < buffer_.size() / 2) return;
  std::string kept;
  kept.reserve(buffer_.size() - garbage_);
  for (Entry& e : entries_) {
    const std::size_t offset = kept.size();
    // A name and its value lie next to each other, so one copy moves both.
    kept.append(buffer_, e.offset, std::size_t(e.nameSize) + e.valueSize);
    e.offset = std::uint32_t(offset);
  }
  buffer_ = std::move(kept);
  garbage_ = 0;
}

namespace {

// The first eight bytes of a name as a number that orders as the bytes do,
// zeros after a shorter name.
std::uint64_t namePrefix(std::string_view name) {
  // Byte 0 goes in the highest position, so comparing the numbers compares the first eight bytes:
  // "Accept" pads to zeros and comes before "Accept-Encoding".
  std::uint64_t key = 0;
  const std::size_t n = std::min<std::size_t>(name.size(), 8);
  for (std::size_t i = 0; i < n; ++i) {
    key |= std::uint64_t(static_cast<unsigned char>(name[i])) << (56 - 8 * i);
  }
  return key;
}

#pragma pack(push, 4)
// Packed to 12 bytes to keep the key array small.
struct SortKey {
  std::uint64_t prefix;
  std::uint32_t index;
};
#pragma pack(pop)

}  // namespace

void Header::ensureSorted() const {
  // The acquire load pairs with the release store below, so a thread that sees true also sees the
  // sorted entries.
  if (sorted_.load(std::memory_order_acquire)) return;
  // Readers of one const header may come from several threads.
  static std::mutex sortMutex;
  std::lock_guard lock(sortMutex);
  // Checked again under the lock, since another thread may have sorted while this one waited.
  if (sorted_.load(std::memory_order_relaxed)) return;
  sortEntries();
  sorted_.store(true, std::memory_order_release);
}

void Header::sortEntries() const {
  const std::size_t n = entries_.size();
  auto byName = [this](const SortKey& a, const SortKey& b) {
    return nameAt(a.index) < nameAt(b.index);
  };
  std::vector<SortKey> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = {namePrefix(nameAt(i)), std::uint32_t(i)};
  // Small headers are sorted on the whole name directly.
  if (n < 64) {
    std::stable_sort(keys.begin(), keys.end(), byName);
  } else {
    // A stable radix sort on the first eight bytes of the names (a pass per
    // byte that varies), then the runs that share those bytes by the whole
    // name. Arrival order holds within a name throughout.
    std::vector<SortKey> spare(n);
    // Least significant byte first; each pass is a stable counting sort, so later passes keep the
    // order earlier ones set.
    for (int shift = 0; shift < 64; shift += 8) {
      std::size_t count[256] = {};
      for (const SortKey& k : keys) ++count[(k.prefix >> shift) & 0xFF];
      // When every key shares this byte the pass would change nothing and is skipped.
      if (count[(keys[0].prefix >> shift) & 0xFF] == n) continue;
      std::size_t at = 0;
      // Turns counts into starting slots: counts 2 and 3 for two byte values give slots 0 and 2.
      for (std::size_t& c : count) {
        const std::size_t here = c;
        c = at;
        at += here;
      }
      for (const SortKey& k : keys) spare[count[(k.prefix >> shift) & 0xFF]++] = k;
      keys.swap(spare);
    }
    spare = {};
    // Keys with the same eight-byte prefix may still differ later in the name, so each such run is
    // sorted by the whole name unless it already is.
    for (std::size_t first = 0; first < n;) {
      std::size_t last = first + 1;
      while (last < n && keys[last].prefix == keys[first].prefix) ++last;
      if (last - first > 1 && !std::is_sorted(keys.begin() + std::ptrdiff_t(first),
                                              keys.begin() + std::ptrdiff_t(last), byName)) {
        std::stable_sort(keys.begin() + std::ptrdiff_t(first), keys.begin() + std::ptrdiff_t(last),
                         byName);
      }
      first = last;
    }
  }
  std::vector<Entry> sorted;
  sorted.reserve(n);
  // Distinct names are counted again over the sorted entries.
  names_ = 0;
  for (const SortKey& k : keys) {
    const Entry& e = entries_[k.index];
    if (sorted.empty() || nameOf(sorted.back()) != nameOf(e)) ++names_;
    sorted.push_back(e);
  }
  keys = {};
  entries_ = std::move(sorted);
  // Gives memory back when the capacity is more than 1.5 times the size.
  if (buffer_.capacity() > buffer_.size() + buffer_.size() / 2) buffer_.shrink_to_fit();
}

// The name is matched exactly, with no canonical form; when it is absent both ends are the place
// where it would go.
std::pair<std::size_t, std::size_t> Header::range(std::string_view exactName) const {
  ensureSorted();
  auto first =
      std::lower_bound(entries_.begin(), entries_.end(), exactName,
                       [this](const Entry& e, std::string_view n) { return nameOf(e) < n; });
  auto last =
      std::upper_bound(first, entries_.end(), exactName,
                       [this](std::string_view n, const Entry& e) { return n < nameOf(e); });
  return {std::size_t(first - entries_.begin()), std::size_t(last - entries_.begin())};
}

// first must be a valid index; with the entries sorted, the group is the run of equal names after
// it.
std::size_t Header::groupEnd(std::size_t first) const {
  std::size_t last = first + 1;
  const std::string_view name = nameAt(first);
  while (last < entries_.size() && nameAt(last) == name) ++last;
  return last;
}

std::size_t Header::size() const {
  ensureSorted();
  return names_;
}

Header::Iterator Header::begin() const {
  ensureSorted();
  return {this, 0};
}

Header::Iterator Header::end() const {
  ensureSorted();
  return {this, entries_.size()};
}

// Entries are compared in sorted order, so the order of different names never matters but the
// order of values within a name does.
bool Header::operator==(const Header& other) const {
  ensureSorted();
  other.ensureSorted();
  if (entries_.size() != other.entries_.size()) return false;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (nameOf(entries_[i]) != other.nameOf(other.entries_[i]) ||
        valueOf(entries_[i]) != other.valueOf(other.entries_[i])) {
      return false;
    }
  }
  return true;
}

Header::ValuesRef Header::lookup(std::string_view exactName) const {
  auto [first, last] = range(exactName);
  if (first == last) return nullptr;
  return ValuesRef(ValueList(this, first, last));
}

std::string_view Header::get(std::string_view name) const {
  ValuesRef v = lookup(canonicalHeaderKey(name));
  // Only the first value of a repeated field is returned; an absent field gives an empty view.
  return (v && !v->empty()) ? v->front() : std::string_view();
}

bool Header::has(std::string_view name) const {
  return bool(lookup(canonicalHeaderKey(name)));
}

std::ostream& operator<<(std::ostream& os, const Header::ValueList& v) {
  os << '{';
  for (std::size_t i = 0; i < v.size(); ++i) os << (i ? ", \"" : "\"") << v[i] << '"';
  return os << '}';
}

std::ostream& operator<<(std::ostream& os, const Header::ValuesRef& r) {
  if (!r) return os << "(absent)";
  return os << *r;
}

// Splits on commas and compares each trimmed part without case, so "gzip, Chunked" contains
// "chunked".
bool valueContainsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view part = trimOws(value.substr(0, comma));
    if (equalFoldAscii(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool headerValuesContainToken(const Header::ValuesRef& values, std::string_view token) {
  if (!values) return false;
  for (std::string_view v : *values) {
    if (valueContainsToken(v, token)) return true;
  }
  return false;
}

std::optional<std::int64_t> parseContentLength(std::string_view value) {
  value = trimOws(value);
  if (value.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : value) {
    // Signs, inner blanks and any other non-digit make the value invalid, as does an empty one.
    if (c < '0' || c > '9') return std::nullopt;
    // Refuses a value whose next digit would pass INT64_MAX, rather than letting it wrap.
    if (n > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Blanks, CR and LF are trimmed from both ends, and those inside become spaces: "a\r\nb" gives "a
// b", so a value can never end a header line early.
std::string sanitizeFieldValue(std::string_view value) {
  auto isLineSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && isLineSpace(value.front())) value.remove_prefix(1);
  while (!value.empty() && isLineSpace(value.back())) value.remove_suffix(1);
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace http
