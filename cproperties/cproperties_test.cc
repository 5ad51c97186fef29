// The properties object: loading, the typed getters, lists and their cache,
// changing and deleting properties, reloading, hostile files and sharing an
// object between threads.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cproperties/cproperties.h"
#include "test_util.h"
#include "testsupport/process.h"

namespace cprop::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every (name, value, intervalue) of the object, newest first.
std::vector<std::vector<std::string>> allProperties(CProperties2& p) {
  // A null prefix makes getPropertyList return every entry. Each item is copied out as its strings
  // (name, value, intervalue), so the result does not depend on the list after the loop.
  std::vector<std::vector<std::string>> out;
  const ValueList* list = p.getPropertyList(nullptr, nullptr);
  for (const ValueList::Item* it = list->first(); it != nullptr; it = list->next(it))
    out.push_back(*it);
  return out;
}

// ---------------------------------------------------------------- loading

TEST(Load, SeparatorFormsAndValueRules) {
  // Each case is one line of a file and the key and value the loader must give for it. The value
  // is compared after str() turns the returned pointer into a string.
  struct Case {
    const char* line;
    const char* key;
    const char* value;
  };
  // The rows pin the separator rules. After the key, one blank, ':', '=' or ' := ' separates. With
  // two blanks before '=', the '=' is read as the start of the value. An escaped ':' stays in the
  // key, runs of blanks outside quotes shrink to one, '\,' becomes ',' and '\x41' becomes 'A'.
  const Case cases[] = {
      {"key value", "key", "value"},
      {"key=value", "key", "value"},
      {"key: value", "key", "value"},
      {"key = value", "key", "value"},
      {"key := value", "key", "value"},
      {"key  = value", "key", "= value"},
      {"a\\:b: c", "a:b", "c"},
      {"x: \"a  b\"", "x", "a  b"},
      {"x: a   b", "x", "a b"},
      {"x: a\\,b\\x41", "x", "a,bA"},
      {"x: 'single \\t'", "x", "single \t"},  // the control escape is converted when parsed
      {"x:", "x", ""},
  };
  // Each line is loaded into its own object, so a size of 1 shows the line held exactly one
  // setting. The code starts at 1 so that the check proves getProperty wrote 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto p = loadText(std::string(c.line) + "\n");
    int code = 1;
    EXPECT_EQ(str(p->getProperty(c.key, &code)), c.value);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(p->size(), 1u);
    EXPECT_EQ(p->isLoaded(), 1u);
  }
}

TEST(Load, KeyWithoutValueGivesDefaults) {
  // A bare key is an entry without a value. It counts in size, getProperty gives null and each
  // typed getter falls back to its default. allProperties shows the absent value and intervalue as
  // empty strings.
  auto p = loadText("flag\n");
  EXPECT_EQ(p->size(), 1u);
  EXPECT_EQ(str(p->getPropertyWithDefault("flag", "dflt", nullptr)), "dflt");
  EXPECT_EQ(p->getProperty("flag", nullptr), nullptr);
  EXPECT_TRUE(p->getBool("flag", true, nullptr));
  EXPECT_EQ(p->getInt("flag", 7, nullptr), 7);
  EXPECT_EQ(allProperties(*p), (std::vector<std::vector<std::string>>{{"flag", "", ""}}));
}

TEST(Load, LaterLineWinsIgnoringCase) {
  // Names match regardless of case, so the KEY line overwrites the Key entry instead of adding
  // one. The two entries are Key and other.
  auto p = loadText("Key: 1\nother: x\nKEY: 2\n");
  EXPECT_EQ(p->size(), 2u);
  EXPECT_EQ(str(p->getProperty("key", nullptr)), "2");
  EXPECT_EQ(str(p->getProperty("KEY", nullptr)), "2");
  // The entry keeps its place and first spelling.
  EXPECT_EQ(allProperties(*p)[1][0], "Key");
}

TEST(Load, CommentsContinuationsAndCrlf) {
  // The line 'c: one \' continues on '  two\r'. The backslash becomes a blank and the blank runs
  // collapse, giving 'one two'. The trailing \r is one of the blanks, so it is trimmed from the
  // value. The last line begins with two blanks and is therefore a setting, not a comment.
  auto p = loadText("# a: 1\n! b: 2\nc: one \\\n  two\r\n  # d: 3\n");
  EXPECT_EQ(p->getProperty("a", nullptr), nullptr);
  EXPECT_EQ(p->getProperty("b", nullptr), nullptr);
  EXPECT_EQ(str(p->getProperty("c", nullptr)), "one two");
  // Only the first character marks a comment.
  EXPECT_EQ(str(p->getProperty("#", nullptr)), "d: 3");
}

// ---------------------------------------------------------------- expansion

