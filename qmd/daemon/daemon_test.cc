// The real daemon with its real store inside the test sandbox: sessions read
// back byte for byte, peer credentials and session ownership, kill -9 under
// load, the spool statuses at their limits and hostile clients beside a
// session that keeps recording.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/testing_client.h"
#include "lrpc2/connection.h"
#include "qmproto/fields.h"
#include "qmproto/message_table.h"
#include "store/journal.h"
#include "store/testing/read_back.h"
#include "testsupport/binaries.h"
#include "testsupport/process.h"
#include "testsupport/sandbox.h"
#include "vqm/paths.h"
#include "vqmfw_testing/standins.h"

namespace qmd {
namespace {

using namespace std::chrono_literals;
using qmd::store::testing::FirstBadLink;
using qmd::store::testing::StoredSession;
using qmd::testing::StartReply;
using qmd::testing::TestClient;
using vqm::testsupport::BuiltBinary;
using vqm::testsupport::Credentials;
using vqm::testsupport::ExitStatus;
using vqm::testsupport::MinimalEnv;
using vqm::testsupport::PasswdEntry;
using vqm::testsupport::Process;
using vqm::testsupport::RunningAsRealRoot;
using vqm::testsupport::RunResult;
using vqm::testsupport::Sandbox;
using vqm::testsupport::SpawnOptions;
using vqm::testsupport::StdioChoice;
using vqm::testsupport::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr const char kStore[] = "/var/veltraneqm/store";

// User and system CPU time of a process so far.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // utime and stime are the 12th and 13th fields after the name.
  for (int i = 1; i <= 13 && rest >> field; ++i)
    if (i >= 12) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class DaemonTest : public ::testing::Test {
 protected:
  void Config(const std::string& text) { box_.WriteFile(vqm::paths::kConfigFile, text); }

  // Starts qmd and waits until it listens.
  void StartDaemon(const std::string& path = BuiltBinary("qmd")) {
    SpawnOptions o;
    o.path = path;
    o.argv = {"qmd"};
    o.env = MinimalEnv();
    o.sandbox = &box_;
    o.pty = false;
    o.stdio = {StdioChoice::Null(), StdioChoice::Pipe(), StdioChoice::Pipe()};
    daemon_.emplace(vqm::testsupport::Spawn(o));
    auto ready = box_.WaitForSyslog("listening on", 20s);
    ASSERT_TRUE(ready) << daemon_->Output(vqm::testsupport::Stream::kStderr);
  }

  // The stored session once `done` holds for it (the writer thread lands
  // rows shortly after the replies), or what it was at the deadline.
  StoredSession Stored(const std::string& guid,
                       const std::function<bool(const StoredSession&)>& done) {
    std::optional<StoredSession> s;
    for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
      RunResult r = box_.Run([&] {
        auto read = store::testing::ReadSession(kStore, guid);
        if (!read) return 3;
        std::fputs(store::testing::Serialize(*read).c_str(), stdout);
        return 0;
      });
      if (r.status == ExitStatus::Exited(0)) s = store::testing::Deserialize(r.out);
      if (s && done(*s)) return *s;
      std::this_thread::sleep_for(100ms);  // polling the store with a deadline
    }
    // What there is to know about why not.
    std::string why =
        s ? "last read: state " + s->state + ", " + std::to_string(s->events.size()) + " events"
          : "never read";
    std::optional<ExitStatus> ended = daemon_ ? daemon_->TryWait() : std::nullopt;
    if (ended) why += "; the daemon ended: " + ended->ToString();
    for (const auto& rec : box_.SyslogRecords())
      if (rec.severity <= LOG_WARNING) why += "\nlogged: " + rec.message;
    ADD_FAILURE() << "session " << guid << " did not reach the expected state (" << why << ")";
    return s.value_or(StoredSession{});
  }
  // Guids of every stored session, oldest first.
  std::vector<std::string> StoredGuids() {
    RunResult r = box_.Run([] {
      for (const std::string& g : store::testing::ListSessions(kStore))
        std::printf("%s\n", g.c_str());
      return 0;
    });
    std::vector<std::string> out;
    for (size_t pos = 0, nl; (nl = r.out.find('\n', pos)) != std::string::npos; pos = nl + 1)
      out.push_back(r.out.substr(pos, nl - pos));
    return out;
  }

  StoredSession StoredInState(const std::string& guid, const std::string& state,
                              size_t events = 0) {
    return Stored(guid, [&](const StoredSession& s) {
      return s.state == state && s.events.size() >= events;
    });
  }

