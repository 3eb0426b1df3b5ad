/*
 * Tests the conversion from UTF-8 to UTF-16 with replacement characters for invalid input, the
 * conversion back with U+FFFD for unpaired surrogates, and consolePieces, which splits UTF-16 text
 * into pieces of at most a limit without separating a surrogate pair.
 */
#include "base/utf.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each byte that cannot start a valid sequence gets its own replacement, so C0 AF gives two. A
// valid start cut short by an unfitting byte gives one replacement, as E2 82 followed by 'x'
// shows. ED A0 gives three because A0 may not follow ED, and F4 90 gives four because it encodes a
// value above U+10FFFF.
TEST(Utf8ToUtf16, ValidTextAndEachInvalidSequenceAsOneReplacement) {
  const std::pair<std::string, std::u16string> cases[] = {
      {"plain", u"plain"},
      {"gr\xC3\xBC\xC3\x9F", u"gr\u00FC\u00DF"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"a\xFF"
       "b",
       u"a\uFFFD"
       "b"},                          // a byte that starts nothing
      {"\xC0\xAF", u"\uFFFD\uFFFD"},  // overlong: neither byte fits
      {"\xE2\x82"
       "x",
       u"\uFFFD"
       "x"},                                              // broken off: one replacement
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"end\xF0\x9F\x98", u"end\uFFFD"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(base::utf8ToUtf16(in), want) << ::testing::PrintToString(in);
  }
}

TEST(Utf16ToUtf8, RoundTripAndUnpairedSurrogates) {
  const std::string text = "a\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80z";
  EXPECT_EQ(base::utf16ToUtf8(base::utf8ToUtf16(text)), text);
  // A lone high or low surrogate becomes the three bytes of U+FFFD, and the characters around it
  // are kept.
  EXPECT_EQ(base::utf16ToUtf8(std::u16string(u"x") + char16_t(0xD800) + u"y"), "x\xEF\xBF\xBDy");
  EXPECT_EQ(base::utf16ToUtf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
}

// In the first case the pair lies wholly past the limit, so the first piece is full. In the second
// the pair would straddle the limit, so the first piece stops at 15999 and the pair moves whole
// into the next piece. Empty input gives no pieces, and 40001 units rejoin exactly.
TEST(ConsolePieces, AtMostTheLimitAndNeverInsideAPair) {
  std::u16string text(16000, u'a');
  text += u"\U0001F600";  // units 16000 and 16001
  text += std::u16string(5, u'b');
  auto pieces = base::consolePieces(text, 16000);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 16000u);
  EXPECT_EQ(pieces[1].size(), 7u);

  std::u16string straddling(15999, u'a');
  straddling += u"\U0001F600";  // units 15999 and 16000
  pieces = base::consolePieces(straddling, 16000);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 15999u);
  EXPECT_EQ(pieces[1], std::u16string_view(u"\U0001F600"));

  EXPECT_TRUE(base::consolePieces(u"", 16000).empty());
  const std::u16string longText(40001, u'c');
  std::u16string joined;
  for (auto piece : base::consolePieces(longText, 16000)) {
    EXPECT_LE(piece.size(), 16000u);
    joined += piece;
  }
  EXPECT_EQ(joined, longText);
}

}  // namespace