TEST(Expansion, MarkedFormWithoutExpansion) {
  EnvGuard home("CPROP_T_HOME", "/home/t");
  // The second argument 0 loads without expansion. A reference becomes '$NAME$' and a dollar
  // inside single quotes is doubled. An escaped dollar is stored as '\$\$' in the intervalue,
  // which escape decoding turns into '$$' in the value.
  auto p = loadText("p: $CPROP_T_HOME/x\nq: '$CPROP_T_HOME'\nr: \\$CPROP_T_HOME\n", 0);
  EXPECT_EQ(str(p->getProperty("p", nullptr)), "$CPROP_T_HOME$/x");
  EXPECT_EQ(str(p->getProperty("q", nullptr)), "$$CPROP_T_HOME");
  EXPECT_EQ(str(p->getProperty("r", nullptr)), "$$CPROP_T_HOME");
  // Newest first means r, q, p, so index 2 is p. Its value and intervalue agree because no escape
  // or quote was touched.
  EXPECT_EQ(allProperties(*p)[2],
            (std::vector<std::string>{"p", "$CPROP_T_HOME$/x", "$CPROP_T_HOME$/x"}));
  // Index 0 is r, whose intervalue keeps the doubled escaped form rather than the decoded '$$'.
  EXPECT_EQ(allProperties(*p)[0][2], "\\$\\$CPROP_T_HOME");
}

TEST(Expansion, SubstitutesAtLoadTime) {
  EnvGuard home("CPROP_T_HOME", "/home/t");
  EnvGuard one("1", "one");
  EnvGuard shadow("cprop_t_shadow", "from-env");
  // The second argument 1 expands each reference while its line is loaded, against what is defined
  // at that moment.
  auto p = loadText(
      "p: $CPROP_T_HOME/x\n"
      "q: '$CPROP_T_HOME'\n"
      "r: \\$CPROP_T_HOME\n"
      "d: $1abc\n"
      "early: [$cprop_t_later]\n"
      "cprop_t_later: 2\n"
      "cprop_t_shadow: from-property\n"
      "s: $cprop_t_shadow\n"
      "base: \"/opt/my dir\"\n"
      "bin: $BASE/bin\n"
      "dollar: cost$\n"
      "quoted: \"$CPROP_T_HOME\"\n",
      1);
  EXPECT_EQ(str(p->getProperty("p", nullptr)), "/home/t/x");
  EXPECT_EQ(str(p->getProperty("q", nullptr)), "$CPROP_T_HOME");
  EXPECT_EQ(str(p->getProperty("r", nullptr)), "$CPROP_T_HOME");
  // A digit after '$' is a name of one character, so only '1' is looked up and 'abc' follows it
  // unchanged.
  EXPECT_EQ(str(p->getProperty("d", nullptr)), "oneabc");
  EXPECT_EQ(str(p->getProperty("early", nullptr)), "[]");  // defined on a later line
  // The environment variable wins over a property of the same name defined on an earlier line.
  EXPECT_EQ(str(p->getProperty("s", nullptr)), "from-env");
  // No environment variable BASE is set here, so the reference takes the property base despite the
  // case difference. Its quotes are removed, keeping the inner blank.
  EXPECT_EQ(str(p->getProperty("bin", nullptr)), "/opt/my dir/bin");
  // A '$' at the end has an empty name, so nothing is added in its place.
  EXPECT_EQ(str(p->getProperty("dollar", nullptr)), "cost");
  // The quotes around the reference are removed together with the expansion, leaving only the
  // variable's text.
  EXPECT_EQ(str(p->getProperty("quoted", nullptr)), "/home/t");
}

TEST(Expansion, OnAnyText) {
  EnvGuard v("CPROP_T_V", "val");
  // The first constructor argument switches expansion on or off, as the two results show.
  // expandEnvVariables rewrites the string in place and returns 0.
  CProperties2 on(1, 0), off(0, 0);
  std::string a = "x-$CPROP_T_V-'$CPROP_T_V'";
  std::string b = a;
  EXPECT_EQ(on.expandEnvVariables(a), 0);
  EXPECT_EQ(a, "x-val-'$CPROP_T_V'");
  EXPECT_EQ(off.expandEnvVariables(b), 0);
  // Without expansion the text takes the marked form: '$NAME$' outside quotes and '$$NAME' inside
  // single quotes.
  EXPECT_EQ(b, "x-$CPROP_T_V$-'$$CPROP_T_V'");
}

// ---------------------------------------------------------------- getters