  Sandbox box_;
  std::optional<Process> daemon_;
};

// Whole sessions through the protocol, read back from the database: every
// byte in order, on the right stream, with the client's claims, the peer's
// credentials and an intact chain.
TEST_F(DaemonTest, SessionReadsBackByteForByte) {
  StartDaemon();
  TestClient client(box_);
  ASSERT_TRUE(client.connected());
  StartReply s = client.Start("root", {"-veltraneqm", "-c", "echo hi"});
  ASSERT_EQ(s.code, 0);
  ASSERT_TRUE(s.audit);
  ASSERT_EQ(s.status, 0);
  ASSERT_EQ(s.identifier->size(), 16u);
  ASSERT_FALSE(s.token->empty());

  std::string binary;
  for (int i = 0; i < 5000; ++i) binary += static_cast<char>(i * 31);
  struct Piece {
    int32_t wire;  // -1 window size, -2 process group
    std::string data;
    int64_t stream;
    std::string stored;
  };
  const std::vector<Piece> pieces = {
      {-2, "4321", 5, "4321"},
      {-1, "", 4, "80 24"},
      {0, "$ ", 1, "$ "},
      {1, "echo hi\r", 2, "echo hi\r"},
      {0, "hi\r\n", 1, "hi\r\n"},
      {2, std::string("\0err\xff", 5), 3, std::string("\0err\xff", 5)},
      {0, "", 1, ""},
      {0, binary, 1, binary},
      {-1, "", 4, "132 50"},
  };
  for (const Piece& p : pieces) {
    if (p.wire == -2) {
      EXPECT_EQ(client.Pgid(std::stoi(p.data)), 0);
    } else if (p.wire == -1) {
      int cols = std::stoi(p.stored), rows = std::stoi(p.stored.substr(p.stored.find(' ')));
      EXPECT_EQ(client.Window(cols, rows), 0);
    } else {
      EXPECT_EQ(client.Data(p.wire, p.data), 0);
    }
  }
  EXPECT_EQ(client.End(), 0);

  StoredSession st = StoredInState(s.guid(), "ended");
  ASSERT_EQ(st.events.size(), pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(st.events[i].stream, pieces[i].stream) << i;
    EXPECT_EQ(st.events[i].data, pieces[i].stored) << i;
  }
  EXPECT_EQ(FirstBadLink(st), 0u);
  EXPECT_EQ(st.claimed_user, "root");
  EXPECT_EQ(st.peer_uid, static_cast<int64_t>(::geteuid()));
  EXPECT_EQ(st.user_mismatch, 0);
  EXPECT_EQ(st.tty, "/dev/pts/7");
  EXPECT_EQ(st.login_tty, "pts/7");
  EXPECT_EQ(st.host, "client.example");
  EXPECT_EQ(st.ip, "10.1.2.3");
  EXPECT_EQ(st.argv, "[\"-veltraneqm\",\"-c\",\"echo hi\"]");
  EXPECT_FALSE(st.has_parent);
  EXPECT_EQ(st.bytes_out, static_cast<int64_t>(2 + 4 + 5 + binary.size()));
  EXPECT_EQ(st.bytes_in, 8);

  // A nested session names its parent; a forwarded id that is no GUID is
  // not stored.
  TestClient nested(box_);
  StartReply child = nested.Start("root", {"-veltraneqm"}, s.guid());
  ASSERT_EQ(child.status, 0);
  TestClient bogus(box_);
  StartReply orphan = bogus.Start("root", {"-veltraneqm"}, "not-a-guid");
  ASSERT_EQ(orphan.status, 0);
  StoredSession c = StoredInState(child.guid(), "in_progress");
  EXPECT_TRUE(c.has_parent);
  EXPECT_EQ(c.parent_guid, s.guid());
  EXPECT_FALSE(StoredInState(orphan.guid(), "in_progress").has_parent);
}

// A session belongs to the connection that started or resumed it and to
// its uid: nobody else writes into it or resumes it, and a user claiming
// to be someone else is recorded as what they are.
TEST_F(DaemonTest, PeerCredentialsGuardSessions) {
  box_.AddPasswdEntry(PasswdEntry{"alice", 4101, 4101, "", "/", "/bin/sh"});
  box_.AddPasswdEntry(PasswdEntry{"bob", 4102, 4102, "", "/", "/bin/sh"});
  StartDaemon();
  std::optional<Credentials> alice, bob;
  if (RunningAsRealRoot()) {
    alice = Credentials{4101, 4101, {}};
    bob = Credentials{4102, 4102, {}};
  }

  TestClient owner(box_, alice);
  ASSERT_TRUE(owner.connected());
  StartReply s = owner.Start(alice ? "alice" : "root");
  ASSERT_EQ(s.code, 0);
  ASSERT_EQ(s.status, 0);
  ASSERT_EQ(owner.Data(0, "first"), 0);

  // Data without a session, and a resume with a wrong token: refused and the
  // connection closed.
  TestClient stranger(box_, alice);
  EXPECT_EQ(stranger.Data(0, "sneaky"), -kLRPC2SocketClosed);
  TestClient guesser(box_, alice);
  std::string wrongToken = *s.token;
  wrongToken[0] ^= 1;
  EXPECT_EQ(guesser.Resume(*s.identifier, wrongToken), -kLRPC2SocketClosed);
  EXPECT_TRUE(box_.WaitForSyslog("with a wrong token"));

  if (RunningAsRealRoot()) {
    // Another uid with the right token still cannot take the session over.
    TestClient thief(box_, bob);
    EXPECT_EQ(thief.Resume(s), -kLRPC2SocketClosed);
    EXPECT_TRUE(box_.WaitForSyslog("refusing the connection of uid 4102"));
    // Bob claiming to be alice is recorded, marked, under his own uid.
    TestClient liar(box_, bob);
    StartReply lie = liar.Start("alice");
    ASSERT_EQ(lie.status, 0);
    StoredSession l = StoredInState(lie.guid(), "in_progress");
    EXPECT_EQ(l.claimed_user, "alice");
    EXPECT_EQ(l.peer_uid, 4102);
    EXPECT_EQ(l.user_mismatch, 1);
  }
  ASSERT_EQ(owner.Data(0, "second"), 0);

  // The owner's shell reconnects: the new connection continues the same
  // recording, the old one may no longer write.
  TestClient again(box_, alice);
  again.set_next_sequence(owner.next_sequence());
  ASSERT_EQ(again.Resume(s), 0);
  EXPECT_EQ(owner.Data(0, "stale"), -kLRPC2SocketClosed);
  ASSERT_EQ(again.Data(0, "third"), 0);
  ASSERT_EQ(again.End(), 0);
  StoredSession st = StoredInState(s.guid(), "ended");
  ASSERT_EQ(st.events.size(), 3u);
  EXPECT_EQ(st.events[0].data, "first");
  EXPECT_EQ(st.events[1].data, "second");
  EXPECT_EQ(st.events[2].data, "third");
  EXPECT_EQ(st.user_mismatch, 0);
  EXPECT_EQ(FirstBadLink(st), 0u);
}

std::string Chunk(int session, int n) {
  std::string d = "s" + std::to_string(session) + " n" + std::to_string(n) + " ";
  d.append(static_cast<size_t>(100 + n % 900), static_cast<char>('a' + n % 26));
  return d;
}

// kill -9 while several sessions stream: after a restart every reply the
// clients got is backed by its bytes, in order; the sessions are
// interrupted and continue when their shells resume them.
TEST_F(DaemonTest, KillNineUnderLoadKeepsEveryAcknowledgedByte) {
  StartDaemon();
  constexpr int kSessions = 4;
  std::vector<std::unique_ptr<TestClient>> clients;
  std::vector<StartReply> starts;
  for (int i = 0; i < kSessions; ++i) {
    clients.push_back(std::make_unique<TestClient>(box_));
    starts.push_back(clients.back()->Start("root"));
    ASSERT_EQ(starts.back().status, 0);
  }
  // Each round sends one piece per session before reading any reply, so the
  // kill lands with requests in flight.
  std::vector<int> acked(kSessions, 0);
  for (int round = 0; round < 400; ++round) {
    std::vector<LRPC2MessagePtr> requests;
    if (round == 300) daemon_->Signal(SIGKILL);
    for (int i = 0; i < kSessions; ++i) {
      int code = 0;
      qmproto::Builder b(kMsgQMSessionData2);
      std::string d = Chunk(i, round);
      LRPC2MessagePtr request =
          b.Int32(0).Blob(d.data(), d.size()).UInt64(static_cast<uint64_t>(round + 1)).Finish();
      LRPC2MessagePtr reply = clients[static_cast<size_t>(i)]->Transact(request.get(), &code);
      if (reply && qmproto::Reader(reply.get()).Int32() == 0 &&
          acked[static_cast<size_t>(i)] == round)
        acked[static_cast<size_t>(i)] = round + 1;
    }
  }
  EXPECT_TRUE(daemon_->Wait(20s).signaled());
  for (int a : acked) EXPECT_GE(a, 300);
  clients.clear();

  StartDaemon();
  for (int i = 0; i < kSessions; ++i) {
    StoredSession st = StoredInState(starts[static_cast<size_t>(i)].guid(), "interrupted",
                                     static_cast<size_t>(acked[static_cast<size_t>(i)]));
    ASSERT_GE(st.events.size(), static_cast<size_t>(acked[static_cast<size_t>(i)]));
    for (int n = 0; n < acked[static_cast<size_t>(i)]; ++n)
      ASSERT_EQ(st.events[static_cast<size_t>(n)].data, Chunk(i, n))
          << "session " << i << " piece " << n;
    EXPECT_EQ(FirstBadLink(st), 0u);
  }
  TestClient back(box_);
  back.set_next_sequence(401);  // the pieces above went up to 400
  ASSERT_EQ(back.Resume(starts[0]), 0);
  ASSERT_EQ(back.Data(0, "after the crash"), 0);
  ASSERT_EQ(back.End(), 0);
  StoredSession st = StoredInState(starts[0].guid(), "ended");
  EXPECT_EQ(st.events.back().data, "after the crash");
  EXPECT_EQ(FirstBadLink(st), 0u);
}

// Status 1 below the free-space minimum, 2 at the size maximum; data sent
// while refused is not recorded.
TEST_F(DaemonTest, SpoolStatusesAtTheConfiguredLimits) {
  struct Case {
    const char* config;
    int32_t status;
    bool startRefused;  // the limit already holds at session start
  };
  const Case cases[] = {
      // More free space than any test machine has.
      {"qmd.store.min.free.mb: 1073741823\n", 1, true},
      {"qmd.store.min.free.mb: 0\nqmd.store.max.mb: 1\n", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    box_.Remove(kStore);
    Config(c.config);
    StartDaemon();
    TestClient client(box_);
    StartReply s = client.Start("root");
    ASSERT_EQ(s.code, 0);
    EXPECT_TRUE(s.audit);
    if (c.startRefused) {
      EXPECT_EQ(s.status, c.status);
      EXPECT_FALSE(s.identifier);
    } else {
      ASSERT_EQ(s.status, 0);
      // Fill the store past its maximum; the daemon notices within a second
      // or so.
      std::string big(512 << 10, 'x');
      int32_t status = 0;
      for (auto deadline = Clock::now() + 20s; status == 0 && Clock::now() < deadline;)
        status = client.Data(0, big);
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(client.Window(80, 24), c.status);
      EXPECT_EQ(client.End(), 0);
    }
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(20s), ExitStatus::Exited(0));
  }
}

// Garbage, a slow handshake, a huge length, a flood of connections and a
// request the daemon does not serve: each is refused or answered without
// disturbing a session that records all the while.
TEST_F(DaemonTest, HostileClientsLeaveARecordingSessionAlone) {
  Config("qmd.handshake.timeout: 1\nqmd.max.connections: 64\n");
  StartDaemon();
  ASSERT_EQ(box_.ReadFile("/proc/" + std::to_string(daemon_->pid()) + "/comm"), "qmd\n");
  TestClient recorder(box_);
  StartReply s = recorder.Start("root");
  ASSERT_EQ(s.status, 0);
  int pieces = 0;
  auto record = [&] {
    ASSERT_EQ(recorder.Data(0, "piece " + std::to_string(pieces)), 0);
    ++pieces;
  };
  // Whether the daemon closed `fd` (end of file) within the deadline.
  auto closedByDaemon = [&](int fd, std::chrono::seconds limit) {
    char buf[64];
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
      box_.DrainSyslog();
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  auto handshaken = [&] {
    UniqueFd fd = qmd::testing::ConnectInside(box_);
    uint32_t word = 3, answer = 0;
    EXPECT_EQ(::write(fd.get(), &word, 4), 4);
    EXPECT_EQ(::read(fd.get(), &answer, 4), 4);
    return fd;
  };
  struct Hostile {
    const char* name;
    std::string bytes;
    bool handshake;
  };
  std::string hugeHeader("\x12\x80\xcd\xab\xff\xff\xff\x7f", 8);
  const Hostile hostile[] = {
      {"wrong protocol word", std::string("\x02\x00\x00\x00", 4), false},
      {"garbage after the handshake", std::string(64, '\xee'), true},
      {"huge length", hugeHeader, true},
      {"length below a frame", std::string("\x12\x80\xcd\xab\x05\x00\x00\x00", 8), true},
      {"frame that does not parse",
       std::string("\x12\x80\xcd\xab\x0c\x00\x00\x00\x0a\x00\x09\x00", 12), true},
      {"silence (slow handshake)", "", false},
  };
  for (const Hostile& h : hostile) {
    SCOPED_TRACE(h.name);
    UniqueFd fd = h.handshake ? handshaken() : qmd::testing::ConnectInside(box_);
    ASSERT_TRUE(fd.valid());
    if (!h.bytes.empty()) {
      ASSERT_EQ(::write(fd.get(), h.bytes.data(), h.bytes.size()),
                static_cast<ssize_t>(h.bytes.size()));
    }
    EXPECT_TRUE(closedByDaemon(fd.get(), 10s));
    record();
  }

  // A request the daemon does not serve: a refusal, and the connection
  // stays usable.
  TestClient curious(box_);
  LRPC2MessagePtr unserved = qmproto::Builder(94).String("qmd.socket").Finish();
  int code = 0;
  LRPC2MessagePtr refusal = curious.Transact(unserved.get(), &code);
  ASSERT_TRUE(refusal) << code;
  uint16_t type = 99;
  LRPC2MsgGetType(refusal.get(), &type);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(qmproto::Reader(refusal.get()).Int32(), -95);
  EXPECT_EQ(curious.Ping(), 0);
  record();

  // Floods of thousands of connections, past the connection limit, then
  // past the descriptors the daemon has: those it cannot hold are closed at
  // once, the silent rest at the handshake deadline, and the session records
  // on. Meanwhile the daemon waits rather than spins, and serves new
  // clients afterwards.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlimit saved = files;
  files.rlim_cur = files.rlim_max = std::max<rlim_t>(files.rlim_max, 8192);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  constexpr int kFlood = 3000;
  struct Flood {
    const char* name;
    rlim_t daemonFiles;  // 0: as it started
  };
  // The daemon uses about twenty descriptors of its own.
  const Flood floods[] = {{"past the connection limit", 0}, {"past the descriptors", 40}};
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.name);
    if (f.daemonFiles) {
      const rlimit fewer{f.daemonFiles, f.daemonFiles};
      ASSERT_EQ(::prlimit(daemon_->pid(), RLIMIT_NOFILE, &fewer, nullptr), 0);
    }
    double cpuBefore = CpuSeconds(daemon_->pid());
    auto floodStart = Clock::now();
    std::vector<UniqueFd> flood = qmd::testing::ConnectManyInside(box_, kFlood);
    ASSERT_EQ(flood.size(), static_cast<size_t>(kFlood));
    record();
    size_t open = flood.size();
    for (auto deadline = Clock::now() + 60s; open > 0 && Clock::now() < deadline;) {
      open = 0;
      for (auto& fd : flood) {
        if (!fd.valid()) continue;
        char byte;
        ssize_t n = ::recv(fd.get(), &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN))
          fd = UniqueFd();
        else
          ++open;
      }
      box_.DrainSyslog();
      if (open > 0) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(open, 0u) << "connections kept past the handshake deadline";
    double busy = CpuSeconds(daemon_->pid()) - cpuBefore;
    double wall = std::chrono::duration<double>(Clock::now() - floodStart).count();
    EXPECT_LT(busy, 0.5 * wall) << "the daemon spun: " << busy << " s of CPU in " << wall << " s";
    record();
    TestClient after(box_);
    ASSERT_TRUE(after.connected());
    EXPECT_EQ(after.Ping(), 0);
    record();
  }
  // The recorder and the curious client held two of the 64 places, and
  // fewer still fit in 40 descriptors.
  RunResult status = box_.Exec({BuiltBinary("qmctl"), "status"});
  size_t at = status.out.find("refused: ");
  ASSERT_NE(at, std::string::npos) << status.out;
  EXPECT_GE(std::stoi(status.out.substr(at + 9)), 2 * (kFlood - (64 - 2))) << status.out;
  EXPECT_EQ(recorder.End(), 0);
  StoredSession st = StoredInState(s.guid(), "ended");
  ASSERT_EQ(st.events.size(), static_cast<size_t>(pieces));
  for (int i = 0; i < pieces; ++i)
    EXPECT_EQ(st.events[static_cast<size_t>(i)].data, "piece " + std::to_string(i));
}

