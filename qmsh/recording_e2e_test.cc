// Recorded sessions end to end: the installed audit shell on a real
// terminal in the sandbox, the scriptable peer as the audit daemon. The
// oracle for the recording is the session itself: what the terminal showed
// and what the user typed, byte for byte, in the order it happened.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "testing/recorded_shell.h"
#include "testsupport/process.h"
#include "testsupport/sandbox.h"
#include "vqm/paths.h"

namespace {

using namespace std::chrono_literals;
using vqm::testsupport::ExitStatus;
using vqm::testsupport::Process;

using RecordingE2E = RecordedShellTest;

TEST_F(RecordingE2E, WholeSessionIsRecordedByteForByte) {
  daemon_.Start();
  Process p = StartSession();
  Line(p, "echo $((6*7))");
  // A burst of output larger than any buffer: sent in larger messages while
  // earlier ones are still unanswered, and recorded exactly all the same.
  Line(p, "printf 'burst %06d of output\\n' $(seq 4000); echo burst-$((40*100))-done");
  ASSERT_TRUE(p.WaitFor("burst-4000-done")) << p.Output().size();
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

  // The start-up's short exchanges (the ping, the password entry, the client
  // log) went over the session's own connection.
  EXPECT_EQ(daemon_.peer()->connections(), 1);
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
            "echo $((6*7))\rprintf 'burst %06d of output\\n' $(seq 4000); echo "
            "burst-$((40*100))-done\rP=pass; read -p \"${P}word: \" pw; echo got=${#pw}\rxxxxxxxx\r"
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
        std::string(
            "\nremoteIp=\nhostname=N/A\nterm=dumb\nflag=false\nforwardedSessionId=\n"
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

// The answers to a session's first messages (the process group, the window
// size, the banner) are read while the real shell runs: a daemon slow to
// answer does not hold up the start. This one never answers the process
// group; a shell that waited for it would start only after the operation
// time-out.
TEST_F(RecordingE2E, RealShellStartsBeforeTheFirstAnswers) {
  box_.WriteFile(vqm::paths::kConfigFile, std::string(kConfig) + "lrpc2.timeout: 300\n");
  daemon_.Start({"fault=65:stall@1x1"});
  Process p = StartSession({"--norc", "--noprofile", "-c", "echo started-$((6*7))"});
  EXPECT_TRUE(p.WaitFor("started-42", 60s)) << p.Output();
  std::vector<std::string> rec = daemon_.WaitForRecording(1);
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec[0].rfind("pgid ", 0), 0u) << rec[0];
}

// The start-up's short exchanges borrow the session's daemon connection. A
// daemon that drops it meanwhile (here: instead of answering the ping)
// leaves the session the connection that replaced it.
TEST_F(RecordingE2E, SessionOpensOnTheConnectionThatReplacedADroppedOne) {
  daemon_.Start({"fault=10:close@1x1"});
  Process p = StartSession({"--norc", "--noprofile", "-c", "echo ran-$((6*7))"});
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0)) << p.Output();
  EXPECT_NE(p.Output().find("ran-42"), std::string::npos) << p.Output();
  EXPECT_EQ(daemon_.peer()->connections(), 2);
  std::vector<std::string> rec = daemon_.Recording();
  ASSERT_GE(rec.size(), 4u) << ::testing::PrintToString(rec);
  EXPECT_EQ(rec[2], "data0 #2 /bin/bash --norc --noprofile -c echo ran-$((6*7)) ");
  EXPECT_EQ(rec.back(), "end");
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

}  // namespace
