#include "http/sniff.hpp"

#include <cstdint>

namespace http {
namespace {

bool isWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

std::string_view skipWhitespace(std::string_view d) {
  while (!d.empty() && isWhitespace(static_cast<unsigned char>(d.front()))) d.remove_prefix(1);
  return d;
}

// A byte that may end an HTML tag name in the standard's table.
bool isTagTerminator(unsigned char c) {
  return c == ' ' || c == '>';
}

// An HTML signature: the name after "<" matched without regard to ASCII
// case, then a byte that ends the tag.
bool matchesHtml(std::string_view d, std::string_view tag) {
  if (d.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    unsigned char t = static_cast<unsigned char>(tag[i]);
    if (t >= 'A' && t <= 'Z') c &= 0xDF;  // fold the data to upper case where the tag is a letter
    if (c != t) return false;
  }
  return isTagTerminator(static_cast<unsigned char>(d[tag.size()]));
}

struct Masked {
  std::string_view pattern;
  std::string_view mask;  // empty: exact match
  std::string_view type;
};

bool matchesMasked(std::string_view d, const Masked& m) {
  if (d.size() < m.pattern.size()) return false;
  for (std::size_t i = 0; i < m.pattern.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    if (!m.mask.empty()) c &= static_cast<unsigned char>(m.mask[i]);
    if (c != static_cast<unsigned char>(m.pattern[i])) return false;
  }
  return true;
}

using namespace std::string_view_literals;

constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

// Signatures matched at the very start of the body, in the standard's order.
const Masked kSignatures[] = {
    {"%PDF-"sv, {}, "application/pdf"sv},
    {"%!PS-Adobe-"sv, {}, "application/postscript"sv},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"sv},
    // Images.
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"sv},
    {"BM"sv, {}, "image/bmp"sv},
    {"GIF87a"sv, {}, "image/gif"sv},
    {"GIF89a"sv, {}, "image/gif"sv},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"sv},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"sv},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"sv},
    // Audio and video.
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    {"ID3"sv, {}, "audio/mpeg"sv},
    {"OggS\x00"sv, {}, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"sv},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"sv},
    // Fonts.
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"sv},
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"sv},
    {"OTTO"sv, {}, "font/otf"sv},
    {"ttcf"sv, {}, "font/collection"sv},
    {"wOFF"sv, {}, "font/woff"sv},
    {"wOF2"sv, {}, "font/woff2"sv},
    // Archives and other binary formats.
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"sv},
    {"PK\x03\x04"sv, {}, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"sv},
    {"\x00\x61\x73\x6D"sv, {}, "application/wasm"sv},
};

std::uint32_t bigEndian32(std::string_view d) {
  return (std::uint32_t(static_cast<unsigned char>(d[0])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(d[1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(d[2])) << 8) |
         std::uint32_t(static_cast<unsigned char>(d[3]));
}

// An ISO base media file whose brands name "mp4".
bool isMp4(std::string_view d) {
  if (d.size() < 12) return false;
  std::uint32_t boxSize = bigEndian32(d);
  if (boxSize % 4 != 0 || d.size() < boxSize) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// A Matroska (EBML) header whose DocType element is "webm".
bool isWebm(std::string_view d) {
  if (d.size() < 4 || d.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  for (std::size_t i = 4; i + 1 < d.size() && i < 38; ++i) {
    if (d[i] != '\x42' || d[i + 1] != '\x82') continue;
    std::size_t at = i + 2;
    if (at >= d.size()) return false;
    // The element's size is a variable-length integer: its leading zero bits
    // tell how many bytes follow the first.
    unsigned char first = static_cast<unsigned char>(d[at]);
    std::size_t len = 1;
    while (len <= 8 && !(first & (0x80 >> (len - 1)))) ++len;
    if (len > 8) return false;
    at += len;
    return at + 4 <= d.size() && d.substr(at, 4) == "webm";
  }
  return false;
}

bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view detectContentType(std::string_view data) {
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);

  std::string_view text = skipWhitespace(data);
  for (std::string_view tag : kHtmlTags) {
    if (matchesHtml(text, tag)) return "text/html; charset=utf-8";
  }
  if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";

  for (const Masked& m : kSignatures) {
    if (matchesMasked(data, m)) return m.type;
  }
  if (isMp4(data)) return "video/mp4";
  if (isWebm(data)) return "video/webm";

  for (char c : data) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace http
