// The daemon stand-in against the shell's own interface, on a socket in a
// temporary directory: the scripted answers and faults, and what it records.
#include "peer.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lrpc2/connection.h"
#include "lrpc2iface.h"
#include "qmproto/message_table.h"
#include "testing/thrown_text.h"
#include "testsupport/scratch.h"
#include "vqm/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using qmd::PeerScript;
using qmd::QmdPeer;
using vqm::testsupport::ReadFileContents;
using vqm::testsupport::WriteFileContents;

// Builds a request of the given type that holds only the protocol header and completes it so it
// can be sent. A failed completion is recorded as a test failure, but the message is still
// returned.
LRPC2MessagePtr Message(uint32_t type) {
  LRPC2MessagePtr m(LRPC2MsgCreate(type, &kQmMessageTable, kLRPC2HeaderSize, nullptr));
  EXPECT_EQ(LRPC2MsgComplete(m.get()), 0);
  return m;
}

class PeerTest : public ::testing::Test {
 protected:
  // mkdir fails if the path already exists, so every test starts from a spool it created empty.
  void SetUp() override { ASSERT_EQ(::mkdir(spool_.c_str(), 0755), 0); }
  void TearDown() override { peer_.reset(); }

  // Parses each KEY=VALUE with the same PeerScript::Set that qmdpeer's --set uses, then listens at
  // path_. Loops reset peer_ before calling this again, because a second Listen on a live path is
  // refused (see ListenReplacesOnlyAStaleSocket).
  void StartPeer(std::vector<std::string> settings = {}) {
    PeerScript script;
    std::string error;
    for (const auto& s : settings) ASSERT_TRUE(script.Set(s, &error)) << error;
    peer_ = std::make_unique<QmdPeer>(script, spool_);
    ASSERT_TRUE(peer_->Listen(path_, &error)) << error;
  }

  // Opens a raw protocol connection to the peer's socket, passing 2 and opTimeout through to
  // LRPC2Connect unchanged. `*code` receives the connect result, which is kLRPC2Ok on success.
  LRPC2ConnectionPtr Connect(int opTimeout, int* code) {
    return LRPC2ConnectionPtr(LRPC2Connect(path_.c_str(), &kQmMessageTable, 2, opTimeout, code));
  }

  // An interface connected to the peer.
  std::unique_ptr<LRPC2Interface> Iface() {
    auto iface = std::make_unique<LRPC2Interface>();
    Reconnect(*iface);
    return iface;
  }
  // Attaches a new connection to an existing interface after a fault or Disconnect has dropped the
  // old one. A failed connect only marks the test failed; the null connection is still attached.
  void Reconnect(LRPC2Interface& iface) {
    int code = -1;
    LRPC2ConnectionPtr c = Connect(2, &code);
    EXPECT_EQ(code, 0);
    iface.AttachConnection(std::move(c));
  }

  // A fixed session-start request. Its pids, user, tty, address and args reappear in the spool's
  // start file. The third argument contains a newline to exercise how the peer escapes it.
  LRPC2SessionStart Start() {
    LRPC2SessionStart s;
    s.pid = 10;
    s.ppid = 0;
    s.shellPid = 11;
    s.pgid = 11;
    s.user = "alice";
    s.tty = "/dev/pts/4";
    s.slaveTty = "pts/4";
    s.remoteIp = "192.0.2.5";
    s.hostname = "client.example";
    s.args = {"-bash", "-c", "echo a\nb"};
    return s;
  }

  // Declared first because spool_ and path_ are initialised from dir_, and members are constructed
  // in declaration order.
  vqm::testsupport::TempDir dir_{"qmd_peer"};
  std::string spool_ = dir_.Path("spool");
  std::string path_ = dir_.Path("audit");
  std::unique_ptr<QmdPeer> peer_;
};

// Each handshake mode is checked against the code LRPC2Connect reports. Only accept yields a
// connection, and stall must end as a time-out. The 5 s bound shows that no mode leaves the client
// hanging.
TEST_F(PeerTest, HandshakeModes) {
  struct Case {
    const char* setting;
    int code;
  };
  const Case cases[] = {{"handshake=accept", kLRPC2Ok},
                        {"handshake=close", kLRPC2SocketClosed},
                        {"handshake=answer2", kLRPC2InvalidOperation},
                        {"handshake=stall", kLRPC2Timeout}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    StartPeer({c.setting});
    int code = -1;
    auto start = std::chrono::steady_clock::now();
    LRPC2ConnectionPtr conn = Connect(1, &code);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(conn != nullptr, c.code == kLRPC2Ok);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Both the connection and the peer are dropped each round so the next case can listen on the
    // same path.
    conn.reset();
    peer_.reset();
  }
}