// Nobody reads the log socket (a stalled syslog daemon; the socket holds a
// few lines only): the daemon's lines wait, its replies do not, and the
// lines arrive once the log is read again.
TEST_F(DaemonTest, AStalledSyslogDoesNotStallReplies) {
  StartDaemon();
  constexpr int kSessions = 20;
  // Connected first: the harness reads the log while it runs processes.
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < kSessions; ++i) {
    clients.push_back(std::make_unique<TestClient>(box_));
    ASSERT_TRUE(clients.back()->connected());
  }
  // From here on, only the daemon touches the log socket.
  std::string last;
  for (auto& c : clients) {
    StartReply s = c->Start("root");
    ASSERT_EQ(s.status, 0);
    ASSERT_EQ(c->Data(0, "typed"), 0);
    ASSERT_EQ(c->End(), 0);
    last = s.guid();
  }
  EXPECT_TRUE(box_.WaitForSyslog("session " + last + " ended"));
}

// NSSGetPasswdDataByUID answers from the passwd database; when the login
// shell is the audit shell, with the real shell kept beside a link to it, or
// else the one from the settings.
TEST_F(DaemonTest, PasswdAnswersWithARealShellForAuditShellLogins) {
  box_.WriteFile(vqm::paths::kInstalledShell, "#!/bin/sh\n", 0755);
  box_.Symlink(vqm::paths::kInstalledShell, "/usr/bin/qsh");
  box_.WriteFile("/usr/bin/qsh.qmaudit", "#!/bin/sh\n", 0755);
  box_.AddPasswdEntry(
      PasswdEntry{"carol", 4201, 4201, "Carol", "/home/carol", vqm::paths::kInstalledShell});
  box_.AddPasswdEntry(
      PasswdEntry{"dave", 4202, 4202, "", "/home/dave", vqm::paths::kInstalledShell});
  box_.AddPasswdEntry(PasswdEntry{"erin", 4203, 4203, "", "/home/erin", "/bin/sh"});
  box_.AddPasswdEntry(PasswdEntry{"fred", 4204, 4204, "", "/home/fred", "/usr/bin/qsh"});
  // The configured shell is itself linked to the audit shell.
  box_.AddPasswdEntry(
      PasswdEntry{"gina", 4205, 4205, "", "/home/gina", vqm::paths::kInstalledShell});
  Config(
      "qmd.realshell.default: /bin/dash\nqmd.realshell.list: carol=/bin/zsh,gina=/usr/bin/qsh\n");
  StartDaemon();
  struct Case {
    uint32_t uid;
    bool found;
    const char* name;
    const char* shell;
  };
  const Case cases[] = {
      {4201, true, "carol", "/bin/zsh"},
      {4202, true, "dave", "/bin/dash"},
      {4203, true, "erin", "/bin/sh"},
      {4204, true, "fred", "/usr/bin/qsh.qmaudit"},
      {4205, true, "gina", "/usr/bin/qsh.qmaudit"},
      {4299, false, "", ""},
  };
  TestClient client(box_);
  for (const Case& c : cases) {
    LRPC2MessagePtr request = qmproto::Builder(kMsgNSSGetPasswdDataByUID).UInt32(c.uid).Finish();
    int code = 0;
    LRPC2MessagePtr reply = client.Transact(request.get(), &code);
    ASSERT_TRUE(reply) << code;
    qmproto::Reader r(reply.get());
    EXPECT_EQ(r.Bool(), c.found) << c.uid;
    if (!c.found) continue;
    EXPECT_EQ(r.String().value_or(""), c.name);
    EXPECT_EQ(r.String().value_or(""), "x");  // never the password hash
    EXPECT_EQ(r.UInt32(), c.uid);
    r.UInt32();
    r.String();
    r.String();
    EXPECT_EQ(r.String().value_or(""), c.shell);
    EXPECT_TRUE(r.ok() && r.AtEnd());
  }
}

