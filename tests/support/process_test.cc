// Programs driven on a pty (in a sandbox and on the host), on pipes and
// files, with window sizes, terminal modes, signals, deadlines and ids.
#include "testsupport/process.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testsupport/sandbox.h"

namespace vqm::testsupport {
namespace {

using ::testing::HasSubstr;

SpawnOptions Sh(const std::string& script, const Sandbox* sandbox = nullptr) {
  SpawnOptions o;
  o.path = "/bin/sh";
  o.argv = {"sh", "-c", script};
  o.env = MinimalEnv();
  o.sandbox = sandbox;
  return o;
}

TEST(PtyTest, ReportsSizeTerminalAndStatus) {
  Sandbox sandbox;
  struct stat host_pts {};
  // The host's /dev/pts is stat'ed first, so the sandbox run can compare its own device number
  // against it.
  ASSERT_EQ(::stat("/dev/pts", &host_pts), 0);
  // Each check runs twice: inside the sandbox, then with nullptr, which Sh passes on as "no
  // sandbox" and so runs on the host.
  const Sandbox* places[] = {&sandbox, nullptr};
  for (const Sandbox* where : places) {
    SCOPED_TRACE(where != nullptr ? "in the sandbox" : "on the host");
    SpawnOptions o = Sh("stty size; tty; exit 3", where);
    // The size is set before Spawn, so `stty size` prints rows then columns, here "33 101".
    o.window = {33, 101};
    Process p = Spawn(o);
    EXPECT_EQ(p.Wait(), ExitStatus::Exited(3));
    // The line ends in \r\n because the pty is in cooked mode and output processing converts \n.
    EXPECT_THAT(p.Output(), HasSubstr("33 101\r\n"));
    // A regex is used because the pts number depends on which devpts instance allocated the
    // terminal.
    auto tty = p.WaitForRegex("/dev/pts/[0-9]+");
    ASSERT_TRUE(tty.has_value()) << p.Output();
    EXPECT_EQ((*tty)[0], p.pty_name());
    if (where != nullptr) {
      // The master comes from the sandbox's own devpts instance.
      struct stat master {};
      ASSERT_EQ(::fstat(p.master_fd(), &master), 0);
      auto inside = sandbox.Stat("/dev/pts");
      ASSERT_TRUE(inside.has_value());
      // The master matches the device of the sandbox's /dev/pts and differs from the host's, so it
      // came from a separate devpts mount.
      EXPECT_EQ(master.st_dev, inside->st_dev);
      EXPECT_NE(master.st_dev, host_pts.st_dev);
    }
  }
}

TEST(PtyTest, Argv0AndEnvironmentAreExact) {
  // tr turns the NUL separators of /proc/$$/cmdline into spaces; the brackets make an empty HOME
  // visible as "[]".
  SpawnOptions o = Sh("tr '\\0' ' ' < /proc/$$/cmdline; echo; echo \"[$HOME][$VQM_X]\"");
  // argv[0] differs from path, and cmdline must show it exactly as given.
  o.argv[0] = "-vqmsh";
  o.env.push_back("VQM_X=1");
  Process p = Spawn(o);
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0));
  EXPECT_THAT(p.Output(), HasSubstr("-vqmsh -c "));
  // "[][1]" holds only if MinimalEnv gives no non-empty HOME and the added VQM_X=1 reaches the
  // child.
  EXPECT_THAT(p.Output(), HasSubstr("[][1]"));
}

TEST(PtyTest, TypingIsMatchedExpectStyle) {
  Sandbox sandbox;
  Process p = Spawn(Sh("while read line; do echo \"got:$line\"; done", &sandbox));
  p.Type("one\n");
  // The pty also echoes the typed "one", so the match must include the "got:" prefix to find the
  // program's own line.
  EXPECT_TRUE(p.WaitFor("got:one\r\n"));
  p.Type("two\n");
  // Matches are consumed: "two" is searched for only after this "got:", and the next wait for
  // "got:" finds nothing new.
  EXPECT_TRUE(p.WaitFor("got:"));
  EXPECT_TRUE(p.WaitFor("two"));
  EXPECT_FALSE(p.WaitFor("got:", Millis{100}));  // nothing new yet
  // ^D on an empty line makes `read` see end of input, the loop ends, and sh exits 0.
  p.Type("\x04");                                // ^D: end of input in cooked mode
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0));
  EXPECT_TRUE(p.AtEof());
}