// Each scripted fault must make the ping transaction throw exactly the listed text within 5 s.
// Afterwards the peer must still answer a new connection.
TEST_F(PeerTest, ReplyFaults) {
  struct Case {
    const char* setting;
    const char* thrown;
    bool timedOut;
  };
  const Case cases[] = {
      {"fault=10:stall", "Unable to send lrpc2 message: 408 (Timeout during operation)", true},
      {"fault=10:wrong-magic", "Unable to send lrpc2 message: 405 (Socket error)", false},
      {"fault=10:close-mid-reply", "Unable to send lrpc2 message: 404 (Socket closed)", false},
      {"fault=10:close", "Unable to send lrpc2 message: 404 (Socket closed)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    StartPeer({c.setting});
    auto iface = Iface();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ThrownText([&] { iface->Transact(Message(kMsgQMPing), 1); }), c.thrown);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Only a stall is reported by the interface as a time-out; wrong-magic and the two closes
    // surface as socket errors instead.
    EXPECT_EQ(iface->timedOut(), c.timedOut);
    // Other requests are still answered.
    Reconnect(*iface);
    EXPECT_EQ(iface->GetAuditLevel("x"), 0);
    iface.reset();
    peer_.reset();
  }
}

// With close@2x1 the first data request is answered and the second is closed. With a count of 1,
// the third and fourth are answered again. All four still appear in Requests(), so a request is
// logged even when its fault fires.
TEST_F(PeerTest, FaultAppliesFromTheNthOccurrenceForItsCount) {
  StartPeer({"fault=51:close@2x1"});
  auto iface = Iface();
  EXPECT_EQ(iface->SendSessionData({"1", 1}, 0), 0);
  // Only the fact that something was thrown is checked, not its text.
  EXPECT_NE(ThrownText([&] { iface->SendSessionData({"2", 1}, 0); }), "");
  Reconnect(*iface);
  EXPECT_EQ(iface->SendSessionData({"3", 1}, 0), 0);
  EXPECT_EQ(iface->SendSessionData({"4", 1}, 0), 0);
  int data = 0;
  for (const auto& r : peer_->Requests()) data += r.type == kMsgQMSessionData2;
  EXPECT_EQ(data, 4);
}

// With challenge=true the peer challenges before each reply and the interface answers
// transparently. Two requests therefore give two challenge answers, while Requests() holds only
// the ping and the audit-level query.
TEST_F(PeerTest, ChallengeBeforeEveryReplyIsAnsweredByTheClient) {
  StartPeer({"challenge=true", "audit-level=2"});
  auto iface = Iface();
  iface->Ping();
  EXPECT_EQ(iface->GetAuditLevel("alice"), 2);
  EXPECT_EQ(peer_->challengeAnswers(), 2);
  EXPECT_EQ(peer_->Requests().size(), 2u);  // the answers are not requests
}

// Status changes made through Update reach later replies on connections that are already open.
// Each round, the three calls on the live session and a StartSession on a second connection all
// report the scripted value. The loop ends with 0 restored.
TEST_F(PeerTest, ReplyStatusesReachTheCaller) {
  StartPeer();
  auto iface = Iface();
  int status = -1;
  ASSERT_TRUE(iface->StartSession(Start(), &status));
  ASSERT_EQ(status, 0);
  for (int32_t want : {1, 2, 3, 0}) {
    SCOPED_TRACE(want);
    peer_->Update([&](PeerScript& s) { s.status = want; });
    EXPECT_EQ(iface->SendSessionData({"x", 1}, 0), want);
    EXPECT_EQ(iface->SendWindowSize(24, 80, 0, 0), want);
    EXPECT_EQ(iface->ResumeSession("pts/4", 11, 10), want);
    LRPC2Interface other;
    Reconnect(other);
    status = -1;
    EXPECT_TRUE(other.StartSession(Start(), &status));
    EXPECT_EQ(status, want);
  }
}

