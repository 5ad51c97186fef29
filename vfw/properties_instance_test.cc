// The process-wide instance reads the fixed configuration path, so these
// tests run it inside a sandbox with their own /etc. Each body runs in a
// forked child: it reports mismatches on stderr and through its exit status.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "syslog_capture_for_test.h"
#include "testsupport/sandbox.h"
#include "testsupport/scratch.h"
#include "vfw/log.h"
#include "vfw/properties.h"
#include "vqm/paths.h"

namespace vfw {
namespace {

using testing::SyslogCapture;
using vqm::testsupport::ExitStatus;
using vqm::testsupport::Sandbox;

// Counts mismatches inside a child body.
struct Checks {
  // Mismatches are counted rather than aborting, so one child run reports every failed check.
  int failures = 0;
  // Prints the label with both values to stderr so the parent can show them; equal values leave
  // the count untouched.
  void Equal(const std::string& what, const std::string& got, const std::string& want) {
    if (got == want) return;
    ++failures;
    std::cerr << what << ": got '" << got << "', want '" << want << "'\n";
  }
  // Compares the spelled-out boolean, so a failure reads "got 'false', want 'true'".
  void True(const std::string& what, bool value) { Equal(what, value ? "true" : "false", "true"); }
  // Becomes the child's exit status: 0 with no mismatches, otherwise 1, which the parent compares
  // against ExitStatus::Exited(0).
  int Status() const { return failures == 0 ? 0 : 1; }
};

class PropertiesInstanceTest : public ::testing::Test {
 protected:
  // Each test gets its own sandbox, so files written or removed in one test never reach another.
  Sandbox sandbox_;
};

TEST_F(PropertiesInstanceTest, MissingConfigurationLogsAndAnswersDefaults) {
  // With the file gone, the instance's first load must take the missing-file path.
  sandbox_.Remove(vqm::paths::kConfigFile);
  auto result = sandbox_.Run([] {
    // Installed before the first Instance() call, because the parse error is logged while the
    // instance is being created.
    SyslogCapture capture;
    Checks c;
    Properties& props = Properties::Instance();
    auto hits = SyslogCapture::Matching("Error in parsing");
    // Exactly one matching line is expected, so a repeated load attempt would fail here.
    c.Equal("lines", std::to_string(hits.size()), "1");
    if (!hits.empty())
      c.Equal("message", hits[0].text,
              "INFO  util.properties Error in parsing /etc/veltraneqm/veltraneqm.conf because "
              "file does not exist.");
    c.Equal("Get", props.Get("qmsh.x", "dflt"), "dflt");
    // With no configuration loaded, the vqm logger stays at INFO.
    c.Equal("level", LevelName(Logger::Get("vqm")->level()), "INFO");
    return c.Status();
  });
  // Appends result.err to the failure message when the child's status is not a clean exit.
  EXPECT_EQ(result.status, ExitStatus::Exited(0)) << result.err;
}

TEST_F(PropertiesInstanceTest, ReloadReadsTheFileAgainAndReconfiguresTheLogger) {
  // log.vqm DEBUG should reach the child logger vqm.qmsh checked below.
  sandbox_.WriteFile(vqm::paths::kConfigFile, "qmsh.x one\nlog.vqm DEBUG\n");
  auto result = sandbox_.Run([] {
    Checks c;
    Properties& props = Properties::Instance();
    c.Equal("first", props.Get("qmsh.x", ""), "one");
    c.True("vqm.qmsh DEBUG", Logger::Get("vqm.qmsh")->IsEnabled(DEBUG));
    // The rewritten file drops the log line, so a reload must also lower the logger again.
    vqm::testsupport::WriteFileContents(vqm::paths::kConfigFile, "qmsh.x two\n");
    // A plain Instance() call does not reread the file.
    c.Equal("without reload", Properties::Instance().Get("qmsh.x", ""), "one");
    // Passing true reloads the file into the existing object rather than building a new one.
    Properties& again = Properties::Instance(true);
    c.True("same instance", &again == &props);
    c.Equal("after reload", props.Get("qmsh.x", ""), "two");
    // With log.vqm gone, reconfiguration returns the child logger to INFO.
    c.True("vqm.qmsh back to INFO", !Logger::Get("vqm.qmsh")->IsEnabled(DEBUG));
    return c.Status();
  });
  EXPECT_EQ(result.status, ExitStatus::Exited(0)) << result.err;
}

TEST_F(PropertiesInstanceTest, ReconfigureWithoutMapLoadsTheGlobalProperties) {
  sandbox_.WriteFile(vqm::paths::kConfigFile, "log.abc DEBUG\nlogger.showmore.abc 1\n");
  auto result = sandbox_.Run([] {
    Checks c;
    // The first use creates the instance from inside the reconfiguration.
    Logger::ReconfigureLevels();
    // abc.def inherits DEBUG from the log.abc entry.
    c.True("abc DEBUG", Logger::Get("abc.def")->IsEnabled(DEBUG));
    c.Equal("abc showmore", std::to_string(Logger::Get("abc")->showMore()), "1");
    PropertyMap none;
    // An explicit empty map is used instead of the global properties, so every logger falls back
    // to INFO.
    Logger::ReconfigureLevels(&none);
    c.Equal("explicit map", LevelName(Logger::Get("abc")->level()), "INFO");
    // The argument-free form reads the global properties again, restoring DEBUG.
    Logger::ReconfigureLevels();
    c.Equal("global again", LevelName(Logger::Get("abc")->level()), "DEBUG");
    return c.Status();
  });
  EXPECT_EQ(result.status, ExitStatus::Exited(0)) << result.err;
}

}  // namespace
}  // namespace vfw