TEST(PtyTest, RawAndCookedModes) {
  struct Case {
    bool raw;
    std::string expected;  // output processing turns \n into \r\n only when cooked
  };
  // printf adds no trailing newline, so the output is exactly "a", the converted or unconverted
  // newline, then "b".
  for (const Case& c : {Case{false, "a\r\nb"}, Case{true, "a\nb"}}) {
    SCOPED_TRACE(c.raw ? "raw" : "cooked");
    SpawnOptions o = Sh("printf 'a\\nb'");
    o.raw = c.raw;
    Process p = Spawn(o);
    EXPECT_EQ(p.Wait(), ExitStatus::Exited(0));
    EXPECT_EQ(p.Output(), c.expected);
  }

  // `read x` keeps the child waiting on the terminal while modes are toggled; typing "x\n" at the
  // end lets it exit 0.
  Process p = Spawn(Sh("read x"));
  EXPECT_NE(p.Attributes().c_lflag & ICANON, 0u);
  p.SetRaw(true);
  EXPECT_EQ(p.Attributes().c_lflag & (ICANON | ECHO | ISIG), 0u);
  p.SetRaw(false);
  // Compared against the full mask, so cooked mode must set all three flags again, not just
  // ICANON.
  EXPECT_EQ(p.Attributes().c_lflag & (ICANON | ECHO | ISIG), tcflag_t{ICANON | ECHO | ISIG});
  p.Type("x\n");
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0));
}

TEST(PtyTest, ResizeDeliversSigwinch) {
  Sandbox sandbox;
  SpawnOptions o;
  o.sandbox = &sandbox;
  o.window = {24, 80};
  o.body = [] {
    sigset_t winch;
    sigemptyset(&winch);
    sigaddset(&winch, SIGWINCH);
    ::sigprocmask(SIG_BLOCK, &winch, nullptr);
    std::printf("ready\n");
    std::fflush(stdout);
    struct timespec limit {
      10, 0
    };
    // The wait gives up after 10 s; a timeout returns -1, so the child exits 1 and the final Wait
    // check fails.
    if (::sigtimedwait(&winch, nullptr, &limit) != SIGWINCH) return 1;
    struct winsize ws {};
    ::ioctl(0, TIOCGWINSZ, &ws);
    std::printf("winch %d %d\n", ws.ws_row, ws.ws_col);
    return 0;
  };
  Process p = Spawn(o);
  ASSERT_TRUE(p.WaitFor("ready"));
  // The resize is sent only after "ready", when the signal mask is certain to be in place.
  p.SetWindowSize({40, 120});
  EXPECT_TRUE(p.WaitFor("winch 40 120")) << p.Output();
  EXPECT_EQ(p.GetWindowSize(), (WindowSize{40, 120}));
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0));
}

TEST(PtyTest, SignalsEndTheProcess) {
  struct Case {
    const char* name;
    std::function<void(Process&)> send;
    int signal;
  };
  // The third case relies on ISIG: the terminal turns the typed ^C into SIGINT for the foreground
  // group.
  const Case cases[] = {
      {"kill", [](Process& p) { p.Signal(SIGTERM); }, SIGTERM},
      {"kill group", [](Process& p) { p.SignalGroup(SIGHUP); }, SIGHUP},
      {"^C typed", [](Process& p) { p.Type("\x03"); }, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // exec replaces the shell with sleep, so the signal ends sleep itself and the status is
    // Signaled rather than a shell exit code.
    Process p = Spawn(Sh("echo ready; exec sleep 60"));
    ASSERT_TRUE(p.WaitFor("ready"));
    c.send(p);
    EXPECT_EQ(p.Wait(), ExitStatus::Signaled(c.signal));
  }
}

TEST(PtyTest, DeadlinesKillAndNeverHang) {
  Process p = Spawn(Sh("exec sleep 60"));
  pid_t pid = p.pid();
  EXPECT_FALSE(p.WaitFor("never", Millis{100}));
  EXPECT_TRUE(p.Wait(Millis{200}).timed_out());
  // Once a deadline has expired, the timed-out result is returned again and the process is not
  // waited for a second time.
  EXPECT_TRUE(p.Wait().timed_out());  // the same answer again
  EXPECT_NE(::kill(pid, 0), 0);       // killed and reaped
  // Signal returns false once the process has been killed and reaped.
  EXPECT_FALSE(p.Signal(SIGTERM));

  // A child that writes without pause, on the pty and on a pipe.
  for (Stream stream : {Stream::kPty, Stream::kStdout}) {
    // yes writes without pause, so WaitFor and Wait must keep to their deadlines even while output
    // keeps arriving.
    SpawnOptions o = Sh("exec yes");
    // Moving stdout to a pipe makes the output arrive on Stream::kStdout instead of the pty.
    if (stream == Stream::kStdout) o.stdio[1] = StdioChoice::Pipe();
    Process yes = Spawn(o);
    EXPECT_FALSE(yes.WaitFor("never", Millis{200}, stream));
    EXPECT_THAT(yes.Output(stream), ::testing::StartsWith("y"));
    EXPECT_TRUE(yes.Wait(Millis{200}).timed_out());
  }

  pid_t orphan;
  {
    Process q = Spawn(Sh("exec sleep 60"));
    orphan = q.pid();
  }
  EXPECT_NE(::kill(orphan, 0), 0);  // the destructor killed and reaped it
}

TEST(PtyTest, StdioOnPipesAndFiles) {
  Sandbox sandbox;
  // stdin and stdout on pipes, stderr stays on the terminal.
  SpawnOptions o = Sh("read x; echo \"out:$x\"; echo err >&2", &sandbox);
  // stderr alone stays on the pty, so Output() holds only "err", with \r\n from cooked output.
  o.stdio = {StdioChoice::Pipe(), StdioChoice::Pipe(), StdioChoice::Pty()};
  Process p = Spawn(o);
  p.WriteStdin("hello\n");
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0));
  EXPECT_EQ(p.Output(Stream::kStdout), "out:hello\n");
  EXPECT_EQ(p.Output(), "err\r\n");

  // No terminal at all; stderr closed; stdout into a file inside.
  SpawnOptions n = Sh("[ -e /proc/$$/fd/2 ] && echo open || echo closed; tty", &sandbox);
  n.pty = false;
  // The file is created inside the sandbox, so it is read back with sandbox.ReadFile rather than
  // from the host.
  n.stdio = {StdioChoice::Null(),
             StdioChoice::File("/var/out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600),
             StdioChoice::Closed()};
  EXPECT_EQ(Spawn(n).Wait(), ExitStatus::Exited(1));
  EXPECT_EQ(sandbox.ReadFile("/var/out.txt"), "closed\nnot a tty\n");

  // Writing to a child that no longer reads is an error, not SIGPIPE.
  SpawnOptions gone = Sh("exec true");
  gone.stdio[0] = StdioChoice::Pipe();
  Process quick = Spawn(gone);
  EXPECT_EQ(quick.Wait(), ExitStatus::Exited(0));
  EXPECT_THROW(quick.WriteStdin("late\n"), HarnessError);

  SpawnOptions bad = Sh("true");
  // The default stdio still refers to the pty, which pty=false disables, so Spawn throws.
  bad.pty = false;  // but the descriptors still ask for it
  EXPECT_THROW(Spawn(bad), HarnessError);
}