// SIGTERM ends the daemon cleanly: the socket goes, open sessions are
// marked interrupted, and the next daemon lets their shells resume them.
TEST_F(DaemonTest, SigtermEndsCleanlyAndSessionsResumeLater) {
  StartDaemon();
  TestClient client(box_);
  StartReply s = client.Start("root");
  ASSERT_EQ(client.Data(0, "before"), 0);
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(20s), ExitStatus::Exited(0));
  EXPECT_FALSE(box_.Stat(vqm::paths::kDefaultSocket));
  EXPECT_EQ(StoredInState(s.guid(), "interrupted", 1).events[0].data, "before");

  StartDaemon();
  TestClient again(box_);
  again.set_next_sequence(client.next_sequence());
  ASSERT_EQ(again.Resume(s), 0);
  ASSERT_EQ(again.Data(0, "after"), 0);
  StoredSession st = StoredInState(s.guid(), "resumed", 2);
  EXPECT_EQ(st.events[1].data, "after");
  EXPECT_EQ(FirstBadLink(st), 0u);
  // The store stays root's.
  auto dir = box_.Stat(kStore);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->st_mode & 07777, 0700u);
}

// A shell whose connection dropped before an answer came sends the piece
// again under its number: whether the daemon kept running or restarted in
// between (its highest number then comes back from the store), the piece is
// acknowledged and recorded once. Unnumbered pieces (0) always count.
TEST_F(DaemonTest, APieceSentAgainAfterAReconnectIsStoredOnce) {
  StartDaemon();
  TestClient first(box_);
  StartReply s = first.Start("root");
  ASSERT_EQ(s.status, 0);
  ASSERT_EQ(first.Data(0, "one"), 0);  // 1
  ASSERT_EQ(first.Window(80, 24), 0);  // 2
  TestClient second(box_);             // the same shell, new connection
  ASSERT_EQ(second.Resume(s), 0);
  second.set_next_sequence(2);
  ASSERT_EQ(second.Window(80, 24), 0);  // 2 again
  second.set_next_sequence(1);
  ASSERT_EQ(second.Data(0, "one"), 0);  // 1 again, older still
  ASSERT_EQ(second.Data(1, "two"), 0);  // 2 again, as another stream
  second.set_next_sequence(3);
  ASSERT_EQ(second.Data(2, "three"), 0);  // 3
  daemon_->Signal(SIGKILL);
  EXPECT_TRUE(daemon_->Wait(20s).signaled());

  StartDaemon();
  TestClient third(box_);
  ASSERT_EQ(third.Resume(s), 0);
  third.set_next_sequence(3);
  ASSERT_EQ(third.Data(2, "three"), 0);  // 3 again, after the restart
  ASSERT_EQ(third.Data(0, "four"), 0);   // 4
  for (int i = 0; i < 2; ++i) {
    int code = 0;
    LRPC2MessagePtr unnumbered =
        qmproto::Builder(kMsgQMSessionData2).Int32(0).Blob("zero", 4).UInt64(0).Finish();
    LRPC2MessagePtr reply = third.Transact(unnumbered.get(), &code);
    ASSERT_TRUE(reply) << code;
    EXPECT_EQ(qmproto::Reader(reply.get()).Int32(), 0);
  }
  ASSERT_EQ(third.End(), 0);

  StoredSession st = StoredInState(s.guid(), "ended");
  std::vector<std::string> data;
  for (const auto& e : st.events) data.push_back(e.data);
  EXPECT_EQ(data, (std::vector<std::string>{"one", "80 24", "three", "four", "zero", "zero"}));
  EXPECT_EQ(FirstBadLink(st), 0u);
}

