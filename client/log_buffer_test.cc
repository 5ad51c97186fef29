// The client log buffer against the scriptable daemon peer: the record
// layout as the daemon receives it, and the emergency log when the daemon
// cannot take the records.
#include "client/log_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "peer.h"
#include "qmproto/fields.h"
#include "qmproto/message_table.h"
#include "testsupport/sandbox.h"
#include "testsupport/scratch.h"
#include "vqm/paths.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using vqm::testsupport::ReadFileContents;

class LogBufferTest : public ::testing::Test {
 protected:
  // CreateFile only appends to an existing file, so the emergency file must exist before any
  // buffer needs it.
  void SetUp() override { dir_.Write("client.log", ""); }
  void TearDown() override { peer_.reset(); }
  // Tests that never call this leave no listener on the socket path, so every connect fails.
  void StartPeer(qmd::PeerScript script = {}) {
    peer_ = std::make_unique<qmd::QmdPeer>(script);
    std::string error;
    ASSERT_TRUE(peer_->Listen(socket_, &error)) << error;
  }
  // The emergency destination is the temporary file, so what the buffer writes there after a
  // failure can be read back.
  LogBufferConfig Config(int level = SL_INFO) {
    LogBufferConfig c;
    c.identity = "vqm.test";
    c.destination = "file " + emergency_;
    c.level = level;
    c.socketPath = socket_;
    c.connectTimeout = 5;
    c.sendTimeout = 5;
    c.table = &kQmMessageTable;
    c.messageType = kMsgControlLog2;
    return c;
  }
  // Only the record messages count; any other request the peer saw is skipped.
  std::vector<qmd::ReceivedRequest> LogMessages() {
    std::vector<qmd::ReceivedRequest> out;
    for (auto& r : peer_->Requests())
      if (r.type == kMsgControlLog2) out.push_back(r);
    return out;
  }

  vqm::testsupport::TempDir dir_{"log_buffer_test"};
  std::string socket_ = dir_.Path("audit");
  std::string emergency_ = dir_.Path("client.log");
  std::unique_ptr<qmd::QmdPeer> peer_;
};

// A record as read from the wire, field by field in the documented order.
struct WireRecord {
  uint32_t time;
  std::optional<std::string> identity;
  int32_t pid, level;
  std::optional<std::string> file;
  int32_t line;
  std::optional<std::string> function, text;
};

// The frame is parsed with the same catalogue the buffer built it with; the closing record comes
// back as the last element.
std::vector<WireRecord> Decode(const qmd::ReceivedRequest& r) {
  LRPC2MessagePtr msg(LRPC2MsgParse(const_cast<unsigned char*>(r.frame.data()), r.frame.size(), 1,
                                    &kQmMessageTable, kLRPC2HeaderSize, nullptr));
  // A non-fatal check, so a frame that does not parse yields no records instead of ending the
  // test.
  EXPECT_NE(msg, nullptr);
  std::vector<WireRecord> out;
  if (!msg) return out;
  qmproto::Reader in(msg.get());
  while (!in.AtEnd() && in.ok()) {
    WireRecord w;
    w.time = in.UInt32();
    w.identity = in.String();
    w.pid = in.Int32();
    w.level = in.Int32();
    w.file = in.String();
    w.line = in.Int32();
    w.function = in.String();
    w.text = in.String();
    out.push_back(w);
  }
  EXPECT_TRUE(in.ok());
  return out;
}