// Covers the session-start answers. audit=false gives no identifier and no resume token.
// second-blob=absent keeps auditing but sends no token. second-blob=empty makes the interface
// throw about a zero-size body.
TEST_F(PeerTest, SessionStartAnswers) {
  struct Case {
    std::vector<std::string> settings;
    bool audit;
    const char* thrown;  // prefix
    bool token;          // a resume token arrived
  };
  const Case cases[] = {
      {{}, true, "", true},
      {{"audit=false"}, false, "", false},
      {{"second-blob=absent"}, true, "", false},
      {{"second-blob=empty"},
       true,
       "Qmd's reply for start session message has zero size body.",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.empty() ? "default" : c.settings[0]);
    StartPeer(c.settings);
    auto iface = Iface();
    // Starts at the opposite of the expected value, so a call that never assigns cannot pass by
    // accident.
    bool audit = !c.audit;
    int status = -1;
    std::string thrown = ThrownText([&] { audit = iface->StartSession(Start(), &status); });
    // Only a prefix of the thrown text is compared, and an empty prefix matches any text. The
    // returned audit flag is checked only when nothing was thrown.
    EXPECT_EQ(thrown.substr(0, std::strlen(c.thrown)), c.thrown);
    if (thrown.empty()) {
      EXPECT_EQ(audit, c.audit);
    }
    EXPECT_EQ(!iface->continueBody().empty(), c.token);
    // The identifier follows the audit setting even when StartSession throws on an empty second
    // blob.
    EXPECT_EQ(iface->GetSessionIdentifier().has_value(), c.audit);
    iface.reset();
    peer_.reset();
  }
}

// An audited session, including a dropped connection and a resume, is written to one spool
// directory named by the scripted identifier in GUID form.
TEST_F(PeerTest, AuditedSessionIsRecordedInTheSpool) {
  StartPeer({"identifier=00112233445566778899aabbccddeeff"});
  auto iface = Iface();
  int status = -1;
  ASSERT_TRUE(iface->StartSession(Start(), &status));
  // Two independent renderings of the identifier agree.
  const std::string guid = "33221100-5544-7766-8899-aabbccddeeff";
  ASSERT_EQ(iface->GetSessionIdentifier(), std::optional<std::string>(guid));
  iface->SendPgid(11);
  iface->SendWindowSize(24, 80, 1, 2);
  iface->SendSessionData({"out", 3}, 0);
  iface->SendSessionData({"in\r", 3}, 1);
  iface->SendSessionData({"err", 3}, 2);
  // The connection drops; the session continues on a new one.
  iface->Disconnect();
  Reconnect(*iface);
  EXPECT_EQ(iface->ResumeSession("pts/4", 11, 10), 0);
  iface->SendSessionData({"more", 4}, 0);
  iface->EndSession();

  // Layout of a session directory: "start" holds key=value lines from the start request, "events"
  // holds one line per request in arrival order, and "streamN" holds the concatenated data sent on
  // wire N.
  const std::string dir = spool_ + "/" + guid;
  std::string start = ReadFileContents(dir + "/start").value_or("");
  // The recorded arg0 is "-veltraneqm", not the "-bash" that Start() sends. The newline in arg2 is
  // written as \x0a so every record stays on one line.
  for (const char* line : {"pid=10\n", "shellPid=11\n", "user=alice\n", "tty=/dev/pts/4\n",
                           "remoteIp=192.0.2.5\n", "hostname=client.example\n", "argc=3\n",
                           "arg0=-veltraneqm\n", "arg1=-c\n", "arg2=echo a\\x0ab\n"})
    EXPECT_NE(start.find(line), std::string::npos) << line << " in\n" << start;
  // clientPid is the connecting process's own pid (this test), distinct from the pid=10 field in
  // the request.
  EXPECT_NE(start.find("clientPid=" + std::to_string(::getpid()) + "\n"), std::string::npos);
  // seq counts window-size and data messages from 1 and continues across the reconnect, so the
  // resumed data is seq=5. The pgid, resume and end lines carry no seq.
  EXPECT_EQ(ReadFileContents(dir + "/events"),
            "pgid 11\n"
            "wsize cols=80 rows=24 x=1 y=2 seq=1\n"
            "data wire=0 seq=2 len=3\n"
            "data wire=1 seq=3 len=3\n"
            "data wire=2 seq=4 len=3\n"
            "resume tty=pts/4 sid=11 pid=10\n"
            "data wire=0 seq=5 len=4\n"
            "end\n");
  // Stream 0 joins "out" from the first connection with "more" from the resumed one, so the resume
  // appends to the same files.
  EXPECT_EQ(ReadFileContents(dir + "/stream0"), "outmore");
  EXPECT_EQ(ReadFileContents(dir + "/stream1"), "in\r");
  EXPECT_EQ(ReadFileContents(dir + "/stream2"), "err");
}

