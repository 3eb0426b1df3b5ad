// Header maps: the fields of an HTTP message, from canonical field name to
// the list of that field's values in the order in which they came.
#pragma once

#include <algorithm>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// True for the token characters of field names and methods: letters, digits
// and !#$%&'*+-.^_`|~.
bool isTokenChar(unsigned char c);
bool isToken(std::string_view s);

// The canonical form of a field name: "x-forwarded-for" -> "X-Forwarded-For".
// A name holding any byte outside the token characters stays unchanged.
std::string canonicalHeaderKey(std::string_view name);

// Field names and values are kept in one byte buffer with a compact index
// of entries over it (12 bytes a field), not one allocation per field: a
// head of a million tiny fields stays a few times the size of its text.
// The index is sorted by name (stably, so the values of a name keep their
// order) on the first read after fields came in out of order.
//
// Views handed out by lookup() and by iteration stay valid until the next
// change to the header.
class Header {
 public:
  // An owning copy of the values of one name.
  using Values = std::vector<std::string>;

  class ValueList;
  class ValueIterator;
  class ValuesRef;
  class Iterator;
  struct Field;

  Header() = default;
  Header(const Header& other);
  Header(Header&& other) noexcept;
  Header& operator=(const Header& other);
  Header& operator=(Header&& other) noexcept;
  ~Header() = default;

  // add, set and del put the name into canonical form first.
  void add(std::string_view name, std::string_view value);
  void set(std::string_view name, std::string_view value);
  void del(std::string_view name);

  // Adds under a name that the caller has already put into canonical form.
  void addCanonical(std::string_view name, std::string_view value);

  // Room for this many more fields of this many bytes of names and values
  // together, for a caller that knows them ahead.
  void reserve(std::size_t fields, std::size_t bytes);

  // The values stored under exactly this name, or a null reference; the
  // name is not put into canonical form.
  ValuesRef lookup(std::string_view exactName) const;
  // The first value under the canonical form of the name, or "" when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;

  bool empty() const { return entries_.empty(); }
  // The number of distinct names.
  std::size_t size() const;
  void clear();
  // Walks the fields sorted by name in byte order.
  Iterator begin() const;
  Iterator end() const;

  bool operator==(const Header& other) const;

 private:
  struct Entry {
    std::uint32_t offset;  // the name, then the value right after it
    std::uint32_t nameSize;
    std::uint32_t valueSize;
  };

  std::string_view nameOf(const Entry& e) const { return {buffer_.data() + e.offset, e.nameSize}; }
  std::string_view valueOf(const Entry& e) const {
    return {buffer_.data() + e.offset + e.nameSize, e.valueSize};
  }
  std::string_view nameAt(std::size_t i) const { return nameOf(entries_[i]); }
  Entry append(std::string_view name, std::string_view value);
  void ensureSorted() const;
  void sortEntries() const;
  // The entries [first, last) under exactly this name; the index is sorted.
  std::pair<std::size_t, std::size_t> range(std::string_view exactName) const;
  std::size_t groupEnd(std::size_t first) const;
  void dropGarbage();

  mutable std::string buffer_;
  mutable std::vector<Entry> entries_;
  mutable std::atomic<bool> sorted_{true};
  mutable std::size_t names_ = 0;  // distinct names, valid while sorted
  std::size_t garbage_ = 0;        // buffer bytes no entry refers to
};

