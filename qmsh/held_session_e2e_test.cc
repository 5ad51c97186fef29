// Held sessions end to end: a user who must be audited, on a real terminal
// in the sandbox, whose audit daemon cannot take the session. Nothing of the
// session runs unrecorded; the hold prompt lets the user decide.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/recorded_shell.h"
#include "testsupport/process.h"
#include "testsupport/sandbox.h"
#include "vqm/paths.h"

namespace {

using vqm::testsupport::Credentials;
using vqm::testsupport::ExitStatus;
using vqm::testsupport::Process;

constexpr const char kSpoolHold[] =
    "The terminal session requires auditing and cannot continue because Quillmark's spooling is "
    "growing too big. The size reached upper limit. You can type 'q' to log out or 'r' to try to "
    "resume this session after freeing some disk space. If resuming the session fails, contact "
    "the administrator to free some disk space, then try again.";
constexpr const char kStoppedHold[] =
    "The terminal session requires auditing and cannot continue because the auditing service "
    "was stopped unexpectedly and could not be automatically started.  You can type 'q' to log "
    "out or 'r' to try resume this session. If resuming the session fails, contact the "
    "administrator to check whether the auditing service can be started. Please contact "
    "Veltrane Technical Support if the service cannot be restarted.";

// A user who must be audited: nothing runs unrecorded. When the daemon
// cannot take the session, it is held with a prompt: 'r' tries again, 'q'
// then 'y' logs out, 'q' then anything else keeps holding.
class HeldSessionE2E : public RecordedShellTest {
 protected:
  static constexpr uid_t kAlice = 4242;
  void SetUp() override {
    if (!vqm::testsupport::RunningAsRealRoot()) GTEST_SKIP() << "needs another uid";
    RecordedShellTest::SetUp();
    box_.AddPasswdEntry({"alice", kAlice, kAlice, "", "/", "/bin/bash"});
    box_.WriteFile(vqm::paths::kUserIgnore, "root\nalice:audit_required\n");
  }
  // Alice's audit shell running bash on a terminal.
  Process StartAlice(std::vector<std::string> args = {"--norc", "--noprofile"}) {
    std::vector<std::string> argv = {"vqmsh"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto o = ShellOptions(kAuditShell, argv,
                          {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TERM=dumb", "HOME=/",
                           "SHELL=/bin/bash", std::string("PS1=") + kPrompt});
    o.credentials = Credentials{kAlice, kAlice, {}};
    return vqm::testsupport::Spawn(o);
  }
  // With alice's session started on a running daemon: records a line,
  // stops the daemon once it has it, and types the next line, which the
  // relay holds with the prompt.
  void HoldMidSession(Process& p) {
    Line(p, "echo before");
    ASSERT_TRUE(p.WaitFor("before")) << p.Output();
    ASSERT_TRUE(p.WaitFor(kPrompt)) << p.Output();
    ASSERT_TRUE(daemon_.WaitForStream(0, "\r\nbefore\r\n"));
    daemon_.Stop();
    p.Type("echo after\r");
    ASSERT_TRUE(p.WaitFor(kStoppedHold)) << p.Output();
  }
  // The daemon answers the passwd question with bash, as it would for a
  // user whose shell is the audit shell.
  void StartDaemon(std::vector<std::string> settings = {}) {
    settings.push_back("passwd-shell=/bin/bash");
    daemon_.Start(settings);
  }
};

// A full spool at the start: the prompt before the shell runs (the terminal
// is still in its own mode, so each key goes with Enter).
TEST_F(HeldSessionE2E, FullSpoolAtStartHoldsUntilTheUserDecides) {
  StartDaemon({"status=2"});
  {
    SCOPED_TRACE("'q' then 'y' logs out");
    Process p = StartAlice();
    ASSERT_TRUE(p.WaitFor(kSpoolHold)) << p.Output();
    p.Type("q\n");
    ASSERT_TRUE(p.WaitFor("Confirm to terminate this session? [y/n]")) << p.Output();
    p.Type("y\n");
    ASSERT_TRUE(p.WaitFor("This session is terminating.")) << p.Output();
    EXPECT_EQ(p.Wait(), ExitStatus::Exited(0)) << p.Output();
    EXPECT_EQ(p.Output().find(kPrompt), std::string::npos) << p.Output();
  }
  {
    SCOPED_TRACE("'q' then 'n' holds on; 'r' once the spool has room opens the session");
    Process p = StartAlice();
    ASSERT_TRUE(p.WaitFor(kSpoolHold)) << p.Output();
    p.Type("q\n");
    ASSERT_TRUE(p.WaitFor("Confirm to terminate this session? [y/n]")) << p.Output();
    p.Type("n\n");
    ASSERT_TRUE(p.WaitFor(kSpoolHold)) << p.Output();
    daemon_.peer()->Update([](qmd::PeerScript& s) { s.status = 0; });
    p.Type("r\n");
    ASSERT_TRUE(p.WaitFor("This session is trying to resume.")) << p.Output();
    Line(p, "echo audit=$QM_AUDIT");
    ASSERT_TRUE(p.WaitFor("audit=1")) << p.Output();
    Line(p, "exit 5");
    EXPECT_EQ(p.Wait(), ExitStatus::Exited(5)) << p.Output();
    EXPECT_EQ(Stream(daemon_.Recording(), 1), "echo audit=$QM_AUDIT\rexit 5\r");
  }
}

// The daemon goes away mid-session: the relay stops at the next piece of
// data with the prompt; 'r' while it is still away shows the prompt again;
// once it is back, 'r' resumes the same recording with nothing lost.
TEST_F(HeldSessionE2E, DaemonGoneMidSessionHoldsThenResumes) {
  StartDaemon();
  Process p = StartAlice();
  ASSERT_NO_FATAL_FAILURE(HoldMidSession(p));
  p.Type("r");
  ASSERT_TRUE(p.WaitFor("This session is trying to resume.")) << p.Output();
  ASSERT_TRUE(p.WaitFor(kStoppedHold)) << p.Output();
  p.Type("q");
  ASSERT_TRUE(p.WaitFor("Confirm to terminate this session? [y/n]")) << p.Output();
  p.Type("n");
  ASSERT_TRUE(p.WaitFor(kStoppedHold)) << p.Output();
  StartDaemon();
  p.Type("r");
  ASSERT_TRUE(p.WaitFor("after\r\n" + std::string(kPrompt))) << p.Output();
  p.Type("exit\r");
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0)) << p.Output();

