/*
 * Builds the double-quoted form of a text one byte or sequence at a time. ASCII bytes get
 * backslash escapes or pass through unchanged. Bytes from 0x80 up are checked as UTF-8 sequences,
 * and each sequence is either copied whole or escaped. The private helpers format one hex escape
 * and measure one UTF-8 sequence.
 */
#include "base/quote.hpp"

#include <cstdint>
#include <cstdio>

namespace base {
namespace {

void appendHex(std::string& out, const char* form, unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, form, value);
  out += buf;
}

// Length of the valid UTF-8 sequence at the start of s and its code point,
// or 0 when s does not start with one (overlong forms, surrogates and code
// points above U+10FFFF are not valid).
size_t utf8Sequence(std::string_view s, uint32_t& code) {
  // Precondition: s is non-empty; quoted calls this only while text still has bytes left.
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len = 0;
  uint32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, code = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, code = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b & 0x3F);
  }
  // Example: E0 80 80 decodes to 0, below the 0x800 minimum for three bytes, so this overlong form
  // gives 0.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text[0]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (b < 0x20 || b == 0x7F) {
            appendHex(out, "\\x%02x", b);
          } else {
            out += static_cast<char>(b);
          }
      }
      text.remove_prefix(1);
      continue;
    }
    uint32_t code = 0;
    size_t len = utf8Sequence(text, code);
    // A byte that starts no valid sequence is escaped alone, and the scan resumes at the very next
    // byte, so FF 41 gives \xffA.
    if (len == 0) {
      appendHex(out, "\\x%02x", b);
      text.remove_prefix(1);
    } else {
      if (code <= 0x9F) {
        appendHex(out, "\\u%04x", code);
      } else {
        out.append(text.substr(0, len));
      }
      text.remove_prefix(len);
    }
  }
  out += '"';
  return out;
}

}  // namespace base
