// The relay end to end: the built vqmsh runs a real shell (bash) in the
// sandbox, driven through a real terminal or pipes the way login or sshd
// start it. The oracle is what a shell does on its own: its output, its exit
// status, its terminal size, and the bytes a command writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/daemon_peer.h"
#include "testsupport/binaries.h"
#include "testsupport/process.h"
#include "testsupport/sandbox.h"
#include "testsupport/scratch.h"
#include "vqm/paths.h"

namespace {

using namespace std::chrono_literals;
using vqm::testsupport::BuiltBinary;
using vqm::testsupport::ExitStatus;
using vqm::testsupport::Millis;
using vqm::testsupport::Process;
using vqm::testsupport::ReadFileContents;
using vqm::testsupport::Sandbox;
using vqm::testsupport::SpawnOptions;
using vqm::testsupport::StdioChoice;
using vqm::testsupport::Stream;
using vqm::testsupport::WindowSize;

constexpr const char kPrompt[] = "READY> ";

// The kernel's attributes of a new terminal: what the harness's cooked pty
// starts with and what the user's terminal must be left with.
termios FreshTerminalAttributes() {
  termios t{};
  int m = ::posix_openpt(O_RDWR | O_NOCTTY);
  ::tcgetattr(m, &t);
  ::close(m);
  return t;
}

bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Index of the first differing byte, or -1; never prints megabytes.
long FirstDifference(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  return a.size() == b.size() ? -1 : static_cast<long>(n);
}

// Replaces the calling (harness-forked) child with `vqmsh -c command` under
// a minimal environment. Nothing of the test runner may reach vqmsh: the
// harness closes its descriptors only for programs it executes itself.
// vqmsh inherits /dev/null (not close-on-exec) at the `inherited` numbers.
int ExecVqmshCommand(const std::string& vqmsh, const std::string& command,
                     const std::vector<int>& inherited = {}) {
  std::vector<char*> argv = {const_cast<char*>("vqmsh"), const_cast<char*>("-c"),
                             const_cast<char*>(command.c_str()), nullptr};
  std::vector<char*> envp = {const_cast<char*>("PATH=/usr/bin:/bin"),
                             const_cast<char*>("SHELL=/bin/bash"), nullptr};
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  for (int fd : inherited) {
    int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, fd) != fd) return 127;
    if (null != fd) ::close(null);
  }
  ::execve(vqmsh.c_str(), argv.data(), envp.data());
  return 126;
}

// Starts vqmsh -c `command` without a terminal: output and error on pipes,
// input as given; descriptor 1 is made non-blocking first when asked, the
// way some callers hand it over.
Process StartOnPipes(Sandbox& sandbox, const std::string& vqmsh, const std::string& command,
                     bool nonBlockingStdout, const StdioChoice& input = StdioChoice::Pipe(),
                     const std::vector<int>& inherited = {}) {
  SpawnOptions o;
  o.sandbox = &sandbox;
  o.pty = false;
  const StdioChoice pipe = StdioChoice::Pipe();
  o.stdio = {input, pipe, pipe};
  o.body = [vqmsh, command, nonBlockingStdout, inherited] {
    if (nonBlockingStdout) ::fcntl(1, F_SETFL, ::fcntl(1, F_GETFL) | O_NONBLOCK);
    return ExecVqmshCommand(vqmsh, command, inherited);
  };
  return vqm::testsupport::Spawn(std::move(o));
}

class RelayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    vqmsh_ = BuiltBinary("vqmsh");
    sandbox_ = std::make_unique<Sandbox>();
    // root's real shell is bash; validation wants its protected copy.
    sandbox_->MakeDir("/usr/bin/vqmx");
    sandbox_->WriteFile("/usr/bin/vqmx/bash", ReadFileContents("/usr/bin/bash").value_or(""), 0755);
    // The relay is what these sessions test, so they are audited: a daemon
    // records them and answers the start-up questions (reachable, the user's
    // shell, run level 3), and streams that are not terminals are recorded
    // too.
    sandbox_->WriteFile(vqm::paths::kConfigFile, kAuditEverything);
    daemon_ = std::make_unique<TestDaemon>(*sandbox_);
    daemon_->Start();
  }

  // vqmsh started as `argv0` with `args`, on the terminal unless told.
  Process Start(std::vector<std::string> args, std::array<StdioChoice, 3> stdio = {},
                bool raw = false, bool pty = true, const std::string& argv0 = "vqmsh") {
    SpawnOptions o;
    o.path = vqmsh_;
    o.argv = {argv0};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = vqm::testsupport::MinimalEnv();
    o.env.push_back("HOME=/root");
    o.env.push_back("SHELL=/bin/bash");  // started under its own name: SHELL names the real shell
    o.env.push_back("TERM=dumb");
    o.env.push_back(std::string("PS1=") + kPrompt);
    o.sandbox = sandbox_.get();
    o.stdio = stdio;
    o.raw = raw;
    o.pty = pty;
    return vqm::testsupport::Spawn(std::move(o));
  }
  Process StartInteractive() { return Start({"--norc", "--noprofile"}); }

  static constexpr char kAuditEverything[] = "qmsh.allinvoked: true\n";
  std::string vqmsh_;
  std::unique_ptr<Sandbox> sandbox_;
  std::unique_ptr<TestDaemon> daemon_;  // stopped before the sandbox goes
};

