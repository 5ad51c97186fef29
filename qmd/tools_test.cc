// qmctl, qmd and LRPC2Interface::Connect at the fixed daemon socket, inside
// the test sandbox: the daemon stand-in listens from a thread of this test
// on a socket that appears at /var/veltraneqm/<name> inside.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "lrpc2iface.h"
#include "peer.h"
#include "testsupport/binaries.h"
#include "testsupport/process.h"
#include "testsupport/sandbox.h"
#include "vqm/paths.h"

namespace {

using namespace std::chrono_literals;
using qmd::PeerScript;
using qmd::QmdPeer;
using vqm::testsupport::BuiltBinary;
using vqm::testsupport::ExitStatus;
using vqm::testsupport::MinimalEnv;
using vqm::testsupport::RunCaptured;
using vqm::testsupport::RunResult;
using vqm::testsupport::Sandbox;
using vqm::testsupport::SpawnOptions;
using Clock = std::chrono::steady_clock;

// The socket that qmctl and LRPC2Interface reach when the configuration names no other; ServePeer
// binds here unless given another path.
constexpr const char kSocket[] = "/var/veltraneqm/audit";

// Each test gets a fresh sandbox. Peers answer from threads of this test on sockets bound into it,
// and the tools run inside it through Exec or Run.
class ToolsTest : public ::testing::Test {
 protected:
  // A peer answering on /var/veltraneqm/<name> inside the sandbox.
  QmdPeer& ServePeer(const std::vector<std::string>& settings, const std::string& path = kSocket) {
    PeerScript script;
    std::string error;
    // A rejected setting fails the test with the parser's message, but the peer is still started
    // with the settings that were accepted.
    for (const auto& s : settings) EXPECT_TRUE(script.Set(s, &error)) << error;
    // Peers are held behind unique_ptr so that the reference returned stays valid when later peers
    // grow the vector.
    peers_.push_back(std::make_unique<QmdPeer>(script));
    // The bound descriptor is released from its wrapper and passed to Serve. A failure to serve is
    // recorded, but the peer is still returned.
    EXPECT_TRUE(peers_.back()->Serve(box_.BindUnixSocket(path).release(), &error)) << error;
    return *peers_.back();
  }

  // Writes the fixed configuration file inside the sandbox; the connect tests below show
  // LRPC2Interface reading it again on each Connect.
  void Config(const std::string& text) { box_.WriteFile(vqm::paths::kConfigFile, text); }

  // A socket bound into the sandbox stays a mount point, so one peer serves
  // every case of a table and is re-scripted between them.
  static void Rescript(QmdPeer& peer, const std::vector<std::string>& settings) {
    // The new script starts empty and replaces the current one whole, so nothing set for an
    // earlier case carries over into the next.
    PeerScript script;
    // With no error string, a rejected setting is reported by its own text.
    for (const auto& s : settings) EXPECT_TRUE(script.Set(s, nullptr)) << s;
    peer.Update([&](PeerScript& current) { current = script; });
  }

  RunResult Qmctl(std::vector<std::string> args) {
    // The built qmctl path becomes argv[0]; args is taken by value, so the caller's vector is left
    // as it was.
    args.insert(args.begin(), BuiltBinary("qmctl"));
    return box_.Exec(args);
  }

