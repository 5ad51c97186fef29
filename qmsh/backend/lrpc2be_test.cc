// LRPC2Backend against the scriptable daemon peer.
//
// The backend runs inside the sandbox (it connects to the fixed daemon
// socket), in a forked child; the peer serves that socket from a thread of
// the test and writes what it recorded to a spool directory the test reads
// back: every message in arrival order with its sequence number and bytes.
#include "lrpc2be.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qmproto/fields.h"
#include "qmproto/message_table.h"
#include "session.h"
#include "testing/daemon_peer.h"
#include "testsupport/process.h"
#include "testsupport/sandbox.h"
#include "vqm/paths.h"

namespace {

using vqm::testsupport::ExitStatus;
using vqm::testsupport::RunResult;

constexpr const char* kGuid = TestDaemon::kGuid;
// Fast retries, so a test with no daemon does not wait out the defaults.
constexpr char kBaseConfig[] =
    "log: DEBUG\nqmsh.reconnect.qmd.wait.time: 0\nqmsh.reconnect.qmd.retry.count: 1\n";

// One SendData call of a scripted session: stream 0 stands for Flush().
struct Call {
  int stream;
  std::string bytes;
};

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override { Config(""); }

  void Config(const std::string& extra) {
    box_.WriteFile(vqm::paths::kConfigFile, std::string(kBaseConfig) + extra);
  }

  void StartPeer(const std::vector<std::string>& settings = {}) { daemon_.Start(settings); }
  void StopPeer() { daemon_.Stop(); }
  void ClearSpool() { daemon_.ClearSpool(); }
  std::vector<std::string> Recording() { return daemon_.Recording(); }

  // Runs `body` with a backend inside the sandbox as the user `user` at
  // audit level `level`; what it prints comes back in the result.
  RunResult RunBackend(const std::function<int(LRPC2Backend&, Session&)>& body,
                       const std::string& user = "alice", int level = 0) {
    return box_.Run([&] {
      daemon_.CloseInheritedListeners();
      ::unsetenv("SSH_CLIENT");
      ::unsetenv("SSH_CONNECTION");
      ::unsetenv("REMOTEHOST");
      ::unsetenv("QM_SESSION_ID");
      ::unsetenv("QM_SESSION_ID_AUTH");
      ::setenv("TERM", "vt220", 1);
      Session s;
      SessionScope scope(s);
      InitLogging(s);
      s.userName = user;
      s.userAuditLevel = level;
      LRPC2Backend be;
      return body(be, s);
    });
  }

  // Opens an audited session and makes `calls`.
  RunResult RunCalls(const std::vector<Call>& calls, const std::string& user = "alice",
                     int level = 0) {
    return RunBackend(
        [&](LRPC2Backend& be, Session&) {
          char* argv[] = {const_cast<char*>("-bash"), nullptr};
          if (be.Open(4242, "/dev/pts/7", "pts/7", "-bash", 1, argv, nullptr) != 0) return 10;
          for (const Call& c : calls) {
            int r =
                c.stream == 0 ? be.Flush() : be.SendData(c.stream, c.bytes.data(), c.bytes.size());
            std::printf("%d;", r);
          }
          std::printf("buffered=%d\n", be.HasBufferedData() ? 1 : 0);
          return 0;
        },
        user, level);
  }

  // A backend on a terminal in the sandbox: opens a session, sends "one\n",
  // prints "sent one" and waits for a line on its terminal before `then`,
  // whose result is the exit status.
  vqm::testsupport::Process SpawnAfterOpen(const std::string& user, int level,
                                           std::function<int(LRPC2Backend&)> then) {
    vqm::testsupport::SpawnOptions o;
    o.sandbox = &box_;
    o.body = [this, user, level, then] {
      daemon_.CloseInheritedListeners();
      Session s;
      SessionScope scope(s);
      InitLogging(s);
      s.userName = user;
      s.userAuditLevel = level;
      LRPC2Backend be;
      char* argv[] = {const_cast<char*>("vqmsh"), nullptr};
      if (be.Open(31, "", "", "vqmsh", 1, argv, nullptr) != 0) return 10;
      be.SendData(BE_DATA, "one\n", 4);
      // Answered, too: the daemon has it before the test goes on.
      be.Flush();
      std::printf("sent one\n");
      std::fflush(stdout);
      char line[16];
      if (!std::fgets(line, sizeof line, stdin)) return 11;
      return then(be);
    };
    return vqm::testsupport::Spawn(o);
  }