TEST_F(RelayE2E, InteractiveSessionThroughTheTerminal) {
  Process p = StartInteractive();
  ASSERT_TRUE(p.WaitFor(kPrompt));
  // The user's terminal is raw while the session runs; the real shell's
  // terminal does the line editing.
  EXPECT_EQ(p.Attributes().c_lflag & ICANON, 0u);
  p.Type("echo $((6*7)) $QM_AUDIT; tty\r");
  ASSERT_TRUE(p.WaitFor("42 1"));
  auto tty = p.WaitForRegex(std::regex("(/dev/pts/[0-9]+)"));
  ASSERT_TRUE(tty);
  EXPECT_NE((*tty)[1], p.pty_name()) << "the real shell must have a pty of its own";
  ASSERT_TRUE(p.WaitFor(kPrompt));
  p.Type("exit 7\r");
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(7));
  EXPECT_TRUE(SameMode(p.Attributes(), FreshTerminalAttributes()))
      << "the terminal is not back in the mode it had";
}

TEST_F(RelayE2E, RealShellsExitStatusBecomesTheAuditShells) {
  struct Case {
    const char* command;
    int want;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      // A real shell killed by a signal is reported as shells report it.
      {"kill -KILL $$", 128 + SIGKILL},
      {"kill -TERM $$", 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    Process onTerminal = Start({"-c", c.command});
    EXPECT_EQ(onTerminal.Wait(), ExitStatus::Exited(c.want)) << c.command << " on a terminal";
    const StdioChoice pipe = StdioChoice::Pipe();
    Process onPipes = Start({"-c", c.command}, {pipe, pipe, pipe}, false, false);
    EXPECT_EQ(onPipes.Wait(), ExitStatus::Exited(c.want)) << c.command << " on pipes";
  }
}

TEST_F(RelayE2E, WindowSizeChangeReachesTheRealShell) {
  Process p = StartInteractive();
  ASSERT_TRUE(p.WaitFor(kPrompt));
  p.Type("stty size\r");
  ASSERT_TRUE(p.WaitFor("24 80"));
  ASSERT_TRUE(p.WaitFor(kPrompt));
  p.SetWindowSize({40, 132});
  p.Type("stty size\r");
  EXPECT_TRUE(p.WaitFor("40 132"));
  p.Type("exit\r");
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0));
}

// With input piped, the user still resizes the terminal the output appears
// on; the real shell's output terminal must follow it.
TEST_F(RelayE2E, WindowSizeChangeWithInputPipedReachesTheOutputTerminal) {
  const StdioChoice pty = StdioChoice::Pty();
  Process p =
      Start({"-c", "while read line; do stty size <&1; done"}, {StdioChoice::Pipe(), pty, pty});
  p.WriteStdin("size\n");
  ASSERT_TRUE(p.WaitFor("24 80")) << p.Output();
  p.SetWindowSize({40, 132});
  // The resize reaches the relay as a signal, asynchronously: ask until the
  // new size shows or the deadline passes.
  bool resized = false;
  for (auto end = std::chrono::steady_clock::now() + 20s;
       !resized && std::chrono::steady_clock::now() < end;) {
    p.WriteStdin("size\n");
    resized = p.WaitFor("40 132", 500ms);
  }
  EXPECT_TRUE(resized) << p.Output();
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0));
}

