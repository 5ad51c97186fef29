// The session environment: what the real shell inherits.
#include "session_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "session.h"
#include "testsupport/scratch.h"

namespace {

using Env = std::vector<std::string>;

// Saves and restores the variables these functions read and write in the
// process environment, and gives each test a session.
class SessionEnvTest : public ::testing::Test {
 protected:
  // The three variables the fixture clears before each test.
  static constexpr const char* kVars[] = {"QM_AUDIT", "QM_QMSH_DEPTH", "QM_SESSION_ID"};

  void SetUp() override {
    // A null value means unset, so each test starts with none of the three in the process
    // environment, and ExpandEnvironment finds them absent unless the test calls Inherit.
    for (const char* v : kVars) env_.Set(v, nullptr);
  }
  // Sets `name` in the process environment (until the test ends) and
  // returns its entry, so a test can give the session environment the same
  // starting point.
  std::string Inherit(const char* name, const char* value) {
    env_.Set(name, value);
    // The returned entry matches what getenv now returns, so both environments agree at the start.
    return std::string(name) + "=" + value;
  }
  static std::string ProcessValue(const char* name) {
    const char* v = ::getenv(name);
    return v ? v : "<unset>";
  }

  vqm::testsupport::EnvGuard env_;
  Session session_;
  // Declared after session_, so the scope is built once the session exists and ends before the
  // session is destroyed.
  SessionScope scope_{session_};
};

// Nothing is inherited, so the three are appended after the existing entries in fixed order.
// IncrementExecDepth changes nothing because the depth is absent from the process environment.
TEST_F(SessionEnvTest, CleanEnvironmentGetsAllThreeAfterTheInheritedEntries) {
  Env env = {"PATH=/bin", "SHELL=/bin/vqmsh"};
  ExpandEnvironment(env);
  IncrementExecDepth(env);
  EXPECT_EQ(env, (Env{"PATH=/bin", "SHELL=/bin/vqmsh", "QM_AUDIT=0", "QM_QMSH_DEPTH=1",
                      "QM_SESSION_ID="}));
  EXPECT_EQ(ProcessValue("QM_QMSH_DEPTH"), "<unset>");
}

// All three are inherited: nothing is appended, and depth 3 becomes 4 both in the entry and in the
// process environment.
TEST_F(SessionEnvTest, InheritedVariablesAreKeptAndDepthCounted) {
  Env env = {Inherit("QM_AUDIT", "1"), Inherit("QM_QMSH_DEPTH", "3"),
             Inherit("QM_SESSION_ID", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")};
  ExpandEnvironment(env);
  IncrementExecDepth(env);
  EXPECT_EQ(env, (Env{"QM_AUDIT=1", "QM_QMSH_DEPTH=4",
                      "QM_SESSION_ID=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}));
  EXPECT_EQ(ProcessValue("QM_QMSH_DEPTH"), "4");
}

// Only QM_AUDIT and QM_SESSION_ID are appended, after TERM; SetAuditState then rewrites the
// appended QM_AUDIT=0 to 1.
TEST_F(SessionEnvTest, OnlyTheMissingOnesAreAdded) {
  Env env = {Inherit("QM_QMSH_DEPTH", "3"), "TERM=xterm"};
  ExpandEnvironment(env);
  IncrementExecDepth(env);
  SetAuditState(env, 1);
  EXPECT_EQ(env, (Env{"QM_QMSH_DEPTH=4", "TERM=xterm", "QM_AUDIT=1", "QM_SESSION_ID="}));
}

TEST_F(SessionEnvTest, HostileDepths) {
  struct Case {
    const char* value;  // null: unset
    int depth;          // GetExecDepth
    const char* next;   // what the real shell sees after IncrementExecDepth
  };
  // Traces: "" is set but reads as 0, so its entry "QM_QMSH_DEPTH=" becomes "QM_QMSH_DEPTH=1". The
  // huge negative value saturates to INT_MIN, and one more gives -2147483647. The huge positive
  // value clamps to INT_MAX and stays there.
  const Case cases[] = {
      {nullptr, 0, "1"},
      {"0", 0, "1"},
      {"256", 256, "257"},
      {"abc", 0, "1"},
      {"", 0, "1"},
      {"12abc", 12, "13"},
      {" 7", 7, "8"},
      {"-5", -5, "-4"},
      {"2147483647", INT_MAX, "2147483647"},
      {"99999999999999999999999", INT_MAX, "2147483647"},
      {"-99999999999999999999999", INT_MIN, "-2147483647"},
  };
  for (const auto& c : cases) {
    Env env;
    // The unset case leaves `env` empty, so its "1" comes from the entry ExpandEnvironment
    // appends.
    if (c.value)
      env.push_back(Inherit("QM_QMSH_DEPTH", c.value));
    else
      env_.Set("QM_QMSH_DEPTH", nullptr);
    EXPECT_EQ(GetExecDepth(), c.depth) << (c.value ? c.value : "unset");
    ExpandEnvironment(env);
    IncrementExecDepth(env);
    std::string want = std::string("QM_QMSH_DEPTH=") + c.next;
    // The entry is searched for rather than compared by position, because in the unset case it
    // lands after the appended QM_AUDIT.
    EXPECT_NE(std::find(env.begin(), env.end(), want), env.end())
        << (c.value ? c.value : "unset") << " wants " << want;
  }
}

TEST_F(SessionEnvTest, SetAuditStateChangesOnlyTheFirstExactEntry) {
  struct Case {
    Env env;
    int digit;
    Env want;
  };
  // A longer name sharing the prefix is skipped and a later duplicate is left alone; "QM_AUDIT="
  // still matches because the entry is longer than the name.
  const Case cases[] = {
      {{"QM_AUDITX=0", "QM_AUDIT=0", "QM_AUDIT=0"}, 4, {"QM_AUDITX=0", "QM_AUDIT=4", "QM_AUDIT=0"}},
      {{"QM_AUDIT=17"}, 7, {"QM_AUDIT=7"}},
      {{"QM_AUDIT="}, 1, {"QM_AUDIT=1"}},
      {{"PATH=/bin"}, 1, {"PATH=/bin"}},
      {{}, 1, {}},
  };
  for (const auto& c : cases) {
    Env env = c.env;
    SetAuditState(env, c.digit);
    EXPECT_EQ(env, c.want);
  }
}

TEST_F(SessionEnvTest, SessionIdGoesToBothEnvironments) {
  // Only the first of the two entries is replaced, and the process environment gets the identifier
  // as well.
  Env env = {"QM_SESSION_ID=", "QM_SESSION_ID=old"};
  SetSessionIdInEnv(env, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  EXPECT_EQ(env, (Env{"QM_SESSION_ID=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "QM_SESSION_ID=old"}));
  EXPECT_EQ(ProcessValue("QM_SESSION_ID"), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
}

TEST_F(SessionEnvTest, ShellIsReplacedNeverAdded) {
  struct Case {
    Env env;
    Env want;
  };
  // The first exact SHELL entry is replaced even when its value is empty; with no such entry,
  // nothing is added.
  const Case cases[] = {
      {{"SHELL=/bin/vqmsh", "SHELL=/x"}, {"SHELL=/bin/bash.qmaudit", "SHELL=/x"}},
      {{"SHELLX=/a", "SHELL="}, {"SHELLX=/a", "SHELL=/bin/bash.qmaudit"}},
      {{"PATH=/bin"}, {"PATH=/bin"}},
  };
  for (const auto& c : cases) {
    Env env = c.env;
    SetShellInEnv(env, "/bin/bash.qmaudit");
    EXPECT_EQ(env, c.want);
  }
}

TEST(IsWellFormedSessionId, Shapes) {
  // isxdigit accepts both letter cases, and the length is checked before any character.
  const std::pair<const char*, bool> cases[] = {
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true},
      {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", true},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", false},    // 35
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f00", false},  // 37
      {"0f1e2d3c4-b5a-6978-8796-a5b4c3d2e1f0", false},   // dash misplaced
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1g0", false},   // not hex
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1-0", false},
      {"", false},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(IsWellFormedSessionId(id), want) << id;
}

TEST(LogClientInfo, NamesUserTerminalUidShellAndTerm) {
  const vqm::testsupport::TempDir tmp("qmsh_env");
  const std::string path = tmp.Write("log", "");
  Session s;
  ASSERT_EQ(SimpleLog::CreateFile("vqm.qmsh", path, &s.log), 0);
  s.log->SetLevel(SL_DEBUG);
  s.userName = "alice";
  s.uid = 1234;
  s.shellPath = "/bin/vqmsh";
  {
    // TERM is set only inside this block, and the scope makes s the current session while
    // LogClientInfo runs.
    const vqm::testsupport::EnvGuard term("TERM", "vt100");
    SessionScope scope(s);
    LogClientInfo();
  }
  const std::string log = vqm::testsupport::ReadFileContents(path).value_or("");
  // The expected TTY is computed the same way LogClientInfo does it, so the test holds with or
  // without a terminal on descriptor 0.
  const char* tty = ::isatty(0) ? ::ttyname(0) : nullptr;
  std::string want = std::string("DEBUG: client info: Real user: alice TTY: ") + (tty ? tty : "") +
                     " uid: 1234 Executable: /bin/vqmsh TERM: vt100\n";
  EXPECT_NE(log.find(want), std::string::npos) << log;
}

}  // namespace
