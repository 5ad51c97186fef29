// Recorded sessions end to end: the installed audit shell on a real
// terminal in the sandbox, the scriptable peer as the audit daemon. The
// oracle for the recording is the session itself: what the terminal showed
// and what the user typed, byte for byte, in the order it happened.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "testing/audit_shell_install.h"
#include "testing/daemon_peer.h"
#include "testsupport/process.h"
#include "testsupport/sandbox.h"
#include "vqm/paths.h"
#include "vqmfw_testing/standins.h"

namespace {

using namespace std::chrono_literals;
using vqm::testsupport::Credentials;
using vqm::testsupport::ExitStatus;
using vqm::testsupport::Process;

constexpr const char kPrompt[] = "READY> ";
// The banner of StartSession()'s sessions: the real shell and its arguments.
constexpr const char kBanner[] = "/bin/bash --norc --noprofile ";
// Fast retries: no test waits out the default pauses.
constexpr const char kConfig[] =
    "log: DEBUG\nqmsh.reconnect.qmd.wait.time: 0\nqmsh.reconnect.qmd.retry.count: 2\n"
    "qmd.watch.check.frequency: 0\n";

class RecordingE2E : public InstalledAuditShellTest {
 protected:
  void SetUp() override {
    InstallAuditShell("cp /usr/bin/bash /usr/bin/vqmx/bash");
    // Lets root's shell be found locally when the daemon is away.
    box_.WriteFile("/etc/veltranekx/user.ignore", "root\n");
    box_.WriteFile(vqm::paths::kConfigFile, kConfig);
  }

  // The audit shell running bash for root on a terminal of 24 x 80.
  Process StartSession(std::vector<std::string> args = {"--norc", "--noprofile"}) {
    std::vector<std::string> argv = {"vqmsh"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto o = ShellOptions(kAuditShell, argv,
                          {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TERM=dumb", "HOME=/root",
                           "SHELL=/bin/bash", std::string("PS1=") + kPrompt});
    o.window = {24, 80};
    return vqm::testsupport::Spawn(o);
  }

  // Types a line as a terminal sends it (Enter is a carriage return) once
  // the shell prompts for it.
  void Line(Process& p, const std::string& text) {
    ASSERT_TRUE(p.WaitFor(kPrompt)) << p.Output();
    p.Type(text + "\r");
  }

  // The recorded bytes of one wire stream, in order.
  static std::string Stream(const std::vector<std::string>& rec, int wire) {
    std::string prefix = "data" + std::to_string(wire) + " #";
    std::string out;
    for (const auto& line : rec)
      if (line.rfind(prefix, 0) == 0) out += line.substr(line.find(' ', prefix.size()) + 1);
    return out;
  }

  TestDaemon daemon_{box_};
};

TEST_F(RecordingE2E, WholeSessionIsRecordedByteForByte) {
  daemon_.Start();
  Process p = StartSession();
  Line(p, "echo $((6*7))");
  // The prompt's text appears only once the shell prints it.
  Line(p, "P=pass; read -p \"${P}word: \" pw; echo got=${#pw}");
  ASSERT_TRUE(p.WaitFor("password: ")) << p.Output();
  p.Type("hunter2\r");
  ASSERT_TRUE(p.WaitFor("got=7")) << p.Output();
  Line(p, "echo id=$QM_SESSION_ID audit=$QM_AUDIT");
  ASSERT_TRUE(p.WaitFor(std::string("id=") + TestDaemon::kGuid + " audit=1")) << p.Output();
  ASSERT_TRUE(p.WaitFor(kPrompt)) << p.Output();
  p.SetWindowSize({30, 100});
  Line(p, "stty size");
  ASSERT_TRUE(p.WaitFor("30 100")) << p.Output();
  Line(p, "exit 3");
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(3)) << p.Output();

  std::vector<std::string> rec = daemon_.Recording();
  ASSERT_GE(rec.size(), 6u) << ::testing::PrintToString(rec);
  // Process group of the real shell, then the first size, columns first.
  EXPECT_EQ(rec[0].rfind("pgid ", 0), 0u) << rec[0];
  EXPECT_EQ(rec[1], "wsize cols=80 rows=24 x=0 y=0 seq=1");
  // The banner: the real shell and the arguments, then a line end.
  EXPECT_EQ(rec[2], std::string("data0 #2 ") + kBanner) << rec[2];
  EXPECT_EQ(rec[3], "data0 #3 \r\n");
  EXPECT_EQ(rec.back(), "end");
  // Sequence numbers are dense from 1, shared by data and window sizes.
  unsigned long long want = 1;
  for (const auto& line : rec) {
    size_t at = line.find('#') != std::string::npos && line.rfind("data", 0) == 0
                    ? line.find('#') + 1
                    : line.find("seq=") != std::string::npos ? line.find("seq=") + 4
                                                             : std::string::npos;
    if (at == std::string::npos) continue;
    EXPECT_EQ(std::stoull(line.substr(at)), want++) << line;
  }
  bool resized = false;
  for (const auto& line : rec) resized = resized || line.rfind("wsize cols=100 rows=30 ", 0) == 0;
  EXPECT_TRUE(resized) << ::testing::PrintToString(rec);

  // Output: exactly what the terminal showed, after the banner.
  std::string output = Stream(rec, 0);
  std::string banner = std::string(kBanner) + "\r\n";
  ASSERT_EQ(output.rfind(banner, 0), 0u);
  EXPECT_EQ(output.substr(banner.size()), p.Output());
  // Input: what was typed, cut at carriage returns, the password masked.
  EXPECT_EQ(Stream(rec, 1),
            "echo $((6*7))\rP=pass; read -p \"${P}word: \" pw; echo got=${#pw}\rxxxxxxxx\r"
            "echo id=$QM_SESSION_ID audit=$QM_AUDIT\rstty size\rexit 3\r");
  for (const auto& line : rec) {
    if (line.rfind("data1 ", 0) == 0) {
      EXPECT_EQ(line.back(), '\r') << line;
    }
  }