TEST_F(RelayE2E, CtrlCInterruptsTheCommandAndTheSessionGoesOn) {
  Process p = StartInteractive();
  ASSERT_TRUE(p.WaitFor(kPrompt));
  // The marker comes from the foreground job itself, so the job owns the
  // terminal by the time ^C is typed.
  p.Type("sh -c 'echo sleeping; exec sleep 30'; echo $((20+1))slept\r");
  ASSERT_TRUE(p.WaitFor("sleeping\r\n"));
  p.Type("\x03");
  ASSERT_TRUE(p.WaitFor(kPrompt, 5000ms)) << p.Output();
  p.Type("echo still here\r");
  ASSERT_TRUE(p.WaitFor("still here"));
  p.Type("exit 4\r");
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(4));
  EXPECT_EQ(p.Output().find("21slept"), std::string::npos);
}

TEST_F(RelayE2E, SigtermToTheRelayEndsTheSessionAndRestoresTheTerminal) {
  Process p = StartInteractive();
  ASSERT_TRUE(p.WaitFor(kPrompt));
  ASSERT_TRUE(p.Signal(SIGTERM));
  // The relay closes the real shell's terminal, which hangs the shell up;
  // the shell's end (killed by SIGHUP) is the session's status.
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(128 + SIGHUP));
  EXPECT_TRUE(SameMode(p.Attributes(), FreshTerminalAttributes()));
}

TEST_F(RelayE2E, HangupIsForwardedToTheRealShell) {
  // The relay keeps the terminal open: only the forwarded signal can make
  // the shell run its trap.
  Process p = Start({"-c", "trap 'echo got-hup; exit 3' HUP; echo ready; sleep 30 & wait"});
  ASSERT_TRUE(p.WaitFor("ready"));
  ASSERT_TRUE(p.Signal(SIGHUP));
  EXPECT_TRUE(p.WaitFor("got-hup"));
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(3));
}

TEST_F(RelayE2E, WithoutPtysTheUserContinuesUnauditedOnTheOwnTerminal) {
  // No /dev/ptmx (and no /dev/ptc): the channels cannot be made. root may
  // continue unaudited, so the real shell runs in place of the audit shell,
  // on the user's own terminal, with the audit state saying why.
  SpawnOptions o;
  o.sandbox = sandbox_.get();
  std::string vqmsh = vqmsh_;
  o.body = [vqmsh] {
    // The harness has made the user's terminal; now the ptys go away.
    if (::unlink("/dev/ptmx") != 0) return 125;
    return ExecVqmshCommand(vqmsh, "echo audit=$QM_AUDIT; tty; ls -1 /proc/$$/fd");
  };
  Process p = vqm::testsupport::Spawn(std::move(o));
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0));
  const std::string& out = p.Output();
  EXPECT_NE(out.find("audit=2"), std::string::npos) << out;
  EXPECT_NE(out.find(p.pty_name()), std::string::npos) << out;
  // Only 0, 1, 2 and the descriptor ls opens: nothing of the relay leaked.
  EXPECT_NE(out.find("0\r\n1\r\n2\r\n3\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("4\r\n"), std::string::npos) << out;
  EXPECT_TRUE(SameMode(p.Attributes(), FreshTerminalAttributes()));
}

TEST_F(RelayE2E, PipedInputWithOutputOnTheTerminal) {
  const StdioChoice pipe = StdioChoice::Pipe(), pty = StdioChoice::Pty();
  Process p = Start({"-c",
                     "read line; echo \"got:$line\"; test -t 0 || echo in-is-pipe; "
                     "test -t 1 && echo out-is-tty; cat; exit 5"},
                    {pipe, pty, pty});
  p.WriteStdin("first line\nrest\n");
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(5));
  const std::string& out = p.Output();
  EXPECT_NE(out.find("got:first line"), std::string::npos) << out;
  EXPECT_NE(out.find("in-is-pipe"), std::string::npos) << out;
  EXPECT_NE(out.find("out-is-tty"), std::string::npos) << out;
  EXPECT_NE(out.find("rest"), std::string::npos) << out;
}

TEST_F(RelayE2E, AllPipesAsForARemoteCommandWithoutTerminal) {
  const StdioChoice pipe = StdioChoice::Pipe();
  Process p = Start({"-c", "tr a-z A-Z; echo to-stderr >&2; test -t 0 || echo no-tty >&2"},
                    {pipe, pipe, pipe}, false, false);
  p.WriteStdin("hello\nworld\n");
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0));
  EXPECT_EQ(p.Output(Stream::kStdout), "HELLO\nWORLD\n");
  EXPECT_EQ(p.Output(Stream::kStderr), "to-stderr\nno-tty\n");
}

