// The text rules of the property format, each checked on a table of cases:
// settings, escapes and quotes, list items, list files, line reading and
// time values. Expected values are written by hand from the format rules.

#include <climits>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cproperties/cproperties.h"
#include "cproperties_internal.h"
#include "test_util.h"

namespace cprop {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::streamOf;

// Collects every line getLine returns until it reports anything other than kLine, so end of file
// and a read error both just end the list; skipComments is passed through unchanged.
std::vector<std::string> allLines(std::string_view bytes, bool skipComments = true) {
  UniqueFile f = streamOf(bytes);
  std::vector<std::string> lines;
  std::string line;
  while (getLine(f.get(), line, skipComments) == LineStatus::kLine) lines.push_back(line);
  return lines;
}

// ---------------------------------------------------------------- settings

struct SettingCase {
  // The raw text handed to loadSetting, with no line end unless a case adds one itself, such as
  // the trailing carriage return.
  const char* line;
  std::optional<std::string> key;    // none: the line holds no setting
  std::optional<std::string> value;  // none: key without value
};

// Every case is checked for whether a setting is found and, if so, for its decoded key and its raw
// value. Separators, blanks and escapes are all covered.
TEST(LoadSetting, SplitsKeyAndRawValue) {
  // The value column keeps quotes and most escapes as written, because decoding them is left to
  // valueFromIntervalue. Outside quotes, runs of blanks collapse to one and the ends are trimmed.
  const SettingCase cases[] = {
      {"key value", "key", "value"},
      {"key=value", "key", "value"},
      {"key: value", "key", "value"},
      {"key:value", "key", "value"},
      {"key = value", "key", "value"},
      {"key := value", "key", "value"},
      {"key : value", "key", "value"},
      {"key:= value", "key", "value"},
      {"key =: value", "key", ": value"},
      {"\t  key\tvalue", "key", "value"},
      // Only the one character behind the separator is looked at.
      {"key  = value", "key", "= value"},
      {"key=:v", "key", ":v"},
      {"a\\:b: c", "a:b", "c"},
      {"a\\=b\\ c=d", "a=b c", "d"},
      {"key", "key", std::nullopt},
      {"key:", "key", ""},
      {"x: \"a  b\"", "x", "\"a  b\""},
      {"x: a   b", "x", "a b"},
      {"x:   lead  and \t trail \t ", "x", "lead and trail"},
      {"x: 'in  side'   out  ", "x", "'in  side' out"},
      {"x: a\\ ", "x", "a\\ "},  // an escaped trailing blank stays
      {"x: a\\tb\\n", "x", "a\tb\n"},
      {"x: a\\\\tb", "x", "a\\\\tb"},  // escaped backslash, then a plain 't'
      {"x: \\$HOME \\q", "x", "\\$HOME \\q"},
      {"k: v\r", "k", "v"},
      {"x=\\", "x", "\\"},
      {"k\\", "k\\", std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"   \t ", std::nullopt, std::nullopt},
      {"# comment", std::nullopt, std::nullopt},
      {"! comment", std::nullopt, std::nullopt},
      {"=value", std::nullopt, std::nullopt},
      {": value", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto s = loadSetting(c.line);
    // ASSERT rather than EXPECT, so a case whose presence is wrong stops before the optional key
    // is dereferenced below.
    ASSERT_EQ(s.has_value(), c.key.has_value());
    // Lines that hold no setting have nothing more to compare.
    if (!s) continue;
    EXPECT_EQ(s->key, *c.key);
    // Compared as optionals, so a bare key (nullopt) and a key followed by an empty value ("")
    // stay distinct.
    EXPECT_EQ(s->value, c.value);
  }
}

// Escapes are decoded everywhere except inside single quotes. One pair of quotes is removed only
// when it encloses the whole text.
TEST(ValueFromIntervalue, DecodesEscapesAndRemovesWholeQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\"a  b\"", "a  b"},
      {"'$HOME'", "$HOME"},
      {"a\\,b", "a,b"},
      {"\\\\ \\\" \\$ \\q", "\\ \" $ q"},
      {"\\x41B\\x4a", "ABJ"},
      {"\\x4", "x4"},                   // not two hex digits: just 'x'
      {"\"tab\\there\"", "tab\there"},  // decoded inside double quotes
      {"'tab\\there'", "tab\\there"},   // nothing decoded inside single quotes
      {"\"a\" \"b\"", "\"a\" \"b\""},   // not one quoted span
      {"\"unbalanced", "\"unbalanced"},
      {"'it\\'s'", "it\\'s"},
      {"\"", "\""},
      {"\\", "\\"},
      {"a\\x00b", "a"},  // a NUL ends the text as in a C string
      {"", ""},
  };
  // Structured bindings name the two columns of each pair.
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(valueFromIntervalue(in), out);
  }
}