// A piece refused for want of space may be sent again after later pieces were
// stored (the shell holds several in flight): it is stored then, not taken
// for a piece whose answer was lost, also when the daemon restarted in
// between. Sent once more, it is only acknowledged.
TEST_F(DaemonTest, APieceRefusedForSpaceIsStoredWhenSentAgain) {
  RunResult df = box_.Exec({"/usr/bin/stat", "-f", "-c", "%a %S", "/var"});
  ASSERT_EQ(df.status, ExitStatus::Exited(0)) << df.err;
  unsigned long long blocks = 0, blockSize = 0;
  ASSERT_EQ(std::sscanf(df.out.c_str(), "%llu %llu", &blocks, &blockSize), 2) << df.out;
  const unsigned long long freeMb = blocks * blockSize >> 20;
  ASSERT_GT(freeMb, 1000u);
  // The minimum sits 100 MB under what is free: a 200 MB file crosses it.
  Config("qmd.store.min.free.mb: " + std::to_string(freeMb - 100) + "\n");
  StartDaemon();

  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "daemon restarted before the piece comes back" : "same daemon");
    TestClient client(box_);
    StartReply s = client.Start("root");
    ASSERT_EQ(s.status, 0);

    // Sends numbered pieces until the answer is `want` (the daemon looks at
    // its free space about once a second); the accepted ones are recorded.
    std::vector<std::string> stored;
    auto sendUntil = [&](int32_t want, const std::string& text) {
      for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
        int32_t status = client.Data(0, text);
        if (status == 0) stored.push_back(text);
        if (status == want) return true;
        std::this_thread::sleep_for(20ms);
      }
      return false;
    };
    ASSERT_EQ(client.Data(0, "one"), 0);
    stored.push_back("one");
    box_.WriteFile("/var/ballast", std::string(200 << 20, 'b'));
    const uint64_t refused = client.next_sequence();
    ASSERT_TRUE(sendUntil(1, "before"));
    const uint64_t firstRefused = client.next_sequence() - 1;
    ASSERT_GE(firstRefused, refused);
    box_.Remove("/var/ballast");
    ASSERT_TRUE(sendUntil(0, "after"));

    std::optional<TestClient> resumed;
    TestClient* sender = &client;
    if (restart) {
      daemon_->Signal(SIGKILL);
      EXPECT_TRUE(daemon_->Wait(20s).signaled());
      StartDaemon();
      resumed.emplace(box_);
      ASSERT_EQ(resumed->Resume(s), 0);
      sender = &*resumed;
    }
    for (int i = 0; i < 2; ++i) {
      sender->set_next_sequence(firstRefused);
      ASSERT_EQ(sender->Data(0, "again"), 0);
    }
    stored.push_back("again");
    ASSERT_EQ(sender->End(), 0);

    StoredSession st = StoredInState(s.guid(), "ended");
    std::vector<std::string> data;
    for (const auto& e : st.events) data.push_back(e.data);
    EXPECT_EQ(data, stored);
    ASSERT_FALSE(st.events.empty());
    EXPECT_EQ(st.events.back().seq, static_cast<int64_t>(firstRefused));
    EXPECT_EQ(FirstBadLink(st), 0u);
  }
}

