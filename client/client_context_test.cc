// The client context and the one-shot daemon requests. They read the fixed
// configuration and socket paths, so they run in the sandbox, against the
// scriptable daemon peer bound at the daemon socket.
#include "client/client_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "peer.h"
#include "qmproto/message_table.h"
#include "testsupport/sandbox.h"
#include "vqm/paths.h"

namespace {

using ::testing::HasSubstr;
using vqm::testsupport::RunResult;
using vqm::testsupport::Sandbox;

constexpr const char kEmergencyLog[] = "/var/log/veltraneqm_client.log";

class ClientContextTest : public ::testing::Test {
 protected:
  void Serve(qmd::PeerScript script = {}, const char* socket = vqm::paths::kDefaultSocket) {
    peer_ = std::make_unique<qmd::QmdPeer>(script);
    std::string error;
    ASSERT_TRUE(peer_->Serve(box_.BindUnixSocket(socket).release(), &error)) << error;
  }
  size_t Count(uint16_t type) {
    size_t n = 0;
    for (const auto& r : peer_->Requests()) n += r.type == type;
    return n;
  }
  Sandbox box_;
  std::unique_ptr<qmd::QmdPeer> peer_;
};

// What a context set up inside reads: time-outs, log level, socket.
std::string ContextInside(Sandbox& box, const char* levelKey) {
  RunResult r = box.Run([levelKey] {
    ClientContext c;
    InitClientContext(&c, &kQmMessageTable, kMsgControlLog2, nullptr, 0, "auditlevel.logdest",
                      "file /var/log/veltraneqm_client.log", levelKey, "INFO");
    std::printf("op=%d connect=%d level=%d socket=%s", c.opTimeout, c.connectTimeout,
                c.log->config().level, c.log->config().socketPath.c_str());
    ReleaseClientContext(&c, false);
    return 0;
  });
  EXPECT_EQ(r.status.code, 0) << r.err;
  return r.out;
}

TEST_F(ClientContextTest, Settings) {
  struct Case {
    std::string config;
    const char* levelKey;
    std::string want;
  };
  const Case cases[] = {
      {"", "log", "op=300 connect=5 level=2 socket=/var/veltraneqm/audit"},
      {"lrpc.timeout: 7\nlrpc.connect.timeout: 2\nlog: warning\n", "log",
       "op=7 connect=2 level=3 socket=/var/veltraneqm/audit"},
      {"lrpc.timeout: -3\nlrpc.connect.timeout: -1\n", "log",
       "op=300 connect=5 level=2 socket=/var/veltraneqm/audit"},
      // The level key falls back to its shorter prefixes.
      {"auditlevel: trace\n", "auditlevel.log.level",
       "op=300 connect=5 level=0 socket=/var/veltraneqm/audit"},
      {"auditlevel.log: error\nauditlevel: trace\n", "auditlevel.log.level",
       "op=300 connect=5 level=4 socket=/var/veltraneqm/audit"},
      {"log: nonsense\n", "log", "op=300 connect=5 level=2 socket=/var/veltraneqm/audit"},
      // The context keeps the configured text as it is.
      {"qmd.socket: audit2\n", "log", "op=300 connect=5 level=2 socket=audit2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    box_.WriteFile(vqm::paths::kConfigFile, c.config);
    EXPECT_EQ(ContextInside(box_, c.levelKey), c.want);
  }
}

TEST_F(ClientContextTest, IllegalTimeoutIsLogged) {
  box_.WriteFile(kEmergencyLog, "");
  box_.WriteFile(vqm::paths::kConfigFile, "lrpc.timeout: -3\nlog: debug\n");
  ContextInside(box_, "log");
  EXPECT_THAT(box_.ReadFile(kEmergencyLog).value_or(""),
              HasSubstr("DEBUG: Illegal value for property lrpc.timeout: -3 -- value must be "
                        "non-negative. Using 300"));
}

TEST_F(ClientContextTest, OneShotSocketFromBareName) {
  box_.WriteFile(vqm::paths::kConfigFile, "qmd.socket: audit2\n");
  Serve({}, "/var/veltraneqm/audit2");
  RunResult r = box_.Run([] {
    char path[64];
    if (!BuildDaemonSocketPath(path, sizeof path)) return 1;
    std::fputs(path, stdout);
    char tiny[8];
    return BuildDaemonSocketPath(tiny, sizeof tiny) == 0 ? 0 : 2;
  });
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.out, "/var/veltraneqm/audit2");
  EXPECT_EQ(box_.Run([] { return IsDaemonOnline(0); }).status.code, kDaemonOnline);
  EXPECT_EQ(Count(kMsgQMPing), 1u);
}

TEST_F(ClientContextTest, DaemonOnline) {
  // Answering.
  Serve();
  EXPECT_EQ(box_.Run([] { return IsDaemonOnline(3); }).status.code, kDaemonOnline);
  EXPECT_EQ(Count(kMsgQMPing), 1u);
  // Stopped by the administrator: no ping at all.
  box_.WriteFile(vqm::paths::kNoAutostart, "");
  EXPECT_EQ(box_.Run([] { return IsDaemonOnline(3); }).status.code, kDaemonStoppedByAdministrator);
  EXPECT_EQ(Count(kMsgQMPing), 1u);
  box_.Remove(vqm::paths::kNoAutostart);
  // A negative count: no attempt.
  EXPECT_EQ(box_.Run([] { return IsDaemonOnline(-1); }).status.code, kDaemonOffline);
  EXPECT_EQ(Count(kMsgQMPing), 1u);
}

// A daemon that never answers a ping: three attempts, each waiting one
// second, one second apart.
TEST_F(ClientContextTest, SilentDaemonIsTriedRetriesPlusOneTimes) {
  qmd::PeerScript script;
  script.faults.push_back({kMsgQMPing, qmd::ReplyFault::kStall, 1, 0});
  Serve(script);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(box_.Run([] { return IsDaemonOnline(2); }).status.code, kDaemonOffline);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(Count(kMsgQMPing), 3u);
  EXPECT_GE(took, std::chrono::seconds(4));  // 3 one-second waits, 2 pauses
}

TEST_F(ClientContextTest, PasswdByUid) {
  qmd::PeerScript script;
  script.passwdShell = "/bin/zsh";
  Serve(script);
  RunResult r = box_.Run([] {
    LRPC2MessagePtr reply;
    int code = QueryPasswdByUid(vqm::paths::kDefaultSocket, &reply, 0, 5, 5);
    if (code != 0) return 100 + code % 100;
    DaemonPasswd p;
    int rc = ReadPasswdReply(reply.get(), &p);
    std::printf("%d %s %u %s", rc, p.name.c_str(), p.uid, p.shell.c_str());
    return 0;
  });
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.out, "0 root 0 /bin/zsh");

