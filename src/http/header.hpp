// Header maps: the fields of an HTTP message, from canonical field name to
// the list of that field's values in the order in which they came.
#pragma once

#include <cstdint>
#include <map>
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

class Header {
 public:
  using Values = std::vector<std::string>;
  using Map = std::map<std::string, Values, std::less<>>;

  // add, set and del put the name into canonical form first.
  void add(std::string_view name, std::string_view value);
  void set(std::string_view name, std::string_view value);
  void del(std::string_view name);

  // Adds under a name that the caller has already put into canonical form.
  void addCanonical(std::string name, std::string value);

  // The values stored under exactly this name, or nullptr; the name is not
  // put into canonical form.
  const Values* lookup(std::string_view exactName) const;
  // The first value under the canonical form of the name, or "" when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;

  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  void clear() { fields_.clear(); }
  // Walks the fields sorted by name in byte order.
  Map::const_iterator begin() const { return fields_.begin(); }
  Map::const_iterator end() const { return fields_.end(); }

  bool operator==(const Header&) const = default;

 private:
  Map fields_;
};

// True when a comma-separated field value list (all values of the field
// joined) holds the token, letter case ignored: "close" in "Keep-Alive, Close".
// The text without blanks and tabs at either end.
std::string_view trimOws(std::string_view s);

// True when a field value holds no control byte but tab (and no DEL).
bool isValidFieldValue(std::string_view value);

// ASCII comparison ignoring letter case.
bool equalFoldAscii(std::string_view a, std::string_view b);

bool headerValuesContainToken(const Header::Values* values, std::string_view token);
bool valueContainsToken(std::string_view value, std::string_view token);

// A "Content-Length" value: a decimal number of 0 or more that fits in 63
// bits, blanks and tabs around it allowed; nothing else.
std::optional<std::int64_t> parseContentLength(std::string_view value);

// A field value as it goes out on the wire: CR and LF made blanks, and
// blanks, tabs, CR and LF removed at either end.
std::string sanitizeFieldValue(std::string_view value);

}  // namespace http
