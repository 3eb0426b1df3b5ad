/*
 * Converts between UTF-8 and UTF-16, putting U+FFFD for each ill-formed sequence, and splits
 * UTF-16 into bounded pieces without parting surrogate pairs. utf8ToUtf16 decodes one sequence at
 * a time and emits one or two units. utf16ToUtf8 joins surrogate pairs and encodes each code point
 * through appendUtf8.
 */
#include "base/utf.hpp"

namespace base {
namespace {

constexpr char16_t kReplacement = u'\uFFFD';

bool isHighSurrogate(char16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(char16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// Its only caller passes at most U+10FFFF and never a lone surrogate; the branches emit 1, 2, 3 or
// 4 bytes.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      out += static_cast<char16_t>(b0);
      ++i;
      continue;
    }
    size_t length = 0;
    char32_t c = 0;
    // The range of the second byte rules out overlong forms, surrogates and
    // values past U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
      c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      c = b0 & 0x0F;
      // E0 must be followed by A0..BF and ED by 80..9F; for instance E0 80 would start an overlong
      // form and ED A0 a surrogate.
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      c = b0 & 0x07;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t taken = 1;
    bool valid = true;
    for (; taken < length; ++taken) {
      if (i + taken >= text.size()) {
        valid = false;
        break;
      }
      const auto b = static_cast<unsigned char>(text[i + taken]);
      const unsigned char lo = taken == 1 ? low : 0x80;
      const unsigned char hi = taken == 1 ? high : 0xBF;
      if (b < lo || b > hi) {
        valid = false;
        break;
      }
      c = (c << 6) | (b & 0x3F);
    }
    // On failure, taken counts the lead and the bytes that fitted, so the broken prefix becomes
    // one U+FFFD: E2 82 at the end gives one, while E0 80 gives two because 80 is retried as a
    // lead.
    i += taken;
    if (!valid) {
      out += kReplacement;
    } else if (c >= 0x10000) {
      // Example: U+1F600 minus 0x10000 is 0xF600, giving the pair D83D DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t u = text[i];
    if (isHighSurrogate(u) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
      char32_t c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      appendUtf8(out, c);
      ++i;
    } else if (isHighSurrogate(u) || isLowSurrogate(u)) {
      appendUtf8(out, kReplacement);
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

std::vector<std::u16string_view> consolePieces(std::u16string_view text, std::size_t maxUnits) {
  std::vector<std::u16string_view> pieces;
  while (!text.empty()) {
    size_t n = text.size() < maxUnits ? text.size() : maxUnits;
    // Back off one unit when the cut would fall between a high and a low surrogate; with maxUnits
    // 4 and a pair at indexes 3 and 4, the piece ends after 3 units.
    if (n < text.size() && n > 1 && isHighSurrogate(text[n - 1]) && isLowSurrogate(text[n])) --n;
    pieces.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return pieces;
}

}  // namespace base