// Three calls: the INFO one is kept, the DEBUG one falls below the INFO level, and the
// 600-character ERROR text is cut to 510.
TEST_F(LogBufferTest, RecordsReachTheDaemonInOneMessage) {
  StartPeer();
  LogBuffer log(Config());
  auto before = static_cast<uint32_t>(std::time(nullptr));
  EXPECT_EQ(log.Log(SL_INFO, "policy.cc", 12, "Decide", "user %s level %d", "alice", 2), 0);
  EXPECT_EQ(log.Log(SL_DEBUG, "policy.cc", 13, "Decide", "below the level"), 0);
  EXPECT_EQ(log.Log(SL_ERROR, "policy.cc", 14, "Decide", "%s", std::string(600, 'x').c_str()), 0);
  EXPECT_EQ(log.pending(), 2u);
  // Send-at-once is off until the first Flush, so logging alone never contacts the daemon.
  EXPECT_TRUE(LogMessages().empty());  // nothing goes out before a flush

  EXPECT_EQ(log.Flush(), 0);
  auto messages = LogMessages();
  ASSERT_EQ(messages.size(), 1u);
  auto records = Decode(messages[0]);
  // Two logged records plus the closing record.
  ASSERT_EQ(records.size(), 3u);
  const WireRecord& first = records[0];
  EXPECT_GE(first.time, before);
  EXPECT_EQ(first.identity, "vqm.test");
  EXPECT_EQ(first.pid, ::getpid());
  EXPECT_EQ(first.level, SL_INFO);
  EXPECT_EQ(first.file, "policy.cc");
  EXPECT_EQ(first.line, 12);
  EXPECT_EQ(first.function, "Decide");
  EXPECT_EQ(first.text, "user alice level 2");
  EXPECT_EQ(records[1].level, SL_ERROR);
  EXPECT_EQ(records[1].text, std::string(510, 'x'));
  // The closing record: time 0, absent texts, zeros.
  const WireRecord& closing = records[2];
  EXPECT_EQ(closing.time, 0u);
  EXPECT_FALSE(closing.identity || closing.file || closing.function || closing.text);
  EXPECT_EQ(closing.pid | closing.level | closing.line, 0);

  // After a flush every message goes out at once, on the same connection.
  log.Log(SL_WARNING, "f", 1, "g", "later");
  messages = LogMessages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(Decode(messages[1])[0].text, "later");
  // Keeping is off, so the buffer held its first connection and sent on it again.
  EXPECT_EQ(peer_->connections(), 1);
  EXPECT_THAT(ReadFileContents(emergency_).value_or(""), Not(HasSubstr("later")));
}

// With the daemon gone every record lands in the emergency log, in order,
// and later messages go straight there.
TEST_F(LogBufferTest, DaemonGoneNoRecordLost) {
  // The DEBUG level lets the DEBUG connect-failure line reach the emergency log, whose level
  // copies the buffer's.
  LogBuffer log(Config(SL_DEBUG));
  for (int i = 0; i < 50; ++i) log.Log(SL_INFO, "f", i, "g", "record %d", i);
  // No peer listens, so the connect fails with a socket error and all 50 records are replayed.
  EXPECT_EQ(log.Flush(), kLRPC2SocketError);
  EXPECT_TRUE(log.emergencyActive());
  EXPECT_EQ(log.Log(SL_WARNING, "f", 1, "g", "direct"), 0);
  EXPECT_EQ(log.pending(), 0u);

  std::istringstream lines(ReadFileContents(emergency_).value_or(""));
  std::string line;
  std::getline(lines, line);
  EXPECT_THAT(line, HasSubstr("DEBUG: Failed to open logging connection to qmd through '" +
                              socket_ + "': Socket error"));
  // Each replayed line: timestamp, identity with pid, level name and the record's text, in logging
  // order.
  std::regex shape(
      R"(^[A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2} vqm\.test\[(\d+)\] INFO: record (\d+)$)");
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(std::getline(lines, line));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    EXPECT_EQ(std::stoi(m[1]), ::getpid());
    EXPECT_EQ(std::stoi(m[2]), i);
  }
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_THAT(line, HasSubstr("WARNING: direct"));
}

TEST_F(LogBufferTest, DaemonRefusingTheMessage) {
  qmd::PeerScript script;
  // The scripted fault makes the peer close the connection on the record message instead of
  // replying.
  script.faults.push_back({kMsgControlLog2, qmd::ReplyFault::kClose, 1, 0});
  StartPeer(script);
  LogBuffer log(Config());
  log.Log(SL_ERROR, "f", 1, "g", "kept");
  // The connection was fresh, not a reused kept one, so the close is not retried and its code
  // comes back.
  EXPECT_EQ(log.Send(), kLRPC2SocketClosed);
  std::string text = ReadFileContents(emergency_).value_or("");
  EXPECT_THAT(text, HasSubstr("WARNING: Failed to send log message: Socket closed"));
  EXPECT_THAT(text, HasSubstr("ERROR: kept"));
}