  Sandbox box_;
  std::vector<std::unique_ptr<QmdPeer>> peers_;  // stopped before the sandbox goes
  // Clearing here stops every peer while the sandbox still exists, so no serving thread outlives
  // the socket mounts it answers on.
  void TearDown() override { peers_.clear(); }
};

TEST_F(ToolsTest, QmctlReportsWhatTheDaemonAnswers) {
  struct Case {
    std::vector<std::string> settings;
    std::vector<std::string> args;
    const char* out;  // regular expression for the whole standard output
  };
  // Only levels 0 to 3 have names: 4, -1 and 7 all print not_set.
  const Case cases[] = {
      {{}, {"ping"}, "qmd at /var/veltraneqm/audit answered in [0-9]+\\.[0-9]{3} ms\n"},
      {{"audit-level=0"}, {"audit-level", "alice"}, "audit_if_possible\n"},
      {{"audit-level=1"}, {"audit-level", "alice"}, "no_audit\n"},
      {{"audit-level=2"}, {"audit-level", "alice"}, "audit_required\n"},
      {{"audit-level=3"}, {"audit-level", "alice"}, "use_sysrights\n"},
      {{"audit-level=4"}, {"audit-level", "alice"}, "not_set\n"},
      {{"audit-level=-1"}, {"audit-level", "alice"}, "not_set\n"},
      {{"audit-level=7"}, {"audit-level", "alice"}, "not_set\n"},
      {{"always-permitted=true"}, {"always-permitted", "root"}, "yes\n"},
      {{"always-permitted=false"}, {"always-permitted", "root"}, "no\n"},
  };
  // One peer serves the whole table, re-scripted before each case.
  QmdPeer& peer = ServePeer({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.settings.empty() ? "" : " " + c.settings[0]));
    Rescript(peer, c.settings);
    // The count taken before the run sets this case's request apart from those of earlier cases on
    // the shared peer.
    size_t before = peer.Requests().size();
    RunResult r = Qmctl(c.args);
    EXPECT_EQ(r.status, ExitStatus::Exited(0)) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
    EXPECT_EQ(r.err, "");
    // Only commands with an argument send a user name; ping has none, so its request is not
    // examined.
    if (c.args.size() > 1) {
      // The user name went out as given.
      auto requests = peer.Requests();
      ASSERT_EQ(requests.size(), before + 1);
      // The frame's raw bytes are searched as text, so this proves only that the name, such as
      // "alice", appears somewhere in it.
      std::string frame(requests.back().frame.begin(), requests.back().frame.end());
      EXPECT_NE(frame.find(c.args[1]), std::string::npos);
    }
  }
}