// Data answered with status 1 is not written to stream0; only the data sent after status returns
// to 0 appears.
TEST_F(PeerTest, DataRefusedWithANonzeroStatusIsNotRecorded) {
  StartPeer({"identifier=00000000000000000000000000000001"});
  auto iface = Iface();
  int status = -1;
  ASSERT_TRUE(iface->StartSession(Start(), &status));
  peer_->Update([](PeerScript& s) { s.status = 1; });
  EXPECT_EQ(iface->SendSessionData({"lost", 4}, 0), 1);
  peer_->Update([](PeerScript& s) { s.status = 0; });
  EXPECT_EQ(iface->SendSessionData({"kept", 4}, 0), 0);
  EXPECT_EQ(ReadFileContents(spool_ + "/00000000-0000-0000-0000-000000000001/stream0"), "kept");
}

// Query answers come from the script. Passwd lookups answer from the real entry for the test's
// uid, with only the shell field overridable.
TEST_F(PeerTest, QueriesAndPasswdLookups) {
  StartPeer({"audit-level=3", "always-permitted=yes", "run-level=5"});
  auto iface = Iface();
  EXPECT_EQ(iface->GetAuditLevel("alice"), 3);
  EXPECT_TRUE(iface->IsUserAlwaysPermittedLogin("alice"));

  LRPC2MessagePtr reply = iface->Transact(Message(kMsgQMQueryRunlevel));
  int32_t level = 0;
  EXPECT_EQ(LRPC2MsgGetInt32(reply.get(), &level), 0);
  EXPECT_EQ(level, 5);

  // The test's own account is used so the expected name and shell can be read locally with
  // getpwuid.
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  const std::string myName = me->pw_name;
  const std::string myShell = me->pw_shell;
  struct Case {
    const char* shellSetting;
    std::string wantShell;
  };
  const Case cases[] = {
      {nullptr, myShell}, {"passwd-shell=/bin/zsh", "/bin/zsh"}, {"passwd-shell-empty=yes", ""}};
  for (const Case& c : cases) {
    // The setting is parsed into a scratch script, and only the two shell fields are copied into
    // the running peer. The earlier audit-level, always-permitted and run-level settings stay in
    // place.
    if (c.shellSetting) {
      PeerScript tmp;
      ASSERT_TRUE(tmp.Set(c.shellSetting, nullptr));
      peer_->Update([&](PeerScript& s) {
        s.passwdShell = tmp.passwdShell;
        s.passwdShellEmpty = tmp.passwdShellEmpty;
      });
    }
    LRPC2MessagePtr req(
        LRPC2MsgCreate(kMsgNSSGetPasswdDataByUID, &kQmMessageTable, kLRPC2HeaderSize, nullptr));
    ASSERT_EQ(LRPC2MsgAddUInt32(req.get(), ::getuid()), 0);
    ASSERT_EQ(LRPC2MsgComplete(req.get()), 0);
    LRPC2MessagePtr r = iface->Transact(std::move(req));
    uint32_t found = 0;
    char* name = nullptr;
    char* shell = nullptr;
    // Reply fields must be read in order: found flag, name, password, two 32-bit numbers, gecos,
    // home, shell. Fields not checked are read into nullptr to step past them.
    ASSERT_EQ(LRPC2MsgGetBool(r.get(), &found), 0);
    ASSERT_EQ(found, 1u);
    ASSERT_EQ(LRPC2MsgGetString(r.get(), &name), 0);
    ASSERT_EQ(LRPC2MsgGetString(r.get(), nullptr), 0);  // password
    ASSERT_EQ(LRPC2MsgGetUInt32(r.get(), nullptr), 0);
    ASSERT_EQ(LRPC2MsgGetUInt32(r.get(), nullptr), 0);
    ASSERT_EQ(LRPC2MsgGetString(r.get(), nullptr), 0);  // gecos
    ASSERT_EQ(LRPC2MsgGetString(r.get(), nullptr), 0);  // home
    ASSERT_EQ(LRPC2MsgGetString(r.get(), &shell), 0);
    EXPECT_EQ(std::string(name), myName);
    EXPECT_EQ(std::string(shell), c.wantShell);
    LRPC2MsgFreeString(name, 0);
    LRPC2MsgFreeString(shell, 0);
  }
}

