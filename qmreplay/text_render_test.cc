// Output and typed input as text lines.
#include "text_render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "byte_scan.h"

namespace qmreplay {
namespace {

std::vector<std::string> Lines(std::string_view in) {
  std::vector<std::string> lines;
  LineRenderer r([&](std::string_view l) { lines.emplace_back(l); });
  r.Feed(in);
  r.Finish();
  return lines;
}

using V = std::vector<std::string>;

TEST(LineRendererTest, ShowsEachLineAsLastDrawn) {
  const struct {
    std::string in;
    V lines;
  } cases[] = {
      {"hello\r\nworld\r\n", {"hello", "world"}},
      {"10%\r20%\r100%\r\n", {"100%"}},
      {"abc\b\bX\n", {"aXc"}},
      {"$ lss\b \b\r\n", {"$ ls"}},  // the shell erasing a typed character
      {"\x1b[01;34mdir\x1b[0m  \x1b]0;title\x07"
       "file\n",
       {"dir  file"}},
      {"abcdef\r\x1b[Kxy\n", {"xy"}},
      {"abcdef\x1b[3D\x1b[K\n", {"abc"}},
      {"abc\x1b[5Gx\n", {"abc x"}},
      {"abcdef\x1b[5D\x1b[2P\n", {"adef"}},
      {"abc\x1b[2D\x1b[2@\n", {"a  bc"}},
      {"a\tb\n", {"a       b"}},
      {"h\xC3\xA9llo\rH\n", {"H\xC3\xA9llo"}},
      // Editing a line after its first character of several bytes, and the
      // next line after such a line.
      {"ab\xC3\xA9"
       "cd\x1b[3D\x1b[P\n",
       {"abcd"}},
      {"\xC3\xA9\nab\rx\x1b[1@\n", {"\xC3\xA9", "x b"}},
      {"ab\x1b[1\nC\n", {"ab", ""}},  // a line end inside a sequence acts at once
      // Sequences that move nothing, beside ones that do: with a private
      // marker, with intermediates, over the scanner's length limit.
      {"abcd\x1b[?2D\x1b[?25l\x1b[1 q\x1b[2D\x1b[K\n", {"ab"}},
      {"ab\x1b[" + std::string(300, '1') + "mcd\x1b[" + std::string(300, '1') + "Dx\n", {"abcdx"}},
      {"ab\x1b[31;1mc\x1b[0m\x1b[1Gz\n", {"zbc"}},
      {"\n\nx", {"", "", "x"}},
      {"tail", {"tail"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Lines(c.in), c.lines) << testing::PrintToString(c.in);
}

TEST(LineRendererTest, SameLinesAtEverySplit) {
  const std::string in =
      "h\xC3\xA9\xE2\x9C\x93 \x1b[1mbold\x1b[0m\r\n50%\r99%\x1b[2D\x1b[?25lx\r\n\x1b]0;t\x07"
      "z\xF0\x9F\x98\x80";
  const V whole = Lines(in);
  EXPECT_EQ(whole, (V{"h\xC3\xA9\xE2\x9C\x93 bold", "9x%", "z\xF0\x9F\x98\x80"}));
  for (size_t a = 0; a <= in.size(); ++a) {
    V lines;
    LineRenderer r([&](std::string_view l) { lines.emplace_back(l); });
    r.Feed(std::string_view(in).substr(0, a));
    r.Feed(std::string_view(in).substr(a));
    r.Finish();
    EXPECT_EQ(lines, whole) << a;
  }
}

TEST(InputRendererTest, ShowsKeysVisibly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"ls -l\r", "ls -l\n"},
      {"\x03\x04", "^C^D"},
      {"\x1b[A\x1bOD", "^[[A^[OD"},
      {"pa\x7fss", "pa^?ss"},
      {"a\r\nb\nc", "a\nb\nc"},
      {"\xff\xC2\x9B"
       "6n",
       "\\xff\\xc2\\x9b6n"},
      {"\t\xC3\xA9", "\t\xC3\xA9"},
  };
  for (const auto& c : cases) {
    InputRenderer r;
    std::string out;
    r.Feed(c.in, out);
    r.Finish(out);
    EXPECT_EQ(out, c.out) << testing::PrintToString(std::string(c.in));
  }
  // a character cut across two events, and one never completed
  InputRenderer r;
  std::string out;
  r.Feed("\xE2\x9C", out);
  r.Feed("\x93\r", out);
  r.Feed("x\r", out);
  r.Feed("\n\xE2", out);
  r.Finish(out);
  EXPECT_EQ(out, "\xE2\x9C\x93\nx\n\\xe2");
}

}  // namespace
}  // namespace qmreplay

namespace qmreplay {
namespace {

// The scans take 16 or 8 bytes at a time: each byte value stops them, or
// not, wherever it falls, whatever follows it.
TEST(ByteScanTest, RunsEndAtTheFirstByteOutsideThem) {
  constexpr size_t kLength = 40;
  for (int b = 0; b < 256; ++b) {
    const bool ascii = b < 0x80, printable = b >= 0x20 && b < 0x7F;
    for (size_t at = 0; at < kLength; ++at) {
      for (const char after : {'a', '\x01', '\xff'}) {
        std::string text(kLength, after);
        text.replace(0, at, std::string(at, 'x'));
        text[at] = static_cast<char>(b);
        const size_t rest_ascii = after == '\xff' ? 0 : kLength - at - 1;
        const size_t rest_printable = after == 'a' ? kLength - at - 1 : 0;
        ASSERT_EQ(AsciiPrefix(text.data(), text.size()), ascii ? at + 1 + rest_ascii : at)
            << b << " at " << at;
        ASSERT_EQ(PrintableAsciiPrefix(text.data(), text.size()),
                  printable ? at + 1 + rest_printable : at)
            << b << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace qmreplay
