// The relay loop's decisions, as tables: no pty, no child, no clock.
#include "parent_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "child_launch.h"
#include "obfuscation.h"
#include "pty_setup.h"
#include "session.h"
#include "signals.h"
#include "testing/recording_backend.h"
#include "testsupport/process.h"
#include "testsupport/sandbox.h"
#include "testsupport/scratch.h"

namespace {

// A point on the relay's clock `sec` seconds (and `usec` microseconds) after
// its origin; tables name times as plain numbers.
RelayClock::time_point At(time_t sec, long usec = 0) {
  // Builds the point from a duration past the clock's epoch, so At(10, 50'000) is 10.05 s; the
  // flush-delay rows pass their second and microsecond pairs straight through it.
  return RelayClock::time_point(std::chrono::seconds(sec) + std::chrono::microseconds(usec));
}
// The last ping at `sec`; 0 stands for "never".
std::optional<RelayClock::time_point> PingAt(time_t sec) {
  // Because zero is taken for "never", a ping at exactly second 0 cannot be written in a table;
  // every other second becomes At(sec).
  if (sec == 0) return std::nullopt;
  return At(sec);
}

// The rows imply interval + trunc((r - 0.5) * interval): for 15 and r = 0.25 the offset is -3.75,
// which truncates toward zero to -3 and gives 12. Zero and negative intervals scale the same way,
// so -10 with r = 0 gives -10 + trunc(5) = -5.
TEST(PingJitterTest, StaysWithinHalfAndOneAndAHalfOfTheSetting) {
  struct Case {
    int interval;
    double r;
    int want;
  } cases[] = {
      {15, 0.0, 8},        // 15 + trunc(-7.5)
      {15, 0.5, 15},       // no jitter
      {15, 0.999999, 22},  // 15 + trunc(7.49...)
      {15, 0.25, 12},      // 15 + trunc(-3.75)
      {1, 0.0, 1},         // trunc(-0.5) is 0
      {0, 0.9, 0},        {-10, 0.0, -5},
  };
  for (const Case& c : cases)
    EXPECT_EQ(JitteredPingInterval(c.interval, c.r), c.want) << c.interval << " r=" << c.r;

  // Sweeping r over 0, 0.001 … 0.999 checks the bounds across the range. The smallest result is 8
  // at r = 0. The largest is 22, never 23, because at r = 0.999 the offset is 7.485, which
  // truncates to 7.
  std::set<int> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(JitteredPingInterval(15, i / 1000.0));
  EXPECT_EQ(*seen.begin(), 8);
  EXPECT_EQ(*seen.rbegin(), 22);
}

// For a terminal, the rule decides: kOutput audits, kInput audits only with auditStdin, and force
// does not turn a kInput terminal on. For a pipe, only force turns auditing on. kNever stays off
// even with every flag set.
TEST(AuditsStreamTest, TerminalsFollowTheirRulePipesOnlyWhenForced) {
  using R = AuditRule;
  struct Case {
    R rule;
    bool onTerminal, auditStdin, force, want;
  } cases[] = {
      {R::kOutput, true, false, false, true}, {R::kOutput, false, true, false, false},
      {R::kOutput, false, false, true, true}, {R::kInput, true, true, false, true},
      {R::kInput, true, false, true, false},  {R::kInput, false, true, false, false},
      {R::kInput, false, false, true, true},  {R::kNever, true, true, true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AuditsStream(c.rule, c.onTerminal, c.auditStdin, c.force), c.want)
        << static_cast<int>(c.rule) << c.onTerminal << c.auditStdin << c.force;
}

// An unserved stream waits on nothing, even when it holds bytes. A served stream with nothing held
// waits on its source. Held bytes wait on the destination, unless a flush delay holds them or the
// destination fd is -1; both of those give kTime.
TEST(DirectionWaitTest, Table) {
  using W = DirectionWait;
  struct Case {
    const char* name;
    bool served, residual, delayPending;
    int dstFd;
    DirectionWait want;
  } cases[] = {
      {"closed stream", false, false, false, 5, W::kNothing},
      {"closed stream keeps no one waiting for its residual", false, true, false, 5, W::kNothing},
      {"nothing held: wait for the source", true, false, false, 5, W::kSource},
      {"refused by a full destination", true, true, false, 5, W::kDestination},
      {"held by a flush delay", true, true, true, 5, W::kTime},
      {"destination already closed: let the pump try", true, true, false, -1, W::kTime},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DirectionWaitFor(c.served, c.residual, c.delayPending, c.dstFd), c.want) << c.name;
}

// The rows trace the wait budget. The base is 1 s on the first wait and 5 s after it. A ping due
// sooner shortens the wait to the time left: pinged at 1000 with interval 15 and now 1012, that is
// 3 s. An overdue ping still waits at least 1 s. A timed residual forces 100'000 ns, ahead of
// everything else. A gone child polls at 500'000 ns, unless output waits on a full destination or
// an output pipe is not at its end.
TEST(SelectTimeoutTest, Table) {
  struct Case {
    const char* name;
    TimeoutInputs in;
    time_t sec;
    long nsec;
  } cases[] = {
      {"first wait", {false, true, PingAt(0), 15, false, At(1000)}, 1, 0},
      {"later wait", {false, false, PingAt(0), 15, false, At(1000)}, 5, 0},
      {"ping far away", {false, false, PingAt(1000), 15, false, At(1000)}, 5, 0},
      {"ping due in 3 s", {false, false, PingAt(1000), 15, false, At(1012)}, 3, 0},
      {"ping exactly at the time-out", {false, false, PingAt(1000), 15, false, At(1010)}, 5, 0},
      {"ping overdue: at least 1 s", {false, false, PingAt(1000), 15, false, At(1030)}, 1, 0},
      {"first wait, ping due later", {false, true, PingAt(1000), 15, false, At(1010)}, 1, 0},
      {"child exited", {true, false, PingAt(1000), 15, false, At(1012)}, 0, 500'000},
      {"timed residual wins", {false, true, PingAt(0), 15, true, At(1000)}, 0, 100'000},
      {"timed residual wins over child exit",
       {true, false, PingAt(0), 15, true, At(1000)},
       0,
       100'000},
      // Bytes for a full destination wake the wait through the destination.
      {"output for a full destination", {false, false, PingAt(0), 15, false, At(1000), true}, 5, 0},
      {"child exited, output for a full destination",
       {true, false, PingAt(1000), 15, false, At(1012), true},
       3,
       0},
      {"child exited, output held by a delay",
       {true, false, PingAt(0), 15, true, At(1000), true},
       0,
       100'000},
      // A background job may hold an output pipe for long: its end of file
      // wakes the wait, so no 500 us polling meanwhile.
      {"child exited, output pipe not at its end",
       {true, false, PingAt(0), 15, false, At(1000), false, true},
       5,
       0},
  };
  for (const Case& c : cases) {
    // Both fields are compared, so a one-second wait must come back exactly as {1, 0}.
    timespec t = SelectTimeout(c.in);
    EXPECT_EQ(t.tv_sec, c.sec) << c.name;
    EXPECT_EQ(t.tv_nsec, c.nsec) << c.name;
  }
}

// Buffered data always makes the idle action a flush, even one second after a ping. Otherwise a
// ping is chosen when none was sent yet, or when more than the interval has passed (1016 - 1000 =
// 16 > 15, while exactly 15 is not enough), or when the last ping is stamped after now.
TEST(IdleActionTest, Table) {
  struct Case {
    const char* name;
    bool buffered;
    time_t now, lastPing;
    int interval;
    IdleAction want;
  } cases[] = {
      {"never pinged: ping at once", false, 1000, 0, 15, IdleAction::kPing},
      {"buffered data is flushed first", true, 1000, 0, 15, IdleAction::kFlush},
      {"buffered data even right after a ping", true, 1001, 1000, 15, IdleAction::kFlush},
      {"recent ping", false, 1010, 1000, 15, IdleAction::kNone},
      {"exactly the interval", false, 1015, 1000, 15, IdleAction::kNone},
      {"one second past", false, 1016, 1000, 15, IdleAction::kPing},
      {"last ping after now", false, 990, 1000, 15, IdleAction::kPing},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChooseIdleAction(c.buffered, At(c.now), PingAt(c.lastPing), c.interval), c.want)
        << c.name;
}

// The delay is in milliseconds, and elapsed time is cut to whole milliseconds before a strict
// comparison. So 50.999 ms becomes 50, which still holds, and 51 ms expires. From 10.980 s, the
// time 11.020 s is 40 ms (holding) and 11.040 s is 60 ms (expired). A stamp after now releases at
// once. Pending bytes with a zero delay report kNoDelaySet rather than holding.
TEST(FlushDelayTest, Table) {
  struct Case {
    const char* name;
    bool pending;
    unsigned delay;
    timeval since, now;
    DelayState want;
  } cases[] = {
      {"nothing held", false, 50, {10, 0}, {99, 0}, DelayState::kNotPending},
      {"held without a setting", true, 0, {10, 0}, {10, 0}, DelayState::kNoDelaySet},
      {"just started", true, 50, {10, 0}, {10, 0}, DelayState::kHolding},
      {"exactly the delay is not enough", true, 50, {10, 0}, {10, 50'000}, DelayState::kHolding},
      {"one ms past", true, 50, {10, 0}, {10, 51'000}, DelayState::kExpired},
      {"across a second", true, 50, {10, 980'000}, {11, 20'000}, DelayState::kHolding},
      {"across a second, expired", true, 50, {10, 980'000}, {11, 40'000}, DelayState::kExpired},
      {"sub-ms parts truncate", true, 50, {10, 0}, {10, 50'999}, DelayState::kHolding},
      {"stamped after now releases", true, 50, {20, 0}, {10, 0}, DelayState::kExpired},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CheckFlushDelay(c.pending, c.delay, At(c.since.tv_sec, c.since.tv_usec),
                              At(c.now.tv_sec, c.now.tv_usec)),
              c.want)
        << c.name;
}

std::vector<Service> Order(const ServicePlan& p) {
  // Only the first `count` entries are copied, so the comparison sees just what PlanCycle chose
  // and ignores anything past count.
  return std::vector<Service>(p.order.begin(), p.order.begin() + p.count);
}

// The services a plan lists, by name.
namespace S {
constexpr Service kChildGone{CycleWork::kChildGone};
constexpr Service kSignal{CycleWork::kSignal};
// Stream services pair kStream with their stream; kChildGone and kSignal carry none.
constexpr Service kStdout{CycleWork::kStream, RelayStream::kStdout};
constexpr Service kStdin{CycleWork::kStream, RelayStream::kStdin};
constexpr Service kDevTty{CycleWork::kStream, RelayStream::kDevTty};
constexpr Service kStderr{CycleWork::kStream, RelayStream::kStderr};
}  // namespace S

// A readable signal pipe takes the cycle alone. Otherwise open streams are served in the order
// stdout, stdin, /dev/tty, stderr, when they are readable or hold residual bytes for a writable
// destination. A holding delay bars a stream, and an expired one admits it whatever else is true.
// After the child exits, open output streams with anything left keep kChildGone out of the plan.
TEST(PlanCycleTest, FixedPriorityAndDelayRule) {
  auto base = [] {
    CycleSnapshot c;
    // Every row starts with /dev/tty closed, so it appears only where a row opens it. The other
    // streams keep the snapshot's defaults, which these rows rely on being open and writable.
    c[RelayStream::kDevTty].open = false;  // not a /dev/tty opener
    return c;
  };
  struct Case {
    const char* name;
    CycleSnapshot snap;
    std::vector<Service> want;
  };
  std::vector<Case> cases;
  // Each row tweaks a fresh base snapshot, so no row's flags leak into the next.
  auto add = [&](const char* name, auto tweak, std::vector<Service> want) {
    CycleSnapshot c = base();
    tweak(c);
    cases.push_back({name, c, std::move(want)});
  };
  add("nothing ready", [](CycleSnapshot&) {}, {});
  add("child gone, nothing to read", [](CycleSnapshot& c) { c.childExited = true; },
      {S::kChildGone});
  add("child gone but output pending",
      [](CycleSnapshot& c) {
        c.childExited = true;
        c[RelayStream::kStdout].readable = true;
      },
      {S::kStdout});
  add("child gone, readable output already closed",
      [](CycleSnapshot& c) {
        c.childExited = true;
        c[RelayStream::kStdout].readable = true;
        c[RelayStream::kStdout].open = false;
      },
      {S::kChildGone});
  add("child gone, stderr pending",
      [](CycleSnapshot& c) {
        c.childExited = true;
        c[RelayStream::kStderr].readable = true;
      },
      {S::kStderr});
  // With three readable streams as well, only the signal service is planned for this cycle.
  add("signal takes the cycle",
      [](CycleSnapshot& c) {
        c.signalReadable = true;
        c[RelayStream::kStdout].readable = c[RelayStream::kStdin].readable =
            c[RelayStream::kStderr].readable = true;
      },
      {S::kSignal});
  add("everything ready: priority order",
      [](CycleSnapshot& c) {
        c[RelayStream::kStdout].readable = c[RelayStream::kStdin].readable =
            c[RelayStream::kStderr].readable = true;
        c[RelayStream::kDevTty].open = c[RelayStream::kDevTty].readable = true;
      },
      {S::kStdout, S::kStdin, S::kDevTty, S::kStderr});
  add("residual counts as ready",
      [](CycleSnapshot& c) {
        c[RelayStream::kStdin].residual = true;
        c[RelayStream::kStderr].residual = true;
        c[RelayStream::kDevTty].open = c[RelayStream::kDevTty].residual = true;
      },
      {S::kStdin, S::kDevTty, S::kStderr});
  // The holding delay outranks both the readable source and the residual: stdout is skipped
  // entirely.
  add("stdout held by its delay, even with data waiting",
      [](CycleSnapshot& c) {
        c[RelayStream::kStdout].readable = c[RelayStream::kStdout].residual = true;
        c[RelayStream::kStdout].delay = DelayState::kHolding;
      },
      {});
  // Here stdout is served with neither readable nor residual set; the expired delay alone admits
  // it.
  add("stdout delay expired: served however ready",
      [](CycleSnapshot& c) { c[RelayStream::kStdout].delay = DelayState::kExpired; }, {S::kStdout});
  add("stdin held, stderr goes on",
      [](CycleSnapshot& c) {
        c[RelayStream::kStdin].readable = true;
        c[RelayStream::kStdin].delay = DelayState::kHolding;
        c[RelayStream::kStderr].readable = true;
      },
      {S::kStderr});
  add("stdin delay expired",
      [](CycleSnapshot& c) { c[RelayStream::kStdin].delay = DelayState::kExpired; }, {S::kStdin});
  add("closed streams are not served",
      [](CycleSnapshot& c) {
        c[RelayStream::kStdin].open = c[RelayStream::kStdout].open = c[RelayStream::kStderr].open =
            false;
        c[RelayStream::kStdin].readable = c[RelayStream::kStdout].readable =
            c[RelayStream::kStderr].readable = true;
      },
      {});
  // When stderr shares stdout's channel, one stdout service covers both readable flags, and stderr
  // is not listed a second time.
  add("stderr on stdout's channel is served as stdout",
      [](CycleSnapshot& c) {
        c.stderrSharesStdout = true;
        c[RelayStream::kStderr].readable = c[RelayStream::kStdout].readable = true;
      },
      {S::kStdout});
  // Residual bytes facing a destination that is not writable keep stdout out, even though its
  // source is readable; the planner goes on to stdin.
  add("residual for a full destination is not served; the next stream is",
      [](CycleSnapshot& c) {
        c[RelayStream::kStdout].residual = c[RelayStream::kStdout].readable = true;
        c[RelayStream::kStdout].writable = false;
        c[RelayStream::kStdin].readable = true;
      },
      {S::kStdin});
  add("residual served once its destination drains, however its source",
      [](CycleSnapshot& c) { c[RelayStream::kStdout].residual = true; }, {S::kStdout});
  add("every destination full: nothing to serve though every source is readable",
      [](CycleSnapshot& c) {
        c[RelayStream::kDevTty].open = true;
        c[RelayStream::kStdout].residual = c[RelayStream::kStdin].residual =
            c[RelayStream::kStderr].residual = c[RelayStream::kDevTty].residual = true;
        c[RelayStream::kStdout].writable = c[RelayStream::kStdin].writable =
            c[RelayStream::kStderr].writable = c[RelayStream::kDevTty].writable = false;
        c[RelayStream::kStdout].readable = c[RelayStream::kStdin].readable =
            c[RelayStream::kStderr].readable = c[RelayStream::kDevTty].readable = true;
      },
      {});
  // The expired delay admits stdin even though its destination is not writable.
  add("expired delay is served even into a full destination",
      [](CycleSnapshot& c) {
        c[RelayStream::kStdin].residual = true;
        c[RelayStream::kStdin].writable = false;
        c[RelayStream::kStdin].delay = DelayState::kExpired;
      },
      {S::kStdin});
  add("child gone, output held for a full destination: stay",
      [](CycleSnapshot& c) {
        c.childExited = true;
        c[RelayStream::kStdout].residual = true;
        c[RelayStream::kStdout].writable = false;
      },
      {});
  add("child gone, output held by its delay: stay",
      [](CycleSnapshot& c) {
        c.childExited = true;
        c[RelayStream::kStdout].residual = true;
        c[RelayStream::kStdout].delay = DelayState::kHolding;
      },
      {});
  add("child gone, stderr held, its destination drained",
      [](CycleSnapshot& c) {
        c.childExited = true;
        c[RelayStream::kStderr].residual = true;
      },
      {S::kStderr});
  add("child gone, residual of a closed output stream does not hold the exit",
      [](CycleSnapshot& c) {
        c.childExited = true;
        c[RelayStream::kStdout].residual = true;
        c[RelayStream::kStdout].open = false;
      },
      {S::kChildGone});
  // An open stderr pipe not yet at its end of file makes the plan empty rather than kChildGone,
  // though nothing is readable.
  add("child gone, an output pipe before its end of file holds the exit",
      [](CycleSnapshot& c) {
        c.childExited = true;
        c[RelayStream::kStderr].toEof = true;
      },
      {});
  add("child gone, a closed output pipe does not",
      [](CycleSnapshot& c) {
        c.childExited = true;
        c[RelayStream::kStdout].toEof = c[RelayStream::kStderr].toEof = true;
        c[RelayStream::kStdout].open = c[RelayStream::kStderr].open = false;
      },
      {S::kChildGone});
  // Once the child is gone, stdin's residual is neither served nor holds back kChildGone, unlike
  // held output.
  add("child gone, input held back does not hold the exit",
      [](CycleSnapshot& c) {
        c.childExited = true;
        c[RelayStream::kStdin].residual = true;
      },
      {S::kChildGone});
  // A readable /dev/tty with residual bytes is still skipped, because the base leaves it closed.
  add("/dev/tty only for an opener",
      [](CycleSnapshot& c) {
        c[RelayStream::kDevTty].readable = c[RelayStream::kDevTty].residual = true;
      },
      {});

  for (const Case& c : cases) EXPECT_EQ(Order(PlanCycle(c.snap)), c.want) << c.name;
}

// A normal exit yields its code. Death by a signal yields 128 plus the signal number, and the
// core-dump bit (0x80) does not change that, so SIGHUP gives 129.
TEST(ExitStatusTest, ShellConventionForSignals) {
  struct Case {
    const char* name;
    int waitStatus;
    int want;
  } cases[] = {
      {"exit 0", W_EXITCODE(0, 0), 0},
      {"exit 3", W_EXITCODE(3, 0), 3},
      {"exit 255", W_EXITCODE(255, 0), 255},
      {"killed by SIGKILL", W_EXITCODE(0, SIGKILL), 128 + SIGKILL},
      {"killed by SIGSEGV, core dumped", W_EXITCODE(0, SIGSEGV) | 0x80, 128 + SIGSEGV},
      {"killed by SIGHUP", W_EXITCODE(0, SIGHUP), 129},
  };
  for (const Case& c : cases) EXPECT_EQ(ExitStatusOf(c.waitStatus), c.want) << c.name;
}

// A reaped child's status wins over the loop's result: loop 1 with child status 0 gives 0. Without
// a reaped child the loop's result is returned, except that a SIGTERM or SIGPIPE ending gives 1.
// Once the child is reaped, even a forced ending reports the child's status (129).
TEST(ExitStatusTest, FinalStatus) {
  struct Case {
    const char* name;
    int loop;
    bool forced, pipe, reaped;
    int child;
    int want;
  } cases[] = {
      {"orderly, child reaped", 0, false, false, true, 7, 7},
      {"loop failed, child reaped", 1, false, false, true, 0, 0},
      {"flush result without a child", 2, false, false, false, -1, 2},
      {"SIGTERM, child not reaped", 0, true, false, false, -1, 1},
      {"SIGPIPE, child not reaped", 0, false, true, false, -1, 1},
      {"SIGTERM, child reaped", 0, true, false, true, 129, 129},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FinalExitStatus(c.loop, c.forced, c.pipe, c.reaped, c.child), c.want) << c.name;
}

}  // namespace

// --- The assembled relay, in a child on the harness's terminal --------------

namespace relay {

using vqm::testsupport::ExitStatus;
using vqm::testsupport::Process;
using vqm::testsupport::Sandbox;
using vqm::testsupport::SpawnOptions;

// Runs the relay the way the start-up sequence does, with a recording
// backend, around `sh -c command`; writes a summary of what the backend saw
// to `reportFd`.
// With `killOnCue`, output containing "hold-me" makes the backend set the
// subshell-killed flag, as the hold prompt does when the user ends a held
// session (it kills the real shell too; here the shell ends by itself).
int RunRelay(const std::string& command, bool bufferedData, int reportFd,
             const RelaySettings& settings, const std::string& shell, bool killOnCue) {
  Session s;
  SessionScope sessionScope(s);
  auto backend = std::make_unique<RecordingBackend>();
  // The reference stays valid after the unique_ptr moves into the session, so the report can read
  // the backend's counters once the loop ends.
  RecordingBackend& rec = *backend;
  rec.hasBufferedData = bufferedData;
  if (killOnCue) {
    rec.sendHook = [](const RecordingBackend::Sent& sent) {
      // Every chunk the backend is asked to send is checked; the first containing "hold-me" sets
      // the subshell-killed flag.
      if (sent.bytes.find("hold-me") != std::string::npos) SetSubshellKilled();
      return 0;
    };
  }
  s.backend = std::move(backend);
  // The strings give argv writable char buffers. The array ends with a null pointer, and argc
  // counts its three entries.
  std::string argv0 = "sh", dashC = "-c", cmd = command;
  char* argv[] = {argv0.data(), dashC.data(), cmd.data(), nullptr};
  s.argc = 3;
  s.argv = argv;
  s.programName = "sh";
  s.shellPath = shell;
  s.env = {"PATH=/usr/bin:/bin"};

  StdioChannels ch;
  ClassifyStdio(ch);
  // Each start-up failure returns its own code (90, 91, 92) from the spawned body, and no report
  // is written for it.
  if (OpenChannels(ch) != 0) return 90;
  MeasureWindowSize(ch, s);
  SetUpRawMode(ch, s);
  SignalPipe signalPipe;
  if (CreateSignalPipe(&signalPipe) != 0) return 91;
  ContinuePipe continuePipe;
  CreateContinuePipe(&continuePipe);
  ExecReport execReport;
  pid_t child = ForkRealShell(s, ch, signalPipe, continuePipe, &execReport);
  if (child < 0) return 92;
  s.childPid = child;
  // The parent drops the ends that belong to the child, so a pipe's reader sees end of file once
  // the child's copy closes too.
  ch.CloseChildEnds();
  RelaySignals signals;
  // Handlers are installed with the child's pid before the continue pipe releases the child, so
  // they are already in place once it runs.
  signals.InstallSignalHandlers(signalPipe.writeEnd.get(), child);
  TellChildToContinue(continuePipe);
  PasswordObfuscation obfuscation;
  int loop = parent_process(s, ch, signalPipe, obfuscation, settings);
  // Teardown order: handlers reset, backend session ended, terminal restored, then FinalWait turns
  // the loop's result and the child into the status.
  signals.ResetSignalHandlers();
  rec.EndSession();
  RestoreTerminal(ch);
  int status = FinalWait(s, loop);
  std::optional<int> execFailure = TakeExecFailure(execReport);

  std::string report = "status=" + std::to_string(status) + " loop=" + std::to_string(loop) +
                       " pings=" + std::to_string(rec.pings) +
                       " flushes=" + std::to_string(rec.flushes) + " winsizes=";
  // Only winsize messages enter the report, each as rows x cols / length. A payload whose length
  // is not sizeof(winsize) prints as 0x0 with its real length.
  for (const auto& sent : rec.sent) {
    if (sent.streamId != BE_WINSIZE) continue;
    winsize ws{};
    if (sent.length == sizeof ws) std::memcpy(&ws, sent.bytes.data(), sizeof ws);
    report += std::to_string(ws.ws_row) + "x" + std::to_string(ws.ws_col) + "/" +
              std::to_string(sent.length) + ",";
  }
  if (execFailure) report += " exec-failed=" + std::to_string(*execFailure);
  // 93 marks a failed or short write of the report.
  return ::write(reportFd, report.data(), report.size()) == static_cast<ssize_t>(report.size())
             ? 0
             : 93;
}

class AssembledRelayTest : public ::testing::Test {
 protected:
  // Each call makes a new report pipe and replaces report_. The body captures only the write end's
  // number, together with copies of the arguments. writeEnd closes when Start returns, so Report()
  // reaches end of file once the spawned body's copy is gone as well.
  Process Start(const std::string& command, bool bufferedData, const RelaySettings& settings = {},
                const std::string& shell = "/bin/sh", bool killOnCue = false) {
    vqm::testsupport::PipePair p = vqm::testsupport::MakePipe();
    report_ = std::move(p.read);
    vqm::testsupport::UniqueFd writeEnd = std::move(p.write);
    SpawnOptions o;
    o.sandbox = &sandbox_;
    o.window = {30, 90};
    int w = writeEnd.get();
    o.body = [command, bufferedData, w, settings, shell, killOnCue] {
      return RunRelay(command, bufferedData, w, settings, shell, killOnCue);
    };
    return vqm::testsupport::Spawn(std::move(o));
  }
  // Reads until end of file or error, so it blocks until every copy of the write end is closed;
  // call it after the process has ended.
  std::string Report() {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(report_.get(), buf, sizeof buf)) > 0)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }

  Sandbox sandbox_;
  vqm::testsupport::UniqueFd report_;
};

TEST_F(AssembledRelayTest, WindowSizeChangesReachTheChildAndTheBackend) {
  // Each change is followed at once by a key that makes the child look at
  // its size: the relay must apply the change before it passes the key on,
  // even when both reach it in the same wake-up.
  constexpr int kChanges = 40;
  // The shell prints its size after each line it reads, so every change is checked before the next
  // one is made.
  Process p = Start("echo ready; i=0; while [ $i -lt " + std::to_string(kChanges) +
                        " ]; do read x; stty size; i=$((i+1)); done",
                    false);
  ASSERT_TRUE(p.WaitFor("ready"));
  std::string winsizes;
  for (int i = 0; i < kChanges; ++i) {
    // Sizes grow each round (20x60, 21x61, …), so every change differs from the last and must
    // produce its own winsize message.
    const unsigned short rows = static_cast<unsigned short>(20 + i);
    const unsigned short cols = static_cast<unsigned short>(60 + i);
    p.SetWindowSize({rows, cols});
    p.Type("go\r");
    ASSERT_TRUE(p.WaitFor(std::to_string(rows) + " " + std::to_string(cols) + "\r\n"))
        << "change " << i;
    winsizes += std::to_string(rows) + "x" + std::to_string(cols) + "/8,";
  }
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0));
  // The relay announces nothing itself at start (the start-up sequence
  // does); each change is sent once, as the 8-byte winsize.
  EXPECT_EQ(Report(), "status=0 loop=0 pings=0 flushes=1 winsizes=" + winsizes);
}

TEST_F(AssembledRelayTest, FailedExecIsReportedToTheParentAndEndsWithStatusOne) {
  // With a shell path that does not exist, the exec fails with ENOENT. The body still exits 0,
  // because it managed to write its report.
  Process p = Start("echo never", false, {}, "/no/such/shell");
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0));
  std::string report = Report();
  // rfind from position 0 tests that the report begins with the status field.
  EXPECT_EQ(report.rfind("status=1 ", 0), 0u) << report;
  EXPECT_NE(report.find(" exec-failed=" + std::to_string(ENOENT)), std::string::npos) << report;
}

TEST_F(AssembledRelayTest, SubshellKilledFlagStopsTheRelayAtItsNextCycle) {
  // The pause keeps the two lines in separate reads; the second must not
  // be relayed once the flag is set.
  Process p = Start("echo hold-me; sleep 2; echo after-the-flag", false, {}, "/bin/sh",
                    /*killOnCue=*/true);
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0));
  // The relay left without waiting for the shell; closing its terminal
  // hangs the still running shell up.
  const std::string report = Report();
  // 128 + SIGHUP is the form ExitStatusTest pins for a shell ended by a hang-up; loop=0 shows the
  // loop itself ended without error.
  EXPECT_EQ(report.rfind("status=" + std::to_string(128 + SIGHUP) + " loop=0 ", 0), 0u) << report;
  EXPECT_NE(p.Output().find("hold-me"), std::string::npos);
  EXPECT_EQ(p.Output().find("after-the-flag"), std::string::npos) << p.Output();
}

TEST_F(AssembledRelayTest, IdleSessionPingsOnceThenLeavesWithTheChildsStatus) {
  // Two idle seconds outlast the 1 s first wait, so the report expects a single ping, and exit
  // code 6 passes through as the status.
  Process p = Start("sleep 2; exit 6", false);
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0));
  // The first idle cycle (after the 1 s first wait) pings; the exit flushes.
  EXPECT_EQ(Report(), "status=6 loop=0 pings=1 flushes=1 winsizes=");
}

TEST_F(AssembledRelayTest, BytesHeldByAFlushDelayGoOutAfterIt) {
  // Held bytes wait for time, not for a descriptor: nothing else happens in
  // the session, yet they must arrive, and a child that is already gone must
  // not leave them behind.
  struct Case {
    const char* name;
    RelaySettings settings;
    const char* command;
    const char* typed;  // null: nothing
    const char* want;
  } cases[] = {
      {"Enter held by the input delay",
       {50, 0, true},
       "echo ready; read x; echo \"got:$x\"",
       "typed\r",
       "got:typed"},
      {"output after a leading line break, the child exits at once",
       {0, 200, true},
       "printf '\\nafter'",
       nullptr,
       "\r\nafter"},
  };
  for (const Case& c : cases) {
    // Each case starts its own relay and pipe, so the Report() below reads only that case's
    // summary.
    Process p = Start(c.command, false, c.settings);
    if (c.typed) {
      // Typed only once the relay has made the terminal raw.
      ASSERT_TRUE(p.WaitFor("ready")) << c.name;
      p.Type(c.typed);
    }
    EXPECT_TRUE(p.WaitFor(c.want)) << c.name << ": " << p.Output();
    EXPECT_EQ(p.Wait(), ExitStatus::Exited(0)) << c.name;
    EXPECT_NE(Report().find("status=0 loop=0"), std::string::npos) << c.name;
  }
}

}  // namespace relay
