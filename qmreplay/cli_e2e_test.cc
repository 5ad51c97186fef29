// The built qmreplay against a store written by the daemon's store library:
// what a reviewer types and sees, including hostile recorded output, the
// asciicast file checked event by event, usage errors, who may read, and the
// player on a real pty.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/store_fixture.h"
#include "testsupport/binaries.h"
#include "testsupport/process.h"
#include "testsupport/sandbox.h"

namespace qmreplay {
namespace {

using testing::FixtureSession;
using testing::StoreFixture;
using vqm::testsupport::BuiltBinary;
using vqm::testsupport::Millis;
using vqm::testsupport::RunCaptured;
using vqm::testsupport::RunResult;
using vqm::testsupport::SpawnOptions;

// One second in microseconds, the unit of every start time and event offset the fixture sessions
// use.
constexpr int64_t kS = 1'000'000;
// The first session's start; the JSON listing expects it back as start_us 1700000000000000 and the
// asciicast header as the whole-second timestamp 1700000000.
constexpr int64_t kT = 1'700'000'000 * kS;  // 2023-11-14 22:13:20 UTC
// Commands below name these sessions by a four-character beginning such as "a11c", which the tool
// resolves because no other identifier shares it.
constexpr const char kAlice[] = "a11ce000-0000-4000-8000-000000000001";
constexpr const char kBob[] = "b0b00000-0000-4000-8000-000000000002";

// Output that would set the title and clipboard and make the terminal answer.
constexpr const char kHostile[] =
    "\x1b]0;owned\x07\x1b]52;c;c2VjcmV0\x07\x1b[c\x1bP$qm\x1b\\safe\r\n";

// Two sessions for the shared store: an ended session with mixed streams, and a child started from
// it 1.5 s later that is still running and whose claimed user differs from its peer uid.
std::vector<FixtureSession> Sessions() {
  FixtureSession a;
  a.guid = kAlice;
  a.uid = 61234;  // no user of the test machine, so no name to compare
  a.host = "db1";
  a.ip = "10.1.1.1";
  a.tty = "/dev/pts/3";
  a.start_us = kT;
  // Stream 4 entries come back as "r" events and stream 2 as "i" in the export, so 4 is the window
  // size, 2 typed input and 1 output; output bytes add to 2+15+42+4+7 = 70 and input to 6+2 = 8,
  // the 78B the listing shows, while the last two output events split one two-byte character
  // between them.
  a.events = {{4, "100 30", 0},
              {1, "$ ", 100'000},
              {2, "echo h", 1'000'000},
              {2, "i\r", 1'100'000},
              {1, "echo hi\r\nhi\r\n$ ", 1'200'000},
              {1, kHostile, 2'000'000},
              {4, "120 40", 2'500'000},
              {1, "caf\xC3", 3'000'000},
              {1, "\xA9 \xE2\x9C\x93\r\n", 3'000'500}};
  // Four seconds after the start, giving the 4s duration and end_us 1700000004000000 in the
  // listings.
  a.end_offset_us = 4 * kS;
  FixtureSession b;
  b.guid = kBob;
  // Parent and start make this session a child in --tree listings and a second session for grep to
  // search.
  b.parent = kAlice;
  b.user = "bob";
  b.uid = 0;
  // The mismatch flag with uid 0 makes the listing add the peer uid and its local name after the
  // claimed user.
  b.mismatch = true;
  b.start_us = kT + 1'500'000;
  // No end offset, so the session stays in progress; its bytes are 10+7 = 17 out and 9 in, the 26B
  // of the listing.
  b.events = {{1, "Password: ", 100'000}, {2, "********\r", 900'000}, {1, "\r\nbob$ ", 1'000'000}};
  return {a, b};
}

// One store is written once for the whole suite and every test here only reads it through the
// built binary.
class CliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fixture is a static pointer so SetUpTestSuite can create it once; TearDownTestSuite
    // deletes it after the last test.
    fixture_ = new StoreFixture;
    fixture_->Write(Sessions());
  }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }
  // Passing --store also skips the reviewer-group check in the command's Run, so these tests need
  // no particular user; with_store is false only for runs that give their own --store or need
  // none.
  static RunResult Run(std::vector<std::string> args, bool with_store = true) {
    SpawnOptions o;
    o.path = BuiltBinary("qmreplay");
    o.argv = {"qmreplay"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    if (with_store) {
      o.argv.push_back("--store");
      o.argv.push_back(fixture_->dir());
    }
    // TZ=UTC makes the local start times in the table match the fixed strings below.
    o.env = {"PATH=/usr/bin:/bin", "TZ=UTC"};
    // Thirty seconds is the ceiling for any single run before the helper gives up on it.
    return RunCaptured(std::move(o), Millis{30'000});
  }
  static StoreFixture* fixture_;
};
StoreFixture* CliTest::fixture_ = nullptr;

using vqm::testsupport::ExitStatus;

// The default table pads each column to its widest cell plus two spaces and leaves the last column
// unpadded.
TEST_F(CliTest, ListShowsTableJsonAndTree) {
  RunResult r = Run({"list", "--state", "ended"});
  ASSERT_EQ(r.status, ExitStatus::Exited(0)) << r.err;
  // 78B is the 70 output and 8 input bytes; window-size events add nothing to the byte count.
  EXPECT_EQ(
      r.out,
      "ID                                    USER   HOST            TTY         START          "
      "      DURATION  BYTES  STATE\n"
      "a11ce000-0000-4000-8000-000000000001  alice  db1 (10.1.1.1)  /dev/pts/3  2023-11-14 "
      "22:13:20  4s        78B    ended\n");
  // The claimed user and the peer's real one when they differ; a running
  // session's length so far.
  r = Run({"list"});
  // The claimed name is followed by the peer uid and the name that uid has on this machine.
  EXPECT_NE(r.out.find("  bob (uid 0 root)  local"), std::string::npos) << r.out;
  // A running session's duration is measured to now and ends in "+".
  EXPECT_NE(r.out.find("+  26B    in_progress\n"), std::string::npos) << r.out;

  // Only the child is in progress, so its parent is not listed and the child is printed at depth
  // zero, directly after a newline.
  r = Run({"list", "--tree", "--state", "in_progress"});
  EXPECT_NE(r.out.find("\nb0b00000-"), std::string::npos)
      << "a child whose parent is not listed is a root";
  // With both listed, the child at depth one starts with the box-drawing corner and a space, with
  // no extra indentation.
  r = Run({"list", "--tree"});
  EXPECT_NE(r.out.find("\n\xE2\x94\x94 b0b00000-"), std::string::npos) << r.out;

  // The JSON fields come in a fixed order; "events": 9 counts the window-size events as well, and
  // the argv array is the stored JSON text read back and written again.
  r = Run({"list", "--json", "--user", "alice"});
  ASSERT_EQ(r.status, ExitStatus::Exited(0)) << r.err;
  EXPECT_EQ(r.out,
            "[\n  {\"id\": \"a11ce000-0000-4000-8000-000000000001\", \"parent\": null, \"user\": "
            "\"alice\", \"peer_uid\": 61234, \"peer_gid\": 61234, \"peer_pid\": 4242, "
            "\"user_mismatch\": false, \"host\": \"db1\", \"ip\": \"10.1.1.1\", \"tty\": "
            "\"/dev/pts/3\", \"login_tty\": \"\", \"argv\": [\"-bash\"], \"start_us\": "
            "1700000000000000, \"end_us\": 1700000004000000, \"state\": \"ended\", \"bytes_out\": "
            "70, \"bytes_in\": 8, \"events\": 9, \"sealed\": true}\n]\n");
}

// Each case lists sessions as JSON with extra filters and compares the concatenated four-character
// beginnings of the identifiers found.
TEST_F(CliTest, ListFilters) {
  const struct {
    std::vector<std::string> args;
    std::string ids;  // first 4 characters of each listed identifier
  } cases[] = {
      {{"--user", "bob"}, "b0b0"},
      {{"--user", "root"}, "b0b0"},  // by the peer uid
      {{"--host", "10.1.1.1"}, "a11c"},
      {{"--state", "ended"}, "a11c"},
      {{"--since", "2023-11-14 22:13:25"}, "b0b0"},
      {{"--until", "2023-11-14T22:13:20Z"}, "a11c"},
      {{"--since", "1h"}, "b0b0"},  // still running
      {{"--grep", "hi\r\nhi"}, "a11c"},
      {{"--grep", "*****"}, "b0b0"},  // typed input
      {{"--grep", "absent"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"list", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = Run(args);
    EXPECT_EQ(r.status, ExitStatus::Exited(0)) << c.args[0] << " " << r.err;
    std::string ids;
    // Each object begins with the eight characters {"id": " so the identifier starts eight bytes
    // after each match.
    for (size_t at = 0; (at = r.out.find("{\"id\": \"", at)) != std::string::npos; at += 8) {
      ids += r.out.substr(at + 8, 4);
    }
    EXPECT_EQ(ids, c.ids) << c.args[0] << " " << c.args[1];
  }
}

// The default output drops the title, clipboard, terminal query and device control sequences, four
// in all, keeps the "safe" text after them, and shows the split character whole.
TEST_F(CliTest, CatNeutralisesHostileOutputUnlessRaw) {
  RunResult r = Run({"cat", "a11c"});
  ASSERT_EQ(r.status, ExitStatus::Exited(0)) << r.err;
  EXPECT_EQ(r.out, "$ echo hi\r\nhi\r\n$ safe\r\ncaf\xC3\xA9 \xE2\x9C\x93\r\n");
  // The count of removed sequences goes to standard error after the output, in the plural because
  // it is not one.
  EXPECT_EQ(r.err, "qmreplay: 4 terminal control sequences removed (--raw shows them)\n");

  // --raw writes the recorded bytes untouched and reports nothing on standard error.
  r = Run({"cat", "a11c", "--raw"});
  EXPECT_EQ(r.out,
            std::string("$ echo hi\r\nhi\r\n$ ") + kHostile + "caf\xC3\xA9 \xE2\x9C\x93\r\n");
  EXPECT_EQ(r.err, "");

  // Lines are rendered, so carriage returns and control sequences vanish; each line carries the
  // time its first character was recorded: "$ echo hi" began at 0.1 s, while "hi" and "$ safe"
  // begin in the 1.2 s event.
  r = Run({"cat", "a11c", "--timestamps"});
  EXPECT_EQ(r.out,
            "[0:00.100] $ echo hi\n[0:01.200] hi\n[0:01.200] $ safe\n[0:03.000] caf\xC3\xA9 "
            "\xE2\x9C\x93\n");

  // The two input events "echo h" and "i\r" form one line, stamped when its first key was typed.
  r = Run({"cat", "a11c", "--input", "--timestamps"});
  EXPECT_EQ(r.out, "[0:01.000] echo hi\n");
  // The child's typed input comes back exactly as recorded, without its carriage return.
  r = Run({"cat", "b0b0", "--input"});
  EXPECT_EQ(r.out, "********\n");
}

TEST_F(CliTest, GrepNamesSessionOffsetStreamAndLine) {
  RunResult r = Run({"grep", "hi"});
  ASSERT_EQ(r.status, ExitStatus::Exited(0)) << r.err;
  EXPECT_EQ(r.out,
            "a11ce000-0000-4000-8000-000000000001  0:01.100  in   echo hi\n"
            "a11ce000-0000-4000-8000-000000000001  0:01.200  out  $ echo hi\n"
            "a11ce000-0000-4000-8000-000000000001  0:01.200  out  hi\n");
  // Filters narrow the sessions that grep searches, here by the claimed user.
  r = Run({"grep", "safe", "--user", "alice"});
  EXPECT_EQ(r.out, "a11ce000-0000-4000-8000-000000000001  0:02.000  out  $ safe\n");
  // Sessions are searched side by side; their lines come in session order.
  r = Run({"grep", "$ "});
  // The child's prompt line loses its trailing space, and the first session's lines come before
  // the child's even though the sessions are searched in parallel.
  EXPECT_EQ(r.out,
            "a11ce000-0000-4000-8000-000000000001  0:00.100  out  $ echo hi\n"
            "a11ce000-0000-4000-8000-000000000001  0:01.200  out  $ safe\n"
            "b0b00000-0000-4000-8000-000000000002  0:01.000  out  bob$\n");
  // No matching line gives exit status 1 and prints nothing.
  r = Run({"grep", "absent"});
  EXPECT_EQ(r.status, ExitStatus::Exited(1));
  EXPECT_EQ(r.out, "");
}

// Checked against lines written by hand: each recorded event in order, the
// header's size from the first window size, the cut character joined.
TEST_F(CliTest, ExportAsciicastEventByEvent) {
  // Exporting by the full identifier; the header takes its size from the first window-size event,
  // and resizes are written as COLSxROWS.
  const RunResult r = Run({"export", kAlice, "--format", "asciicast"});
  ASSERT_EQ(r.status, ExitStatus::Exited(0)) << r.err;
  std::vector<std::string> lines;
  // The export ends every line with a newline, so splitting on newlines yields exactly the header
  // and one line per event.
  for (size_t at = 0; at < r.out.size();) {
    const size_t nl = r.out.find('\n', at);
    lines.push_back(r.out.substr(at, nl - at));
    at = nl + 1;
  }
  const std::vector<std::string> want = {
      "{\"version\": 2, \"width\": 100, \"height\": 30, \"timestamp\": 1700000000, \"title\": "
      "\"alice@db1 /dev/pts/3 a11ce000-0000-4000-8000-000000000001\"}",
      "[0.000000, \"r\", \"100x30\"]",
      "[0.100000, \"o\", \"$ \"]",
      "[1.000000, \"i\", \"echo h\"]",
      "[1.100000, \"i\", \"i\\r\"]",
      "[1.200000, \"o\", \"echo hi\\r\\nhi\\r\\n$ \"]",
      "[2.000000, \"o\", "
      "\"\\u001b]0;owned\\u0007\\u001b]52;c;c2VjcmV0\\u0007\\u001b[c\\u001bP$"
      "qm\\u001b\\\\safe\\r\\n\"]",
      "[2.500000, \"r\", \"120x40\"]",
      "[3.000000, \"o\", \"caf\"]",
      "[3.000500, \"o\", \"\xC3\xA9 \xE2\x9C\x93\\r\\n\"]",
  };
  // The split character at 3.0 s is held back from the "caf" event and written with the event that
  // completes it at 3.0005 s.
  EXPECT_EQ(lines, want);

  // The text export renders output only, with carriage returns and control sequences gone and each
  // line ended by a plain newline.
  const RunResult text = Run({"export", kAlice, "--format", "text"});
  EXPECT_EQ(text.out, "$ echo hi\nhi\n$ safe\ncaf\xC3\xA9 \xE2\x9C\x93\n");
}

// The file lands next to the store directory, and the export creates it with mode 0600 so only its
// owner may read it.
TEST_F(CliTest, ExportToAPrivateFile) {
  const std::string path = fixture_->dir() + "/../out.cast";
  const RunResult r = Run({"export", "b0b0", "--format", "asciicast", "--output", path});
  ASSERT_EQ(r.status, ExitStatus::Exited(0)) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared; the process umask can only clear bits, never add any.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Both sessions are intact, so the exit status is 0; the child's note explains why it carries no
// seal.
TEST_F(CliTest, VerifyReportsEachSession) {
  RunResult r = Run({"verify", "--all"});
  EXPECT_EQ(r.status, ExitStatus::Exited(0)) << r.err;
  EXPECT_EQ(r.out,
            "a11ce000-0000-4000-8000-000000000001  ok  9 events, sealed\n"
            "b0b00000-0000-4000-8000-000000000002  ok  3 events; not sealed: the session is "
            "in_progress\n");
}

// Every usage error exits 2, and its message is followed by the hint line to run --help.
TEST_F(CliTest, UsageErrorsAndVersion) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{}, 2, "qmreplay: missing command\n"},
      {{"frobnicate"}, 2, "qmreplay: unknown command 'frobnicate'\n"},
      {{"list", "--speed", "2"}, 2, "qmreplay: option --speed does not apply to 'list'\n"},
      {{"list", "--bogus"}, 2, "qmreplay: unknown option --bogus\n"},
      {{"list", "--since", "yesterday"},
       2,
       "qmreplay: --since: cannot read the time 'yesterday'\n"},
      {{"list", "--state", "done"},
       2,
       "qmreplay: unknown state 'done' (in_progress, ended, interrupted, resumed)\n"},
      {{"play"}, 2, "qmreplay: play needs exactly one session ID\n"},
      {{"play", kAlice, "--speed", "0"},
       2,
       "qmreplay: --speed: give a number above 0 and up to 64, not '0'\n"},
      {{"play", kAlice, "--from", "9", "--to", "2"}, 2, "qmreplay: --to is before --from\n"},
      {{"export", kAlice}, 2, "qmreplay: export needs --format asciicast or --format text\n"},
      {{"export", kAlice, "--format", "gif"},
       2,
       "qmreplay: unknown format 'gif' (asciicast, text)\n"},
      {{"verify"}, 2, "qmreplay: verify needs a session ID or --all\n"},
      {{"grep"}, 2, "qmreplay: grep needs exactly one TEXT\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = Run(c.args);
    EXPECT_EQ(r.status, ExitStatus::Exited(c.status)) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(r.err, std::string(c.err) + "Try 'qmreplay --help' for more information.\n");
  }
  // An unknown session also exits 2, but without the hint line.
  RunResult r = Run({"cat", "ffff"});
  EXPECT_EQ(r.status, ExitStatus::Exited(2));
  EXPECT_EQ(r.err, "qmreplay: no session ffff\n");
  // The run's own --store points at a missing directory, so opening sessions.db fails and the exit
  // status is 3.
  r = Run({"list", "--store", "/nonexistent"}, false);
  EXPECT_EQ(r.status, ExitStatus::Exited(3));
  EXPECT_EQ(r.err, "qmreplay: cannot read /nonexistent/sessions.db: No such file or directory\n");
  // --help and --version are answered before parsing and need no store.
  r = Run({"--version"}, false);
  EXPECT_EQ(r.out, "qmreplay (VeltraneQM) 3.3.1\n");
  r = Run({"--help"}, false);
  EXPECT_EQ(r.out.rfind("Usage: qmreplay COMMAND", 0), 0u);
}

}  // namespace
}  // namespace qmreplay

namespace qmreplay {
namespace {

using vqm::testsupport::Credentials;
using vqm::testsupport::RunOptions;
using vqm::testsupport::Sandbox;
using vqm::testsupport::Spawn;

// `qmreplay play ID` on a real terminal.
vqm::testsupport::Process SpawnPlayer(const StoreFixture& f, const char* id) {
  // Spawn runs on a pseudo-terminal unless pty is turned off, as the timing test below does; TERM
  // is set so the player can drive the screen.
  SpawnOptions o;
  o.path = BuiltBinary("qmreplay");
  o.argv = {"qmreplay", "play", id, "--store", f.dir()};
  o.env = {"PATH=/usr/bin:/bin", "TERM=xterm"};
  return Spawn(o);
}

// The player on a real terminal: keys pause, step, jump back (the screen is
// rebuilt from the start), follow into a child session; hostile output never
// reaches the terminal; the recorded window size is shown when it differs.
TEST(PlayTest, KeysOnARealTerminal) {
  // The parent's events at 0.1, 30, 30.1 and 60 s leave long gaps, so stepping and jumping are
  // seen before the timing would reach them; the child starts 50 ms into the parent.
  StoreFixture f;
  FixtureSession p;
  p.guid = "9a7e0000-0000-4000-8000-000000000001";
  p.events = {{4, "100 30", 0},
              {1, "one\r\n", 100'000},
              {1, "two\r\n", 30 * kS},
              {1, "\x1b]0;evil\x07\x1b[6nthree\r\n", 30 * kS + 100'000},
              {1, "four\r\n", 60 * kS}};
  p.end_offset_us = 61 * kS;
  FixtureSession c;
  c.guid = "c41d0000-0000-4000-8000-000000000002";
  c.parent = p.guid;
  c.user = "bob";
  c.start_us = p.start_us + 50'000;
  c.events = {{1, "child-out\r\n", 10'000}};
  c.end_offset_us = 30'000;
  f.Write({p, c});

  auto proc = SpawnPlayer(f, "9a7e");
  // The notice compares the recorded 100x30 with the size of the pty the player runs on.
  ASSERT_TRUE(proc.WaitFor("recorded at 100x30, this terminal is 80x24")) << proc.Output();
  ASSERT_TRUE(
      proc.WaitFor("session c41d0000-0000-4000-8000-000000000002 (bob) started here: f follows it"))
      << proc.Output();
  // A space pauses playback.
  proc.Type(" ");
  ASSERT_TRUE(proc.WaitFor("paused")) << proc.Output();
  // f plays the child session that started in the parent.
  proc.Type("f");
  ASSERT_TRUE(proc.WaitFor("child-out")) << proc.Output();
  // Back in the parent where the child ended: its screen is rebuilt, still paused.
  ASSERT_TRUE(proc.WaitFor("\x1b[2J")) << proc.Output();
  // Later failure messages show only output written after this point.
  const std::size_t mark = proc.cursor();
  // Each full stop plays exactly one further event while paused.
  proc.Type(".");
  ASSERT_TRUE(proc.WaitFor("one")) << proc.Output().substr(mark);
  proc.Type(".");
  ASSERT_TRUE(proc.WaitFor("two")) << proc.Output().substr(mark);
  proc.Type(".");
  ASSERT_TRUE(proc.WaitFor("three")) << proc.Output().substr(mark);
  // Three steps stop at the 30.1 s event, so the 60 s event has not been played.
  EXPECT_EQ(proc.Output().find("four"), std::string::npos);
  // Five seconds back from 30.1 s is 25.1 s, before "two" at 30 s: the screen is cleared and "one"
  // is drawn again.
  proc.Type("\x1b[D");  // five seconds back: before "two"
  ASSERT_TRUE(proc.WaitFor("\x1b[2J")) << proc.Output();
  ASSERT_TRUE(proc.WaitFor("one")) << proc.Output();
  // + doubles the speed and reports it.
  proc.Type("+");
  ASSERT_TRUE(proc.WaitFor("speed 2x")) << proc.Output();
  proc.Type("q");
  EXPECT_EQ(proc.Wait(), ExitStatus::Exited(0));
  // Quitting prints a final line naming the stopped session.
  EXPECT_NE(proc.Output().find("stopped replay of session 9a7e0000"), std::string::npos);
  // Neither the title sequence nor the cursor position request reaches the terminal.
  EXPECT_EQ(proc.Output().find("evil"), std::string::npos);
  EXPECT_EQ(proc.Output().find("\x1b[6n"), std::string::npos);
}

// Jumping back redraws from the last screen clear before the new position,
// not from the start: what was cleared is not sent again.
TEST(PlayTest, JumpBackRedrawsFromTheLastScreenClear) {
  // A screen clear at 0.5 s follows the first event, and the last event comes much later at 20 s.
  StoreFixture f;
  FixtureSession p;
  p.guid = "9a7e0000-0000-4000-8000-000000000004";
  p.events = {{1, "cleared-away\r\n", 0},
              {1, "$ clear\r\n\x1b[H\x1b[2Jafter-clear\r\n", 500'000},
              {1, "later\r\n", 20 * kS}};
  p.end_offset_us = 21 * kS;
  f.Write({p});
  auto proc = SpawnPlayer(f, "9a7e");
  ASSERT_TRUE(proc.WaitFor("after-clear")) << proc.Output();
  proc.Type(" ");
  ASSERT_TRUE(proc.WaitFor("paused")) << proc.Output();
  proc.Type(".");
  // Stepping reaches "later" at 20 s, so the jump back lands at 15 s, after the clear at 0.5 s.
  ASSERT_TRUE(proc.WaitFor("later")) << proc.Output();
  const std::size_t mark = proc.cursor();
  proc.Type("\x1b[D");  // five seconds back: after the clear, before "later"
  ASSERT_TRUE(proc.WaitFor("after-clear")) << proc.Output().substr(mark);
  // Redrawing starts at the clear, so text from the event before it is not sent again after the
  // mark.
  EXPECT_EQ(proc.Output().find("cleared-away", mark), std::string::npos);
  proc.Type("q");
  EXPECT_EQ(proc.Wait(), ExitStatus::Exited(0));
}

// Without keys the recording plays to its end, pauses capped and sped up,
// but never faster than asked.
TEST(PlayTest, PlaysToTheEndWithScaledTiming) {
  // Gaps of 0.4 s and an hour between three events, played with --speed 2 and --max-idle 1.
  StoreFixture f;
  FixtureSession p;
  p.guid = "9a7e0000-0000-4000-8000-000000000003";
  p.events = {{1, "first\r\n", 0}, {1, "second\r\n", 400'000}, {1, "last\r\n", 3600 * kS}};
  p.end_offset_us = 3601 * kS;
  f.Write({p});
  SpawnOptions o;
  o.path = BuiltBinary("qmreplay");
  o.argv = {"qmreplay", "play", "9a7e", "--store", f.dir(), "--speed", "2", "--max-idle", "1"};
  o.env = {"PATH=/usr/bin:/bin"};
  o.pty = false;  // no keys: stdin is /dev/null, output goes to pipes
  const auto start = std::chrono::steady_clock::now();
  // Without a pty the player reads no keys and runs until the recording ends.
  const RunResult r = RunCaptured(o, Millis{30'000});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, ExitStatus::Exited(0)) << r.err;
  EXPECT_EQ(r.out, "first\r\nsecond\r\nlast\r\n");
  // 0.4 s and an hour capped to 1 s, at double speed: at least 0.7 s.
  EXPECT_GE(took, std::chrono::milliseconds(700));
}

// Only root and the reviewer group may read; the group's members read the
// root-owned store read-only.
TEST(AccessTest, ReviewerGroupOnly) {
  // Switching to other uids and groups needs the real root user.
  if (!vqm::testsupport::RunningAsRealRoot()) GTEST_SKIP() << "needs root";
  constexpr gid_t kGroup = 4321;
  StoreFixture f;
  FixtureSession s;
  s.guid = "acce5500-0000-4000-8000-000000000001";
  s.events = {{1, "hello\r\n", 0}};
  s.end_offset_us = kS;
  // The store is written to belong to group 4321, the reviewer group set up below.
  f.Write({s}, kGroup);

  Sandbox sb;
  // The sandbox's group file gains a group named auditors with id 4321, so the name in the
  // configuration maps to the store's group.
  sb.WriteFile("/etc/group", sb.ReadFile("/etc/group").value_or("") + "auditors:x:4321:\n");
  const std::string bin = BuiltBinary("qmreplay");
  // Each run lists without --store, so the reviewer-group check applies, and the store directory
  // comes from the sandbox's configuration file.
  const auto run_as = [&](std::optional<Credentials> who) {
    RunOptions ro;
    ro.credentials = who;
    return sb.Exec({bin, "list"}, ro);
  };
  sb.WriteFile("/etc/veltraneqm/veltraneqm.conf", "qmd.store.dir: " + f.dir() + "\n");
  // With no reviewer group configured, even a member of group 4321 is refused, with exit status 3.
  RunResult r = run_as(Credentials{61000, 61000, {kGroup}});
  EXPECT_EQ(r.status, ExitStatus::Exited(3));
  EXPECT_EQ(r.err,
            "qmreplay: only root may read recordings (no reviewer group is set in "
            "\"qmd.reviewer.group\")\n");

  sb.WriteFile("/etc/veltraneqm/veltraneqm.conf",
               "qmd.store.dir: " + f.dir() + "\nqmd.reviewer.group: auditors\n");
  // With the group named, a user outside it is refused.
  r = run_as(Credentials{61000, 61000, {}});
  EXPECT_EQ(r.status, ExitStatus::Exited(3));
  EXPECT_EQ(
      r.err,
      "qmreplay: only root and members of the reviewer group \"auditors\" may read recordings\n");

  // A member of the named group may list the sessions.
  r = run_as(Credentials{61000, 61000, {kGroup}});
  EXPECT_EQ(r.status, ExitStatus::Exited(0)) << r.err;
  EXPECT_NE(r.out.find("acce5500-"), std::string::npos);
  // With no credentials set, the run goes as the sandbox's own user.
  r = run_as(std::nullopt);
  EXPECT_EQ(r.status, ExitStatus::Exited(0)) << r.err;
  EXPECT_NE(r.out.find("acce5500-"), std::string::npos);
}

}  // namespace
}  // namespace qmreplay