TEST_F(RelayE2E, NoInheritedDescriptorReachesTheRealShell) {
  // Descriptors the audit shell inherited without close-on-exec, inside and
  // far above the range a fixed loop would close.
  Process p = StartOnPipes(*sandbox_, vqmsh_,
                           "for fd in 50 150 1000; do [ -e /proc/$$/fd/$fd ] && echo leaked-$fd; "
                           "done; echo checked",
                           false, StdioChoice::Null(), {50, 150, 1000});
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0));
  EXPECT_EQ(p.Output(Stream::kStdout), "checked\n");
}

TEST_F(RelayE2E, StderrToAFileStaysAFile) {
  const StdioChoice pty = StdioChoice::Pty();
  const StdioChoice errFile = StdioChoice::File("/tmp/relay-err.txt", O_WRONLY | O_CREAT | O_TRUNC);
  Process p = Start({"-c", "echo to-out; echo to-err >&2; test -t 2 || echo err-not-tty"},
                    {pty, pty, errFile});
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0));
  EXPECT_NE(p.Output().find("to-out"), std::string::npos);
  EXPECT_NE(p.Output().find("err-not-tty"), std::string::npos);
  EXPECT_EQ(p.Output().find("to-err"), std::string::npos);
  EXPECT_EQ(sandbox_->ReadFile("/tmp/relay-err.txt"), std::optional<std::string>("to-err\n"));
}

TEST_F(RelayE2E, DevTtyOpenerReadsWhatTheUserTypes) {
  // With standard input a pipe, a program that asks on /dev/tty (ssh, sudo)
  // must still get the user's keys: the relay reads the user's terminal and
  // feeds the real shell's terminal.
  sandbox_->WriteFile(vqm::paths::kConfigFile,
                      std::string(kAuditEverything) + "qmsh.devtty.opener.list: vqmsh\n");
  const StdioChoice pipe = StdioChoice::Pipe(), pty = StdioChoice::Pty();
  Process p =
      Start({"-c", "echo ask; read answer </dev/tty; echo \"tty:$answer\""}, {pipe, pty, pty});
  ASSERT_TRUE(p.WaitFor("ask"));
  EXPECT_EQ(p.Attributes().c_lflag & ICANON, 0u) << "/dev/tty is raw while the session runs";
  p.Type("secret\r");
  EXPECT_TRUE(p.WaitFor("tty:secret"));
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0));
  EXPECT_TRUE(SameMode(p.Attributes(), FreshTerminalAttributes()));
}

TEST_F(RelayE2E, KeysTypedBeforeTheSessionStartsReachTheShell) {
  // The keys are typed while the audit shell is still starting, as when a
  // user types ahead of a slow login or a client sends input at once.
  Process p = Start({"-c", "read -r x; echo \"got:$x\""});
  p.Type("hello\r");
  EXPECT_TRUE(p.WaitFor("got:hello")) << p.Output();
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0));
}

TEST_F(RelayE2E, TypedLinesAreEchoedOnceWhenOutputGoesToAPipe) {
  // `su - alice | tee log`: the user types into a terminal that feeds the
  // real shell's pty. Only that pty echoes; the user's terminal is raw but
  // keeps output processing for what the pipeline's reader writes to it.
  const StdioChoice pty = StdioChoice::Pty(), pipe = StdioChoice::Pipe();
  Process p = Start({"-c", "echo ready >&2; read -r x; echo \"got:$x\""}, {pty, pipe, pty});
  ASSERT_TRUE(p.WaitFor("ready"));
  termios during = p.Attributes();
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_NE(during.c_oflag & OPOST, 0u);
  p.Type("abc\r");
  ASSERT_TRUE(p.WaitFor("got:abc\n", 10'000ms, Stream::kStdout));
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0));
  const std::string& screen = p.Output();
  size_t first = screen.find("abc");
  ASSERT_NE(first, std::string::npos) << screen;
  EXPECT_EQ(screen.find("abc", first + 1), std::string::npos) << "echoed twice: " << screen;
  EXPECT_TRUE(SameMode(p.Attributes(), FreshTerminalAttributes()));
}