// A relative file path fails with code 100 and an absent directory fails open; both fall back to
// the system log.
TEST(EmergencyLog, Destinations) {
  const vqm::testsupport::TempDir dir("emergency_log_test");
  const std::string path = dir.Write("client.log", "");
  struct Case {
    std::optional<std::string> destination;
    SimpleLog::Kind kind;
  };
  const Case cases[] = {
      {std::nullopt, SimpleLog::kDiscard},
      {"syslog", SimpleLog::kDiscard},
      {std::string("file ") + path, SimpleLog::kFile},
      // A file that cannot be opened: the system log takes the records.
      {"file relative.log", SimpleLog::kSyslog},
      {"file /nonexistent/dir/x.log", SimpleLog::kSyslog},
      {"auth", SimpleLog::kSyslog},
      {"local7", SimpleLog::kSyslog},
      {"Auth", SimpleLog::kDiscard},
      {"bogus", SimpleLog::kDiscard},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CreateEmergencyLog(c.destination, "t")->kind(), c.kind)
        << c.destination.value_or("<absent>");
}

// A user's shell cannot write root's emergency log file: the records go to
// the system log (auth, under the buffer's identity) instead of nowhere,
// and a configured facility logs there too. Neither renames the process's
// own syslog lines (the shell log's identity).
TEST(EmergencyLog, UnwritableFileFallsBackToTheSystemLog) {
  // The child runs as uid 4300, which needs real root to arrange.
  if (!vqm::testsupport::RunningAsRealRoot()) GTEST_SKIP() << "needs another uid";
  struct Case {
    std::string destination;
    int facility;
  };
  const Case cases[] = {
      {std::string("file ") + vqm::paths::kClientEmergencyLog, LOG_AUTH},
      {"local7", LOG_LOCAL7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    vqm::testsupport::Sandbox box;
    // Mode 0600 on a root-owned file keeps the child's uid from opening it for append.
    box.WriteFile(vqm::paths::kClientEmergencyLog, "", 0600);
    std::string destination = c.destination;
    vqm::testsupport::RunOptions options;
    options.credentials = vqm::testsupport::Credentials{4300, 4300, {}};
    vqm::testsupport::RunResult r = box.Run(
        [destination] {
          // Opening the shell's logger through openlog first lets the test check below that the
          // buffer's own syslog logger did not change that identity.
          auto shellLog = SimpleLog::CreateSyslog("vqm.qmsh", LOG_AUTH);
          {
            LogBufferConfig config;
            config.identity = "vqm.test";
            config.destination = destination;
            // No daemon listens at this path, so the Flush fails and the records go to the
            // emergency log.
            config.socketPath = "/var/veltraneqm/absent";
            config.table = &kQmMessageTable;
            config.messageType = kMsgControlLog2;
            LogBuffer log(config);
            log.Log(SL_WARNING, "f", 1, "g", "first record");
            log.Log(SL_ERROR, "f", 2, "g", "second record");
            log.Flush();
          }
          shellLog->Log(SL_INFO, "the shell log goes on");
          return 0;
        },
        options);
    ASSERT_EQ(r.status.code, 0) << r.err;
    for (const char* text : {"first record", "second record"}) {
      auto record = box.WaitForSyslog(text, std::chrono::seconds(5), true);
      ASSERT_TRUE(record) << text;
      EXPECT_EQ(record->ident, "vqm.test");
      EXPECT_EQ(record->facility, c.facility);
    }
    auto shell = box.WaitForSyslog("the shell log goes on", std::chrono::seconds(5), true);
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->ident, "vqm.qmsh");
    // Only the file destination produces the open-failure warning; a facility destination is used
    // directly.
    if (c.facility == LOG_AUTH) {
      EXPECT_TRUE(box.WaitForSyslog(
          "WARNING: Failed to open file log '" + std::string(vqm::paths::kClientEmergencyLog) + "'",
          std::chrono::seconds(5), true));
    }
    // The unwritable file must still be empty: nothing reached it.
    EXPECT_EQ(box.ReadFile(vqm::paths::kClientEmergencyLog).value_or("?"), "");
  }
}

TEST(LogLevelFromName, Names) {
  struct Case {
    const char* name;
    int level;
  };
  const Case cases[] = {
      {"trace", SL_TRACE},     {"DEBUG", SL_DEBUG}, {"Info", SL_INFO},  {"warn", SL_WARNING},
      {"warning", SL_WARNING}, {"ERROR", SL_ERROR}, {"fatal", SL_INFO}, {"", SL_INFO}};
  for (const auto& c : cases) EXPECT_EQ(LogLevelFromName(c.name), c.level) << c.name;
}

}  // namespace