  vqm::testsupport::Sandbox box_;
  TestDaemon daemon_{box_};
};

std::string Winsize(unsigned short rows, unsigned short cols, unsigned short x, unsigned short y) {
  winsize ws{rows, cols, x, y};
  return std::string(reinterpret_cast<const char*>(&ws), sizeof ws);
}

TEST_F(BackendTest, WholeSessionInOrderWithSharedSequence) {
  StartPeer();
  RunResult r = RunBackend([](LRPC2Backend& be, Session&) {
    char* argv[] = {const_cast<char*>("-bash"), const_cast<char*>("-c"), const_cast<char*>("x y"),
                    nullptr};
    int opened = be.Open(4242, "/dev/pts/7", "pts/7", "-bash", 3, argv, nullptr);
    auto id = be.GetSessionIdentifier();
    std::printf("open=%d id=%s pid=%d ppid=%d\n", opened, id ? id->c_str() : "none",
                static_cast<int>(::getpid()), static_cast<int>(::getppid()));
    be.SendData(BE_PGID, nullptr, 777);
    std::string ws = Winsize(24, 80, 1, 2);
    be.SendData(BE_WINSIZE, ws.data(), ws.size());
    std::string banner = "-/bin/bash -c x y ";
    be.SendData(BE_DATA, banner.data(), banner.size());
    be.Flush();
    be.SendData(BE_DATA, "\r\n", 2);
    for (const char* key : {"l", "s", "\r"}) be.SendData(BE_DATA_IN, key, 1);
    be.SendData(BE_DATA, "ls\r\n", 4);
    be.SendData(BE_DATA, "file\r\n", 6);
    ws = Winsize(30, 100, 0, 0);
    be.SendData(BE_WINSIZE, ws.data(), ws.size());
    be.SendData(BE_DATA_ERR, "err\n", 4);
    be.SendData(BE_DATA, "$ ", 2);
    return be.EndSession();
  });
  ASSERT_EQ(r.status, ExitStatus::Exited(0)) << r.out << r.err;
  int pid = 0, ppid = 0;
  ASSERT_EQ(
      std::sscanf(r.out.c_str(), "open=0 id=33221100-5544-7766-8899-aabbccddeeff pid=%d ppid=%d",
                  &pid, &ppid),
      2)
      << r.out;

  std::vector<std::string> expected = {
      "pgid 777",
      "wsize cols=80 rows=24 x=1 y=2 seq=1",
      "data0 #2 -/bin/bash -c x y ",
      "data0 #3 \r\n",
      "data1 #4 ls\r",
      "data0 #5 ls\r\n",
      "data0 #6 file\r\n",
      "wsize cols=100 rows=30 x=0 y=0 seq=7",
      "data2 #8 err\n",
      "data0 #9 $ ",  // the end flushes what is still buffered
      "end",
  };
  EXPECT_EQ(Recording(), expected);

  std::string start = daemon_.StartFields();
  std::string fields = "pid=" + std::to_string(pid) + "\nppid=" + std::to_string(ppid) +
                       "\nshellPid=4242\npgid=4242\nuser=alice\ntty=/dev/pts/7\nslaveTty=pts/7\n"
                       "remoteIp=\nhostname=N/A\nterm=vt220\nflag=false\nforwardedSessionId=\n"
                       "reserved=\nargc=3\narg0=-veltraneqm\narg1=-c\narg2=x y\ntail=0\n";
  EXPECT_EQ(start.rfind(fields, 0), 0u) << start;
}