// When a turn's records cannot be journalled (the store's file system is
// full), nothing of it is acknowledged as done: data is answered with status
// 1, and a session end, whose answer carries no status, closes the connection
// instead, so the shell does not take its session for ended. Once there is
// room again the session ends normally.
TEST_F(DaemonTest, NothingThatCouldNotBeJournalledIsAcknowledged) {
  Config("qmd.store.min.free.mb: 0\n");
  RunResult mounted = box_.Run([] {
    ::mkdir("/var/veltraneqm", 0755);
    ::mkdir(kStore, 0700);
    if (::mount("tmpfs", kStore, "tmpfs", 0, "size=24m,mode=0700") != 0) return 1;
    return 0;
  });
  ASSERT_EQ(mounted.status, ExitStatus::Exited(0));
  StartDaemon();
  TestClient client(box_);
  StartReply s = client.Start("root");
  ASSERT_EQ(s.status, 0);
  ASSERT_EQ(client.Data(0, "kept"), 0);

  // The file system allocates whole pages, so an append that fits in the
  // journal's last page would still succeed when it is full. Pieces of data
  // first end the journal exactly at a page boundary.
  auto journalSize = [this]() -> long long {
    RunResult r = box_.Run([] {
      long long size = -1;
      std::vector<uint64_t> segments = store::ListJournalSegments(kStore);
      struct stat st {};
      if (!segments.empty() &&
          ::stat(store::JournalSegmentPath(kStore, segments.back()).c_str(), &st) == 0)
        size = st.st_size;
      std::printf("%lld", size);
      return 0;
    });
    return std::atoll(r.out.c_str());
  };
  const long long before = journalSize();
  ASSERT_EQ(client.Data(0, ""), 0);
  const long long emptyPiece = journalSize() - before;
  ASSERT_GT(emptyPiece, 0);
  const long long page = ::sysconf(_SC_PAGESIZE);
  const long long pad = (page - (journalSize() + emptyPiece) % page) % page;
  ASSERT_EQ(client.Data(0, std::string(static_cast<size_t>(pad), 'p')), 0);
  ASSERT_EQ(journalSize() % page, 0);
  // The store's writer is done before the file system fills, so nothing it
  // does frees room afterwards.
  StoredInState(s.guid(), "in_progress", 3);

  const std::string ballast = std::string(kStore) + "/ballast";
  RunResult filled = box_.Run([&ballast] {
    int fd = ::open(ballast.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    static char block[1 << 16];
    while (::write(fd, block, sizeof block) > 0) {
    }
    while (::write(fd, block, 1) > 0) {
    }
    ::close(fd);
    return 0;
  });
  ASSERT_EQ(filled.status, ExitStatus::Exited(0));
  EXPECT_EQ(client.Data(0, "refused"), 1);
  EXPECT_NE(client.End(), 0);

  box_.Remove(ballast);
  TestClient again(box_);
  ASSERT_EQ(again.Resume(s), 0);
  ASSERT_EQ(again.End(), 0);
  StoredSession st = StoredInState(s.guid(), "ended");
  std::vector<std::string> data;
  for (const auto& e : st.events) data.push_back(e.data);
  EXPECT_EQ(data,
            (std::vector<std::string>{"kept", "", std::string(static_cast<size_t>(pad), 'p')}));
}

}  // namespace
}  // namespace qmd