TEST_F(RelayE2E, ACommandThatStopsReadingItsInputKeepsItsOutputAndStatus) {
  // Input keeps coming (a file the relay can always read), the command
  // reads a line and closes its input: the relay's next write into it
  // fails with EPIPE. That ends the input direction only.
  std::string input = sandbox_->host_dir() + "/lines.txt";
  {
    std::ofstream out(input);
    for (int i = 1; i <= 200'000; ++i) out << "line " << i << "\n";
  }
  const StdioChoice pipe = StdioChoice::Pipe();
  struct Case {
    const char* command;
    const char* out;
    int status;
  } cases[] = {
      // bash runs the one command in its own place: its exit closes the input.
      {"head -n1", "line 1\n", 0},
      // The shell goes on working (and writing) after closing its input.
      {"read -r l; exec 0<&-; echo \"got:$l\"; sleep 0.2; echo after; exit 3",
       "got:line 1\nafter\n", 3},
  };
  for (const Case& c : cases) {
    // The output races with the failing write: give the race a few chances.
    for (int i = 0; i < 5; ++i) {
      Process p =
          Start({"-c", c.command}, {StdioChoice::File(input, O_RDONLY), pipe, pipe}, false, false);
      EXPECT_EQ(p.Wait(), ExitStatus::Exited(c.status)) << c.command;
      EXPECT_EQ(p.Output(Stream::kStdout), c.out) << c.command;
      EXPECT_EQ(p.Output(Stream::kStderr), "") << c.command;
    }
  }
  // A session that ended as it should logs no error.
  sandbox_->DrainSyslog();
  for (const auto& r : sandbox_->SyslogRecords()) EXPECT_GT(r.severity, LOG_ERR) << r.message;
  ::unlink(input.c_str());
}

TEST_F(RelayE2E, BackgroundJobsOfACommandOnPipesAreRelayedToTheirEnd) {
  // The shell exits at once; its background job writes later to the pipes
  // it inherited, as a command started by sshd may.
  const StdioChoice pipe = StdioChoice::Pipe();
  Process p = Start({"-c", "(sleep 0.3; echo late; echo late-err >&2) & echo early"},
                    {pipe, pipe, pipe}, false, false);
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0));
  EXPECT_EQ(p.Output(Stream::kStdout), "early\nlate\n");
  EXPECT_EQ(p.Output(Stream::kStderr), "late-err\n");
}

// Random bytes the real shell will print, in the sandbox's view of /tmp.
std::string WriteRandomFile(const std::string& path, size_t size) {
  std::mt19937_64 rng(20240611);
  std::string data(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, std::min<size_t>(8, size - i));
  }
  vqm::testsupport::WriteFileContents(path, data);
  return data;
}

