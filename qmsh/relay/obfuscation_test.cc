// The prompt detector (DataBuffer), the plain pattern language, the pattern
// merge and the obfuscation of recorded output.
#include "obfuscation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session.h"

namespace {

// Hands append exactly the characters of `s`, without the terminating zero a C string would add.
std::span<const char> Bytes(std::string_view s) { return {s.data(), s.size()}; }

// A fixed real-time instant, so the tests drive the pause rule through the append overload that
// takes `now` and never read the clock.
timespec At(long sec, long nsec = 0) {
  timespec t{};
  t.tv_sec = sec;
  t.tv_nsec = nsec;
  return t;
}

// The built-in prompt goes through addPattern, so it is compiled at once instead of waiting for
// the first check as addPatternLater would make it.
DataBuffer PromptBuffer() {
  DataBuffer b;
  EXPECT_TRUE(b.addPattern(kDefaultPromptPattern));
  return b;
}

// --- DataBuffer --------------------------------------------------------------

TEST(DataBufferTest, CapacityIsAllocationMinusOneWithAMinimumOfEight) {
  const struct {
    int requested;
    int capacity;
  } cases[] = {{256, 255}, {9, 8}, {8, 7}, {7, 7}, {0, 7}, {-5, 7}};
  // Worked cases: 256 allocates 256 bytes and holds 255. 7, 0 and -5 are all raised to an 8-byte
  // allocation, so each holds 7.
  for (const auto& c : cases)
    EXPECT_EQ(DataBuffer(c.requested).capacity(), c.capacity) << c.requested;
}

// The ring always holds the newest bytes in order, however the stream was cut.
TEST(DataBufferTest, KeepsTheNewestBytesInOrderAcrossWraps) {
  std::string stream;
  // 700 bytes is more than twice the 255-byte default capacity. The letters cycle A to Z, so bytes
  // out of order show up as wrong letters in contents().
  for (int i = 0; i < 700; ++i) stream += static_cast<char>('A' + i % 26);
  for (size_t first : {size_t{0}, size_t{1}, size_t{100}, size_t{254}, size_t{255}, size_t{256},
                       size_t{300}, size_t{699}}) {
    for (size_t second : {size_t{1}, size_t{7}, size_t{254}, size_t{255}, size_t{400}}) {
      DataBuffer b;
      std::string_view sv(stream);
      size_t a = std::min(first, sv.size());
      // Both cut points are clamped to the stream, so a cut past its end yields empty chunks. All
      // three appends share At(100), so no pause clears the ring between them.
      size_t c = std::min(a + second, sv.size());
      b.append(Bytes(sv.substr(0, a)), At(100));
      b.append(Bytes(sv.substr(a, c - a)), At(100));
      b.append(Bytes(sv.substr(c)), At(100));
      // The stream always outruns the ring, so however it was cut, the ring must be full and hold
      // its last 255 bytes.
      std::string want(sv.substr(sv.size() - 255));
      EXPECT_EQ(b.contents(), want) << first << "+" << second;
      EXPECT_EQ(b.count(), 255);
    }
  }
}

TEST(DataBufferTest, PauseOfASecondStartsAfresh) {
  const struct {
    timespec second;
    bool prompt;
  } cases[] = {
      {At(100, 999999999), true},  // just under a second: still one prompt
      {At(101, 0), false},         // exactly a second: "word: " alone
      {At(150, 0), false},
  };
  // At 100.999999999 the gap is 999999999 ns, so "Pass" stays and "Password: " matches. At 101.0
  // the gap is exactly 1000000000 ns, which counts as a pause, so "word: " is checked alone and
  // holds no "password".
  for (const auto& c : cases) {
    DataBuffer b = PromptBuffer();
    b.append(Bytes("Pass"), At(100));
    b.append(Bytes("word: "), c.second);
    EXPECT_EQ(b.check(), c.prompt) << c.second.tv_sec << "." << c.second.tv_nsec;
  }
}

TEST(DataBufferTest, ClearForgetsTextAndTime) {
  DataBuffer b = PromptBuffer();
  b.append(Bytes("Password: "), At(100));
  ASSERT_TRUE(b.check());
  // clear also zeroes the last-append time, not only the text and the counters.
  b.clear();
  EXPECT_EQ(b.count(), 0);
  EXPECT_FALSE(b.check());
}

TEST(DataBufferTest, DefaultPromptPattern) {
  const struct {
    const char* output;
    bool prompt;
  } cases[] = {
      {"[sudo] password for x: ", true},
      {"Password:", true},
      {"PASSWORD:   ", true},
      {"alice@host's password: ", true},
      {"Verify password: ", true},
      {"Your answer is : ", true},
      {"Your answer is:", true},
      {"Password:\r\n", true},  // trailing white space is allowed
      {"Password:\r\nlast login", false},
      {"password", false},
      {"Enter passphrase: ", false},
      {"$ ", false},
      {"", false},
  };
  // No REG_NEWLINE is used for prompts, so '$' means the end of the whole text. "\r\n" after the
  // colon still matches through [[:space:]]*, but any later text such as "last login" ends the
  // prompt.
  for (const auto& c : cases) {
    DataBuffer b = PromptBuffer();
    b.append(Bytes(c.output), At(100));
    EXPECT_EQ(b.check(), c.prompt) << '"' << c.output << '"';
  }
}

// Push parser: a prompt is recognised however the output is cut, as long as
// the pieces arrive within a second; the ring must also survive wraps.
TEST(DataBufferTest, PromptFoundAtEverySplit) {
  std::string filler;
  // 30 lines of 14 bytes make 420 bytes, so the ring has wrapped before the prompt arrives.
  for (int i = 0; i < 30; ++i) filler += "total 0 line\r\n";  // beyond the ring's size
  const struct {
    std::string transcript;
    bool prompt;
  } cases[] = {
      {"$ sudo ls\r\n[sudo] password for alice: ", true},
      {filler + "[sudo] password for alice: ", true},
      {"$ passwd\r\nChanging password for bob.\r\nCurrent password: \r\nok\r\n$ ", false},
  };
  for (const auto& c : cases) {
    const std::string& t = c.transcript;
    for (size_t i = 0; i <= t.size(); ++i) {
      // j moves in steps of one near i and near the end of the transcript, and in steps of 17
      // elsewhere. This keeps the nested split loop small while still trying every edge.
      for (size_t j = i; j <= t.size(); j += (j < i + 3 || j + 3 > t.size()) ? 1 : 17) {
        DataBuffer b = PromptBuffer();
        b.append(Bytes(std::string_view(t).substr(0, i)), At(100));
        // The three chunks arrive 0, 1000 and 2000 ns after 100 s, all within one second, so the
        // ring is never cleared between them.
        b.append(Bytes(std::string_view(t).substr(i, j - i)), At(100, 1000));
        b.append(Bytes(std::string_view(t).substr(j)), At(100, 2000));
        ASSERT_EQ(b.check(), c.prompt) << "split at " << i << "," << j << " of: " << t;
        // contents() keeps only the newest 255 bytes of a longer transcript, oldest first.
        std::string tail = t.size() > 255 ? t.substr(t.size() - 255) : t;
        ASSERT_EQ(b.contents(), tail) << "split at " << i << "," << j;
      }
    }
  }
}

TEST(DataBufferTest, InvalidPatternIsIgnored) {
  DataBuffer b;
  // regcomp rejects the unclosed group. addPattern then logs it and returns false, and stores
  // nothing.
  EXPECT_FALSE(b.addPattern("(unclosed"));
  EXPECT_EQ(b.patternCount(), 0u);
  b.append(Bytes("(unclosed"), At(100));
  EXPECT_FALSE(b.check());
}

TEST(PromptPatternsTest, ExceptExpressionIsAddedCaseInsensitive) {
  // An empty value never reaches addPattern. "(bad" is refused there. Only the valid expression is
  // added, beside the built-in one that patternCount already counts while it waits in the deferred
  // list.
  for (const char* except : {"", "^one-time code: $", "(bad"}) {
    Session s;
    ASSERT_EQ(newProps(&s.config, 0, 0), 0);
    ASSERT_EQ(s.config->setProperty("qmsh.auditstdin.except", except), 0);
    SessionScope scope(s);
    PasswordShield shield;
    AddPromptPatterns(shield, s);
    bool valid = std::string(except) == "^one-time code: $";
    EXPECT_EQ(shield.buffer.patternCount(), valid ? 2u : 1u) << except;
    // This output holds a colon, so the built-in pattern's regexec does run, but only the except
    // expression matches it. It matches in capitals because prompt patterns are compiled with
    // REG_ICASE.
    shield.buffer.append(Bytes("ONE-TIME CODE: "), At(100));
    EXPECT_EQ(shield.buffer.check(), valid) << except;
  }
}

// --- plain patterns ---------------------------------------------------------

TEST(ConvertPatternsTest, TranslatesCharacterByCharacterAndDropsUnknown) {
  // "n1", "a b" and "x" each contain a character outside the language and are dropped whole. The
  // rest come out in input order.
  std::vector<std::string> in = {"nnnn-nnnn", "Aa", "D", "d(),._", "n1", "a b", "x", "."};
  std::vector<std::string> want = {"[0-9][0-9][0-9][0-9]\\-[0-9][0-9][0-9][0-9]", "[A-Z][a-z]",
                                   "[a-zA-z]", ".\\(\\),\\._", "\\."};
  EXPECT_EQ(ConvertPatternsToRegex(in), want);
}

// The plain 's' is one punctuation character: exactly this set.
TEST(ConvertPatternsTest, PunctuationMatchesOneCharacterOfTheSet) {
  std::vector<std::string> re = ConvertPatternsToRegex({"s"});
  ASSERT_EQ(re.size(), 1u);
  int rc = 0;
  // Anchoring at both ends makes a match mean exactly one character of the set, which is why "!!"
  // and "" fail.
  CompiledRegex anchored(("^" + re[0] + "$").c_str(), REG_EXTENDED, &rc);
  ASSERT_TRUE(anchored.valid()) << rc;
  const std::string inSet = "~`!@#$%^&*(-_=+[{]}|\\:;\"'<,>.?/";
  for (char c : inSet)
    EXPECT_EQ(::regexec(anchored.get(), std::string(1, c).c_str(), 0, nullptr, 0), 0) << c;
  // ')' lies outside the punctuation class, while '(' lies inside it.
  for (const char* out : {"a", "Z", "0", " ", ")", "!!", ""})
    EXPECT_NE(::regexec(anchored.get(), out, 0, nullptr, 0), 0) << out;
}

TEST(MergePatternListsTest, OrderedMerge) {
  using V = std::vector<std::string>;
  const struct {
    V regexes, converted, want;
  } cases[] = {
      {{"b", "d"}, {"a", "c", "e"}, {"a", "b", "c", "d", "e"}},
      {{"z", "a"}, {"b"}, {"b", "z", "a"}},  // the regex list keeps its own order
      {{"ab"}, {"a"}, {"a", "ab"}},          // a prefix sorts first
      {{"ab"}, {"abc"}, {"ab", "abc"}},
      {{}, {"x", "a"}, {"x", "a"}},
      {{"q"}, {}, {"q"}},
      {{"\x80"}, {"a"}, {"a", "\x80"}},  // bytes compare unsigned
  };
  // For {"z","a"} and {"b"}: "b" < "z", so "b" goes in at position 0 and the converted list is
  // used up. The regex list is never sorted, so "z" stays before "a".
  for (const auto& c : cases) EXPECT_EQ(MergePatternLists(c.regexes, c.converted), c.want);
}

// --- output obfuscation -------------------------------------------------------

ObfuscationPatterns Compiled(const std::vector<std::string>& regexes) {
  ObfuscationPatterns p;
  p.obfuscationEnabled = true;
  for (const auto& r : regexes) {
    int rc = 0;
    CompiledRegex re(r.c_str(), REG_EXTENDED | REG_NEWLINE, &rc);
    EXPECT_TRUE(re.valid()) << r;
    p.compiled.push_back(std::move(re));
  }
  return p;
}

TEST(ObfuscateStdoutTest, OverwritesMatchesInPlace) {
  using V = std::vector<std::string>;
  const std::string card = ConvertPatternsToRegex({"nnnn-nnnn"})[0];
  const struct {
    V patterns;
    std::string in, want;
  } cases[] = {
      {{card}, "card 1234-5678 ok", "card ********* ok"},
      {{"secret[0-9]+"}, "secret1 and secret22", "******* and ********"},
      {{"^a"}, "aaa", "***"},               // each scan restarts as a new string
      {{"a.*"}, "xabc\ndef", "x***\ndef"},  // matches stop at a newline
      {{"x*"}, "abc", "abc"},               // empty matches: no change, no stall
      {{"x*"}, "axxb", "a**b"},
      {{"$"}, "abc", "abc"},
      {{"pw=[0-9]"}, std::string("pw=1\0pw=2", 9), std::string("****\0****", 9)},
      {{"abc", "[*]x"}, "abcx", "****"},  // later patterns see earlier stars
      {{"nomatch"}, "plain", "plain"},
  };
  // "^a" on "aaa" gives three stars because each regexec starts at copy+pos as a fresh string.
  // "x*" on "abc" matches empty at each position, and the scan moves on by one byte. With
  // {"abc","[*]x"}, the first pattern leaves "***x", which the second then matches.
  for (const auto& c : cases) {
    ObfuscationPatterns p = Compiled(c.patterns);
    std::string chunk = c.in;
    ObfuscateStdout(p, std::span<char>(chunk.data(), chunk.size()));
    EXPECT_EQ(chunk, c.want) << c.patterns[0] << " on " << c.in;
  }
}

TEST(ObfuscateStdoutTest, DisabledOrEmptyLeavesChunkAlone) {
  ObfuscationPatterns p = Compiled({"a"});
  p.obfuscationEnabled = false;
  std::string chunk = "aaa";
  ObfuscateStdout(p, std::span<char>(chunk.data(), chunk.size()));
  EXPECT_EQ(chunk, "aaa");
  p.obfuscationEnabled = true;
  // An empty span takes the length-below-one branch and returns before any pattern is run.
  ObfuscateStdout(p, std::span<char>());
}

TEST(LoadObfuscationPatternsTest, MergesCompilesAndSkipsInvalid) {
  const struct {
    const char* regex;    // null: not configured
    const char* pattern;  // null: not configured
    bool enabled;
    std::vector<std::string> texts;
    std::string in, want;
  } cases[] = {
      {nullptr, nullptr, false, {}, "1234-5678 tok=abc", "1234-5678 tok=abc"},
      {"tok=[a-z]+, \"(bad\"",
       "nnnn-nnnn n1x",
       true,
       {"[0-9][0-9][0-9][0-9]\\-[0-9][0-9][0-9][0-9]", "tok=[a-z]+", "(bad"},
       "1234-5678 tok=abc",
       "********* *******"},
      {"", "n9", true, {}, "12", "12"},  // enabled, but nothing usable
  };
  for (const auto& c : cases) {
    Session s;
    ASSERT_EQ(newProps(&s.config, 0, 0), 0);
    if (c.regex) {
      ASSERT_EQ(s.config->setProperty("qmsh.obfuscate.regex", c.regex), 0);
    }
    if (c.pattern) {
      ASSERT_EQ(s.config->setProperty("qmsh.obfuscate.pattern", c.pattern), 0);
    }
    SessionScope scope(s);
    ObfuscationPatterns p;
    LoadObfuscationPatterns(p, s);
    EXPECT_EQ(p.obfuscationEnabled, c.enabled);
    EXPECT_EQ(p.regexTexts, c.texts);
    std::string chunk = c.in;
    ObfuscateStdout(p, std::span<char>(chunk.data(), chunk.size()));
    EXPECT_EQ(chunk, c.want);
    ReleaseObfuscationPatterns(p);
    EXPECT_TRUE(p.compiled.empty());
  }
}

TEST(LoadObfuscationPatternsTest, NoConfigurationMeansNoObfuscation) {
  Session s;
  SessionScope scope(s);
  ObfuscationPatterns p;
  // A Session without a config makes both reads return empty lists, so nothing is enabled or
  // compiled.
  LoadObfuscationPatterns(p, s);
  EXPECT_FALSE(p.obfuscationEnabled);
  EXPECT_TRUE(p.compiled.empty());
}

}  // namespace