TEST_F(BackendTest, BufferingKeepsTrueOrderInFewMessages) {
  const std::string o200(200, 'o'), o100(100, 'p'), o300(300, 'q'), o156(156, 'r'), o157(157, 's');
  struct Case {
    const char* name;
    const char* config;
    std::vector<Call> calls;
    std::vector<std::string> recorded;
    bool buffered;  // bytes left in a buffer afterwards
  } cases[] = {
      {"keystrokes wait for the carriage return",
       "",
       {{2, "l"}, {2, "s"}, {2, "\r"}},
       {"data1 #1 ls\r"},
       false},
      {"no line end: nothing sent yet", "", {{2, "l"}, {1, "l"}}, {}, true},
      {"escape ends a piece of output", "", {{1, "\x1b[H"}}, {"data0 #1 \x1b[H"}, false},
      {"unbuffered input is cut after each carriage return",
       "qmsh.buffer.enable: false\n",
       {{2, "x\ry\rz"}},
       {"data1 #1 x\r", "data1 #2 y\r", "data1 #3 z"},
       false},
      {"unbuffered, one piece when fragments are off",
       "qmsh.buffer.enable: false\nqmsh.buffer.multi.fragment: false\n",
       {{2, "x\ry\rz"}},
       {"data1 #1 x\ry\rz"},
       false},
      {"buffered input with two lines is still cut",
       "",
       {{2, "a\rb\r"}},
       {"data1 #1 a\r", "data1 #2 b\r"},
       false},
      {"output that no longer fits goes out, then the new piece alone",
       "",
       {{1, o200}, {1, o100}},
       {"data0 #1 " + o200, "data0 #2 " + o100},
       false},
      {"large output is sent directly", "", {{1, o300}}, {"data0 #1 " + o300}, false},
      {"exactly 256 bytes fit",
       "",
       {{1, o100}, {1, o156}, {0, ""}},
       {"data0 #1 " + o100 + o156},
       false},
      {"257 bytes do not",
       "",
       {{1, o100}, {1, o157}},
       {"data0 #1 " + o100, "data0 #2 " + o157},
       false},
      {"input after buffered output: the output goes first",
       "",
       {{1, "$ "}, {2, "l"}, {0, ""}},
       {"data0 #1 $ ", "data1 #2 l"},
       false},
      {"error output flushes input, then output, then itself",
       "",
       {{2, "a"}, {1, "a"}, {3, "E\n"}},
       {"data1 #1 a", "data0 #2 a", "data2 #3 E\n"},
       false},
      {"pending input goes before large output",
       "",
       {{2, "a"}, {1, o300}},
       {"data1 #1 a", "data0 #2 " + o300},
       false},
      {"unknown stream id sends nothing", "", {{9, "zz"}}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config(c.config);
    ClearSpool();
    StartPeer();
    RunResult r = RunCalls(c.calls);
    ASSERT_EQ(r.status, ExitStatus::Exited(0)) << r.out << r.err;
    EXPECT_NE(r.out.find(c.buffered ? "buffered=1" : "buffered=0"), std::string::npos) << r.out;
    if (c.calls.front().stream == 9) {
      EXPECT_EQ(r.out.rfind("2;", 0), 0u) << r.out;
    }
    EXPECT_EQ(Recording(), c.recorded);
  }
}

TEST_F(BackendTest, OpenResults) {
  struct Case {
    std::vector<std::string> script;  // empty with noDaemon
    bool noDaemon;
    const char* user;
    int result;
    int connections;  // -1: not checked
  } cases[] = {
      {{}, false, "alice", BE_OPEN_AUDIT, 1},
      {{"audit=false"}, false, "alice", BE_OPEN_SKIP, -1},
      {{"status=1"}, false, "alice", BE_OPEN_DISK_FULL, -1},
      {{"status=2"}, false, "alice", BE_OPEN_SPOOL_LIMIT, -1},
      {{"status=3"}, false, "alice", BE_OPEN_NO_COMM, -1},
      // A refused handshake: one attempt at construction, one in Open, then
      // the configured retries (3 here).
      {{"handshake=close"}, false, "root", BE_OPEN_SKIP, 5},
      {{"handshake=close"}, false, "alice", BE_OPEN_NO_COMM, 5},
      {{}, true, "root", BE_OPEN_SKIP, -1},
      {{}, true, "alice", BE_OPEN_NO_COMM, -1},
  };
  Config("qmsh.reconnect.qmd.retry.count: 3\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.script) + " " + c.user +
                 (c.noDaemon ? " no daemon" : ""));
    if (c.noDaemon)
      StopPeer();
    else
      StartPeer(c.script);
    RunResult r = RunBackend(
        [](LRPC2Backend& be, Session&) {
          char* argv[] = {const_cast<char*>("vqmsh"), nullptr};
          return be.Open(1, "", "", "vqmsh", 1, argv, nullptr);
        },
        c.user);
    EXPECT_EQ(r.status, ExitStatus::Exited(c.result)) << r.out << r.err;
    if (c.connections >= 0) {
      EXPECT_EQ(daemon_.peer()->connections(), c.connections);
    }
  }
}