// ---------------------------------------------------------------- expansion

TEST(ExpandReferences, SubstitutesOrMarks) {
  // std::less<> makes the map transparent, so find accepts the string_view the lookup receives
  // without building a std::string.
  const std::map<std::string, std::string, std::less<>> vars = {
      {"HOME", "/home/u"}, {"1", "one"}, {"Q", "'a b'"}, {"V", "$HOME"}};
  // An unknown name yields an empty string, which is how "$MISSING-x" expands to just "-x".
  auto lookup = [&](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
  // expanded is the result with the flag true; marked is the result with the flag false, where
  // each reference gets a closing '$' instead of being replaced.
  struct Case {
    const char* in;
    const char* expanded;
    const char* marked;
  };
  const Case cases[] = {
      {"$HOME/x", "/home/u/x", "$HOME$/x"},
      {"'$HOME'", "'$HOME'", "'$$HOME'"},
      {"\\$HOME", "\\$HOME", "\\$\\$HOME"},
      {"\"$HOME\"", "\"/home/u\"", "\"$HOME$\""},
      {"$1abc", "oneabc", "$1$abc"},
      {"$MISSING-x", "-x", "$MISSING$-x"},
      {"a$/b", "a/b", "a$$/b"},
      {"end$", "end", "end$$"},
      {"$Q", "a b", "$Q$"},    // enclosing quotes of the inserted text go
      {"$V", "$HOME", "$V$"},  // inserted text is not expanded again
      {"\\\\$HOME", "\\\\/home/u", "\\\\$HOME$"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(expandReferences(c.in, true, lookup), c.expanded);
    // The same input is run through both modes, so each row pins both behaviours of
    // expandReferences.
    EXPECT_EQ(expandReferences(c.in, false, lookup), c.marked);
  }
}

// ---------------------------------------------------------------- lists

TEST(SplitListText, Items) {
  // items is the exact expected sequence; order and the dropping of empty pieces both matter.
  struct Case {
    const char* text;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"a, b c", {"a", "b", "c"}},
      {"a,b,c", {"a", "b", "c"}},
      {"\"x y\" z", {"x y", "z"}},
      {"a\\,b", {"a,b"}},
      {"a\\ b", {"a b"}},
      {",, ,a,,\t\v\r\n\f ,b,,", {"a", "b"}},
      {"'a,b',c", {"a,b", "c"}},
      {"'unclosed x, y", {"'unclosed x, y"}},
      {"a\\\\ b", {"a\\", "b"}},
      {"tail\\", {"tail\\"}},
      {"", {}},
      {" , ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Vector equality also fails on any extra or missing item, not only on a wrong one.
    EXPECT_EQ(splitListText(c.text), c.items);
  }
}

// A match needs a whole item equal to str after escapes are decoded. A prefix, a longer word or an
// empty str never matches.
TEST(DefaultTextContains, WholeTokensWithDecodedEscapes) {
  struct Case {
    const char* text;
    const char* str;
    bool found;
  };
  const Case cases[] = {
      {"ssh,pzdo,sudo", "sudo", true},
      {"ssh,pzdo,sudo", "su", false},
      {"ssh,pzdo,sudo", "sudox", false},
      {"ssh,pzdo,sudo", "", false},
      {"-su", "-su", true},
      {"a\\,b c", "a,b", true},
      {"a\\,b c", "a", false},
      {"a b", "a b", false},
      {"\tx\r\n", "x", true},
      {"gnome-terminal,kdeinit,konsole", "konsole", true},
      {"", "x", false},
      {"x\\", "x\\", true},
  };
  for (const auto& c : cases) {
    // Both the text and the searched string go into the trace, because several rows share a text.
    SCOPED_TRACE(std::string(c.text) + " / " + c.str);
    EXPECT_EQ(defaultTextContains(c.text, c.str), c.found);
  }
}

// The EXPECT inside the helper also checks, on every call, that readListFile ends with kEof; a
// failure is reported here, and the caller's SCOPED_TRACE says which case it was.
std::vector<std::string> listFileItems(std::string_view content) {
  UniqueFile f = streamOf(content);
  std::vector<std::string> items;
  EXPECT_EQ(readListFile(f.get(), items), LineStatus::kEof);
  return items;
}

// Unlike splitListText, list files keep backslashes and quotes as plain characters. Comment lines
// starting with '#' or '!' and blank lines give no items.
TEST(ReadListFile, Items) {
  struct Case {
    std::string content;
    std::vector<std::string> items;
  };
  // The binary row passes its length of 13 explicitly so the embedded NUL survives. What follows
  // the NUL on that line is dropped, leaving "bin".
  const Case cases[] = {
      {"a,b\n# c\n  d  \n", {"a", "b", "d"}},
      {"!x\n\n   \n#y,z\ne", {"e"}},
      {"\"x y\"\n", {"x", "y"}},
      {"a\\,b\n", {"a\\", "b"}},  // no escapes in list files
      {"one two\tthree,,four\r\n", {"one", "two", "three", "four"}},
      {"", {}},
      {std::string("bin\0ary\nnext\n", 13), {"bin", "next"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(listFileItems(c.content), c.items);
  }
}

// With 1100 'b' characters the line overflows inside that name. The name is dropped rather than
// cut, and gamma after it is lost with the rest of the line.
TEST(ReadListFile, OverlongLineNeitherSplitsNorShortensAName) {
  // The tail of an overlong line must not come back as names of its own,
  // and the name cut by the limit must not come back shortened.
  const std::string cutInName = "alpha," + std::string(1100, 'b') + ",gamma\nlast\n";
  EXPECT_THAT(listFileItems(cutInName), ElementsAre("alpha", "last"));

  // Here the run of 1023 'a' characters is complete before the comma, so it is kept whole while
  // beta, past the limit, is dropped.
  const std::string cutAtComma = std::string(1023, 'a') + ",beta\n";
  EXPECT_THAT(listFileItems(cutAtComma), ElementsAre(std::string(1023, 'a')));
}

// ---------------------------------------------------------------- lines

TEST(GetLine, ContinuationsCommentsAndLimits) {
  // A trailing backslash joins the next line with a single blank: "a: 1" plus " " plus "2".
  EXPECT_THAT(allLines("a: 1\\\n2\nb\n"), ElementsAre("a: 1 2", "b"));
  // An escaped backslash at the end does not continue.
  EXPECT_THAT(allLines("a: 1\\\\\nb\n"), ElementsAre("a: 1\\\\", "b"));
  // A comment reads as empty and does not continue; continuation lines are
  // not comments.
  EXPECT_THAT(allLines("#x\\\nk: v\n"), ElementsAre("", "k: v"));
  // The blank from the join follows the blank already after "k:", which gives the two blanks in
  // the expected text.
  EXPECT_THAT(allLines("k: \\\n# not a comment\n"), ElementsAre("k:  # not a comment"));
  // With comment skipping off, "#x" is an ordinary line and its backslash continues it.
  EXPECT_THAT(allLines("#x\\\nk: v\n", false), ElementsAre("#x k: v"));
  // A backslash at end of file still becomes a blank, though nothing follows it.
  EXPECT_THAT(allLines("last\\"), ElementsAre("last "));
  EXPECT_THAT(allLines("no newline"), ElementsAre("no newline"));
  // The length 7 keeps the NUL. The text after it, including the backslash, is ignored, so "c"
  // comes back as a line of its own.
  EXPECT_THAT(allLines(std::string("a\0b\\\nc\n", 7)), ElementsAre("a", "c"));
  EXPECT_THAT(allLines(""), IsEmpty());
}

// The line is 3 + 2000 + 7 characters. It comes back cut to kMaxLine, and the "evil: 1" tail must
// never be read as a setting of its own.
TEST(GetLine, OverlongLineIsCutAndItsTailDropped) {
  const std::string tail = "evil: 1";
  const auto lines = allLines("k: " + std::string(2000, 'x') + tail + "\nnext\n");
  ASSERT_EQ(lines.size(), 2u);
  // Exactly kMaxLine, so the cut keeps as much as the limit allows.
  EXPECT_EQ(lines[0].size(), kMaxLine);
  EXPECT_EQ(lines[1], "next");
}

// The expected first line is 3 + 1000 + 1 + 19 = 1023 characters, so the cut falls inside the
// first continuation. The whole 'z' line is consumed without appearing.
TEST(GetLine, ContinuationOverflowIsCutOffSilently) {
  const auto lines = allLines("k: " + std::string(1000, 'x') + "\\\n" + std::string(100, 'y') +
                              "\\\n" + std::string(50, 'z') + "\nnext\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "k: " + std::string(1000, 'x') + " " + std::string(19, 'y'));
  EXPECT_EQ(lines[1], "next");
}

// 20000 continued lines must still come back as one capped line, not as many lines and not as
// unbounded growth.
TEST(GetLine, EndlessContinuationEndsAtEndOfFile) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "x\\\n";
  const auto lines = allLines(text);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), kMaxLine);
}

TEST(GetLine, ReadErrorIsReported) {
  // Reading a directory stream fails with EISDIR.
  UniqueFile dir(fopen("/", "r"));
  // ASSERT, because reading from a null stream below would not be meaningful.
  ASSERT_NE(dir, nullptr);
  std::string line;
  EXPECT_EQ(getLine(dir.get(), line, true), LineStatus::kError);
}

// ---------------------------------------------------------------- time

TEST(ComputeTime, Table) {
  using Note = TimeResult::Note;
  // def is the default count, used in unit when value is missing, empty or no count at all. code
  // and note report problems alongside seconds.
  struct Case {
    std::optional<std::string> value;
    char unit;
    int def;
    int seconds;
    int code;
    Note note;
  };
  // Worked rows: "5m" in 's' gives 5 * 60 = 300, and a missing value with 'm' and default 5 gives
  // 5 * 60 = 300. An explicit suffix overrides unit, so "90s" with 'h' stays 90.
  const Case cases[] = {
      {std::nullopt, 's', 30, 30, 0, Note::kNone},
      {"", 's', 30, 30, 0, Note::kNone},
      {"5m", 's', 30, 300, 0, Note::kNone},
      {"2", 's', 30, 2, 0, Note::kNone},
      {"1M", 's', 30, 2628000, 0, Note::kNone},
      {"1y", 's', 30, 31536000, 0, Note::kNone},
      {"3h", 's', 30, 10800, 0, Note::kNone},
      {"2d", 's', 30, 172800, 0, Note::kNone},
      {"1w", 's', 30, 604800, 0, Note::kNone},
      {"-1", 's', 30, -1, 0, Note::kNone},
      {"-1x", 's', 30, -1, 0, Note::kNone},
      {"-5", 's', 30, 30, -22, Note::kNegative},
      {"10x", 's', 30, 30, 0, Note::kBadUnit},
      {"5 m", 's', 30, 30, 0, Note::kBadUnit},
      {"abc", 's', 30, 30, 0, Note::kNone},
      {"0", 's', 30, 0, 0, Note::kNone},
      {"+7", 's', 30, 7, 0, Note::kNone},
      {"2", 'm', 5, 120, 0, Note::kNone},
      {std::nullopt, 'm', 5, 300, 0, Note::kNone},
      {"90s", 'h', 1, 90, 0, Note::kNone},
      // A default of -1 is scaled like any default, except behind text
      // that is no count at all.
      {std::nullopt, 'm', -1, -60, 0, Note::kNone},
      {"", 'h', -1, -3600, 0, Note::kNone},
      {"10x", 'm', -1, -60, 0, Note::kBadUnit},
      {"abc", 'h', -1, -1, 0, Note::kNone},
      // Far too large: saturates instead of wrapping.
      {"99999999y", 's', 30, INT_MAX, 0, Note::kNone},
      {"99999999999999999999", 's', 30, INT_MAX, 0, Note::kNone},
  };
  for (const auto& c : cases) {
    // value_or gives missing values a readable label in failure output.
    SCOPED_TRACE(c.value.value_or("<missing>") + " unit " + c.unit);
    const TimeResult r = computeTime(c.value, c.unit, c.def);
    EXPECT_EQ(r.seconds, c.seconds);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.note, c.note);
  }
  // badUnit holds the offending character, here the blank between "5" and "m".
  EXPECT_EQ(computeTime(std::string("5 m"), 's', 30).badUnit, ' ');
}

// ---------------------------------------------------------------- kset

TEST(KsetContent, Rules) {
  // zone selects the rule that takes the first component's value out of a distinguished name;
  // without it the text is kept whole.
  struct Case {
    const char* content;
    bool zone;
    std::optional<std::string> value;  // none: rejected
  };
  const Case cases[] = {
      {"host1\n", false, "host1"},
      {"  site one  \n", false, "site one"},
      {"host1", false, "host1"},
      {"host1\n\n", false, std::nullopt},  // a line feed only as the last byte
      {"ho\tst\n", false, std::nullopt},
      {"host\x7f\n", false, std::nullopt},
      {"CN=zone1,OU=zones,DC=example\n", true, "zone1"},
      {"CN=zone1\n", true, "zone1"},
      // The leftmost component names the object: its value after the
      // three-character attribute type, up to the first comma.
      {"OU=x,CN=zone2,DC=y", true, "x"},
      {"plainzone\n", true, "plainzone"},
      {"CN=zone1,OU=x\n", false, "CN=zone1,OU=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Optional comparison, so a rejected content (nullopt) differs from an accepted empty one.
    EXPECT_EQ(ksetValueFromContent(c.content, c.zone), c.value);
  }
}

// ---------------------------------------------------------------- trace

TEST(TraceFormat, LevelOperationLineAndNullFragments) {
  // The level name is padded to seven characters and the line number is printed in uppercase hex
  // (0x1A2 gives "1A2"). A null fragment prints as "null" and an empty one adds nothing.
  EXPECT_EQ(Tracer::format(kTraceWarning, "getTime", 0x1A2, {"a", nullptr, "", std::string("b")}),
            "WARNING : getTime (1A2) : anullnullb\n");
  EXPECT_EQ(Tracer::format(kTraceLock, "size", 10, {"Take the lock"}),
            "LOCK    : size (A) : Take the lock\n");
}

// A tracer at kTraceInfo keeps Error and Info; Debug and Lock are above its level and must be
// dropped.
TEST(TraceFormat, WritesOnlyUpToItsLevel) {
  UniqueFile f(tmpfile());
  ASSERT_NE(f, nullptr);
  // dup gives the tracer's UniqueFd its own descriptor to own and close, while f keeps the FILE;
  // both share one file offset.
  const Tracer t(kTraceInfo, UniqueFd(dup(fileno(f.get()))));
  t.write(kTraceError, "op", {"e"});
  t.write(kTraceInfo, "op", {"i"});
  t.write(kTraceDebug, "op", {"d"});
  t.write(kTraceLock, "op", {"l"});
  // Writes went through the raw descriptor, not the FILE, so rewinding resets the shared offset
  // and lets fread see every written byte.
  rewind(f.get());
  std::string content;
  char buf[512];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof(buf), f.get())) > 0) content.append(buf, n);
  // MatchesRegex must match the whole content, so any extra Debug or Lock line fails. The line
  // number is matched as any hex digits because this test does not pin it.
  EXPECT_THAT(content, ::testing::MatchesRegex(
                           "ERROR   : op \\([0-9A-F]+\\) : e\nINFO    : op \\([0-9A-F]+\\) : i\n"));
}

}  // namespace
}  // namespace cprop
