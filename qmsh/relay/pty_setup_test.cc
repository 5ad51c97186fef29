// Classification, channel creation and terminal modes. The pure
// classification is a table; everything that needs real descriptors 0-2
// runs in a child started by the test harness with the wanted stdio, and
// reports what it saw as one line of text.
#include "pty_setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "session.h"
#include "testsupport/process.h"
#include "testsupport/scratch.h"

namespace {

using vqm::testsupport::ExitStatus;
using vqm::testsupport::Process;
using vqm::testsupport::SpawnOptions;
using vqm::testsupport::StdioChoice;

// Stdio choices for the spawned child: a pty from the harness, a pipe, or the null device.
const StdioChoice kPty = StdioChoice::Pty(), kPipe = StdioChoice::Pipe();
const StdioChoice kNull = StdioChoice::Null();

// --- Pure classification -----------------------------------------------------

StdioFacts Tty(const char* name) { return {true, name, true, 5, 100}; }
// A non-terminal file on device 8 with the given inode; two File calls with the same inode are one
// file to ClassifyStreams, which is how a stderr that shares stdout's pipe is modelled.
StdioFacts File(ino_t ino) { return {false, "", true, 8, ino}; }
// A descriptor whose fstat failed: statOk is false, so it never counts as the same file as
// anything, even another Broken one.
StdioFacts Broken() { return {false, "", false, 0, 0}; }

// Each case lists the facts for descriptors 0, 1 and 2 and the class wanted for each. A stream
// reuses the earliest earlier stream with the same terminal name or the same file: in "stdout
// terminal, stderr a file" stdout matches stdin's name, giving T0, and stderr gets its own pipe,
// giving P3.
TEST(ClassifyStreamsTest, Table) {
  // Short names: the letter is the type (T terminal, P pipe) and the digit is sameAs (3 own
  // channel, 0 stdin's, 1 stdout's).
  constexpr StreamClass T3{TTY_TYPE, kOwnChannel}, T0{TTY_TYPE, kSameAsStdin},
      T1{TTY_TYPE, kSameAsStdout}, P3{PIPE_TYPE, kOwnChannel}, P1{PIPE_TYPE, kSameAsStdout};
  struct Case {
    const char* name;
    std::array<StdioFacts, 3> facts;
    std::array<StreamClass, 3> want;
  } cases[] = {
      {"one terminal", {Tty("/dev/pts/1"), Tty("/dev/pts/1"), Tty("/dev/pts/1")}, {T3, T0, T0}},
      {"three terminals", {Tty("/dev/pts/1"), Tty("/dev/pts/2"), Tty("/dev/pts/3")}, {T3, T3, T3}},
      {"stderr on stdout's terminal",
       {Tty("/dev/pts/1"), Tty("/dev/pts/2"), Tty("/dev/pts/2")},
       {T3, T3, T1}},
      {"stdin a pipe, stdout and stderr one terminal",
       {File(1), Tty("/dev/pts/2"), Tty("/dev/pts/2")},
       {P3, T3, T1}},
      {"stdout and stderr one pipe", {Tty("/dev/pts/1"), File(7), File(7)}, {T3, P3, P1}},
      {"stdout terminal, stderr a file",
       {Tty("/dev/pts/1"), Tty("/dev/pts/1"), File(9)},
       {T3, T0, P3}},
      {"stderr on stdin's terminal, stdout a pipe",
       {Tty("/dev/pts/1"), File(7), Tty("/dev/pts/1")},
       {T3, P3, T0}},
      {"all pipes, distinct", {File(1), File(2), File(3)}, {P3, P3, P3}},
      {"stderr unknown to fstat", {File(1), File(2), Broken()}, {P3, P3, P3}},
      {"both unknown to fstat are not one file", {File(1), Broken(), Broken()}, {P3, P3, P3}},
      {"unnamed terminals count as one", {Tty(""), Tty(""), Tty("")}, {T3, T0, T0}},
  };
  // Type and sharing are checked separately, so a failure names both the case and the stream that
  // differs.
  for (const Case& c : cases) {
    std::array<StreamClass, 3> got = ClassifyStreams(c.facts);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(got[i].type, c.want[i].type) << c.name << " stream " << i;
      EXPECT_EQ(got[i].sameAs, c.want[i].sameAs) << c.name << " stream " << i;
    }
  }
}