TEST(Getters, NumbersAndBooleans) {
  struct Case {
    const char* value;
    int asInt;        // default 7
    unsigned asUInt;  // default 9
    int asBool;       // -1: the default
  };
  // '0x10' gives 0 as int but 16 as unsigned, and '017' gives 17 versus 15: getInt reads decimal
  // only, while getUInt accepts hex and octal prefixes. A negative text or one above the range
  // gives UINT_MAX unsigned. Ints saturate at INT_MAX and INT_MIN, and text after the digits is
  // ignored. Only yes, true, 1, no, false and 0, in any case, are booleans.
  const Case cases[] = {
      {"42", 42, 42, -1},
      {"0x10", 0, 16, -1},
      {"017", 17, 15, -1},
      {"-3", -3, UINT_MAX, -1},
      {"YES", 0, 0, 1},
      {"yes", 0, 0, 1},
      {"True", 0, 0, 1},
      {"1", 1, 1, 1},
      {"no", 0, 0, 0},
      {"FALSE", 0, 0, 0},
      {"0", 0, 0, 0},
      {"on", 0, 0, -1},
      {"12abc", 12, 12, -1},
      {"99999999999", INT_MAX, UINT_MAX, -1},
      {"-99999999999", INT_MIN, UINT_MAX, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto p = loadText(std::string("k: ") + c.value + "\n");
    int code = 1;
    EXPECT_EQ(p->getInt("k", 7, &code), c.asInt);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(p->getUInt("k", 9, &code), c.asUInt);
    // Both defaults are tried, so a recognised boolean is seen to ignore the default and an
    // unrecognised one to return it.
    for (const bool def : {false, true}) {
      EXPECT_EQ(p->getBool("k", def, &code), c.asBool < 0 ? def : c.asBool == 1);
    }
  }
  // Missing and empty values give the default.
  auto p = loadText("empty:\n");
  for (const char* name : {"empty", "missing"}) {
    int code = 1;
    EXPECT_EQ(p->getInt(name, 7, &code), 7);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(p->getUInt(name, 9, nullptr), 9u);
    EXPECT_TRUE(p->getBool(name, true, nullptr));
    // The default 2 is in the call's unit 'm', so 2 minutes give 120 seconds.
    EXPECT_EQ(p->getTime(name, 'm', 2, nullptr), 120);
  }
}

TEST(Getters, TimeThroughTheObject) {
  // '5m' asked in seconds gives 300, so the suffix overrides the call's unit. '-5' is refused with
  // -22 and the default. '10x' has an unknown unit and gives the default with code 0. '-1' is
  // returned as -1, not multiplied by the hour factor.
  auto p = loadText("a: 5m\nb: -5\nc: 10x\nd: -1\n");
  int code = 1;
  EXPECT_EQ(p->getTime("a", 's', 30, &code), 300);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(p->getTime("b", 's', 30, &code), 30);
  EXPECT_EQ(code, -22);
  EXPECT_EQ(p->getTime("c", 's', 30, &code), 30);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(p->getTime("d", 'h', 3, &code), -1);
  EXPECT_EQ(p->getTime("missing", 's', 30, &code), 30);
}

// Each null argument returns the getter's default (false or null for the list calls) and sets -22.
// An empty name passed to setProperty is -5 instead.
TEST(Getters, BadArgumentsGiveMinus22) {
  auto p = loadText("k: 1\n");
  int code = 0;
  EXPECT_EQ(p->getPropertyWithDefault(nullptr, "d", &code), nullptr);
  EXPECT_EQ(code, -22);
  code = 0;
  EXPECT_EQ(p->getInt(nullptr, 5, &code), 5);
  EXPECT_EQ(code, -22);
  code = 0;
  EXPECT_EQ(p->getUInt(nullptr, 5, &code), 5u);
  EXPECT_EQ(code, -22);
  code = 0;
  EXPECT_TRUE(p->getBool(nullptr, true, &code));
  EXPECT_EQ(code, -22);
  code = 0;
  EXPECT_EQ(p->getTime(nullptr, 's', 5, &code), 5);
  EXPECT_EQ(code, -22);
  code = 0;
  EXPECT_EQ(p->getValueList(nullptr, "a", &code), nullptr);
  EXPECT_EQ(code, -22);
  code = 0;
  EXPECT_FALSE(p->isStringInPropertyList("k", nullptr, "a", &code));
  EXPECT_EQ(code, -22);
  // The setters report their code as the return value rather than through a pointer.
  EXPECT_EQ(p->setProperty(nullptr, "v"), -22);
  EXPECT_EQ(p->setProperty("k", nullptr), -22);
  EXPECT_EQ(p->setProperty("", "v"), -5);
  EXPECT_EQ(p->setPropertyInternal("k", nullptr), -22);
  code = 0;
  EXPECT_FALSE(p->deleteProperty(nullptr, &code));
  EXPECT_EQ(code, -22);
  code = 0;
  EXPECT_FALSE(p->delPropertySet(nullptr, &code));
  EXPECT_EQ(code, -22);
  EXPECT_EQ(p->loadFromStream(nullptr, 0), -22);
  // Nothing above changed the object.
  EXPECT_EQ(str(p->getProperty("k", nullptr)), "1");
  EXPECT_EQ(p->size(), 1u);
}

// r differs from def.c_str() because the object keeps its own copy of the default. Reassigning def
// afterwards leaves r readable and unchanged.
TEST(Getters, DefaultIsCopiedAndOwnedByTheObject) {
  auto p = loadText("");
  std::string def = "fallback";
  const char* r = p->getPropertyWithDefault("missing", def.c_str(), nullptr);
  ASSERT_NE(r, def.c_str());
  def = "changed";
  EXPECT_STREQ(r, "fallback");
  // A null default for a missing name gives null rather than an empty string.
  EXPECT_EQ(p->getPropertyWithDefault("missing", nullptr, nullptr), nullptr);
}

// ---------------------------------------------------------------- cache

TEST(Cache, EqualStringsShareOneCopyUntilTheLastRelease) {
  // Two properties with equal text return the same pointer, so one shared copy serves both
  // holders.
  auto p = loadText("a: same\nb: same\n");
  const char* first = p->getProperty("a", nullptr);
  const char* second = p->getProperty("b", nullptr);
  ASSERT_EQ(first, second);
  // One holder releasing must not pull the text from under the other.
  p->releaseValue(first);
  EXPECT_STREQ(second, "same");
  EXPECT_EQ(p->getProperty("a", nullptr), second);
  p->releaseValue(second);
  p->releaseValue(second);
  p->releaseValue(second);  // more releases than handouts are harmless
  p->releaseValue(nullptr);
  // After the surplus releases a fresh lookup still finds the text, so the shared copy was neither
  // lost nor corrupted.
  EXPECT_STREQ(p->getProperty("a", nullptr), "same");
}

// ---------------------------------------------------------------- lists

TEST(Lists, InlineTextAndDefaults) {
  // seps holds only separators, so its list is empty, like the empty value. novalue is a bare key
  // and takes the default, like a missing name.
  auto p = loadText("l: a, b c\nq: \"x y\" z\nesc: a\\,b\nempty:\nnovalue\nseps: , ,\n");
  EXPECT_EQ(p->getValueList("l", nullptr, nullptr)->values(),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(p->getValueList("q", nullptr, nullptr)->values(),
            (std::vector<std::string>{"x y", "z"}));
  EXPECT_EQ(p->getValueList("esc", nullptr, nullptr)->values(), (std::vector<std::string>{"a,b"}));
  EXPECT_EQ(p->getValueList("missing", "d1,d2", nullptr)->values(),
            (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(p->getValueList("novalue", "d1", nullptr)->values(), (std::vector<std::string>{"d1"}));
  int code = 1;
  // An empty value is an empty list, not the default.
  EXPECT_EQ(p->getValueList("empty", "d1", &code), nullptr);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(p->getValueList("seps", "d1", nullptr), nullptr);
  // No value and no default give null with code 0: an absent list is not an error.
  EXPECT_EQ(p->getValueList("missing2", nullptr, &code), nullptr);
  EXPECT_EQ(code, 0);
}

TEST(Lists, ItemNavigation) {
  // next(nullptr) starts at the first item. get(it, i) gives the single string of a list item at
  // index 0, and null for index 1, for a negative index or for a null item.
  auto p = loadText("l: a b c\n");
  const ValueList* l = p->getValueList("l", nullptr, nullptr);
  ASSERT_EQ(l->count(), 3u);
  const ValueList::Item* it = l->first();
  EXPECT_EQ(l->next(nullptr), it);
  EXPECT_STREQ(ValueList::get(it, 0), "a");
  EXPECT_EQ(ValueList::get(it, 1), nullptr);
  EXPECT_EQ(ValueList::get(it, -1), nullptr);
  EXPECT_EQ(ValueList::get(nullptr, 0), nullptr);
  // Two steps from a land on c, which must also be what last() returns.
  it = l->next(l->next(it));
  EXPECT_EQ(it, l->last());
  EXPECT_STREQ(ValueList::get(it, 0), "c");
  EXPECT_EQ(l->next(it), nullptr);
  // An item of another list has no successor in this one.
  const ValueList* other = p->getValueList("x", "q r", nullptr);
  EXPECT_EQ(l->next(other->first()), nullptr);
}

TEST(Lists, ParsedOncePerNameAndObject) {
  // The parsed list is cached under the name without regard to case. After setProperty changes the
  // text, the cached list is still returned, and a different default does not cause a new parse.
  auto p = loadText("l: a b\n");
  const ValueList* first = p->getValueList("l", nullptr, nullptr);
  ASSERT_EQ(p->setProperty("l", "changed"), 0);
  EXPECT_EQ(p->getValueList("l", nullptr, nullptr), first);
  EXPECT_EQ(p->getValueList("L", "other default", nullptr), first);
  EXPECT_THAT(first->values(), ElementsAre("a", "b"));
  // Releasing every handout lets the next call parse the current text.
  for (int i = 0; i < 3; ++i) p->releaseValue(first);
  EXPECT_THAT(p->getValueList("l", nullptr, nullptr)->values(), ElementsAre("changed"));
}

TEST(Lists, MembershipTestKeepsNoHandout) {
  // Tested while the caller holds the list: the caller's release still
  // frees it.
  {
    auto p = loadText("l: a b\n");
    const ValueList* l = p->getValueList("l", nullptr, nullptr);
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(p->isStringInPropertyList("l", "a", nullptr, nullptr));
    ASSERT_EQ(p->setProperty("l", "changed"), 0);
    p->releaseValue(l);
    EXPECT_THAT(p->getValueList("l", nullptr, nullptr)->values(), ElementsAre("changed"));
  }
  // Tested before any lookup: the list it parsed stays cached for later
  // tests and lookups, and one release by the caller that looked it up
  // frees it.
  {
    auto p = loadText("l: a b\n");
    // With no earlier lookup, the membership test parses 'a b' itself. The test for 'b' after the
    // change shows it searched that cached list, not the new text.
    EXPECT_TRUE(p->isStringInPropertyList("l", "a", nullptr, nullptr));
    ASSERT_EQ(p->setProperty("l", "changed"), 0);
    EXPECT_TRUE(p->isStringInPropertyList("l", "b", nullptr, nullptr));
    // This lookup gets the cached list, so it still holds a and b. Its single release is the only
    // handout, after which the changed text is parsed.
    const ValueList* l = p->getValueList("l", nullptr, nullptr);
    ASSERT_NE(l, nullptr);
    EXPECT_THAT(l->values(), ElementsAre("a", "b"));
    p->releaseValue(l);
    EXPECT_THAT(p->getValueList("l", nullptr, nullptr)->values(), ElementsAre("changed"));
  }
}

TEST(Lists, Membership) {
  auto p = loadText("users: root, Admin\n");
  struct Case {
    CProperties2* obj;
    const char* name;
    const char* str;
    const char* def;
    bool found;
  };
  // Without an object only the default text is searched, and whole tokens are compared, so 'su'
  // does not match 'sudo'. With a null name the object also searches the default.
  const Case cases[] = {
      {p.get(), "users", "root", "x", true},
      {p.get(), "users", "admin", "x", false},  // case matters
      {p.get(), "users", "roo", "x", false},
      {p.get(), "users", "x", "x", false},  // the default is not used
      {p.get(), "missing", "x", "x, y", true},
      {p.get(), nullptr, "b", "a,b", true},  // no name: the default text
      {nullptr, "users", "sudo", "ssh,pzdo,sudo", true},
      {nullptr, "users", "su", "ssh,pzdo,sudo", false},
      {nullptr, "users", "x", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name ? c.name : "<null>") + " " + c.str);
    int code = 1;
    // Every case, found or not, leaves code 0, so a miss is not an error.
    EXPECT_EQ(isStringInPropertyList(c.obj, c.name, c.str, c.def, &code), c.found);
    EXPECT_EQ(code, 0);
  }
  int code = 0;
  // A null string to search for is the argument error here: false with -22.
  EXPECT_FALSE(isStringInPropertyList(nullptr, "users", nullptr, "a", &code));
  EXPECT_EQ(code, -22);
  EXPECT_TRUE(p->isStringInPropertyList("users", "Admin", nullptr, nullptr));
}

TEST(Lists, PropertyListByPrefix) {
  // Of the six entries three match. 'log.' equals the prefix, 'LOG.b' differs in case and 'other'
  // lacks the prefix. log.c is a bare key. log.d's value loses its quotes while its intervalue
  // keeps them.
  auto p = loadText("log.a: 1\nlog.: 0\nLOG.b: 2\nlog.c\nother: 3\nlog.d: 'q'\n");
  const ValueList* l = p->getPropertyList("log.", nullptr);
  std::vector<std::vector<std::string>> items;
  for (const ValueList::Item* it = l->first(); it; it = l->next(it)) items.push_back(*it);
  // Newest first; case-sensitive; longer than the prefix; absent texts empty.
  EXPECT_EQ(items, (std::vector<std::vector<std::string>>{
                       {"log.d", "q", "'q'"}, {"log.c", "", ""}, {"log.a", "1", "1"}}));
  EXPECT_EQ(p->getPropertyList("log.", nullptr), l);  // equal lists share one copy
  // A null prefix lists all six entries.
  EXPECT_EQ(p->getPropertyList(nullptr, nullptr)->count(), 6u);
  // An unmatched prefix gives an empty list, not null.
  EXPECT_EQ(p->getPropertyList("nothing", nullptr)->count(), 0u);
}

// ---------------------------------------------------------------- changes

TEST(Changes, SetDeleteAndInternal) {
  // 'new' is added at the front. 'B' overwrites b because names ignore case, so the entries are
  // new, b, A.Two and a.one.
  auto p = loadText("a.one: 1\nA.Two: 2\nb: 3\n");
  EXPECT_EQ(p->setProperty("new", "v w"), 0);
  EXPECT_EQ(p->setProperty("B", "4"), 0);  // replaces b
  EXPECT_EQ(p->size(), 4u);
  EXPECT_EQ(str(p->getProperty("b", nullptr)), "4");
  EXPECT_EQ(allProperties(*p)[0], (std::vector<std::string>{"new", "v w", "v w"}));

  // setPropertyInternal changes only the intervalue of an existing entry and leaves the value 4.
  // An unknown name gives -2 rather than creating an entry.
  EXPECT_EQ(p->setPropertyInternal("b", "inter"), 0);
  EXPECT_EQ(str(p->getProperty("b", nullptr)), "4");
  EXPECT_EQ(allProperties(*p)[1], (std::vector<std::string>{"b", "4", "inter"}));
  EXPECT_EQ(p->setPropertyInternal("nope", "x"), -2);

  int code = 1;
  // deleteProperty matches regardless of case and returns false when nothing was removed.
  // delPropertySet also ignores case, taking a.one and A.Two and leaving only b.
  EXPECT_TRUE(p->deleteProperty("NEW", &code));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(p->deleteProperty("new", &code));
  EXPECT_TRUE(p->delPropertySet("a.", &code));
  EXPECT_FALSE(p->delPropertySet("a.", &code));
  EXPECT_EQ(p->size(), 1u);
  EXPECT_EQ(p->getProperty("A.Two", nullptr), nullptr);
}

TEST(Changes, DumpListsEveryEntry) {
  auto p = loadText("a: 1\nb\nc: \"q\"\n");
  // The dump goes to a temporary stream that is rewound and read back. The text is cut to the byte
  // count fread returns.
  UniqueFile out(tmpfile());
  p->dump(out.get());
  rewind(out.get());
  std::string text(4096, '\0');
  text.resize(fread(text.data(), 1, text.size(), out.get()));
  EXPECT_THAT(text, HasSubstr("TYPE: PROPERTIES NAME: c VALUE: q INTERVALUE: \"q\"\n"));
  // An absent value and intervalue are printed as null.
  EXPECT_THAT(text, HasSubstr("TYPE: PROPERTIES NAME: b VALUE: null INTERVALUE: null\n"));
  EXPECT_THAT(text, HasSubstr("TYPE: PROPERTIES NAME: a VALUE: 1 INTERVALUE: 1\n"));
  // The four kset entries are printed whatever their values, so only the start of each line is
  // checked.
  for (const char* k : {"JOINNAME", "SITE", "DOMAIN", "ZONE"}) {
    EXPECT_THAT(text, HasSubstr(std::string("TYPE: KSET NAME: ") + k + " VALUE: "));
  }
  p->dump(nullptr);  // to the trace, which is off
}

// ---------------------------------------------------------------- files

TEST(Files, LoadAndReload) {
  TempDir dir;
  // The object is loaded without expansion; the list cached for l is then replaced by the reload.
  const std::string path = dir.write("conf", "a: 1\nl: x y\n");
  CProperties2Ptr p;
  ASSERT_EQ(newPropsFromFile(&p, path.c_str(), 0, 0), 0);
  const ValueList* oldList = p->getValueList("l", nullptr, nullptr);
  EXPECT_THAT(oldList->values(), ElementsAre("x", "y"));

  dir.write("conf", "a: 2\nl: z\n");
  int code = 1;
  // reload rereads the file into the same object. l gives the new items although oldList was never
  // released, so the reload does not reuse the earlier cache.
  EXPECT_TRUE(p->reload(path.c_str(), &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(str(p->getProperty("a", nullptr)), "2");
  EXPECT_THAT(p->getValueList("l", nullptr, nullptr)->values(), ElementsAre("z"));
  EXPECT_EQ(p->size(), 2u);

  // A reload that cannot open the file leaves an empty object.
  unlink(path.c_str());
  EXPECT_FALSE(p->reload(path.c_str(), &code));
  // A missing file is -2, the object is left empty and isLoaded falls back to 0.
  EXPECT_EQ(code, -2);
  EXPECT_EQ(p->size(), 0u);
  EXPECT_EQ(p->isLoaded(), 0u);
  EXPECT_EQ(p->getInt("a", 5, nullptr), 5);
}

TEST(Files, OpenFailuresMapToCodes) {
  TempDir dir;
  const std::string good = dir.write("good", "a: 1\n");
  ASSERT_EQ(symlink(good.c_str(), dir.path("link").c_str()), 0);
  ASSERT_EQ(link(good.c_str(), dir.path("hard").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0644), 0);
  const std::string ww = dir.write("ww", "a: 1\n", 0666);
  struct Case {
    std::string path;
    int code;
  };
  // ENOTDIR, a directory, a FIFO and a device all map to -5, while a missing path, one under a
  // missing directory and the empty path are -2. The symlink, the second hard link and the file
  // with mode 0666 all load.
  const Case cases[] = {
      {dir.path("missing"), -2},
      {dir.path("missing/below"), -2},
      {good + "/below", -5},   // ENOTDIR
      {dir.path(""), -5},      // a directory
      {dir.path("fifo"), -5},  // never blocks: refused as not regular
      {"/dev/null", -5},
      {dir.path("link"), 0},  // the main file's checks are the caller's
      {dir.path("hard"), 0},
      {ww, 0},
      {"", -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    CProperties2Ptr p;
    EXPECT_EQ(newPropsFromFile(&p, c.path.c_str(), 0, 0), c.code);
    // The empty path is skipped because no object is checked for it. For every other row the
    // object exists and reads a=1 only when loading succeeded.
    if (!c.path.empty()) {
      ASSERT_NE(p, nullptr);  // left for the caller even on failure
      EXPECT_EQ(p->getInt("a", 9, nullptr), c.code == 0 ? 1 : 9);
    }
  }
  CProperties2Ptr p;
  // A null output pointer is -5, while a null path is -2.
  EXPECT_EQ(newPropsFromFile(nullptr, good.c_str(), 0, 0), -5);
  EXPECT_EQ(newPropsFromFile(&p, nullptr, 0, 0), -2);
  EXPECT_EQ(newPropsFromStream(nullptr, nullptr, 0, 0), -5);
  EXPECT_EQ(newProps(nullptr, 0, 0), -5);
  ASSERT_EQ(newProps(&p, 0, 0), 0);
  EXPECT_EQ(p->isLoaded(), 0u);
  EXPECT_EQ(p->loadFromFile("", 0), -2);
  // release() gives up the smart pointer's ownership so that deleteProps can free the object. A
  // null object is -22.
  EXPECT_EQ(deleteProps(p.release()), 0);
  EXPECT_EQ(deleteProps(nullptr), -22);
}

TEST(Files, PermissionDeniedAsOtherUser) {
  // The -1 outcome needs a process that cannot read a 0600 file. The child runs under another uid
  // so that the test process keeps its own ids.
  if (!vqm::testsupport::RunningAsRealRoot()) GTEST_SKIP() << "needs root to switch uid in a child";
  TempDir dir;
  const std::string secret = dir.write("secret", "a: 1\n", 0600);
  // A child under another uid, so the test process keeps its ids.
  vqm::testsupport::SpawnOptions options;
  options.credentials = vqm::testsupport::Credentials{65534, 65534, {}};
  options.pty = false;
  options.stdio = {vqm::testsupport::StdioChoice::Null(), vqm::testsupport::StdioChoice::Null(),
                   vqm::testsupport::StdioChoice::Pipe()};
  options.body = [&secret] {
    CProperties2Ptr p;
    // The child's exit status carries the check: 0 only when the open failed with -1.
    return newPropsFromFile(&p, secret.c_str(), 0, 0) == -1 ? 0 : 1;
  };
  vqm::testsupport::Process child = vqm::testsupport::Spawn(std::move(options));
  // The child's stderr is piped so it can be shown if the status differs.
  EXPECT_EQ(child.Wait(), vqm::testsupport::ExitStatus::Exited(0))
      << child.Output(vqm::testsupport::Stream::kStderr);
}

// ---------------------------------------------------------------- hostile

// Loads `bytes` both ways and runs every getter over every loaded name and
// over the bytes as a default list; must neither crash nor hang.
void exercise(std::string_view bytes) {
  for (const int expand : {0, 1}) {
    auto p = loadText(bytes, expand);
    ASSERT_NE(p, nullptr);
    // The bytes may contain NUL, so the default text stops at the first one, as a C string would.
    const std::string asText(bytes.data(), strnlen(bytes.data(), bytes.size()));
    for (const auto& item : allProperties(*p)) {
      const char* name = item[0].c_str();
      p->getProperty(name, nullptr);
      p->getInt(name, 1, nullptr);
      p->getUInt(name, 1, nullptr);
      p->getBool(name, true, nullptr);
      p->getTime(name, 'm', 1, nullptr);
      // Passing the raw bytes as the default list also drives the list splitter over them. The
      // results are ignored, and only finishing without a crash matters.
      p->getValueList(name, asText.c_str(), nullptr);
      p->isStringInPropertyList(name, "x", asText.c_str(), nullptr);
    }
    // With no object and no name only the default text is searched.
    isStringInPropertyList(nullptr, nullptr, "x", asText.c_str(), nullptr);
  }
}

TEST(Hostile, OddFilesLoadWithoutHarm) {
  static constexpr char kBinary[] = "\0\1\2\xff\xfe=\x80\n:\n=\n\\\n\"\n'\n$\n";
  // The cases cover binary and NUL bytes, unbalanced quotes, and dollars at line ends and in
  // quotes. 5000 and 5001 backslashes end the line with an escaped and an unescaped backslash.
  // Then 3000 quotes past the line limit, cut '\x' escapes, and 'file:' values naming nothing, a
  // missing file and a marker with a backslash in it. Last, a line of 4000 tabs.
  const std::string cases[] = {
      std::string(kBinary, sizeof(kBinary) - 1),
      "k: \"unbalanced 'quotes\n'k2: x\n",
      "k: $\nk2: $$\nk3: '$\nk4: \\$\nk5: \"$\"\n",
      "k: " + std::string(5000, '\\') + "\n",
      "k: " + std::string(5001, '\\') + "\n",
      std::string(3000, '"') + "\n",
      "k: \\x\\xF\\xFF\\x00\\x4\n",
      "file:\nk: file:\nk2: file:/nonexistent\nk3: fi\\le:/dev/null\n",
      "x" + std::string(4000, '\t') + "y\n",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.substr(0, 40));
    exercise(c);
  }
}

TEST(Hostile, EveryCutAndByteFlipOfAValidFile) {
  // The valid file has a list with a quoted item and an escaped comma, a ':=' separator, a time, a
  // hex number and a continuation, so cuts and flips reach each rule.
  const std::string valid =
      "# settings\nqmsh.list: a, \"b c\", d\\,e\nkey := 'v $HOME'\nt: 5m\nn: 0x1F\ncont: 1 \\\n "
      "2\n";
  for (size_t len = 0; len <= valid.size(); ++len) exercise(valid.substr(0, len));
  // Every cut length is tried first, then one random byte per position. The fixed seed makes a
  // failing input repeatable.
  std::mt19937 rng(1234);
  for (size_t i = 0; i < valid.size(); ++i) {
    std::string flipped = valid;
    flipped[i] = static_cast<char>(rng());
    exercise(flipped);
  }
}

// ---------------------------------------------------------------- threads

TEST(Threads, SharedObjectUnderConcurrentUse) {
  EnvGuard v("CPROP_T_V", "val");
  // Four threads share this object. Each reads, lists, releases, tests membership, sets, expands
  // and deletes in every round.
  auto p = loadText("a: 1\nb: x y z\nc: $CPROP_T_V\nlog.x: 1\nlog.y: 2\n", 1);
  std::atomic<bool> failed{false};
  auto worker = [&](int id) {
    for (int i = 0; i < 2000; ++i) {
      const char* s = p->getProperty("a", nullptr);
      if (s == nullptr || strcmp(s, "1") != 0) failed = true;
      const ValueList* l = p->getValueList("b", nullptr, nullptr);
      if (l == nullptr || l->count() != 3) failed = true;
      // Frees the list whenever no other thread holds it, also while
      // another thread's membership test searches it.
      p->releaseValue(l);
      if (!p->isStringInPropertyList("b", "y", nullptr, nullptr)) failed = true;
      const ValueList* logs = p->getPropertyList("log.", nullptr);
      if (logs == nullptr || logs->count() != 2) failed = true;
      p->releaseValue(logs);
      // Names are 't', the thread id, '.' and i modulo 10, so each thread's names are its own. Its
      // prefix deletion never removes another thread's entries.
      const std::string name = "t" + std::to_string(id) + "." + std::to_string(i % 10);
      p->setProperty(name.c_str(), "v");
      const char* t = p->getPropertyWithDefault(name.c_str(), "d", nullptr);
      p->releaseValue(t);
      // '$c' refers to the property c, whose value was already expanded to val when it was loaded.
      std::string text = "$CPROP_T_V/$c";
      p->expandEnvVariables(text);
      if (text != "val/val") failed = true;
      p->delPropertySet(("t" + std::to_string(id) + ".").c_str(), nullptr);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(worker, t);
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  // After every thread has deleted its own entries, only the five loaded entries remain.
  EXPECT_EQ(p->size(), 5u);
}

}  // namespace
}  // namespace cprop::testing