// The values of one name, in arrival order, as string views.
class Header::ValueIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = std::string_view;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = std::string_view;

  ValueIterator() = default;
  ValueIterator(const Header* h, std::size_t i) : h_(h), i_(i) {}
  std::string_view operator*() const { return h_->valueOf(h_->entries_[i_]); }
  ValueIterator& operator++() {
    ++i_;
    return *this;
  }
  ValueIterator operator++(int) {
    ValueIterator old = *this;
    ++i_;
    return old;
  }
  ValueIterator& operator--() {
    --i_;
    return *this;
  }
  ValueIterator operator--(int) {
    ValueIterator old = *this;
    --i_;
    return old;
  }
  ValueIterator& operator+=(difference_type n) {
    i_ += n;
    return *this;
  }
  ValueIterator& operator-=(difference_type n) {
    i_ -= n;
    return *this;
  }
  friend ValueIterator operator+(ValueIterator it, difference_type n) { return it += n; }
  friend ValueIterator operator+(difference_type n, ValueIterator it) { return it += n; }
  friend ValueIterator operator-(ValueIterator it, difference_type n) { return it -= n; }
  friend difference_type operator-(const ValueIterator& a, const ValueIterator& b) {
    return difference_type(a.i_) - difference_type(b.i_);
  }
  std::string_view operator[](difference_type n) const { return *(*this + n); }
  bool operator==(const ValueIterator& o) const { return i_ == o.i_; }
  auto operator<=>(const ValueIterator& o) const { return i_ <=> o.i_; }

 private:
  const Header* h_ = nullptr;
  std::size_t i_ = 0;
};

class Header::ValueList {
 public:
  ValueList() = default;
  ValueList(const Header* h, std::size_t first, std::size_t last)
      : h_(h), first_(first), last_(last) {}
  std::size_t size() const { return last_ - first_; }
  bool empty() const { return first_ == last_; }
  std::string_view operator[](std::size_t i) const { return h_->valueOf(h_->entries_[first_ + i]); }
  std::string_view front() const { return (*this)[0]; }
  ValueIterator begin() const { return {h_, first_}; }
  ValueIterator end() const { return {h_, last_}; }
  Values toVector() const { return Values(begin(), end()); }

  friend bool operator==(const ValueList& a, const ValueList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const ValueList& a, const Values& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend std::ostream& operator<<(std::ostream& os, const ValueList& v);

 private:
  const Header* h_ = nullptr;
  std::size_t first_ = 0;
  std::size_t last_ = 0;
};

// What lookup() gives: null when the name is absent, else the values.
class Header::ValuesRef {
 public:
  ValuesRef() = default;
  ValuesRef(std::nullptr_t) {}
  explicit ValuesRef(ValueList values) : values_(values), present_(true) {}
  explicit operator bool() const { return present_; }
  const ValueList& operator*() const { return values_; }
  const ValueList* operator->() const { return &values_; }
  friend bool operator==(const ValuesRef& r, std::nullptr_t) { return !r.present_; }
  friend std::ostream& operator<<(std::ostream& os, const ValuesRef& r);

 private:
  ValueList values_;
  bool present_ = false;
};

struct Header::Field {
  std::string_view first;  // the name
  ValueList second;        // its values
};

class Header::Iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Field;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Field;

  Iterator() = default;
  Iterator(const Header* h, std::size_t i) : h_(h), i_(i) {}
  Field operator*() const { return {h_->nameAt(i_), ValueList(h_, i_, h_->groupEnd(i_))}; }
  Iterator& operator++() {
    i_ = h_->groupEnd(i_);
    return *this;
  }
  Iterator operator++(int) {
    Iterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const Iterator& o) const { return i_ == o.i_; }

 private:
  const Header* h_ = nullptr;
  std::size_t i_ = 0;
};

// True when a comma-separated field value list (all values of the field
// joined) holds the token, letter case ignored: "close" in "Keep-Alive, Close".
// The text without blanks and tabs at either end.
std::string_view trimOws(std::string_view s);

// True when a field value holds no control byte but tab (and no DEL).
bool isValidFieldValue(std::string_view value);

// ASCII comparison ignoring letter case.
bool equalFoldAscii(std::string_view a, std::string_view b);

bool headerValuesContainToken(const Header::ValuesRef& values, std::string_view token);
bool valueContainsToken(std::string_view value, std::string_view token);

// A "Content-Length" value: a decimal number of 0 or more that fits in 63
// bits, blanks and tabs around it allowed; nothing else.
std::optional<std::int64_t> parseContentLength(std::string_view value);

// A field value as it goes out on the wire: CR and LF made blanks, and
// blanks, tabs, CR and LF removed at either end.
std::string sanitizeFieldValue(std::string_view value);

}  // namespace http