TEST_F(RelayE2E, FiftyMegabytesArriveByteForByteOnARawTerminal) {
  std::string path = sandbox_->host_dir() + "/random.bin";
  std::string data = WriteRandomFile(path, 50u << 20);
  Process p = Start({"-c", "cat " + path}, {}, /*raw=*/true);
  EXPECT_EQ(p.Wait(60'000ms), ExitStatus::Exited(0));
  const std::string& out = p.Output();
  EXPECT_EQ(out.size(), data.size());
  EXPECT_EQ(FirstDifference(out, data), -1);
  ::unlink(path.c_str());
}

TEST_F(RelayE2E, FiftyMegabytesThroughPipesWithASlowNonBlockingReader) {
  // The user's output is non-blocking here, so the relay's writes meet
  // EAGAIN whenever the pipe is full and must keep the unwritten bytes.
  std::string path = sandbox_->host_dir() + "/random.bin";
  std::string data = WriteRandomFile(path, 50u << 20);
  Process p = StartOnPipes(*sandbox_, vqmsh_, "cat " + path, /*nonBlockingStdout=*/true,
                           StdioChoice::Null());
  // Read slowly at first: the pipe fills and stays full for a while.
  for (int i = 0; i < 20 && !p.TryWait(); ++i) p.Pump(10ms);
  EXPECT_EQ(p.Wait(60'000ms), ExitStatus::Exited(0));
  const std::string& out = p.Output(Stream::kStdout);
  EXPECT_EQ(out.size(), data.size());
  EXPECT_EQ(FirstDifference(out, data), -1);
  EXPECT_EQ(p.Output(Stream::kStderr), "");
  ::unlink(path.c_str());
}

TEST_F(RelayE2E, InputPipedFasterThanTheShellReadsIsNotLost) {
  std::string data(8u << 20, '\0');
  std::mt19937 rng(7);
  for (char& c : data) c = static_cast<char>('a' + rng() % 26);
  const StdioChoice pipe = StdioChoice::Pipe();
  Process p = Start({"-c", "cat"}, {pipe, pipe, pipe}, false, false);
  p.WriteStdin(data, 60'000ms);
  p.CloseStdin();
  EXPECT_EQ(p.Wait(60'000ms), ExitStatus::Exited(0));
  EXPECT_EQ(FirstDifference(p.Output(Stream::kStdout), data), -1);
}

TEST_F(RelayE2E, OutputJustBeforeExitIsNeverCutOff) {
  // The last bytes race with the child's exit; repeat to give the race a
  // chance on every shape.
  const StdioChoice pipe = StdioChoice::Pipe();
  for (int i = 0; i < 10; ++i) {
    Process onTerminal = Start({"-c", "printf 'last words %d' " + std::to_string(i)}, {}, true);
    EXPECT_EQ(onTerminal.Wait(), ExitStatus::Exited(0));
    EXPECT_EQ(onTerminal.Output(), "last words " + std::to_string(i));
    Process onPipes = Start({"-c", "printf 'last words'; printf ' to stderr' >&2; exit 9"},
                            {pipe, pipe, pipe}, false, false);
    EXPECT_EQ(onPipes.Wait(), ExitStatus::Exited(9));
    EXPECT_EQ(onPipes.Output(Stream::kStdout), "last words");
    EXPECT_EQ(onPipes.Output(Stream::kStderr), " to stderr");
  }
}

// --- A destination that stays full costs the relay no CPU -------------------

// What `pid` has done so far: how often it went to sleep and woke again,
// how many read and write calls it made (failed ones included, so a write
// retried on EAGAIN counts), and its on-CPU time. Counts are exact; CPU time
// is not (on a busy or virtual machine it picks up noise), so it serves only
// to catch a loop that neither sleeps nor calls read or write.
// Any figure < 0: unreadable.
struct Activity {
  long long wakeups = -1;
  long long readWriteCalls = -1;
  long long cpuUs = -1;
};

// The number after "`key`" (e.g. "syscr:") in a /proc key-value file, or -1.
long long ProcField(const std::string& text, const std::string& key) {
  size_t at = text.find("\n" + key);
  if (at == std::string::npos) {
    if (text.compare(0, key.size(), key) != 0) return -1;
    at = 0;
  } else {
    ++at;
  }
  long long value = -1;
  std::istringstream(text.substr(at + key.size())) >> value;
  return value;
}

Activity ActivityOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  Activity a;
  a.wakeups =
      ProcField(ReadFileContents(proc + "/status").value_or(""), "voluntary_ctxt_switches:");
  const std::string io = ReadFileContents(proc + "/io").value_or("");
  long long reads = ProcField(io, "syscr:"), writes = ProcField(io, "syscw:");
  if (reads >= 0 && writes >= 0) a.readWriteCalls = reads + writes;
  long long ns = -1;
  if (std::istringstream(ReadFileContents(proc + "/schedstat").value_or("")) >> ns && ns >= 0)
    a.cpuUs = ns / 1000;
  return a;
}

// True when the pipe behind descriptor `fd` of `pid` has no room for another
// write: the state the relay's own wait sees when its destination is full.
// A second write end is opened through /proc just for the question.
bool PipeIsFull(pid_t pid, int fd) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  vqm::testsupport::UniqueFd w(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!w.valid()) return false;
  pollfd p{w.get(), POLLOUT, 0};
  return ::poll(&p, 1, 0) == 0;
}

// The first child of `pid`, or -1.
pid_t FirstChild(pid_t pid) {
  std::string p = std::to_string(pid);
  std::istringstream children(
      ReadFileContents("/proc/" + p + "/task/" + p + "/children").value_or(""));
  pid_t child = -1;
  children >> child;
  return child;
}

// Polls `condition` until it holds or the deadline passes.
template <typename F>
bool Eventually(F condition, Millis timeout = 10'000ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What the relay may do while held up for kBlocked. With nothing to do it
// sleeps in one wait, woken at most by its own idle timers. A retry every
// 100 us, or a poll every 500 us (once the child has exited), shows as
// thousands of wake-ups or calls; a loop that never sleeps costs most of a
// core, far above the CPU bound even on a loaded machine.
constexpr Millis kBlocked = 1000ms;
constexpr long long kWakeupBound = 20;
constexpr long long kReadWriteBound = 20;
constexpr long long kCpuBoundUs = 250'000;

// Runs `blocked` (which keeps the relay's destination full for kBlocked)
// and checks what the relay did meanwhile.
template <typename F>
void ExpectIdleWhile(pid_t relay, F blocked) {
  Activity before = ActivityOf(relay);
  blocked();
  Activity after = ActivityOf(relay);
  ASSERT_GE(before.wakeups, 0);
  ASSERT_GE(before.readWriteCalls, 0);
  ASSERT_GE(before.cpuUs, 0);
  ASSERT_GE(after.wakeups, 0);
  ASSERT_GE(after.readWriteCalls, 0);
  ASSERT_GE(after.cpuUs, 0);
  EXPECT_LE(after.wakeups - before.wakeups, kWakeupBound)
      << "relay wake-ups while its destination was full";
  EXPECT_LE(after.readWriteCalls - before.readWriteCalls, kReadWriteBound)
      << "relay read/write calls while its destination was full";
  EXPECT_LT(after.cpuUs - before.cpuUs, kCpuBoundUs)
      << "relay CPU time (us) while its destination was full";
}

TEST_F(RelayE2E, AFullDestinationCostsTheRelayNoCpuUntilItDrains) {
  // Output: the user's side reads nothing for a while, its pipe is full and
  // the child keeps writing (or has written all and exited). Input: the real
  // shell reads nothing for a while, its input pipe is full and the user's
  // side has typed ahead. In each the relay holds bytes it cannot write, and
  // its source stays readable.
  std::string outPath = sandbox_->host_dir() + "/random.bin";
  const std::string outData = WriteRandomFile(outPath, 4u << 20);
  std::string fifo = sandbox_->host_dir() + "/go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string inData(100u << 10, 'i');  // fits the two pipes and the relay

  struct OutputCase {
    const char* name;
    size_t bytes;    // what the command prints of the file
    bool childGone;  // it fits the pipes: the shell exits while blocked
  } outputCases[] = {
      {"slow reader of the output", outData.size(), false},
      {"slow reader, the shell has already exited", 100u << 10, true},
  };
  for (const OutputCase& c : outputCases) {
    SCOPED_TRACE(c.name);
    Process p =
        StartOnPipes(*sandbox_, vqmsh_, "head -c " + std::to_string(c.bytes) + " " + outPath, true);
    ASSERT_TRUE(Eventually(
        [&] { return PipeIsFull(p.pid(), 1) && (!c.childGone || FirstChild(p.pid()) < 0); }));
    ExpectIdleWhile(p.pid(), [&] {
      std::this_thread::sleep_for(kBlocked);
      ASSERT_TRUE(PipeIsFull(p.pid(), 1)) << "the destination must stay full throughout";
    });
    EXPECT_EQ(p.Wait(60'000ms), ExitStatus::Exited(0));
    const std::string& out = p.Output(Stream::kStdout);
    EXPECT_EQ(out.size(), c.bytes);
    EXPECT_EQ(FirstDifference(out, outData.substr(0, c.bytes)), -1);
  }
  {
    SCOPED_TRACE("real shell not reading its input");
    Process p =
        StartOnPipes(*sandbox_, vqmsh_, "echo ready; read -r _ <" + fifo + "; exec wc -c", false);
    ASSERT_TRUE(p.WaitFor("ready\n", 10'000ms, Stream::kStdout));
    pid_t shell = FirstChild(p.pid());
    ASSERT_GT(shell, 0);
    p.WriteStdin(inData);
    ASSERT_TRUE(Eventually([&] { return PipeIsFull(shell, 0); }));
    ExpectIdleWhile(p.pid(), [&] {
      std::this_thread::sleep_for(kBlocked);
      ASSERT_TRUE(PipeIsFull(shell, 0)) << "the destination must stay full throughout";
    });
    // Let the shell read: every byte typed ahead arrives, once.
    {
      vqm::testsupport::UniqueFd go(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(go.valid());
      ASSERT_EQ(::write(go.get(), "go\n", 3), 3);
    }
    p.CloseStdin();
    EXPECT_EQ(p.Wait(60'000ms), ExitStatus::Exited(0));
    EXPECT_EQ(p.Output(Stream::kStdout), "ready\n" + std::to_string(inData.size()) + "\n");
  }
  ::unlink(outPath.c_str());
  ::unlink(fifo.c_str());
}

}  // namespace