TEST_F(ToolsTest, QmctlFailsWithinTheConfiguredTime) {
  struct Case {
    const char* name;
    std::vector<std::string> settings;  // no peer at all when it holds "none"
    std::vector<std::string> args;
    const char* err;
  };
  const Case cases[] = {
      {"no daemon",
       {"none"},
       {"ping"},
       "qmctl: cannot connect to qmd at /var/veltraneqm/audit: Socket error (405)\n"},
      {"handshake refused",
       {"handshake=answer2"},
       {"ping"},
       "qmctl: cannot connect to qmd at /var/veltraneqm/audit: Invalid message handle or "
       "operation (406)\n"},
      {"connection closed",
       {"handshake=close"},
       {"ping"},
       "qmctl: cannot connect to qmd at /var/veltraneqm/audit: Socket closed (404)\n"},
      {"handshake stalls",
       {"handshake=stall"},
       {"ping"},
       "qmctl: cannot connect to qmd at /var/veltraneqm/audit: Timeout during operation "
       "(408)\n"},
      {"ping stalls",
       {"fault=10:stall"},
       {"ping"},
       "qmctl: qmd at /var/veltraneqm/audit did not answer: Unable to send lrpc2 message: 408 "
       "(Timeout during operation)\n"},
      {"garbled reply",
       {"fault=700:wrong-magic"},
       {"audit-level", "bob"},
       "qmctl: qmd at /var/veltraneqm/audit did not answer: Unable to send lrpc2 message: 405 "
       "(Socket error)\n"},
  };
  // Both timeouts are set to 1, so every failing case must end well inside the 5 s bound checked
  // below.
  Config("lrpc2.timeout=1\nlrpc.connect.timeout=1\n");
  QmdPeer* peer = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A "none" case runs before any peer is served, so nothing listens on the socket and connect
    // fails with 405. Once served, a socket stays mounted and a later "none" case would reach the
    // peer. The assertion enforces that order.
    if (c.settings[0] != "none") {
      if (!peer) peer = &ServePeer({});
      Rescript(*peer, c.settings);
    }
    ASSERT_TRUE(peer || c.settings[0] == "none") << "the case without a daemon comes first";
    auto start = Clock::now();
    RunResult r = Qmctl(c.args);
    // The stall cases must give up within this bound rather than wait on the peer.
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(r.status, ExitStatus::Exited(1));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(ToolsTest, QmctlUsesTheConfiguredSocketName) {
  // qmd.socket names only the socket; the tool places it under /var/veltraneqm, as the expected
  // output shows.
  Config("qmd.socket=audit2\n");
  ServePeer({}, "/var/veltraneqm/audit2");
  RunResult r = Qmctl({"ping"});
  EXPECT_EQ(r.status, ExitStatus::Exited(0)) << r.err;
  // rfind at 0 tests for a prefix, because the timing that follows varies from run to run.
  EXPECT_EQ(r.out.rfind("qmd at /var/veltraneqm/audit2 answered in ", 0), 0u) << r.out;
}

// Runs a program on the host with pipes (usage paths touch no fixed file).
RunResult RunOnHost(const std::string& program, const std::vector<std::string>& args) {
  // Runs outside the sandbox with a minimal environment. argv[0] is the bare program name, which
  // the expected messages use as their prefix.
  SpawnOptions o;
  o.path = BuiltBinary(program);
  o.argv = {program};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = MinimalEnv();
  return RunCaptured(std::move(o));
}

// Every case expects exit 2, nothing on standard output and a single error line followed by the
// pointer to --help.
TEST(ToolsUsage, BadUsageIsExitTwoWithOneClearLine) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int code;
    const char* err;
  };
  const Case cases[] = {
      {"qmctl", {}, 2, "qmctl: missing command\nTry 'qmctl --help' for more information.\n"},
      {"qmctl",
       {"stats"},
       2,
       "qmctl: unknown command 'stats'\nTry 'qmctl --help' for more information.\n"},
      {"qmctl",
       {"audit-level"},
       2,
       "qmctl: 'audit-level' needs a user name\nTry 'qmctl --help' for more information.\n"},
      {"qmctl",
       {"ping", "extra"},
       2,
       "qmctl: unexpected argument 'extra'\nTry 'qmctl --help' for more information.\n"},
      {"qmdpeer",
       {"--set", "colour=blue"},
       2,
       "qmdpeer: unknown setting: colour=blue\nTry 'qmdpeer --help' for more information.\n"},
      {"qmdpeer",
       {"--spool"},
       2,
       "qmdpeer: option '--spool' needs a value\nTry 'qmdpeer --help' for more information.\n"},
      {"qmdpeer",
       {"--spool", "rel"},
       2,
       "qmdpeer: the spool directory must be absolute\nTry 'qmdpeer --help' for more "
       "information.\n"},
      {"qmdpeer",
       {"--daemon"},
       2,
       "qmdpeer: unknown argument '--daemon'\nTry 'qmdpeer --help' for more information.\n"},
      {"qmd",
       {"--spool", "/tmp"},
       2,
       "qmd: unknown argument '--spool'\nTry 'qmd --help' for more information.\n"},
  };
  for (const Case& c : cases) {
    RunResult r = RunOnHost(c.program, c.args);
    EXPECT_EQ(r.status, ExitStatus::Exited(c.code)) << c.program;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ToolsUsage, HelpAndVersion) {
  for (const char* program : {"qmctl", "qmd", "qmdpeer"}) {
    RunResult help = RunOnHost(program, {"--help"});
    EXPECT_EQ(help.status, ExitStatus::Exited(0));
    // A prefix test: the help text must begin with "Usage: <program> ".
    EXPECT_EQ(help.out.rfind(std::string("Usage: ") + program + " ", 0), 0u) << help.out;
    RunResult version = RunOnHost(program, {"--version"});
    EXPECT_EQ(version.status, ExitStatus::Exited(0));
    EXPECT_EQ(version.out, std::string(program) + " (VeltraneQM) 3.3.1\n");
  }
}

// --- LRPC2Interface::Connect with the configuration of the fixed file ------

