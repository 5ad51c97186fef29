// Real recordings: sessions run through the installed audit shell on a pty,
// recorded by the real qmd in the sandbox, then listed, searched, played
// through a pty, exported (the asciicast file read back event by event
// against what the command printed directly) and verified, before and after
// the database was tampered with.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "asciicast.h"
#include "testing/audit_shell_install.h"
#include "testsupport/binaries.h"
#include "testsupport/process.h"
#include "testsupport/sandbox.h"
#include "vqm/paths.h"
#include "vqmfw_testing/standins.h"

namespace {

using namespace std::chrono_literals;
using vqm::testsupport::BuiltBinary;
using vqm::testsupport::ExitStatus;
using vqm::testsupport::Millis;
using vqm::testsupport::Process;
using vqm::testsupport::RunResult;
using vqm::testsupport::SpawnOptions;
using vqm::testsupport::StdioChoice;

constexpr const char kDb[] = "/var/veltraneqm/store/sessions.db";
// What the recorded command prints: a title and a terminal query among text.
constexpr const char kCommand[] =
    "printf 'hello \\033]0;evil\\007\\033[6nworld\\n'; sleep 0.3; echo secret-word; printf "
    "'caf\\303\\251\\n'";

class RecordedTest : public InstalledAuditShellTest {
 protected:
  void SetUp() override {
    // With the daemon up, root's real shell is the one qmd names (bash), so
    // its protected copy must be there.
    InstallAuditShell("cp /usr/bin/bash /usr/bin/vqmx/bash");
    box_.WriteFile(vqm::paths::kConfigFile, "log: debug\n");
    // A multi-user run level, as a booted host records it.
    vqmfw_testing::WriteUtmp(box_, {vqmfw_testing::RunLevelRecord('3')});
    SpawnOptions o;
    o.path = BuiltBinary("qmd");
    o.argv = {"qmd"};
    o.env = vqm::testsupport::MinimalEnv();
    o.sandbox = &box_;
    o.pty = false;
    o.stdio = {StdioChoice::Null(), StdioChoice::Pipe(), StdioChoice::Pipe()};
    daemon_.emplace(vqm::testsupport::Spawn(o));
    ASSERT_TRUE(box_.WaitForSyslog("listening on", 30s))
        << daemon_->Output(vqm::testsupport::Stream::kStderr);
  }

  // Runs `command` as an audited command session on a terminal.
  std::string RecordCommand(const std::string& command) {
    Process p = StartShell(kAuditShell, {"vqmsh", "-c", command},
                           {"PATH=/usr/bin:/bin", "SHELL=/bin/bash", "TERM=xterm"});
    EXPECT_EQ(p.Wait(30s), ExitStatus::Exited(0)) << p.Output();
    return p.Output();
  }

  // Stops qmd, which writes everything it acknowledged into the store.
  void StopDaemon() {
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(30s), ExitStatus::Exited(0));
  }

  RunResult Replay(std::vector<std::string> args) {
    args.insert(args.begin(), BuiltBinary("qmreplay"));
    vqm::testsupport::RunOptions ro;
    ro.timeout = 30s;
    ro.env = {"PATH=/usr/bin:/bin", "TZ=UTC"};
    return box_.Exec(args, ro);
  }

  // The identifier of the only recorded session.
  std::string OnlySession() {
    const RunResult r = Replay({"list", "--json"});
    EXPECT_EQ(r.status, ExitStatus::Exited(0)) << r.err;
    const size_t at = r.out.find("{\"id\": \"");
    EXPECT_NE(at, std::string::npos) << r.out << SyslogText();
    EXPECT_EQ(r.out.find("{\"id\": \"", at + 1), std::string::npos) << r.out;
    return at == std::string::npos ? "" : r.out.substr(at + 8, 36);
  }

  void Sql(const std::string& sql) {
    const RunResult r = box_.Run([&] {
      sqlite3* db = nullptr;
      if (sqlite3_open(kDb, &db) != SQLITE_OK) return 1;
      const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
      sqlite3_close(db);
      return rc == SQLITE_OK ? 0 : 2;
    });
    ASSERT_EQ(r.status, ExitStatus::Exited(0)) << sql;
  }

  std::string SyslogText() {
    std::string text;
    for (const auto& rec : box_.SyslogRecords()) text += rec.raw + "\n";
    return text;
  }

  std::optional<Process> daemon_;
};

