// Whether the user may go on unaudited, and list-lookup error reporting.
#include "audit_exemption.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "session.h"
#include "testsupport/sandbox.h"
#include "testsupport/scratch.h"
#include "vqm/paths.h"

namespace {

using vqm::testsupport::RunResult;
using vqm::testsupport::Sandbox;

// Code 0 gives no lines. Code -5 gets the plain parsing line followed by the line that carries the
// code, while -22 gets only one line, which already carries the code. Every expected text uses the
// setting name passed in, here qmsh.x.
TEST(ListLookupErrorLines, OneLinePerCodeAndTwoForGenericError) {
  const std::string security =
      "Error in parsing qmsh.x because of security reason.\nPlease make sure config file must "
      "be:\n1. Owned by root.\n2. Not world writable.\n3. Not a symlink.\n4. Hardlink count must "
      "be 1.\n";
  struct Case {
    int code;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {0, {}},
      {-2, {"Error in parsing qmsh.x because file does not exist."}},
      {-1, {"Error in parsing qmsh.x because of permission denied."}},
      {-125, {security}},
      {-5,
       {"Error in parsing qmsh.x.",
        "Error in parsing qmsh.x. Parameter value may not be expected. (error=-5)"}},
      {-22, {"Error in parsing qmsh.x. Parameter value may not be expected. (error=-22)"}},
  };
  // The streamed code names the failing case in the message.
  for (const auto& c : cases) EXPECT_EQ(ListLookupErrorLines("qmsh.x", c.code), c.want) << c.code;
}

// A session logging to a file in a private temporary directory.
class FileLogSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session's log must exist before any lookup writes to it, and TRACE lets the INFO lines
    // through to the file that Log() reads back.
    ASSERT_EQ(SimpleLog::CreateFile("vqm.qmsh", logPath_, &session_.log), 0);
    session_.log->SetLevel(SL_TRACE);
  }
  // An unreadable log file reads as empty, so a failed read shows up as a missing line rather than
  // an error.
  std::string Log() { return vqm::testsupport::ReadFileContents(logPath_).value_or(""); }
  void WriteFile(const std::string& name, const std::string& content, mode_t mode) {
    tmp_.Write(name, content, mode);
  }

  // Member initialisers run in declaration order, so tmp_ must stay first, because dir_ and
  // logPath_ are taken from it.
  vqm::testsupport::TempDir tmp_{"qmsh_cont"};
  std::string dir_ = tmp_.path();
  std::string logPath_ = tmp_.Write("log", "");
  Session session_;
};

TEST_F(FileLogSession, RefusedListFileIsLoggedAndTheDefaultAnswers) {
  // Mode 0666 makes the list file world writable, and the lookup refuses it with the security
  // error. Both answers then come from the default list "bob", so alice is out and bob is in.
  WriteFile("open.lst", "alice\n", 0666);
  WriteFile("conf", "qmsh.test.list: file:" + dir_ + "/open.lst\n", 0644);
  ASSERT_EQ(newPropsFromFile(&session_.config, (dir_ + "/conf").c_str(), 0, 0), 0);
  SessionScope scope(session_);

  EXPECT_FALSE(LookupInList("qmsh.test.list", "alice", "bob"));
  EXPECT_TRUE(LookupInList("qmsh.test.list", "bob", "bob"));
  std::string log = Log();
  EXPECT_NE(log.find("INFO: Error in parsing qmsh.test.list because of security reason.\n"
                     "Please make sure config file must be:\n"),
            std::string::npos)
      << log;
}

TEST_F(FileLogSession, CleanLookupLogsNothing) {
  SessionScope scope(session_);  // no configuration: the default list answers
  EXPECT_TRUE(LookupInList("qmsh.test.list", "-su", "-su"));
  EXPECT_FALSE(LookupInList("qmsh.test.list", "bash", "-su"));
  // Neither lookup has an error to report, so nothing at all is logged.
  EXPECT_EQ(Log(), "");
}

// MayContinueUnaudited reads the always-allowed list from the fixed
// configuration file, so it runs in the sandbox.
TEST(MayContinueUnaudited, LevelsAndRights) {
  // Each case yields one digit of kWant. alice at 0/1 gives 1 because no level is 2; 2/1 gives 0;
  // 0/2 gives 0 because the sudo level counts; 3/4 gives 1; 2/1 with the right gives 1. root at
  // 2/2 gives 1 through the default always-allowed list, and the empty name at 2/1 gives 0.
  struct Case {
    const char* user;
    int userLevel;
    int sudoLevel;
    bool permitted;
  };
  // audit_if_possible 0, no_audit 1, audit_required 2, use_sysrights 3
  const Case cases[] = {
      {"alice", 0, 1, false},                         // not required: may continue
      {"alice", 2, 1, false},                         // required, no right: refused
      {"alice", 0, 2, false},                         // the sudo user's level counts too
      {"alice", 3, 4, false}, {"alice", 2, 1, true},  // always permitted
      {"root", 2, 2, false},                          // always allowed by default
      {"", 2, 1, false},
  };
  const char kWant[] = "1001110";
  Sandbox box;
  // The cases run inside the sandbox child and report through its standard output, one digit per
  // case.
  RunResult r = box.Run([&cases] {
    std::string out;
    for (const auto& c : cases) {
      Session s;
      s.userName = c.user;
      s.userAuditLevel = c.userLevel;
      s.sudoUserAuditLevel = c.sudoLevel;
      s.alwaysPermitted = c.permitted;
      SessionScope scope(s);
      out += MayContinueUnaudited() ? '1' : '0';
    }
    std::fputs(out.c_str(), stdout);
    return 0;
  });
  EXPECT_EQ(r.out, kWant) << r.err;

  // A configured list replaces root.
  box.WriteFile(vqm::paths::kConfigFile, "qmsh.user.alwaysallowed.list: alice\n");
  // The same session object is renamed between the two calls while its scope stays open. With
  // level 2 and no right, only the configured list can let a user through, so alice gets 1 and
  // root, no longer listed, gets 0.
  r = box.Run([] {
    Session s;
    s.userAuditLevel = 2;
    SessionScope scope(s);
    std::string out;
    for (const char* u : {"alice", "root"}) {
      s.userName = u;
      out += MayContinueUnaudited() ? '1' : '0';
    }
    std::fputs(out.c_str(), stdout);
    return 0;
  });
  EXPECT_EQ(r.out, "10") << r.err;
}

}  // namespace