TEST(PtyTest, OnlyStandardDescriptorsReachTheProgram) {
  // Deliberately without close-on-exec, and above 2 even when the test runs
  // with its standard descriptors closed.
  UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(null.valid());
  // F_DUPFD returns the lowest free descriptor of at least 10, and the copy does not inherit
  // close-on-exec.
  UniqueFd stray(::fcntl(null.get(), F_DUPFD, 10));
  ASSERT_TRUE(stray.valid());
  std::string fd = std::to_string(stray.get());
  Process p = Spawn(Sh("[ -e /proc/$$/fd/" + fd + " ] && echo leaked || echo clean"));
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0));
  EXPECT_EQ(p.Output(), "clean\r\n");
}

TEST(PtyTest, SetupFailuresAreReported) {
  SpawnOptions missing = Sh("true");
  missing.path = "/nonexistent/vqmsh";
  // The error raised in the child must reach the parent and name both execve and the path.
  try {
    Spawn(missing);
    ADD_FAILURE() << "no exception";
  } catch (const HarnessError& e) {
    EXPECT_THAT(e.what(), HasSubstr("execve"));
    EXPECT_THAT(e.what(), HasSubstr("/nonexistent/vqmsh"));
  }
  SpawnOptions bad_cwd = Sh("true");
  bad_cwd.cwd = "/nonexistent";
  EXPECT_THROW(Spawn(bad_cwd), HarnessError);
}

TEST(PtyTest, SecondUserOwnsItsTerminal) {
  if (!RunningAsRealRoot()) GTEST_SKIP() << "switching ids needs real root";
  // The uid must be unused on the host, so the name "vqmharness" can come only from the sandbox's
  // passwd.
  ASSERT_EQ(::getpwuid(4242), nullptr) << "uid 4242 exists on the host; pick another";
  Sandbox sandbox;
  sandbox.AddPasswdEntry({"vqmharness", 4242, 4242, "", "/tmp", "/bin/sh"});
  SpawnOptions o = Sh("id -un; id -u; stat -c %u \"$(tty)\"", &sandbox);
  o.credentials = Credentials{4242, 4242, {}};
  Process p = Spawn(o);
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0));
  // The third line is the owner of the child's tty, so the terminal must be handed to uid 4242.
  EXPECT_EQ(p.Output(), "vqmharness\r\n4242\r\n4242\r\n");

  // On the host uid 4242 has no passwd entry, and spawning under it must still succeed.
  SpawnOptions host = Sh("true");
  host.credentials = Credentials{4242, 4242, {}};
  Process on_host = Spawn(host);  // also on the host, where the uid has no name
  EXPECT_EQ(on_host.Wait(), ExitStatus::Exited(0));
}

}  // namespace
}  // namespace vqm::testsupport
