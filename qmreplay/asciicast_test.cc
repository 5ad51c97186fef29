// asciicast v2 lines, checked against hand-written JSON.
#include "asciicast.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmreplay {
namespace {

std::string Json(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  OutBuffer buf;  // the export's own buffer, after what it already holds
  buf.Append("[");
  AppendJsonString(buf, s);
  EXPECT_EQ(buf.view().substr(1), out);
  return out;
}

TEST(AsciicastTest, JsonStringsAreValidUtf8Json) {
  const struct {
    const char* in;
    const char* json;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c/", "\"a\\\"b\\\\c/\""},
      {"\n\r\t\b\f\x1b[0m\x7f\x01", "\"\\n\\r\\t\\b\\f\\u001b[0m\\u007f\\u0001\""},
      {"h\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", "\"h\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x9C", "\"\xEF\xBF\xBD\""},                              // cut at the end
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // > U+10FFFF
  };
  for (const auto& c : cases)
    EXPECT_EQ(Json(c.in), c.json) << testing::PrintToString(std::string(c.in));
  // Texts longer than the escaper's own buffer, all plain or all escaped.
  std::string escaped;
  for (int k = 0; k < 20000; ++k) escaped += "\\u0001";
  EXPECT_EQ(Json(std::string(20000, '\x01')), "\"" + escaped + "\"");
  EXPECT_EQ(Json(std::string(50000, 'x')), "\"" + std::string(50000, 'x') + "\"");
}

// Plain text is taken a block at a time: every byte, and every whole or
// broken character, escapes the same wherever it falls in a block or in the
// short tail after the last whole block, and whatever comes before or after.
TEST(AsciicastTest, EveryByteEscapesTheSameAtEveryPosition) {
  std::vector<std::string> pieces;
  for (int b = 0; b < 256; ++b) pieces.emplace_back(1, static_cast<char>(b));
  for (const char* s : {"\xC3\xA9", "\xE2\x9C\x93", "\xF0\x9F\x98\x80", "\xC0\xAF", "\xED\xA0\x80",
                        "\xF4\x90\x80\x80"}) {
    pieces.emplace_back(s);
  }
  // Long enough for whole blocks, characters across their edges, and a tail.
  constexpr size_t kLength = 180;
  std::string letters;
  while (letters.size() < kLength) letters += "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
  for (const std::string& piece : pieces) {
    const std::string alone = Json(piece);
    const std::string escaped = alone.substr(1, alone.size() - 2);
    for (size_t at = 0; at + piece.size() <= kLength; ++at) {
      for (const std::string& around : {letters, std::string(kLength, '~')}) {
        std::string text = around.substr(0, kLength);
        text.replace(at, piece.size(), piece);
        const std::string want =
            "\"" + text.substr(0, at) + escaped + text.substr(at + piece.size()) + "\"";
        ASSERT_EQ(Json(text), want) << testing::PrintToString(piece) << " at " << at;
      }
    }
  }
}

TEST(AsciicastTest, HeaderLine) {
  AsciicastHeader h;
  h.width = 132;
  h.height = 43;
  h.start_us = 1'797'125'415'123'456;
  h.title = "alice@db1 \"pts/3\"";
  EXPECT_EQ(AsciicastHeaderLine(h),
            "{\"version\": 2, \"width\": 132, \"height\": 43, \"timestamp\": 1797125415, "
            "\"title\": \"alice@db1 \\\"pts/3\\\"\"}\n");
}

TEST(AsciicastTest, EventsKeepCutCharactersWhole) {
  AsciicastEvents ev;
  OutBuffer out;
  ev.Add(0, 'r', "80 24", out);
  ev.Add(1'500'000, 'o', "a\xE2\x9C", out);
  ev.Add(2'000'000, 'o',
         "\x93"
         "b",
         out);
  ev.Add(3'000'000, 'o', "\xE2", out);  // only the start of a character
  ev.Add(4'000'007, 'i', "ls\r", out);  // input keeps its own held bytes
  ev.Add(5'000'000, 'o', "\x9C\x93", out);
  ev.Add(6'000'000, 'r', "garbage", out);
  ev.Add(7'000'000, 'o', "\xF0\x9F", out);
  ev.Finish(out);
  EXPECT_EQ(out.view(),
            "[0.000000, \"r\", \"80x24\"]\n"
            "[1.500000, \"o\", \"a\"]\n"
            "[2.000000, \"o\", \"\xE2\x9C\x93"
            "b\"]\n"
            "[4.000007, \"i\", \"ls\\r\"]\n"
            "[5.000000, \"o\", \"\xE2\x9C\x93\"]\n"
            "[7.000000, \"o\", \"\xEF\xBF\xBD\"]\n");
}

TEST(AsciicastTest, WindowSizes) {
  EXPECT_EQ(ParseWindowSize("80 24")->cols, 80);
  EXPECT_EQ(ParseWindowSize("80 24")->rows, 24);
  for (const char* bad : {"", "80", "80x24", "80 ", " 24", "0 24", "80 -1", "80 24 1", "99999 1"}) {
    EXPECT_FALSE(ParseWindowSize(bad)) << bad;
  }
}

}  // namespace
}  // namespace qmreplay

namespace qmreplay {
namespace {

TEST(JsonStringArrayTest, ReadsArraysOfStringsOnly) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ParseJsonStringArray("[]"), V{});
  EXPECT_EQ(ParseJsonStringArray(" [ \"-bash\" , \"-c\",\"echo \\\"hi\\\"\\n\" ] "),
            (V{"-bash", "-c", "echo \"hi\"\n"}));
  EXPECT_EQ(ParseJsonStringArray("[\"\\u00e9\\ud83d\\ude00\\ud800\"]"),
            (V{"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD"}));
  for (const char* bad :
       {"", "[", "[\"a\"", "[\"a\",]", "[1]", "{}", "[\"a\"] x", "[\"\\x\"]", "[\"a\nb\"]"}) {
    EXPECT_FALSE(ParseJsonStringArray(bad)) << bad;
  }
}

}  // namespace
}  // namespace qmreplay
