// The terminal-safety filter: drawing passes byte for byte, everything that
// could act on the reviewer's terminal beyond drawing is dropped, however the
// recording cut the sequences.
#include "term_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace qmreplay {
namespace {

std::string Filter(std::string_view in, size_t* removed = nullptr) {
  TerminalFilter f;
  std::string out;
  f.Feed(in, out);
  f.Finish(out);
  if (removed) *removed = f.removed();
  return out;
}

TEST(TerminalFilterTest, DrawingPassesUnchanged) {
  const char* cases[] = {
      "plain text\r\n",
      "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80 nbsp\xC2\xA0",
      "\x1b[1;31mred\x1b[0m \x1b[38;5;196mx\x1b[48;2;1;2;3my\x1b[m",
      "\x1b[H\x1b[2J\x1b[K\x1b[1;24r\x1b[10;20H\x1b[3A\x1b[2C\x1b[5G\x1b[4P\x1b[2@\x1b[3X",
      "\x1b[?1049h\x1b[?25l\x1b[?7;25h\x1b[?1049l\x1b[?2026h",
      "\x1b"
      "7\x1b"
      "8\x1b(0lqk\x1b(B\x1b"
      "M\x1b"
      "c\x1b"
      "D\x1b#8",
      "\x1b[4h\x1b[4l\x1b[2 q\x1b[!p\x1b[s\x1b[u",
      "tab\there\bback\a bell",
  };
  for (const char* c : cases) {
    size_t removed = 99;
    EXPECT_EQ(Filter(c, &removed), c);
    EXPECT_EQ(removed, 0u) << c;
  }
}

TEST(TerminalFilterTest, QueriesSettingsAndStringsAreDropped) {
  const struct {
    const char* in;
    const char* out;
    size_t removed;
  } cases[] = {
      // window title and clipboard (BEL and ST terminated), icon name
      {"a\x1b]0;pwned\x07"
       "b",
       "ab", 1},
      {"a\x1b]2;pwned\x1b\\b", "ab", 1},
      {"\x1b]52;c;ZWNobyBoaQ==\x07ok", "ok", 1},
      {"\x1b]4;1;?\x07\x1b]11;rgb:0/0/0\x1b\\", "", 2},
      {"\x1b]8;;http://evil/\x1b\\link\x1b]8;;\x1b\\", "link", 2},
      // the screen/tmux title string
      {"\x1bkevil\x1b\\x", "x", 1},
      // device attributes, status and cursor reports, terminal parameters, version
      {"\x1b[c\x1b[0c\x1b[>c\x1b[=c", "", 4},
      {"\x1b[5n\x1b[6n\x1b[?6n\x1b[x\x1b[>q", "", 5},
      // mode reports, window operations and title reports
      {"\x1b[?2004$p\x1b[4$p\x1b[21t\x1b[8;100;300t\x1b[22;0t", "", 5},
      // device control (DECRQSS, sixel, tmux pass-through), APC, PM, SOS
      {"\x1bP$qm\x1b\\\x1bPq#0;2;0;0;0\x1b\\", "", 2},
      // tmux pass-through: the DCS, the doubled ESC, the OSC inside, the stray ST
      {"\x1bPtmux;\x1b\x1b]52;c;eA==\x07\x1b\\", "", 4},
      {"\x1b_payload\x1b\\\x1b^privacy\x1b\\\x1bXstring\x1b\\", "", 3},
      // reports the reviewer's terminal would type into the reviewer's shell
      {"\x1b[?1000h\x1b[?1006h\x1b[?1004h\x1b[?2004h\x1b[?9h", "", 5},
      {"\x1b[?25;1000h", "", 1},
      {"\x1b[2h\x1b[12l\x1b[20h", "", 3},
      // keyboard settings
      {"\x1b[>4;1m\x1b[>1u\x1b[?u\x1b[1u", "", 4},
      // answerback and identify
      {"x\x05y\x1bZ", "xy", 2},
      // C1 forms: UTF-8 encoded and raw 8-bit bytes
      {"\xC2\x9B"
       "6n\xC2\x9D"
       "0;t\x07ok",
       "ok", 2},
      {"\x9B"
       "6n\x90$qm\x1b\\\x85",
       "", 3},
      // printing (media copy), 8-bit controls
      {"\x1b[5i\x1b G", "", 2},
  };
  for (const auto& c : cases) {
    size_t removed = 0;
    EXPECT_EQ(Filter(c.in, &removed), c.out) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(removed, c.removed) << testing::PrintToString(std::string(c.in));
  }
}

// A terminal acts on C0 controls inside a sequence at once, and CAN/SUB
// cancel one; the filter must keep the controls and keep sequences whole.
TEST(TerminalFilterTest, ControlsInsideSequences) {
  EXPECT_EQ(Filter("\x1b[1\n;2H"), "\n\x1b[1;2H");
  EXPECT_EQ(Filter("\x1b[6\x18n"), "\x18n");
  EXPECT_EQ(Filter("\x1b]0;ti\x18tle"), "\x18tle");
  // ESC inside a string ends it and starts a new sequence
  EXPECT_EQ(Filter("\x1b]0;t\x1b[1mB"), "\x1b[1mB");
  // an unfinished sequence at the end goes nowhere
  EXPECT_EQ(Filter("ok\x1b[?10"), "ok");
}

// A string opened and never closed must not hide the rest of the session.
TEST(TerminalFilterTest, UnterminatedStringIsCutOff) {
  std::string in = "\x1b]0;" + std::string(VtScanner::kStringLimit, 'a') + "\r\nvisible";
  const std::string out = Filter(in);
  EXPECT_NE(out.find("\r\nvisible"), std::string::npos);
  EXPECT_LT(out.size(), 16u);
  // over-long control sequences are not passed on either
  const std::string csi = "\x1b[" + std::string(1000, '1') + "mtext";
  EXPECT_EQ(Filter(csi), "text");
}

// However the recording cut the stream into events, the result is the same.
TEST(TerminalFilterTest, SameResultAtEverySplit) {
  const std::string transcript =
      "$ ls\r\n\x1b[01;34mdir\x1b[0m h\xC3\xA9\xE2\x9C\x93\r\n\x1b]0;title\x07"
      "\x1bP$qm\x1b\\\x1b[6n\x1b[?1049h\x1b[2J\xC2\x9B"
      "c\xC2\xA0\x1b]52;c;eA==\x1b\\"
      "\x1b(0q\x1b(B\x1b_apc\x1b\\end\x05";
  const std::string whole = Filter(transcript);
  for (size_t a = 0; a <= transcript.size(); ++a) {
    for (size_t b = a; b <= transcript.size(); b += 7) {
      TerminalFilter f;
      std::string out;
      f.Feed(std::string_view(transcript).substr(0, a), out);
      f.Feed(std::string_view(transcript).substr(a, b - a), out);
      f.Feed(std::string_view(transcript).substr(b), out);
      f.Finish(out);
      ASSERT_EQ(out, whole) << a << "," << b;
    }
  }
  TerminalFilter bytewise;
  std::string out;
  for (char c : transcript) bytewise.Feed(std::string_view(&c, 1), out);
  bytewise.Finish(out);
  EXPECT_EQ(out, whole);
  EXPECT_EQ(whole,
            "$ ls\r\n\x1b[01;34mdir\x1b[0m h\xC3\xA9\xE2\x9C\x93\r\n\x1b[?1049h\x1b[2J"
            "\xC2\xA0\x1b(0q\x1b(Bend");
}

}  // namespace
}  // namespace qmreplay