  // The session start: own pid, parent, session id twice, user, terminals,
  // no remote address, the arguments with the first replaced.
  std::string start = daemon_.StartFields();
  std::string pid = std::to_string(p.pid());
  EXPECT_EQ(start.rfind("pid=" + pid + "\n", 0), 0u) << start;
  for (const std::string& field :
       {"\nshellPid=" + pid + "\npgid=" + pid + "\nuser=root\ntty=" + p.pty_name() + "\n",
        std::string("\nremoteIp=\nhostname=N/A\nterm=dumb\nflag=false\nforwardedSessionId=\n"
                    "reserved=\nargc=3\narg0=-veltraneqm\narg1=--norc\narg2=--noprofile\ntail=0\n")})
    EXPECT_NE(start.find(field), std::string::npos) << field << "\n" << start;
}

// What the daemon answers at the start decides whether root's shell runs
// audited; when it does not, QM_AUDIT says why.
TEST_F(RecordingE2E, DaemonAnswerAtStartSetsTheAuditState) {
  struct Case {
    std::vector<std::string> script;  // empty: no daemon at all
    int auditState;
  } cases[] = {
      {{"audit=false"}, 3},
      {{"status=1"}, 5},
      {{"status=2"}, 6},
      // Unreachable: root is let through unaudited (the drop-out policy may
      // already decide so before the session is opened).
      {{}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.script));
    daemon_.ClearSpool();
    if (c.script.empty())
      daemon_.Stop();
    else
      daemon_.Start(c.script);
    Process p = StartSession({"-c", "echo audit=$QM_AUDIT"});
    EXPECT_EQ(p.Wait(), ExitStatus::Exited(0)) << p.Output();
    if (c.auditState >= 0) {
      EXPECT_NE(p.Output().find("audit=" + std::to_string(c.auditState)), std::string::npos)
          << p.Output();
    } else {
      EXPECT_NE(p.Output().find("audit="), std::string::npos) << p.Output();
      EXPECT_EQ(p.Output().find("audit=1"), std::string::npos) << p.Output();
    }
    EXPECT_TRUE(daemon_.Recording().empty());
  }
}

// The daemon is killed and started again while root's session runs: the
// next send reconnects and resumes, and the recording is complete.
TEST_F(RecordingE2E, RestartedDaemonContinuesTheSameRecording) {
  daemon_.Start();
  Process p = StartSession();
  Line(p, "echo before");
  ASSERT_TRUE(p.WaitFor("before")) << p.Output();
  ASSERT_TRUE(p.WaitFor(kPrompt)) << p.Output();
  // Killed once it has what the terminal shows (a daemon killed with data
  // on its way loses that data: root may go on unrecorded).
  ASSERT_TRUE(daemon_.WaitForStream(0, "\r\nbefore\r\n"));
  daemon_.Stop();
  daemon_.Start();
  p.Type("echo after\r");
  ASSERT_TRUE(p.WaitFor("after")) << p.Output();
  Line(p, "exit");
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0)) << p.Output();

  std::vector<std::string> rec = daemon_.Recording();
  bool resumed = false;
  for (const auto& line : rec) resumed = resumed || line.rfind("resume ", 0) == 0;
  EXPECT_TRUE(resumed) << ::testing::PrintToString(rec);
  EXPECT_EQ(rec.back(), "end");
  std::string banner = std::string(kBanner) + "\r\n";
  EXPECT_EQ(Stream(rec, 0), banner + p.Output());
  EXPECT_EQ(Stream(rec, 1), "echo before\recho after\rexit\r");
}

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
class HeldSessionE2E : public RecordingE2E {
 protected:
  static constexpr uid_t kAlice = 4242;
  void SetUp() override {
    if (!vqm::testsupport::RunningAsRealRoot()) GTEST_SKIP() << "needs another uid";
    RecordingE2E::SetUp();
    box_.AddPasswdEntry({"alice", kAlice, kAlice, "", "/", "/bin/bash"});
    box_.WriteFile(vqm::paths::kUserIgnore, "root\nalice:audit_required\n");
    vqmfw_testing::WriteUtmp(box_, {vqmfw_testing::RunLevelRecord('3')});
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
  EXPECT_TRUE(box_.WaitForSyslog("User chose to quit the session when waiting to send data.")
                  .has_value());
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
    EXPECT_TRUE(box_.WaitForSyslogRegex("Unable to reconnect: .*\\. [0-9]+ bytes of session data lost\\.")
                    .has_value());
  }
}

// The daemon will not open the session and the user must be audited: the
// refusal on standard error, a pause for the user to read it, status 1.
TEST_F(HeldSessionE2E, RefusedWhenTheSessionCannotBeOpened) {
  StartDaemon({"fault=201:close"});
  Process p = StartAlice();
  ASSERT_TRUE(p.WaitFor("Quillmark was unable to establish communication with the Quillmark "
                        "daemon. As vqmsh is audited and you (alice) are not an always-allowed "
                        "user, your session cannot continue."))
      << p.Output();
  ASSERT_TRUE(p.WaitFor("Press Enter to continue...")) << p.Output();
  p.Type("\n");
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(1)) << p.Output();
  EXPECT_EQ(p.Output().find(kPrompt), std::string::npos) << p.Output();
}

}  // namespace