namespace qmd {
namespace {

// qmctl status: down, then up with its store, limits and the open session;
// the details only for root.
TEST_F(DaemonTest, QmctlStatusShowsTheDaemon) {
  Config("qmd.store.max.mb: 512\n");
  RunResult down = box_.Exec({BuiltBinary("qmctl"), "status"});
  EXPECT_EQ(down.status, ExitStatus::Exited(1));
  EXPECT_EQ(down.out, "qmd is not running at /var/veltraneqm/audit\n");
  StartDaemon();
  TestClient client(box_);
  StartReply s = client.Start("root");
  ASSERT_EQ(s.status, 0);
  RunResult up = box_.Exec({BuiltBinary("qmctl"), "status"});
  EXPECT_EQ(up.status, ExitStatus::Exited(0)) << up.err;
  for (const std::string& line :
       {std::string("qmd is running at /var/veltraneqm/audit"),
        std::string("store: /var/veltraneqm/store ("), std::string("size maximum: 512.0 MiB"),
        std::string("spool status: 0 (accepting data)"), std::string("open sessions: 1"),
        "  " + s.guid() + " uid=0 state=in_progress connected"})
    EXPECT_NE(up.out.find(line), std::string::npos) << line << "\nin:\n" << up.out;
  if (RunningAsRealRoot()) {
    vqm::testsupport::RunOptions asUser;
    asUser.credentials = Credentials{4301, 4301, {}};
    RunResult user = box_.Exec({BuiltBinary("qmctl"), "status"}, asUser);
    EXPECT_EQ(user.status, ExitStatus::Exited(0)) << user.err;
    EXPECT_NE(user.out.find("shown to root only"), std::string::npos) << user.out;
    EXPECT_EQ(user.out.find(s.guid()), std::string::npos);
  }
}

}  // namespace
}  // namespace qmd

namespace qmd {
namespace {

// The daemon answers from the same policy lists the shell reads: the audit
// level, the always-permitted right, and no session for a no_audit user.
TEST_F(DaemonTest, PolicyAnswersComeFromTheLocalLists) {
  box_.AddPasswdEntry(PasswdEntry{"alice", 4401, 4401, "", "/", "/bin/sh"});
  box_.AddPasswdEntry(PasswdEntry{"bob", 4402, 4402, "", "/", "/bin/sh"});
  Config("nss.user.override.userlist: alice:no_audit,bob:audit_required\n");
  box_.WriteFile(vqm::paths::kApuList, "bob::::::\n", 0644);
  StartDaemon();
  TestClient client(box_);
  struct Case {
    const char* user;
    int32_t level;
    bool permitted;
    bool audited;
  };
  const Case cases[] = {{"alice", 1, false, false}, {"bob", 2, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    int code = 0;
    LRPC2MessagePtr q = qmproto::Builder(kMsgQMGetAuditLevel).String(c.user).Finish();
    LRPC2MessagePtr level = client.Transact(q.get(), &code);
    ASSERT_TRUE(level) << code;
    EXPECT_EQ(qmproto::Reader(level.get()).Int32(), c.level);
    q = qmproto::Builder(kMsgQMQueryIsUserAlwaysPermittedLogin).String(c.user).Finish();
    LRPC2MessagePtr permitted = client.Transact(q.get(), &code);
    ASSERT_TRUE(permitted) << code;
    EXPECT_EQ(qmproto::Reader(permitted.get()).Bool(), c.permitted);
    TestClient session(box_);
    StartReply s = session.Start(c.user);
    ASSERT_EQ(s.code, 0);
    EXPECT_EQ(s.audit, c.audited);
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.identifier.has_value(), c.audited);
  }
}

}  // namespace
}  // namespace qmd