// One log message carries two records back to back. Only the first becomes a line in client.log,
// in the form "time pid level proc file:line func: text". The all-zero, all-null second record
// adds nothing.
TEST_F(PeerTest, ClientLogRecordsGoToTheSpool) {
  StartPeer();
  auto iface = Iface();
  LRPC2MessagePtr m(LRPC2MsgCreate(kMsgControlLog2, &kQmMessageTable, kLRPC2HeaderSize, nullptr));
  auto record = [&](uint32_t time, const char* proc, int32_t pid, int32_t level, const char* file,
                    int32_t line, const char* func, const char* text) {
    ASSERT_EQ(LRPC2MsgAddUInt32(m.get(), time), 0);
    ASSERT_EQ(LRPC2MsgAddString(m.get(), proc), 0);
    ASSERT_EQ(LRPC2MsgAddInt32(m.get(), pid), 0);
    ASSERT_EQ(LRPC2MsgAddInt32(m.get(), level), 0);
    ASSERT_EQ(LRPC2MsgAddString(m.get(), file), 0);
    ASSERT_EQ(LRPC2MsgAddInt32(m.get(), line), 0);
    ASSERT_EQ(LRPC2MsgAddString(m.get(), func), 0);
    ASSERT_EQ(LRPC2MsgAddString(m.get(), text), 0);
  };
  record(1700000000, "vqmsh", 42, 2, "a.cc", 7, "F", "hello");
  record(0, nullptr, 0, 0, nullptr, 0, nullptr, nullptr);
  ASSERT_EQ(LRPC2MsgComplete(m.get()), 0);
  iface->Send(std::move(m));
  EXPECT_EQ(ReadFileContents(spool_ + "/client.log"), "1700000000 42 2 vqmsh a.cc:7 F: hello\n");
}

// Session-data replies are stalled, so one connection stays blocked while a ping on a second
// connection is answered. WaitForRequests makes sure the stalled request reached the peer before
// the ping is sent. Stop then ends the blocked connection so the thread can join, and both
// connections are counted.
TEST_F(PeerTest, ConnectionsAreServedConcurrently) {
  StartPeer({"fault=51:stall"});
  auto session = Iface();
  // The session connection is stuck waiting for a data reply...
  std::thread stuck([&] { ThrownText([&] { session->SendSessionData({"x", 1}, 0); }); });
  ASSERT_TRUE(peer_->WaitForRequests(kMsgQMSessionData2, 1, 5s));
  // ...while a one-shot request on its own connection is answered.
  auto oneShot = Iface();
  oneShot->Ping();
  // Stopping the peer ends the held connection.
  peer_->Stop();
  stuck.join();
  EXPECT_EQ(peer_->connections(), 2);
}

// A raw client sends 4 bytes and then goes silent, holding the peer in its stalled handshake. Stop
// must still return within 2 s and remove the socket file.
TEST_F(PeerTest, StopReturnsWhileAClientHoldsAStalledHandshake) {
  StartPeer({"handshake=stall"});
  vqm::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path_.c_str());
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  uint32_t three = 3;
  ASSERT_EQ(::write(fd.get(), &three, 4), 4);
  auto start = std::chrono::steady_clock::now();
  peer_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The socket file is gone with the peer.
  struct stat st;
  EXPECT_NE(::lstat(path_.c_str(), &st), 0);
}