TEST_F(BackendTest, HandshakeTimeOutTellsOnlyTheUserWhoWillBeLetThrough) {
  Config("lrpc2.timeout: 1\nlrpc.connect.timeout: 1\n");
  StartPeer({"handshake=stall"});
  for (const char* user : {"root", "alice"}) {
    RunResult r = RunBackend(
        [](LRPC2Backend& be, Session&) {
          char* argv[] = {const_cast<char*>("vqmsh"), nullptr};
          return be.Open(1, "", "", "vqmsh", 1, argv, nullptr);
        },
        user);
    bool root = std::string(user) == "root";
    EXPECT_EQ(r.status, ExitStatus::Exited(root ? BE_OPEN_SKIP : BE_OPEN_NO_COMM)) << user;
    EXPECT_EQ(r.err,
              root ? "Quillmark was unable to establish communication with the Quillmark daemon "
                     "due to a timeout. This session will not be audited.\n"
                   : "")
        << user;
  }
}

// The daemon goes away and comes back between two sends: the second send
// reconnects and resumes the session first, and nothing is lost. For a user
// who must be audited and has no terminal, the send waits, retrying once a
// second, until the daemon is back.
TEST_F(BackendTest, RestartedDaemonGetsResumeBeforeTheNextSend) {
  for (int level : {0, 2}) {
    SCOPED_TRACE(level);
    ClearSpool();
    StartPeer();
    box_.DrainSyslog();
    vqm::testsupport::Process p = SpawnAfterOpen("alice", level, [](LRPC2Backend& be) {
      // Without a terminal, a hold retries by itself.
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      return be.SendData(BE_DATA, "two\n", 4) * 10 + be.EndSession();
    });
    ASSERT_TRUE(p.WaitFor("sent one")) << p.Output();
    StopPeer();
    if (level == 2) {
      // Held: it keeps trying while the daemon is away.
      p.Type("go\n");
      for (int round = 0; round < 2; ++round)
        ASSERT_TRUE(box_.WaitForSyslog("Quillmark has not been able to establish communication")
                        .has_value());
      StartPeer();
    } else {
      // Back before the next send: the user notices nothing.
      StartPeer();
      p.Type("go\n");
    }
    EXPECT_EQ(p.Wait(), ExitStatus::Exited(0)) << p.Output();
    std::vector<std::string> rec = Recording();
    ASSERT_EQ(rec.size(), 4u) << ::testing::PrintToString(rec);
    EXPECT_EQ(rec[0], "data0 #1 one\n");
    EXPECT_EQ(rec[1].rfind("resume tty= sid=31 pid=", 0), 0u) << rec[1];
    // Sent again after the resume under the number it was first sent with:
    // nothing was lost, so the numbers have no gap.
    EXPECT_EQ(rec[2], "data0 #2 two\n");
    EXPECT_EQ(rec[3], "end");
  }
}

// The relay's idle ping finds the connection dropped: it reconnects and
// resumes the session before the ping.
TEST_F(BackendTest, PingAfterARestartResumesFirst) {
  StartPeer();
  vqm::testsupport::Process p =
      SpawnAfterOpen("alice", 0, [](LRPC2Backend& be) { return be.Ping() * 10 + be.EndSession(); });
  ASSERT_TRUE(p.WaitFor("sent one")) << p.Output();
  StopPeer();
  StartPeer();
  p.Type("go\n");
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0)) << p.Output();
  std::vector<std::string> rec = Recording();
  ASSERT_EQ(rec.size(), 3u) << ::testing::PrintToString(rec);
  // The terminal of standard input and the session the backend was opened with.
  EXPECT_EQ(rec[1].rfind("resume tty=/dev/pts/", 0), 0u) << rec[1];
  EXPECT_NE(rec[1].find(" sid=31 pid="), std::string::npos) << rec[1];
  EXPECT_EQ(rec[2], "end");
  // The ping went out on the new connection, after the resume.
  std::vector<qmd::ReceivedRequest> requests = daemon_.peer()->Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].type, kMsgQMSessionResume4);
  EXPECT_EQ(requests[1].type, kMsgQMPing);
}