  // An unknown uid is answered "not found".
  peer_->Update([](qmd::PeerScript& s) { s.passwdShell.clear(); });
  r = box_.Run([] {
    LRPC2MessagePtr reply;
    if (QueryPasswdByUid(vqm::paths::kDefaultSocket, &reply, 4000000, 5, 5) != 0) return 1;
    DaemonPasswd p;
    return -ReadPasswdReply(reply.get(), &p);
  });
  EXPECT_EQ(r.status.code, 2);
  DaemonPasswd none;
  EXPECT_EQ(ReadPasswdReply(nullptr, &none), -5);
}

TEST_F(ClientContextTest, RunlevelQuery) {
  qmd::PeerScript script;
  script.runLevel = 5;
  Serve(script);
  RunResult r = box_.Run([] {
    LRPC2MessagePtr reply;
    if (QueryRunlevel(vqm::paths::kDefaultSocket, &reply, 5) != 0) return 1;
    int32_t level = -1;
    return LRPC2MsgGetInt32(reply.get(), &level) == 0 ? level : 2;
  });
  EXPECT_EQ(r.status.code, 5);
}

// Records still held at release go to the daemon.
TEST_F(ClientContextTest, ReleaseSendsPendingRecords) {
  Serve();
  RunResult r = box_.Run([] {
    ClientContext c;
    InitClientContext(&c, &kQmMessageTable, kMsgControlLog2, nullptr, 0, "auditlevel.logdest",
                      "file /var/log/veltraneqm_client.log", "log", "INFO");
    CLIENT_LOG(&c, SL_INFO, "held until release");
    return ReleaseClientContext(&c, false);
  });
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(Count(kMsgControlLog2), 1u);
}