// --- Real descriptors, in a child ------------------------------------------

TEST(WindowSizeStreamTest, InputFirstThenTheFirstOutputTerminal) {
  // Stdin wins when it is a terminal; otherwise the first output terminal wins. So {P,P,T} gives
  // 2, and no terminal at all gives -1.
  constexpr IOType T = TTY_TYPE, P = PIPE_TYPE;
  struct Case {
    std::array<IOType, 3> types;
    int want;
  } cases[] = {
      {{T, T, T}, 0}, {{T, P, P}, 0}, {{P, T, T}, 1},
      {{P, T, P}, 1}, {{P, P, T}, 2}, {{P, P, P}, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WindowSizeStream(c.types), c.want) << c.types[0] << c.types[1] << c.types[2];
}

// Runs `body` in a child with the given stdio and returns the line it
// reported (or the harness's view of a failure).
std::string InChild(std::array<StdioChoice, 3> stdio, bool pty, std::function<std::string()> body,
                    vqm::testsupport::WindowSize window = {}) {
  // The child reports its line through this pipe, because its own descriptors 0-2 are the stdio
  // under test.
  vqm::testsupport::PipePair p = vqm::testsupport::MakePipe();
  vqm::testsupport::UniqueFd readEnd = std::move(p.read), writeEnd = std::move(p.write);
  SpawnOptions o;
  o.pty = pty;
  o.stdio = stdio;
  o.env = vqm::testsupport::MinimalEnv();
  o.window = window;
  int w = writeEnd.get();
  // The child writes the body's whole result in one write; a short or failed write makes it exit
  // 1, which shows up as the " [child ...]" suffix below.
  o.body = [w, &body] {
    std::string r = body();
    return ::write(w, r.data(), r.size()) == static_cast<ssize_t>(r.size()) ? 0 : 1;
  };
  Process proc = vqm::testsupport::Spawn(std::move(o));
  // The parent drops its write end before reading, so the read loop sees end of file once the
  // child has exited; otherwise read would block on the parent's own open end.
  writeEnd.reset();
  ExitStatus st = proc.Wait();
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(readEnd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  // A child that did not exit cleanly still returns whatever it wrote, with its status appended,
  // so the EXPECT_EQ message shows both.
  if (st != ExitStatus::Exited(0)) out += " [child " + st.ToString() + "]";
  return out;
}

// "T3 T0 T0 | a a a | nb ce" : types and sharing, which streams share a
// relay descriptor (same letter), and whether every relay descriptor is
// non-blocking and close-on-exec.
std::string Describe(const StdioChannels& ch) {
  std::string out;
  for (const IODescriptor& d : ch.io)
    out += std::string(d.type == TTY_TYPE ? "T" : "P") + std::to_string(d.sameAs) + " ";
  out += "|";
  // Each stream is lettered after the first stream holding the same relay descriptor. For example,
  // parentFd {7, 9, 9} gives " a b b", and a closed (-1) entry gives '-'.
  for (int i = 0; i < 3; ++i) {
    int first = i;
    for (int j = 0; j < i; ++j)
      if (ch.parentFd[j] == ch.parentFd[i]) {
        first = j;
        break;
      }
    out += std::string(" ") + (ch.parentFd[i] < 0 ? '-' : static_cast<char>('a' + first));
  }
  // nb and ce hold only if every open relay descriptor has O_NONBLOCK and FD_CLOEXEC; closed
  // entries are skipped.
  bool nb = true, ce = true;
  for (int fd : ch.parentFd) {
    if (fd < 0) continue;
    nb = nb && (::fcntl(fd, F_GETFL) & O_NONBLOCK);
    ce = ce && (::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  out += std::string(" |") + (nb ? " nb" : " blocking") + (ce ? " ce" : " inherited");
  return out;
}

// Which way a relay descriptor goes: the relay writes stdin's, reads the rest.
std::string Directions(const StdioChannels& ch) {
  std::string out;
  for (int i = 0; i < 3; ++i) {
    // A pty master is opened read-write, so it shows "rw". A pipe end shows "w" for stdin's write
    // end and "r" for an output read end.
    int mode = ::fcntl(ch.parentFd[i], F_GETFL) & O_ACCMODE;
    out += mode == O_RDWR ? "rw" : mode == O_WRONLY ? "w" : "r";
    out += i < 2 ? " " : "";
  }
  return out;
}

// Each case gives the harness's stdio, the wanted Describe line and the wanted Directions line.
TEST(OpenChannelsTest, ChannelsFollowTheStdioShape) {
  const StdioChoice pty = StdioChoice::Pty(), pipe = StdioChoice::Pipe();
  struct Case {
    const char* name;
    std::array<StdioChoice, 3> stdio;
    // The harness gives stdout and stderr separate pipes. dup2(1, 2) puts stderr on stdout's very
    // pipe, so ClassifyStdio sees one file and stderr reuses stdout's channel (P1, letters "b b").
    bool stderrOntoStdout;  // dup2(1, 2) before classifying
    std::string want;
    std::string directions;
  } cases[] = {
      {"one terminal: one pty", {pty, pty, pty}, false, "T3 T0 T0 | a a a | nb ce", "rw rw rw"},
      {"stdout and stderr one pipe", {pty, pipe, pipe}, true, "T3 P3 P1 | a b b | nb ce", "rw r r"},
      {"stderr to a file gets its own pipe",
       {pty, pty, StdioChoice::File("/dev/null", O_WRONLY)},
       false,
       "T3 T0 P3 | a a c | nb ce",
       "rw rw r"},
      {"all pipes", {pipe, pipe, pipe}, false, "P3 P3 P3 | a b c | nb ce", "w r r"},
      {"stdin a pipe, output on the terminal",
       {pipe, pty, pty},
       false,
       "P3 T3 T1 | a b b | nb ce",
       "w rw rw"},
  };
  for (const Case& c : cases) {
    bool dup = c.stderrOntoStdout;
    std::string got = InChild(c.stdio, true, [dup] {
      if (dup) ::dup2(1, 2);
      StdioChannels ch;
      ClassifyStdio(ch);
      if (int err = OpenChannels(ch)) return "OpenChannels: " + std::string(std::strerror(err));
      std::string out = Describe(ch) + " / " + Directions(ch);
      // A pty stream's slave is named and really is a terminal.
      for (int i = 0; i < 3; ++i) {
        if (ch.io[i].type != TTY_TYPE) continue;
        // rfind with position 0 is a prefix test; the slave must also answer isatty through the
        // owning record reached by Slave.
        if (ch.io[i].childTtyName.rfind("/dev/pts/", 0) != 0 || ::isatty(ch.Slave(i)) != 1)
          out += " bad slave " + std::to_string(i);
      }
      return out;
    });
    EXPECT_EQ(got, c.want + " / " + c.directions) << c.name;
  }
}

// With pty false the child starts with no controlling terminal. Opening /dev/tty afterwards
// succeeds only if some open in OpenChannels made a terminal the controlling one.
TEST(OpenChannelsTest, NeverBecomesTheRelaysControllingTerminal) {
  // A session leader without a terminal (the relay under sshd) whose
  // descriptors are a terminal it opened without taking it: opening the
  // channel's pty must not make that pty the relay's terminal, or the child
  // could not take it.
  std::string got = InChild({kNull, kNull, kNull}, false, [] {
    // Both the test pty's master and its slave are opened with O_NOCTTY, so the test's own setup
    // does not acquire a controlling terminal either.
    int m = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0) return std::string("no test pty");
    int s = ::open(::ptsname(m), O_RDWR | O_NOCTTY);
    for (int i = 0; i < 3; ++i) ::dup2(s, i);
    StdioChannels ch;
    ClassifyStdio(ch);
    if (OpenChannels(ch) != 0) return std::string("OpenChannels failed");
    int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY);
    return tty < 0 ? std::string("no controlling terminal") : std::string("took a terminal");
  });
  EXPECT_EQ(got, "no controlling terminal");
}

// SIGPIPE and SIGHUP are reset to default first; reading them back after CloseOpenedChannels shows
// whether it left them changed.
TEST(OpenChannelsTest, CloseOpenedChannelsClosesEveryEndAndKeepsDispositions) {
  std::string got = InChild({kPty, kPipe, kPipe}, true, [] {
    StdioChannels ch;
    ClassifyStdio(ch);
    if (OpenChannels(ch) != 0) return std::string("OpenChannels failed");
    // The descriptor numbers are copied before closing, because the UniqueFd owners will no longer
    // hold them afterwards.
    std::vector<int> fds = {ch.Master(0),     ch.Slave(0),      ch.PipeEnd(1, 0),
                            ch.PipeEnd(1, 1), ch.PipeEnd(2, 0), ch.PipeEnd(2, 1)};
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    CloseOpenedChannels(ch);
    std::string out;
    // F_GETFD failing with EBADF means the number is closed; "c" marks each of the six ends.
    for (int fd : fds) out += ::fcntl(fd, F_GETFD) < 0 && errno == EBADF ? "c" : "OPEN";
    struct sigaction sa {};
    ::sigaction(SIGPIPE, nullptr, &sa);
    out += sa.sa_handler == SIG_DFL ? " pipe-default" : " pipe-changed";
    ::sigaction(SIGHUP, nullptr, &sa);
    out += sa.sa_handler == SIG_DFL ? " hup-default" : " hup-changed";
    // parentFd must also be reset to -1, so that later code does not touch numbers that may be
    // reused.
    out += ch.parentFd == std::array<int, 3>{-1, -1, -1} ? " forgotten" : " remembered";
    return out;
  });
  EXPECT_EQ(got, "cccccc pipe-default hup-default forgotten");
}

// A null master, a null slave or an empty name buffer each make OpenPty return -1 before anything
// is opened.
TEST(OpenPtyTest, ArgumentsAndOptionalSettings) {
  UniqueFd m, s;
  char name[kPtyNameSize];
  EXPECT_EQ(OpenPty(nullptr, &s, name, nullptr, nullptr), -1);
  EXPECT_EQ(OpenPty(&m, nullptr, name, nullptr, nullptr), -1);
  EXPECT_EQ(OpenPty(&m, &s, std::span<char>(), nullptr, nullptr), -1);

  termios attrs{};
  // The first pair only supplies a slave's default attributes; ECHO is then cleared, so a second
  // pair can show that the attributes passed in really reach its slave.
  ASSERT_EQ(OpenPty(&m, &s, name, nullptr, nullptr), 0);
  ASSERT_EQ(::tcgetattr(s.get(), &attrs), 0);
  attrs.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  winsize ws{33, 101, 0, 0};
  UniqueFd m2, s2;
  ASSERT_EQ(OpenPty(&m2, &s2, name, &attrs, &ws), 0);
  EXPECT_EQ(std::string(name).rfind("/dev/pts/", 0), 0u) << name;
  termios got{};
  winsize gotWs{};
  ASSERT_EQ(::tcgetattr(s2.get(), &got), 0);
  ASSERT_EQ(::ioctl(s2.get(), TIOCGWINSZ, &gotWs), 0);
  EXPECT_EQ(got.c_lflag & ECHO, 0u);
  EXPECT_EQ(gotWs.ws_row, 33);
  EXPECT_EQ(gotWs.ws_col, 101);
  EXPECT_TRUE(::fcntl(m2.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(s2.get(), F_GETFD) & FD_CLOEXEC);

  // A buffer too small for the name stays terminated and the open fails.
  char tiny[4] = {'x', 'x', 'x', 'x'};
  UniqueFd m3, s3;
  // "/dev/pts/" alone needs more than four bytes, so the name cannot fit. The call fails, writes a
  // terminator into the last byte, and leaves no slave.
  EXPECT_EQ(OpenPty(&m3, &s3, tiny, nullptr, nullptr), -1);
  EXPECT_EQ(tiny[sizeof tiny - 1], '\0');
  EXPECT_FALSE(s3.valid());
}

// --- Raw mode and restore ---------------------------------------------------

// Sets up raw mode as the relay does for `programName`, then reports the
// terminal's mode during the session and after RestoreTerminal.
std::string RawModeRoundTrip(const std::string& programName) {
  Session s;
  SessionScope scope(s);
  // Both names are set, since SetUpRawMode decides whether the process is a /dev/tty opener from
  // the audit target.
  s.programName = programName;
  s.auditTarget = programName;
  StdioChannels ch;
  ClassifyStdio(ch);
  if (OpenChannels(ch) != 0) return "OpenChannels failed";
  // The controlling terminal is observed through /dev/tty, so the same check works whether
  // descriptor 0 or /dev/tty was put into raw mode.
  int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY);
  termios before{}, during{}, after{};
  ::tcgetattr(tty, &before);
  SetUpRawMode(ch, s);
  ::tcgetattr(tty, &during);
  std::string out = (during.c_lflag & ICANON) ? "cooked" : "raw";
  // OPOST is reported only in raw mode, since cooked mode always keeps it.
  if (!(during.c_lflag & ICANON)) out += (during.c_oflag & OPOST) ? "+opost" : "";
  out += ch.devTty.valid() ? " via-devtty" : "";
  RestoreTerminal(ch);
  ::tcgetattr(tty, &after);
  // The whole termios is compared byte for byte, so any flag or control character left changed
  // reads as NOT-restored.
  out += std::memcmp(&before, &after, sizeof before) == 0 ? " restored" : " NOT-restored";
  // RestoreTerminal must close /dev/tty; a still-valid devTty would show " devtty-open".
  out += ch.devTty.valid() ? " devtty-open" : "";
  return out;
}

// The expectations assume "ssh" and "sudo" are on the opener list and "bash" is not. A bash whose
// stdin is piped gets no raw mode at all.
TEST(RawModeTest, WhichTerminalGoesRawAndComesBack) {
  const StdioChoice pty = StdioChoice::Pty(), pipe = StdioChoice::Pipe();
  struct Case {
    const char* name;
    std::array<StdioChoice, 3> stdio;
    const char* program;
    const char* want;
  } cases[] = {
      {"all terminals: descriptor 0", {pty, pty, pty}, "bash", "raw restored"},
      {"stdin piped, not an opener", {pipe, pty, pty}, "bash", "cooked restored"},
      // Typing into a terminal that feeds the real shell's pty: the pty
      // echoes, so the user's terminal must not echo again.
      {"output piped, the terminal still shows a pipeline's output",
       {pty, pipe, pty},
       "bash",
       "raw+opost restored"},
      {"errors piped, output through the relay", {pty, pty, pipe}, "bash", "raw restored"},
      {"stdin piped, ssh opens /dev/tty", {pipe, pty, pty}, "ssh", "raw via-devtty restored"},
      {"all piped, sudo keeps output processing",
       {pipe, pipe, pipe},
       "sudo",
       "raw+opost via-devtty restored"},
  };
  for (const Case& c : cases) {
    std::string program = c.program;
    EXPECT_EQ(InChild(c.stdio, true, [program] { return RawModeRoundTrip(program); }), c.want)
        << c.name;
  }
}

TEST(RawModeTest, KeysTypedAheadSurviveRawModeAndRestore) {
  // Keys the user typed before the session switched the terminal, and keys
  // typed before it switched back, belong to the next reader: neither switch
  // may discard them.
  std::string got = InChild({kPty, kPty, kPty}, true, [] {
    // A terminal of our own, so that the test can type into it.
    vqm::testsupport::UniqueFd m(::posix_openpt(O_RDWR | O_NOCTTY));
    if (!m.valid() || ::grantpt(m.get()) != 0 || ::unlockpt(m.get()) != 0)
      return std::string("no pty");
    int slave = ::open(::ptsname(m.get()), O_RDWR | O_NOCTTY);
    if (slave < 0) return std::string("no slave");
    // The test's own pty replaces the harness's stdio, so the test can type into it through m and
    // count pending input on descriptor 0.
    for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
    ::close(slave);
    auto pending = [] {
      int n = -1;
      ::ioctl(0, FIONREAD, &n);
      return n;
    };
    // Typed bytes reach the line discipline asynchronously.
    auto awaitPending = [&pending](int want) {
      // The wait polls for up to about five seconds in 1 ms steps, then carries on, so a slow line
      // discipline shows as a low count rather than a hang.
      for (int i = 0; i < 5000 && pending() < want; ++i) ::usleep(1000);
    };
    Session s;
    SessionScope scope(s);
    StdioChannels ch;
    ClassifyStdio(ch);
    if (OpenChannels(ch) != 0) return std::string("OpenChannels failed");
    // "ahead\r" is a complete line in canonical mode (carriage return ends the line through
    // ICRNL), so all 6 bytes count as pending before raw mode begins.
    if (::write(m.get(), "ahead\r", 6) != 6) return std::string("type failed");
    awaitPending(6);
    SetUpRawMode(ch, s);
    std::string out = "entry:" + std::to_string(pending());
    if (::write(m.get(), "x", 1) != 1) return std::string("type failed");
    // The 7 is the 6 bytes of "ahead\r" plus "x", typed while the terminal is raw.
    awaitPending(7);
    RestoreTerminal(ch);
    // Counted in non-canonical mode, where an unfinished line counts too;
    // TCSANOW discards nothing.
    termios t{};
    ::tcgetattr(0, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(0, TCSANOW, &t);
    out += " restore:" + std::to_string(pending());
    return out;
  });
  EXPECT_EQ(got, "entry:6 restore:7");
}

// SetUpRawMode runs without OpenChannels or RestoreTerminal. When ch is destroyed at the closing
// brace, the destructor of rawGuard alone has to put descriptor 0 back.
TEST(RawModeTest, GuardPutsTheTerminalBackWithoutRestoreTerminal) {
  std::string got = InChild({StdioChoice::Pty(), StdioChoice::Pty(), StdioChoice::Pty()}, true, [] {
    Session s;
    SessionScope scope(s);
    termios before{}, after{};
    ::tcgetattr(0, &before);
    {
      StdioChannels ch;
      ClassifyStdio(ch);
      SetUpRawMode(ch, s);
    }
    ::tcgetattr(0, &after);
    return std::string(std::memcmp(&before, &after, sizeof before) == 0 ? "restored" : "raw");
  });
  EXPECT_EQ(got, "restored");
}

TEST(WindowSizeTest, MeasuredOnATerminalDefaultOtherwise) {
  // The harness sizes the child's terminal to 33x120; the size is read from there, and parentTty
  // is named after the pts path.
  std::string got = InChild(
      {StdioChoice::Pty(), StdioChoice::Pty(), StdioChoice::Pty()}, true,
      [] {
        Session s;
        SessionScope scope(s);
        StdioChannels ch;
        ClassifyStdio(ch);
        OpenChannels(ch);
        MeasureWindowSize(ch, s);
        return std::to_string(ch.windowSize.ws_row) + "x" + std::to_string(ch.windowSize.ws_col) +
               (s.parentTty.rfind("/dev/pts/", 0) == 0 ? " named" : " unnamed") +
               (s.loginRecordTty.empty() ? " no-login-record" : " login-record");
      },
      {33, 120});
  // No login-record name is expected for a harness pty.
  EXPECT_EQ(got, "33x120 named no-login-record");

  got = InChild({kPty, kPipe, kPipe}, true,
                [] {
                  Session s;
                  SessionScope scope(s);
                  StdioChannels ch;
                  ClassifyStdio(ch);
                  // The preset value shows that 24x80 is actually written when stdout is a pipe,
                  // not merely left in place from the default.
                  ch.windowSize = winsize{1, 2, 3, 4};
                  MeasureWindowSize(ch, s);
                  return std::to_string(ch.windowSize.ws_row) + "x" +
                         std::to_string(ch.windowSize.ws_col) +
                         (s.parentTty.empty() ? " unnamed" : " named");
                },
                {33, 120});
  // With stdout a pipe, the expected result is the default size and no parent terminal name, even
  // though stdin is a terminal.
  EXPECT_EQ(got, "24x80 unnamed");
}

}  // namespace