// With the daemon gone for good, a session that may go on does so and every
// lost piece is logged with its byte count: the first loss at ERROR, the
// rest at DEBUG.
TEST_F(BackendTest, SwitchesLetTheSessionGoOnAndCountLostBytes) {
  struct Case {
    const char* name;
    const char* config;
    bool marker;
    const char* user;
    int level;
    const char* continueLine;  // null: the policy line is not logged
  } cases[] = {
      {"setting", "qmsh.cont.without.qmd: true\n", false, "alice", 2,
       "The session is allowed to continue. Config(1), setting(-1)"},
      {"marker file", "", true, "alice", 2,
       "The session is allowed to continue. Config(0), setting(0)"},
      {"user not audit required", "", false, "alice", 0,
       "The session is allowed to continue. Config(0), setting(-1)"},
      {"always-allowed user", "", false, "root", 2,
       "The session is allowed to continue. Config(0), setting(-1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config(c.config);
    if (c.marker)
      box_.WriteFile(vqm::paths::kContinueWithoutQmd, "");
    else
      box_.Remove(vqm::paths::kContinueWithoutQmd);
    ClearSpool();
    StartPeer();
    box_.DrainSyslog();
    box_.SyslogRecords();
    vqm::testsupport::Process p = SpawnAfterOpen(c.user, c.level, [](LRPC2Backend& be) {
      int a = be.SendData(BE_DATA, "ab\n", 3);
      int b = be.SendData(BE_DATA_IN, "cdefg\r", 6);
      std::printf("results %d %d\n", a, b);
      return be.EndSession();
    });
    ASSERT_TRUE(p.WaitFor("sent one")) << p.Output();
    StopPeer();
    p.Type("go\n");
    EXPECT_TRUE(p.WaitFor("results 2 2")) << p.Output();
    EXPECT_EQ(p.Wait(), ExitStatus::Exited(0)) << p.Output();
    EXPECT_TRUE(box_.WaitForSyslog(c.continueLine).has_value());
    EXPECT_TRUE(
        box_.WaitForSyslogRegex("ERROR: Unable to reconnect: .*\\. 3 bytes of session data lost\\.")
            .has_value());
    EXPECT_TRUE(
        box_.WaitForSyslogRegex("DEBUG: Unable to reconnect: .*\\. 6 bytes of session data lost\\.")
            .has_value());
    // Nothing on the terminal: no hold prompt.
    EXPECT_EQ(p.Output().find("requires auditing"), std::string::npos) << p.Output();
  }
}

// True once the data piece numbered `sequence` reached the peer `times`
// times (a refused piece is sent again under its number).
bool WaitForDataSent(const qmd::QmdPeer& peer, uint64_t sequence, int times,
                     std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    int seen = 0;
    for (qmd::ReceivedRequest& r : peer.Requests()) {
      if (r.type != kMsgQMSessionData2) continue;
      LRPC2MessagePtr msg(LRPC2MsgParse(r.frame.data(), r.frame.size(), 1, &kQmMessageTable,
                                        kLRPC2HeaderSize, nullptr));
      if (!msg) continue;
      qmproto::Reader in(msg.get());
      in.Int32();
      in.Blob();
      seen += in.UInt64() == sequence;
    }
    if (seen >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Several pieces and a window size are on their way, unanswered, when the
// daemon refuses them or drops the connection: the refused ones are sent
// again in order once the held user resumes (or, for data, counted lost when
// nobody holds), and everything unanswered on a dropped connection is sent
// again after the resume, each under the number it was first sent with.
TEST_F(BackendTest, TroubleWhilePiecesAreOnTheirWay) {
  constexpr const char* kSize = "wsize cols=80 rows=24 x=0 y=0 seq=4";
  struct Case {
    const char* name;
    std::vector<std::string> peer;  // the peer's settings
    int level;                      // the user's audit level (2: held)
    bool refuse;                    // the daemon refuses data from the first piece on
    bool accept;                    // ... until the pieces were refused and sent again
    std::vector<std::string> recorded;
    const char* logged;  // a line the backend logs, or null
  } cases[] = {
      {"refused and held: sent again in order after the resume",
       {},
       2,
       true,
       true,
       {"data0 #1 one\n", "data1 #2 a\r", "data1 #3 b\r", kSize, "data1 #5 c\r", "end"},
       nullptr},
      {"refused and not held: each piece counted lost",
       {},
       0,
       true,
       false,
       {"data0 #1 one\n", "end"},
       "DEBUG: Quillmark daemon refused session data \\(status 2\\)\\. 2 bytes of session data "
       "lost\\."},
      // The daemon recorded "b" and closed before its answer: "b" and "c"
      // go again, so "b" arrives twice under one number.
      {"connection dropped: everything unanswered sent again after the resume",
       {"fault=51:close@3x1"},
       2,
       false,
       false,
       {"data0 #1 one\n", "data1 #2 a\r", "data1 #3 b\r", "resume", "data1 #3 b\r", kSize,
        "data1 #5 c\r", "end"},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearSpool();
    StartPeer(c.peer);
    box_.DrainSyslog();
    vqm::testsupport::Process p = SpawnAfterOpen("alice", c.level, [](LRPC2Backend& be) {
      // Without a terminal, a hold retries once a second by itself.
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      // One typed read with two Enters, a new window size, one more line:
      // four messages, sent without waiting for each answer.
      int sent = be.SendData(BE_DATA_IN, "a\rb\r", 4);
      std::string ws = Winsize(24, 80, 0, 0);
      be.SendData(BE_WINSIZE, ws.data(), ws.size());
      be.SendData(BE_DATA_IN, "c\r", 2);
      int flushed = be.Flush();
      std::printf("results %d %d\n", sent, flushed);
      return be.EndSession();
    });
    ASSERT_TRUE(p.WaitFor("sent one")) << p.Output();
    if (c.refuse) daemon_.peer()->Update([](qmd::PeerScript& s) { s.status = 2; });
    p.Type("go\n");
    if (c.accept) {
      // The last piece closes every batch sent again, and the next batch
      // waits a second for the hold's retry: switching right after it was
      // refused the second time never splits a batch.
      ASSERT_TRUE(WaitForDataSent(*daemon_.peer(), 5, 2, std::chrono::seconds(30)));
      daemon_.peer()->Update([](qmd::PeerScript& s) { s.status = 0; });
    }
    EXPECT_EQ(p.Wait(), ExitStatus::Exited(0)) << p.Output();
    std::vector<std::string> rec = Recording();
    for (std::string& line : rec)
      if (line.rfind("resume ", 0) == 0) line = "resume";
    EXPECT_EQ(rec, c.recorded);
    if (c.logged) {
      EXPECT_TRUE(box_.WaitForSyslogRegex(c.logged).has_value());
    }
  }
}

// Faulty replies never crash the backend nor stop it for longer than the
// operation time-out; the piece is either sent again on a new connection
// or counted as lost, and the session records on afterwards.
TEST_F(BackendTest, FaultyRepliesAreSurvived) {
  Config("lrpc2.timeout: 1\n");
  for (const char* fault : {"garbage", "wrong-type", "huge-length", "wrong-magic",
                            "close-mid-reply", "close", "stall"}) {
    SCOPED_TRACE(fault);
    ClearSpool();
    StartPeer({std::string("fault=51:") + fault + "@1x1"});
    box_.DrainSyslog();
    auto began = std::chrono::steady_clock::now();
    RunResult r = RunCalls({{BE_DATA, "first\n"}, {BE_DATA, "second\n"}}, "root", 0);
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(r.status, ExitStatus::Exited(0)) << r.out << r.err;
    EXPECT_LT(took, std::chrono::seconds(4));
    std::vector<std::string> rec = Recording();
    ASSERT_FALSE(rec.empty());
    // The second piece always arrives.
    EXPECT_EQ(rec.back(),
              "data0 #" + std::to_string(std::stoi(rec.back().substr(7))) + " second\n");
    bool resumed = false;
    for (const auto& line : rec) resumed = resumed || line.rfind("resume ", 0) == 0;
    EXPECT_TRUE(resumed) << ::testing::PrintToString(rec);
    if (std::string(fault) == "stall") {
      EXPECT_TRUE(box_.WaitForSyslogRegex(
                          "ERROR: Unable to reconnect: .*\\. 6 bytes of session data lost\\.")
                      .has_value());
    }
  }
}

}  // namespace

namespace {

// A held session whose terminal hangs up has nobody left to answer: the
// hold ends as if the user had quit, instead of waiting for a key forever.
TEST(ReadHoldKey, HungUpTerminalEndsTheHold) {
  vqm::testsupport::Sandbox box;
  RunResult r = box.Run([] {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 100;
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) return 101;
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::close(master);
    return ReadHoldKey();
  });
  EXPECT_EQ(r.status, ExitStatus::Exited(HOLD_TERMINATE)) << r.out << r.err;
}

}  // namespace