TEST_F(RecordedTest, ListSearchExportPlayAndVerify) {
  const std::string direct = RecordCommand(kCommand);
  StopDaemon();
  const std::string id = OnlySession();
  ASSERT_FALSE(id.empty());

  RunResult r = Replay({"list", "--state", "ended", "--user", "root"});
  EXPECT_NE(r.out.find(id), std::string::npos) << r.out;
  r = Replay({"list", "--grep", "secret-word"});
  EXPECT_NE(r.out.find(id), std::string::npos) << r.out;
  r = Replay({"grep", "secret-word"});
  EXPECT_EQ(r.status, ExitStatus::Exited(0)) << r.err;
  EXPECT_NE(r.out.find(id + "  0:0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  out  secret-word\n"), std::string::npos) << r.out;

  // The recorded output, event by event, is what the terminal showed.
  r = Replay({"export", id, "--format", "asciicast"});
  ASSERT_EQ(r.status, ExitStatus::Exited(0)) << r.err;
  std::string output;
  double last = -1;
  size_t lines = 0;
  for (size_t at = r.out.find('\n') + 1; at < r.out.size(); at = r.out.find('\n', at) + 1) {
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    ++lines;
    const double t = std::stod(line.substr(1));
    EXPECT_GE(t, last) << line;
    last = t;
    const size_t code = line.find("\"", 1);
    if (line.compare(code, 5, "\"o\", ") != 0) continue;
    auto parts =
        qmreplay::ParseJsonStringArray("[" + line.substr(code + 5, line.size() - code - 6) + "]");
    ASSERT_TRUE(parts) << line;
    output += (*parts)[0];
  }
  EXPECT_GT(lines, 1u);
  EXPECT_EQ(r.out.rfind("{\"version\": 2, \"width\": 80, \"height\": 24, ", 0), 0u) << r.out;
  // The shell records its banner line (the command it runs) first; the rest
  // is byte for byte what the user's terminal received.
  const size_t banner = output.find('\n');
  ASSERT_NE(banner, std::string::npos) << output;
  EXPECT_EQ(output.substr(0, banner).rfind("/bin/bash -c printf", 0), 0u) << output;
  EXPECT_EQ(output.substr(banner + 1), direct);
  EXPECT_NE(output.find("\x1b]0;evil\x07"), std::string::npos)
      << "the export keeps the bytes as recorded";

  // cat and play neutralise what would act on the reviewer's terminal.
  r = Replay({"cat", id});
  EXPECT_NE(r.out.find("hello world\r\nsecret-word\r\ncaf\xC3\xA9\r\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("\x1b]0;evil"), std::string::npos);
  EXPECT_EQ(r.err, "qmreplay: 2 terminal control sequences removed (--raw shows them)\n");

  SpawnOptions o;
  o.path = BuiltBinary("qmreplay");
  o.argv = {"qmreplay", "play", id.substr(0, 8), "--speed", "4"};
  o.env = {"PATH=/usr/bin:/bin", "TERM=xterm"};
  o.sandbox = &box_;
  Process play = vqm::testsupport::Spawn(o);
  ASSERT_TRUE(play.WaitFor("hello world", 30s)) << play.Output();
  ASSERT_TRUE(play.WaitFor("secret-word", 30s)) << play.Output();
  EXPECT_EQ(play.Wait(30s), ExitStatus::Exited(0)) << play.Output();
  EXPECT_EQ(play.Output().find("\x1b]0;evil"), std::string::npos);
  EXPECT_EQ(play.Output().find("\x1b[6n"), std::string::npos);

  r = Replay({"verify", id});
  EXPECT_EQ(r.status, ExitStatus::Exited(0)) << r.out << r.err;
  EXPECT_NE(r.out.find("  ok  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", sealed"), std::string::npos) << r.out;
}

// One byte changed, one event removed, one inserted: each is found, at the
// event where it happened.
TEST_F(RecordedTest, TamperingIsDetectedAndLocated) {
  RecordCommand("echo one; echo two; echo three; echo four");
  StopDaemon();
  const std::string id = OnlySession();
  ASSERT_FALSE(id.empty());
  RunResult r = Replay({"verify", "--all"});
  ASSERT_EQ(r.status, ExitStatus::Exited(0)) << r.out << r.err;

  // The copy keeps the original for each case.
  Sql("CREATE TABLE pristine AS SELECT * FROM events");
  const std::string sid = "(SELECT id FROM sessions WHERE guid = '" + id + "')";
  const std::string restore = "DELETE FROM events; INSERT INTO events SELECT * FROM pristine;";
  const struct {
    const char* what;
    std::string sql;
    std::string finding;
  } cases[] = {
      {"one byte changed",
       "UPDATE events SET data = CAST(substr(CAST(data AS TEXT), 1, length(data) - 1) || 'X' AS "
       "BLOB) "
       "WHERE session_id = " +
           sid + " AND idx = 2",
       "event 2 was altered"},
      {"one event removed", "DELETE FROM events WHERE session_id = " + sid + " AND idx = 2",
       "event 2 was removed"},
      {"one event inserted",
       "UPDATE events SET idx = -idx WHERE session_id = " + sid +
           " AND idx >= 2;"
           "UPDATE events SET idx = -idx + 1 WHERE session_id = " +
           sid +
           " AND idx < 0;"
           "INSERT INTO events SELECT session_id, 2, t_us, stream, seq, CAST('rm -rf /' AS BLOB), "
           "hash "
           "FROM events WHERE session_id = " +
           sid + " AND idx = 1",
       "event 2 was inserted (the events after it were renumbered)"},
  };
  for (const auto& c : cases) {
    Sql(c.sql);
    r = Replay({"verify", id});
    EXPECT_EQ(r.status, ExitStatus::Exited(1)) << c.what;
    EXPECT_EQ(r.out, id + "  TAMPERED  " + c.finding + "\n") << c.what;
    Sql(restore);
  }
  r = Replay({"verify", id});
  EXPECT_EQ(r.status, ExitStatus::Exited(0)) << r.out;
}

}  // namespace
