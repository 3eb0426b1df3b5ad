/*
 * Reads the parts of a message head that requests and answers share: the version text, the field
 * lines with obsolete folding, and the "Content-Length" values. FieldLines keeps one field pending
 * until the next field line or finish() stores it through addCanonical, so continuation lines can
 * still join its value. The caller calls finish() at the end of each head and reset() before
 * another.
 */
#include "http/message_head.hpp"

#include <optional>

namespace http {
namespace {

// A decimal number of at most 7 digits, so that no version can overflow.
std::optional<int> versionNumber(std::string_view s) {
  // Seven digits at most keeps n at or below 9,999,999, so n * 10 never overflows an int.
  if (s.empty() || s.size() > 7) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

bool parseHttpVersion(std::string_view v, int& major, int& minor) {
  if (v == "HTTP/1.1") {
    major = 1, minor = 1;
    return true;
  }
  if (v.substr(0, 5) != "HTTP/") return false;
  v.remove_prefix(5);
  std::size_t dot = v.find('.');
  if (dot == std::string_view::npos) return false;
  auto ma = versionNumber(v.substr(0, dot));
  // "HTTP/1.1.1" fails here: the minor part "1.1" holds a dot, which is not a digit.
  auto mi = versionNumber(v.substr(dot + 1));
  if (!ma || !mi) return false;
  major = *ma;
  minor = *mi;
  return true;
}

FieldLines::Result FieldLines::add(std::string_view line, Header& into, std::string_view* name) {
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // A continuation with no field line above it has no value to join.
    if (!pending_) return Result::kOrphanFold;
    value_ += ' ';
    value_.append(trimOws(line));
    return Result::kFolded;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return Result::kNoColon;
  // The field before this one is stored first, since name_ and value_ are about to be overwritten.
  finish(into);
  if (name) *name = line.substr(0, colon);
  pending_ = true;
  name_ = canonicalHeaderKey(line.substr(0, colon));
  value_.assign(trimOws(line.substr(colon + 1)));
  return Result::kOk;
}

void FieldLines::finish(Header& into) {
  if (!pending_) return;
  pending_ = false;
  // A folded value may end in blanks of its own.
  std::string_view trimmed = trimOws(value_);
  if (trimmed.size() != value_.size()) {
    value_ = std::string(trimmed);
  }
  into.addCanonical(name_, value_);
  name_.clear();
  value_.clear();
}

void FieldLines::reset() {
  pending_ = false;
  name_.clear();
  value_.clear();
}

LengthCheck checkContentLength(Header& h) {
  LengthCheck out;
  Header::ValuesRef values = h.lookup("Content-Length");
  if (!values || values->empty()) return out;
  const std::string_view first = trimOws((*values)[0]);
  // The loop starts with the first value, which always matches itself.
  for (std::string_view other : *values) {
    if (trimOws(other) != first) {
      out.status = LengthCheck::Status::kDiffer;
      out.offending = std::string(other);
      return out;
    }
  }
  std::optional<std::int64_t> n = parseContentLength(first);
  if (!n) {
    out.status = LengthCheck::Status::kInvalid;
    out.offending = std::string(first);
    return out;
  }
  out.status = LengthCheck::Status::kOk;
  out.length = *n;
  // first is copied into a string here because set() changes the header, and that change ends the
  // views into it. For example, "5" and " 5" become one "5".
  if (values->size() > 1) h.set("Content-Length", std::string(first));
  return out;
}

}  // namespace http
