#include "http/header.hpp"

#include <array>

namespace http {
namespace {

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

void Header::add(std::string_view name, std::string_view value) {
  addCanonical(canonicalHeaderKey(name), std::string(value));
}

void Header::addCanonical(std::string name, std::string value) {
  // One search of the map, whether the name is new or not: a head of a
  // million fields is a million of these.
  auto [it, added] = fields_.try_emplace(std::move(name));
  it->second.push_back(std::move(value));
}

void Header::set(std::string_view name, std::string_view value) {
  fields_[canonicalHeaderKey(name)] = Values{std::string(value)};
}

void Header::del(std::string_view name) {
  auto it = fields_.find(canonicalHeaderKey(name));
  if (it != fields_.end()) fields_.erase(it);
}

const Header::Values* Header::lookup(std::string_view exactName) const {
  auto it = fields_.find(exactName);
  return it == fields_.end() ? nullptr : &it->second;
}

std::string_view Header::get(std::string_view name) const {
  const Values* v = lookup(canonicalHeaderKey(name));
  return (v && !v->empty()) ? std::string_view((*v)[0]) : std::string_view();
}

bool Header::has(std::string_view name) const {
  return lookup(canonicalHeaderKey(name)) != nullptr;
}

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

bool headerValuesContainToken(const Header::Values* values, std::string_view token) {
  if (!values) return false;
  for (const std::string& v : *values) {
    if (valueContainsToken(v, token)) return true;
  }
  return false;
}

std::optional<std::int64_t> parseContentLength(std::string_view value) {
  value = trimOws(value);
  if (value.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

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