// Listen refuses a path where a peer is answering. It replaces a socket file that has no listener.
// It refuses any other file and leaves that file's contents untouched.
TEST_F(PeerTest, ListenReplacesOnlyAStaleSocket) {
  StartPeer();
  QmdPeer second;
  std::string error;
  EXPECT_FALSE(second.Listen(path_, &error));
  EXPECT_NE(error.find("already listening"), std::string::npos) << error;

  // A socket file nobody answers on is replaced.
  peer_.reset();
  vqm::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path_.c_str());
  ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Closing the bound socket leaves its file on disk with nothing listening behind it, which is
  // the stale case Listen may replace.
  stale.reset();
  EXPECT_TRUE(second.Listen(path_, &error)) << error;
  second.Stop();

  // Any other file is left alone.
  WriteFileContents(path_, "config");
  QmdPeer third;
  EXPECT_FALSE(third.Listen(path_, &error));
  EXPECT_EQ(ReadFileContents(path_), "config");
}

// Runs in a child process through EXPECT_EXIT. Exit 3 or 4 means setup failed, 1 means Serve
// succeeded, 2 means its error did not mention eventfd, and 0 is the expected failure.
TEST(PeerServe, FailsWithoutAWakeUpDescriptorAndStopStillReturns) {
  // Out of descriptors, the accept loop's eventfd cannot be created; a loop
  // started anyway could never be woken, and Stop would wait for it forever.
  EXPECT_EXIT(
      {
        ::alarm(10);  // a hanging Stop ends with SIGALRM instead
        // Bound to an autobound abstract name, so no file is left behind.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(sa_family_t)) != 0 ||
            ::listen(fd, 1) != 0) {
          std::_Exit(3);
        }
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 0;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(4);
        QmdPeer peer;
        std::string error;
        bool served = peer.Serve(fd, &error);
        peer.Stop();
        std::_Exit(served ? 1 : error.find("eventfd") == std::string::npos ? 2 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Each setting either parses and passes its check, or is rejected. A rejection must return an
// error quoting the whole text and leave the script at its defaults: no faults, status 0, audit
// on.
TEST(PeerScript, Settings) {
  struct Case {
    const char* text;
    bool ok;
    std::function<bool(const PeerScript&)> check;
  };
  const Case cases[] = {
      {"handshake=answer2", true,
       [](const PeerScript& s) { return s.handshake == qmd::HandshakeMode::kAnswer2; }},
      {"status=3", true, [](const PeerScript& s) { return s.status == 3; }},
      {"audit=no", true, [](const PeerScript& s) { return !s.audit; }},
      {"passwd-shell-empty=1", true, [](const PeerScript& s) { return s.passwdShellEmpty; }},
      {"second-blob=empty", true,
       [](const PeerScript& s) { return s.secondBlob == qmd::SecondBlob::kEmpty; }},
      {"identifier=0aFF", true, [](const PeerScript& s) { return s.identifier == "\x0a\xff"; }},
      {"fault=51:stall", true,
       [](const PeerScript& s) {
         // A fault without "@" applies from the first occurrence and has times 0.
         return s.faults.size() == 1 && s.faults[0].type == 51 &&
                s.faults[0].action == qmd::ReplyFault::kStall && s.faults[0].from == 1 &&
                s.faults[0].times == 0;
       }},
      {"fault=43:close-mid-reply@3x2", true,
       [](const PeerScript& s) {
         // "@3x2" sets the starting occurrence to 3 and the count to 2.
         return s.faults.size() == 1 && s.faults[0].from == 3 && s.faults[0].times == 2;
       }},
      {"status=x", false, nullptr},
      {"status=", false, nullptr},
      {"audit=maybe", false, nullptr},
      {"passwd-shell-empty=", false, nullptr},
      {"identifier=abc", false, nullptr},
      {"fault=51", false, nullptr},
      {"fault=51:explode", false, nullptr},
      {"fault=70000:stall", false, nullptr},
      {"fault=51:stall@0", false, nullptr},
      {"colour=blue", false, nullptr},
      {"status", false, nullptr},
  };
  for (const Case& c : cases) {
    PeerScript s;
    std::string error;
    EXPECT_EQ(s.Set(c.text, &error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_TRUE(c.check(s)) << c.text;
    } else {
      // Rejected cases include a non-number, an empty value, odd-length hex, a missing or unknown
      // action, an over-large type, a start of 0, an unknown key and a missing "=". In each case
      // the error text must contain the whole setting.
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
      EXPECT_TRUE(s.faults.empty() && s.status == 0 && s.audit) << c.text;  // unchanged
    }
  }
}

}  // namespace