  std::vector<std::string> rec = daemon_.Recording();
  EXPECT_EQ(rec.back(), "end");
  EXPECT_EQ(Stream(rec, 1), "echo before\recho after\rexit\r");
  std::string output = Stream(rec, 0);
  for (const char* piece : {"READY> echo before\r\nbefore\r\n", "echo after\r\nafter\r\n"})
    EXPECT_NE(output.find(piece), std::string::npos) << piece << "\n" << output;
  // The prompt is the relay's, not the session's: never recorded.
  EXPECT_EQ(output.find("requires auditing"), std::string::npos) << output;
}

TEST_F(HeldSessionE2E, QuitAtTheHoldEndsTheRealShell) {
  StartDaemon();
  Process p = StartAlice();
  ASSERT_NO_FATAL_FAILURE(HoldMidSession(p));
  p.Type("q");
  ASSERT_TRUE(p.WaitFor("Confirm to terminate this session? [y/n]")) << p.Output();
  p.Type("y");
  ASSERT_TRUE(p.WaitFor("This session is terminating.")) << p.Output();
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0)) << p.Output();
  EXPECT_TRUE(
      box_.WaitForSyslog("User chose to quit the session when waiting to send data.").has_value());
}

// The switches that let a session go on without the daemon: no prompt, and
// every piece the daemon did not get is counted in the log.
TEST_F(HeldSessionE2E, ContinueWithoutDaemonSwitches) {
  struct Case {
    const char* name;
    const char* config;
    bool marker;
  } cases[] = {
      {"setting", "qmsh.cont.without.qmd: true\n", false},
      {"marker file", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    box_.WriteFile(vqm::paths::kConfigFile, std::string(kConfig) + c.config);
    if (c.marker)
      box_.WriteFile(vqm::paths::kContinueWithoutQmd, "");
    else
      box_.Remove(vqm::paths::kContinueWithoutQmd);
    daemon_.ClearSpool();
    StartDaemon();
    Process p = StartAlice();
    Line(p, "echo before");
    ASSERT_TRUE(p.WaitFor(kPrompt)) << p.Output();
    daemon_.Stop();
    p.Type("echo after\r");
    ASSERT_TRUE(p.WaitFor("after\r\n")) << p.Output();
    Line(p, "exit 2");
    EXPECT_EQ(p.Wait(), ExitStatus::Exited(2)) << p.Output();
    EXPECT_EQ(p.Output().find("requires auditing"), std::string::npos) << p.Output();
    EXPECT_TRUE(
        box_.WaitForSyslogRegex("Unable to reconnect: .*\\. [0-9]+ bytes of session data lost\\.")
            .has_value());
  }
}

// The daemon will not open the session and the user must be audited: the
// refusal on standard error, a pause for the user to read it, status 1.
TEST_F(HeldSessionE2E, RefusedWhenTheSessionCannotBeOpened) {
  StartDaemon({"fault=201:close"});
  Process p = StartAlice();
  ASSERT_TRUE(
      p.WaitFor("Quillmark was unable to establish communication with the Quillmark "
                "daemon. As vqmsh is audited and you (alice) are not an always-allowed "
                "user, your session cannot continue."))
      << p.Output();
  ASSERT_TRUE(p.WaitFor("Press Enter to continue...")) << p.Output();
  p.Type("\n");
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(1)) << p.Output();
  EXPECT_EQ(p.Output().find(kPrompt), std::string::npos) << p.Output();
}

}  // namespace