namespace qmd {
namespace {

// The lines of the README's "Install for real" section that are commands
// (indented by four spaces), in order.
std::vector<std::string> ReadmeInstallCommands() {
  std::ifstream in(std::string(VQM_SOURCE_DIR) + "/README.md");
  std::vector<std::string> out;
  bool inSection = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) inSection = line == "## Install for real";
    if (inSection && line.rfind("    ", 0) == 0) out.push_back(line.substr(4));
  }
  return out;
}

// A new administrator follows the README to the letter: install, enable the
// daemon, put the audit shell in front of bash both ways. The first login of
// each user is recorded.
TEST_F(DaemonTest, ReadmeInstallStepsRecordTheFirstLogin) {
  if (!RunningAsRealRoot()) GTEST_SKIP() << "installs as root and logs in as other users";
  box_.AddPasswdEntry(PasswdEntry{"alice", 4501, 4501, "", "/tmp", "/bin/sh"});
  // A multi-user run level, as a booted host records it.
  vqmfw_testing::WriteUtmp(box_, {vqmfw_testing::RunLevelRecord('3')});
  box_.AddPasswdEntry(PasswdEntry{"bob", 4502, 4502, "", "/tmp", "/bin/bash"});
  const std::vector<std::string> commands = ReadmeInstallCommands();
  ASSERT_GE(commands.size(), 8u);
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    if (command.rfind("cmake -S", 0) == 0 || command.rfind("cmake --build", 0) == 0)
      continue;  // built already
    if (command == "cmake --install build") {
      RunResult r = box_.Exec({"/usr/bin/cmake", "--install", vqm::testsupport::BuildDir()});
      ASSERT_EQ(r.status, ExitStatus::Exited(0)) << r.out << r.err;
    } else if (command == "systemctl enable --now qmd") {
      // No service manager in the sandbox: start what the installed unit runs.
      std::optional<std::string> unit = box_.ReadFile("/lib/systemd/system/qmd.service");
      ASSERT_TRUE(unit);
      size_t at = unit->find("\nExecStart=");
      ASSERT_NE(at, std::string::npos);
      std::string exec = unit->substr(at + 11, unit->find('\n', at + 1) - at - 11);
      StartDaemon(exec);
    } else {
      RunResult r = box_.Exec({"/bin/sh", "-c", command});
      ASSERT_EQ(r.status, ExitStatus::Exited(0)) << r.out << r.err;
    }
  }
  ASSERT_TRUE(daemon_) << "the README never started the daemon";
  EXPECT_TRUE(box_.Stat("/etc/veltraneqm/veltraneqm.conf.sample"));

  struct Login {
    const char* user;
    uid_t uid;
    const char* program;  // the login shell of the user's passwd entry
    const char* argv0;
  };
  const Login logins[] = {
      {"bob", 4502, "/bin/bash", "-bash"},                     // linked in place of bash
      {"alice", 4501, vqm::paths::kInstalledShell, "-vqmsh"},  // the audit shell as login shell
  };
  std::vector<std::string> screens;
  for (const Login& l : logins) {
    SCOPED_TRACE(l.user);
    SpawnOptions o;
    o.path = l.program;
    o.argv = {l.argv0};
    o.env = {"PATH=/usr/bin:/bin",
             "TERM=dumb",
             "HOME=/tmp",
             std::string("USER=") + l.user,
             std::string("LOGNAME=") + l.user,
             std::string("SHELL=") + l.program};
    o.sandbox = &box_;
    o.credentials = Credentials{l.uid, l.uid, {}};
    Process p = vqm::testsupport::Spawn(o);
    // Typed once the real shell prompts, as a user would.
    ASSERT_TRUE(p.WaitFor("$ ")) << p.Output();
    p.Type("echo recorded-$((6*7)) $QM_AUDIT; exit\r");
    EXPECT_EQ(p.Wait(20s), ExitStatus::Exited(0)) << p.Output();
    EXPECT_NE(p.Output().find("recorded-42 1"), std::string::npos) << p.Output();
    screens.push_back(p.Output());
  }
  // The sessions are in the store, ended, with what the users typed and saw.
  std::vector<std::string> guids = StoredGuids();
  ASSERT_EQ(guids.size(), std::size(logins));
  for (size_t i = 0; i < guids.size(); ++i) {
    StoredSession st = StoredInState(guids[i], "ended");
    EXPECT_EQ(st.claimed_user, logins[i].user);
    EXPECT_EQ(st.peer_uid, static_cast<int64_t>(logins[i].uid));
    EXPECT_EQ(st.user_mismatch, 0);
    std::string out, typed;
    for (const auto& e : st.events) (e.stream == 2 ? typed : out) += e.stream <= 3 ? e.data : "";
    // What the terminal showed is what was recorded, byte for byte (after
    // the banner line the shell records first).
    ASSERT_GE(out.size(), screens[i].size());
    EXPECT_EQ(out.substr(out.size() - screens[i].size()), screens[i]);
    EXPECT_EQ(typed, "echo recorded-$((6*7)) $QM_AUDIT; exit\r");
    EXPECT_EQ(FirstBadLink(st), 0u);
  }
}

}  // namespace
}  // namespace qmd
