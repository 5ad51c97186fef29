/*
 * Tests for loading the configuration file and reading it back: the error text for each load code,
 * case-folded keys, reloads, typed getters, prefix sets, and how a load reconfigures logger levels
 * and dumps properties to syslog. Every fixture test captures framework syslog lines through its
 * SyslogCapture member. It also resets logger levels with an empty map in both SetUp and TearDown,
 * so levels set by one test's configuration do not leak into the next.
 */
#include "vfw/properties.h"

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "syslog_capture_for_test.h"
#include "testsupport/scratch.h"
#include "vfw/log.h"

namespace vfw {
namespace {

using testing::SyslogCapture;

TEST(PropertyErrorText, EveryCode) {
  // Codes -2, -1 and -125 have their own wording, and -5 gets a bare sentence. Any other nonzero
  // code, positive 7 included, gets the generic text with the number, while 0 gives an empty
  // string.
  const std::pair<int, const char*> cases[] = {
      {0, ""},
      {-2, "Error in parsing k.x because file does not exist."},
      {-1, "Error in parsing k.x because of permission denied."},
      {-125,
       "Error in parsing k.x because of security reason.\nPlease make sure config file must "
       "be:\n1. Owned by root.\n2. Not world writable.\n3. Not a symlink.\n4. Hardlink count "
       "must be 1.\n"},
      {-5, "Error in parsing k.x."},
      {-12, "Error in parsing k.x. Parameter value may not be expected. (error=-12)"},
      {7, "Error in parsing k.x. Parameter value may not be expected. (error=7)"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(PropertyErrorText("k.x", code), text) << code;
}

class PropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty map puts every logger back to INFO before the test writes its own configuration.
    Logger::ReconfigureLevels(&kNone);
    SyslogCapture::Clear();
  }
  void TearDown() override { Logger::ReconfigureLevels(&kNone); }
  void WriteConfig(const std::string& text) { dir_.Write("veltraneqm.conf", text); }
  // One shared empty map serves both SetUp and TearDown.
  static inline const PropertyMap kNone{};
  SyslogCapture capture_;
  vqm::testsupport::TempDir dir_{"vfw_properties_test"};
  // Initialized after dir_ because members are built in declaration order, so dir_ already exists
  // here.
  std::string path_ = dir_.Path("veltraneqm.conf");
};

TEST_F(PropertiesTest, MissingFileIsLoggedAndGettersReturnDefaults) {
  Properties props;
  std::string missing = dir_.Path("absent.conf");
  // The second argument turns on expansion of references; a missing file returns -2 instead of
  // throwing.
  EXPECT_EQ(props.load(missing, true), -2);
  auto hits = SyslogCapture::Matching("Error in parsing");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].text,
            "INFO  util.properties Error in parsing " + missing + " because file does not exist.");
  // The error goes out at INFO under the auth facility.
  EXPECT_EQ(hits[0].priority, LOG_AUTH | LOG_INFO);
  EXPECT_EQ(props.Get("a", "dflt"), "dflt");
  EXPECT_EQ(props.GetInter("a", "dflt"), "dflt");
  EXPECT_TRUE(props.GetBool("a", true));
  EXPECT_EQ(props.GetInt("a", 17), 17);
  // An empty prefix on an empty store yields an empty set.
  EXPECT_TRUE(props.PropertySet("").empty());
}

TEST_F(PropertiesTest, KeyInTwoCasesIsStoredOnce) {
  WriteConfig("Qmsh.Name first\nQMSH.NAME second\nqmsh.other x\n");
  Properties props;
  ASSERT_EQ(props.load(path_, true), 0);
  // The later line wins, and the lookup works in a third spelling.
  EXPECT_EQ(props.Get("qmsh.name", ""), "second");
  PropertyMap set = props.PropertySet("QMSH.");
  // Two entries mean the two spellings of qmsh.name became one entry beside qmsh.other.
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set["qmsh.NAME"], "second");
}

TEST_F(PropertiesTest, ReloadSeesNewValuesAndDropsOldOnes) {
  WriteConfig("a 1\nb gone\n");
  Properties props;
  ASSERT_EQ(props.load(path_, true), 0);
  EXPECT_EQ(props.Get("a", ""), "1");
  WriteConfig("a 2\n");
  ASSERT_EQ(props.load(path_, true), 0);
  EXPECT_EQ(props.Get("a", ""), "2");
  // A reload replaces the whole store, so a key no longer in the file falls back to its default.
  EXPECT_EQ(props.Get("b", "default"), "default");
}