// With keeping on, a row of short exchanges (ping, password entry, run
// level, the client log) shares one connection; a kept connection the daemon
// closed in between is replaced once, while a fresh one that fails is an
// answer. Keeping off, each exchange has its own.
TEST_F(ClientContextTest, KeptConnectionServesARowOfExchanges) {
  struct Case {
    const char* name;
    bool keep;
    std::vector<qmd::FaultRule> faults;
    int connections;
    size_t passwdRequests;
    int status;  // of the row, below
  };
  const Case cases[] = {
      {"kept", true, {}, 1, 1, 0},
      {"not kept", false, {}, 4, 1, 0},
      // The daemon drops the kept connection when the passwd request comes:
      // the request goes again on a new one.
      {"closed while kept",
       true,
       {{kMsgNSSGetPasswdDataByUID, qmd::ReplyFault::kClose, 1, 1}},
       2,
       2,
       0},
      // On a new connection the same fault is the daemon's answer.
      {"closed when new",
       false,
       {{kMsgNSSGetPasswdDataByUID, qmd::ReplyFault::kClose, 1, 1}},
       2,
       1,
       2},
      // A log message on a kept connection the daemon drops is sent again,
      // not written to the emergency log.
      {"log closed while kept", true, {{kMsgControlLog2, qmd::ReplyFault::kClose, 1, 1}}, 2, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmd::PeerScript script;
    script.faults = c.faults;
    Sandbox box;
    qmd::QmdPeer peer(script);
    std::string error;
    ASSERT_TRUE(peer.Serve(box.BindUnixSocket(vqm::paths::kDefaultSocket).release(), &error))
        << error;
    auto count = [&peer](uint16_t type) {
      size_t n = 0;
      for (const auto& r : peer.Requests()) n += r.type == type;
      return n;
    };
    bool keep = c.keep;
    RunResult r = box.Run([keep] {
      KeepDaemonConnection(keep);
      if (IsDaemonOnline(0) != kDaemonOnline) return 1;
      LRPC2MessagePtr reply;
      if (QueryPasswdByUid(vqm::paths::kDefaultSocket, &reply, 0, 5, 5) != 0) return 2;
      if (QueryRunlevel(vqm::paths::kDefaultSocket, &reply, 5) != 0) return 3;
      ClientContext context;
      InitClientContext(&context, &kQmMessageTable, kMsgControlLog2, nullptr, 0,
                        "auditlevel.logdest", "file /var/log/veltraneqm_client.log", "log", "INFO");
      CLIENT_LOG(&context, SL_INFO, "one record");
      if (ReleaseClientContext(&context, false) != 0) return 4;
      KeepDaemonConnection(false);
      return 0;
    });
    EXPECT_EQ(r.status, vqm::testsupport::ExitStatus::Exited(c.status)) << r.err;
    EXPECT_EQ(peer.connections(), c.connections);
    EXPECT_EQ(count(kMsgNSSGetPasswdDataByUID), c.passwdRequests);
    if (c.status == 0) {
      EXPECT_EQ(count(kMsgQMQueryRunlevel), 1u);
      bool logDropped = !c.faults.empty() && c.faults[0].type == kMsgControlLog2;
      EXPECT_EQ(count(kMsgControlLog2), logDropped ? 2u : 1u);
    }
  }
}

}  // namespace
