// Searching a recorded stream that arrives cut into events.
#include "search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmreplay {
namespace {

// Feeds each chunk as its own event, timed 1, 2, 3 and so on, then calls Finish so a hit whose
// line never ended is still kept; only the hit lines are returned.
std::vector<std::string> HitLines(const std::vector<std::string>& chunks, const std::string& needle,
                                  size_t max_hits = SIZE_MAX) {
  StreamSearch s(needle, max_hits);
  int64_t t = 0;
  for (const auto& c : chunks) s.Feed(c, ++t);
  s.Finish();
  std::vector<std::string> lines;
  for (const auto& h : s.hits()) lines.push_back(h.line);
  return lines;
}

using V = std::vector<std::string>;

TEST(StreamSearchTest, HitsWithTheirLines) {
  const struct {
    V chunks;
    const char* needle;
    V lines;
  } cases[] = {
      {{"line one\nmy secret here\nend"}, "secret", {"my secret here"}},
      {{"my sec", "ret here\n"}, "secret", {"my secret here"}},
      {{"se", "c", "ret!"}, "secret", {"secret!"}},
      {{"prefix ", "text secret", " suffix\nnext"}, "secret", {"prefix text secret suffix"}},
      {{"secret secret\n"}, "secret", {"secret secret"}},  // a line once
      {{"secret\nsecret\n"}, "secret", {"secret", "secret"}},
      {{"a\nb"}, "\nb", {"a\nb"}},
      {{"nothing here", "\n", "at all"}, "secret", {}},
      {{"x"}, "x", {"x"}},
  };
  // For "\nb" in "a\nb" no newline comes before the match, so the line starts at the chunk's
  // beginning and the whole "a\nb" is reported.
  for (const auto& c : cases) EXPECT_EQ(HitLines(c.chunks, c.needle), c.lines) << c.needle;
}

TEST(StreamSearchTest, TimeIsThatOfTheEventThatCompletedTheMatch) {
  StreamSearch s("secret");
  // This match begins in this event but completes in the next, so its hit takes time 20, not 10.
  s.Feed("a sec", 10);
  s.Feed("ret\nsecret\n", 20);
  s.Feed("x secret", 30);
  s.Finish();
  ASSERT_EQ(s.hits().size(), 3u);
  EXPECT_EQ(s.hits()[0].t_us, 20);
  EXPECT_EQ(s.hits()[1].t_us, 20);
  EXPECT_EQ(s.hits()[2].t_us, 30);
  EXPECT_EQ(s.hits()[2].line, "x secret");
}

TEST(StreamSearchTest, LongLinesAreShortenedAroundTheMatch) {
  const std::string before(1000, 'x'), after(1000, 'y');
  // 1000 bytes on each side are cut to kContext bytes before the match and kContext after it.
  const V lines = HitLines({before, "secret", after, "\n"}, "secret");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string(StreamSearch::kContext, 'x') + "secret" +
                          std::string(StreamSearch::kContext, 'y'));
}

TEST(StreamSearchTest, StopsAfterEnoughHits) {
  // With max_hits 1, Full ends the search after the first line.
  EXPECT_EQ(HitLines({"a secret\nb secret\n"}, "secret", 1), (V{"a secret"}));
}

TEST(StreamSearchTest, SameHitsAtEverySplit) {
  const std::string text = "$ echo passwd\r\npasswd\r\nno\r\nmy passwd is passwd\r\npas";
  const V whole = HitLines({text}, "passwd");
  EXPECT_EQ(whole, (V{"$ echo passwd\r", "passwd\r", "my passwd is passwd\r"}));
  // Every pair of cut points a <= b is tried, empty pieces included, and each must give the same
  // hits as the whole text. Lines keep their "\r" because only '\n' ends a line.
  for (size_t a = 0; a <= text.size(); ++a) {
    for (size_t b = a; b <= text.size(); ++b) {
      EXPECT_EQ(HitLines({text.substr(0, a), text.substr(a, b - a), text.substr(b)}, "passwd"),
                whole)
          << a << "," << b;
    }
  }
}

}  // namespace
}  // namespace qmreplay