TEST_F(PropertiesTest, TypedGetters) {
  WriteConfig(
      "b.yes Yes\nb.one 1\nb.false FALSE\nb.no no\nb.on on\nb.empty\n"
      "i.plain 42\ni.neg -7\ni.trail 12abc\n"
      "q \"a  b\"\n");
  Properties props;
  ASSERT_EQ(props.load(path_, true), 0);
  struct BoolCase {
    const char* name;
    bool def;
    bool expected;
  } bools[] = {
      {"b.yes", false, true},  {"b.one", false, true},   {"b.false", true, false},
      {"b.no", true, false},   {"b.on", false, false},   {"b.on", true, true},
      {"b.empty", true, true}, {"b.absent", true, true}, {"B.YES", false, true},
  };
  for (const BoolCase& c : bools) EXPECT_EQ(props.GetBool(c.name, c.def), c.expected) << c.name;
  EXPECT_EQ(props.GetInt("i.plain", 0), 42);
  EXPECT_EQ(props.GetInt("i.neg", 0), -7);
  // Leading digits are parsed and the trailing text is ignored, so "12abc" gives 12.
  EXPECT_EQ(props.GetInt("i.trail", 0), 12);
  EXPECT_EQ(props.GetInt("i.absent", 5), 5);
  // The value has its quotes removed; the intervalue keeps the text as written.
  EXPECT_EQ(props.Get("q", ""), "a  b");
  EXPECT_EQ(props.GetInter("q", ""), "\"a  b\"");
}

TEST_F(PropertiesTest, PropertySetMatchesPrefixIgnoringCase) {
  WriteConfig("log DEBUG\nLog.vqm TRACE\nlogger.facility.* local1\nxlog no\nlo x\n");
  Properties props;
  ASSERT_EQ(props.load(path_, true), 0);
  PropertyMap set = props.PropertySet("LOG");
  std::vector<std::string> names;
  for (const auto& [name, value] : set) names.push_back(name);
  // A plain prefix test that ignores case: "logger…" matches "LOG", "xlog" does not start with it,
  // and "lo" is too short.
  EXPECT_EQ(names, (std::vector<std::string>{"log", "Log.vqm", "logger.facility.*"}));
}

TEST_F(PropertiesTest, LoadReconfiguresLoggerAndDumpsProperties) {
  WriteConfig("log.vqm DEBUG\nlog.util.properties DEBUG\nqmsh.x $HOME\n");
  // Sets HOME for this test so qmsh.x expands to a known value.
  vqm::testsupport::EnvGuard home("HOME", "/home/tester");
  Properties props;
  // The third argument asks for the property dump. Those lines are logged at DEBUG and are visible
  // because log.util.properties enables it.
  ASSERT_EQ(props.load(path_, true, true), 0);
  EXPECT_TRUE(Logger::Get("vqm.qmsh")->IsEnabled(DEBUG));
  // Only loggers under vqm are raised; an unrelated name stays at INFO.
  EXPECT_FALSE(Logger::Get("other")->IsEnabled(DEBUG));
  auto dumped = SyslogCapture::Matching("property: ");
  std::vector<std::string> texts;
  for (auto& l : dumped) texts.push_back(l.text);
  // One line per property in key order, with $HOME already expanded.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "DEBUG util.properties property: log.util.properties=DEBUG",
                       "DEBUG util.properties property: log.vqm=DEBUG",
                       "DEBUG util.properties property: qmsh.x=/home/tester",
                   }));

  // Without the dump request the same lines are TRACE, below DEBUG.
  SyslogCapture::Clear();
  ASSERT_EQ(props.load(path_, true), 0);
  EXPECT_TRUE(SyslogCapture::Matching("property: ").empty());

  // Expansion off keeps the reference in its marked form.
  ASSERT_EQ(props.load(path_, false), 0);
  EXPECT_EQ(props.Get("qmsh.x", ""), "$HOME$");
}

}  // namespace
}  // namespace vfw