TEST_F(ToolsTest, ConnectTimeOutSetsTimedOutAndALaterConnectClearsIt) {
  // The first peer stalls the handshake on "stalled", the socket named in the configuration; the
  // second answers normally on the default socket and is peers_[1].
  ServePeer({"handshake=stall"}, "/var/veltraneqm/stalled");
  ServePeer({});
  Config("qmd.socket=stalled\nlrpc2.timeout=1\n");
  auto start = Clock::now();
  // The lambda runs in a process inside the sandbox; each nonzero return names the step that
  // failed, and r.err carries that process's error output.
  RunResult r = box_.Run([&] {
    LRPC2Interface iface;
    if (iface.timeout() != 1) return 10;
    if (iface.Connect(0)) return 11;
    // After a timed-out connect, both the flag and the last connect code must record the timeout.
    if (!iface.timedOut() || iface.lastConnectCode() != kLRPC2Timeout) return 12;
    // The next connect reads the file afresh.
    FILE* f = std::fopen(vqm::paths::kConfigFile, "w");
    if (!f) return 13;
    std::fputs("lrpc2.timeout=1\n", f);
    std::fclose(f);
    if (!iface.Connect(0)) return 14;
    if (iface.timedOut() || iface.lastConnectCode() != 0) return 15;
    iface.Ping();
    return 0;
  });
  EXPECT_EQ(r.status, ExitStatus::Exited(0)) << r.err;
  EXPECT_LT(Clock::now() - start, 5s);
  // Exactly one request, the ping, reaches the second peer.
  EXPECT_EQ(peers_[1]->Requests().size(), 1u);  // the ping
}

// A refused handshake must report kLRPC2InvalidOperation without setting timedOut, which is kept
// for timeouts alone.
TEST_F(ToolsTest, FailedConnectOtherThanTimeOutLeavesTimedOutClear) {
  ServePeer({"handshake=answer2"});
  RunResult r = box_.Run([&] {
    LRPC2Interface iface;
    if (iface.Connect(0)) return 10;
    // Returns 0 only when timedOut is clear and the code is the refusal; 11 and 12 tell the two
    // failures apart.
    return iface.timedOut() ? 11 : iface.lastConnectCode() == kLRPC2InvalidOperation ? 0 : 12;
  });
  EXPECT_EQ(r.status, ExitStatus::Exited(0)) << r.err;
}

// --- The qmdpeer program -----------------------------------------------------

TEST_F(ToolsTest, QmdPeerServesTheFixedSocketAndRecordsSessions) {
  // Detaches once listening, so the next command can connect at once.
  RunResult started = box_.Exec({BuiltBinary("qmdpeer"), "--set", "audit-level=3", "--set",
                                 "identifier=000102030405060708090a0b0c0d0e0f"});
  // qmdpeer exits 0 after detaching, leaving a daemon listening on the default socket inside the
  // sandbox.
  ASSERT_EQ(started.status, ExitStatus::Exited(0)) << started.err;

  RunResult level = Qmctl({"audit-level", "carol"});
  EXPECT_EQ(level.status, ExitStatus::Exited(0)) << level.err;
  // audit-level=3, given on the command line, maps to use_sysrights, as in the table test.
  EXPECT_EQ(level.out, "use_sysrights\n");

  RunResult session = box_.Run([] {
    LRPC2Interface iface;
    if (!iface.Connect(0)) return 10;
    LRPC2SessionStart s;
    s.user = "carol";
    s.args = {"-sh"};
    int status = -1;
    if (!iface.StartSession(s, &status) || status != 0) return 11;
    // Sends the 7 bytes of "hello\r\n" on stream 0.
    iface.SendSessionData({"hello\r\n", 7}, 0);
    iface.EndSession();
    return 0;
  });
  EXPECT_EQ(session.status, ExitStatus::Exited(0)) << session.err;
  // The spool directory is named after the identifier given to qmdpeer, written as a guid.
  const std::string dir =
      std::string(vqm::paths::kQmdSpoolDir) + "/03020100-0504-0706-0809-0a0b0c0d0e0f";
  // stream0 holds the raw bytes. events holds one data record (wire 0, sequence 1, length 7) and
  // then the end of the session.
  EXPECT_EQ(box_.ReadFile(dir + "/stream0"), std::optional<std::string>("hello\r\n"));
  EXPECT_EQ(box_.ReadFile(dir + "/events"),
            std::optional<std::string>("data wire=0 seq=1 len=7\nend\n"));

  // A second daemon on the same socket refuses to start.
  RunResult second = box_.Exec({BuiltBinary("qmdpeer"), "--foreground"});
  // The detached daemon still holds the socket, so a second daemon started in the foreground must
  // exit 1 and say that one is already listening.
  EXPECT_EQ(second.status, ExitStatus::Exited(1));
  EXPECT_EQ(second.err.rfind("qmdpeer: a daemon is already listening on /var/veltraneqm/audit", 0),
            0u)
      << second.err;
}

}  // namespace
