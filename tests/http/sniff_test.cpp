#include "http/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(Sniff, Table) {
  struct Case {
    const char* name;
    std::string data;
    const char* type;
  } cases[] = {
      {"html tag", "<html><body>", "text/html; charset=utf-8"},
      {"html after blanks, any case", " \t\r\n<HtMl>", "text/html; charset=utf-8"},
      {"doctype", "<!DOCTYPE html>", "text/html; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"paragraph", "<p>hi", "text/html; charset=utf-8"},
      {"tag needs an end byte", "<pre>", "text/plain; charset=utf-8"},
      {"tag cut short", "<html", "text/plain; charset=utf-8"},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.4", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFFhi", "text/plain; charset=utf-16be"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"gif", "GIF89a...", "image/gif"},
      {"png", "\x89PNG\r\n\x1A\n....", "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"bmp", "BM....", "image/bmp"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"avi",
       "RIFF\x10\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"mp3 with ID3", "ID3\x03\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"mp4",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"ttf", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"otf", "OTTO\x00\x10"s, "font/otf"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      {"plain text", "hello, world\n", "text/plain; charset=utf-8"},
      {"text with escape and form feed", "a\x1B[0m\x0C", "text/plain; charset=utf-8"},
      {"utf-8 text", "gr\xC3\xBC\xC3\x9F dich", "text/plain; charset=utf-8"},
      {"binary", "\x01\x02\x03"s, "application/octet-stream"},
      {"vertical tab", "a\x0Bz", "application/octet-stream"},
      {"nul", "abc\x00"s, "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(http::detectContentType(c.data), c.type) << c.name;
}

TEST(Sniff, LooksOnlyAtTheFirst512Bytes) {
  std::string text(512, 'a');
  EXPECT_EQ(http::detectContentType(text + "\x01"), "text/plain; charset=utf-8");
  EXPECT_EQ(http::detectContentType(std::string(511, 'a') + "\x01"), "application/octet-stream");
}

}  // namespace
