// The relay's loop: one wait on the user's input, the child's output
// channels, /dev/tty and the signal pipe; one stream served per cycle in a
// fixed priority; signals turned into actions; idle flushes and pings of the
// audit daemon; and the final wait that settles the exit status.
//
// The decisions (which stream a cycle serves, the wait's time-out, whether a
// ping is due, whether a flush delay expired, the ping jitter, the exit
// status) are pure functions of a snapshot and `now`; the loop only makes the
// system calls.
#pragma once

#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#include <array>
#include <cstddef>

struct Session;
struct StdioChannels;
struct SignalPipe;
struct PasswordObfuscation;

// --- Pure decisions ----------------------------------------------------------

// Default of "qmsh.ping.interval", seconds.
inline constexpr int kDefaultPingInterval = 15;

// interval + the truncated interval * (r - 0.5), r in [0, 1): between one
// half and one and a half of the setting.
int JitteredPingInterval(int interval, double r);

struct TimeoutInputs {
  bool childExited = false;
  bool firstWait = true;
  time_t lastPing = 0;  // 0: never
  int pingInterval = kDefaultPingInterval;
  bool anyResidual = false;
  time_t now = 0;
};

// How long one wait may sleep: 500 us once the child has exited (to drain
// its output), 100 us while any direction holds residual bytes, else 1 s on
// the first wait and 5 s later, cut short (to no less than 1 s) to meet the
// next ping.
timespec SelectTimeout(const TimeoutInputs& in);

enum class IdleAction {
  kFlush,  // the backend holds buffered data
  kNone,   // the last ping or flush is recent enough
  kPing,
};
IdleAction ChooseIdleAction(bool hasBufferedData, time_t now, time_t lastPing, int pingInterval);

enum class DelayState {
  kNotPending,  // no held-back bytes: the stream's readiness decides
  kNoDelaySet,  // held back although the delay setting is 0: clear and go on
  kExpired,     // held long enough: serve now, ready or not
  kHolding,     // not yet: do not serve this stream in this cycle
};
// Milliseconds since `since` (truncated), compared as unsigned 32-bit with
// `delayMs`; expired only when strictly greater.
DelayState CheckFlushDelay(bool delayPending, unsigned delayMs, const timeval& since,
                           const timeval& now);

enum class Service {
  kChildGone,  // the child was reaped and nothing is left to read
  kSignal,
  kStdout,
  kStdin,
  kDevTty,
  kStderr,
};

// What one cycle knows after its wait. Delay states of kNoDelaySet must have
// been settled (to kNotPending) by the caller.
struct CycleSnapshot {
  bool childExited = false;
  bool stdinOpen = true, stdoutOpen = true, stderrOpen = true;
  bool stdinReadable = false, stdoutReadable = false, stderrReadable = false;
  bool signalReadable = false, devTtyReadable = false;
  bool stdinResidual = false, stdoutResidual = false, stderrResidual = false;
  bool devTtyResidual = false;  // either /dev/tty direction
  DelayState stdinDelay = DelayState::kNotPending;
  DelayState stdoutDelay = DelayState::kNotPending;
  bool devTtyActive = false;  // a /dev/tty opener with /dev/tty open
  bool stderrSharesStdout = false;
};

// The streams a cycle may serve, in priority order. The loop serves the first
// and goes on to the next only when a pump failed; with none served the cycle
// does its idle work.
struct ServicePlan {
  std::array<Service, 6> order{};
  size_t count = 0;
};
ServicePlan PlanCycle(const CycleSnapshot& snap);

// The exit status a waitpid() status stands for: the exit code, or 128 plus
// the signal number for a child killed by a signal (as shells report it).
int ExitStatusOf(int waitStatus);

// The audit shell's exit status after the final wait.
int FinalExitStatus(int loopResult, bool forcedStop, bool pipeStop, bool childReaped,
                    int childStatus);

// --- The loop ---------------------------------------------------------------

struct RelaySettings {
  unsigned stdinFlushDelay = 0;   // "qmsh.stdin.flush.delay", ms
  unsigned stdoutFlushDelay = 0;  // "qmsh.stdout.flush.delay", ms
  bool auditStdin = true;         // "qmsh.auditstdin"
};

// Relays until the child has exited and its output is drained (the
// backend's Flush result), every stream is closed (0), a termination signal
// or SIGPIPE arrives or the held session is ended (0), or the wait or a pump
// fails (1). Child exit, stop and SIGPIPE are recorded in the session.
int parent_process(Session& s, StdioChannels& ch, SignalPipe& signals,
                   PasswordObfuscation& obfuscation, const RelaySettings& settings);

// Waits for the child when the loop has not reaped it (a SIGHUP meanwhile is
// forwarded, then ignored) and returns the exit status.
int FinalWait(Session& s, int loopResult);
