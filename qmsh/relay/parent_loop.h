// The relay's loop: one wait on the user's input, the child's output
// channels, /dev/tty, the signal pipe and any destination that refused
// bytes; one stream served per cycle in a fixed priority; signals turned
// into actions; idle flushes and pings of the audit daemon; and the final
// wait that settles the exit status.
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

// What one relay direction waits for before the next cycle. While a
// direction holds residual bytes the pump takes those first and reads
// nothing, so its source is not watched then: a source that stays readable
// would end every wait at once.
enum class DirectionWait {
  kNothing,      // the direction is not served (its stream is closed)
  kSource,       // no residual: its source becoming readable
  kDestination,  // bytes a full destination refused: it becoming writable
  kTime,         // bytes held by a flush delay, or with no destination left
                 // to watch: the short time-out
};
// `served`: the loop would serve this direction if it were ready.
DirectionWait DirectionWaitFor(bool served, bool hasResidual, bool delayPending, int dstFd);

struct TimeoutInputs {
  bool childExited = false;
  bool firstWait = true;
  time_t lastPing = 0;  // 0: never
  int pingInterval = kDefaultPingInterval;
  // Some direction waits with DirectionWait::kTime.
  bool timedResidual = false;
  time_t now = 0;
  // Standard output or error holds residual bytes: the loop cannot leave for
  // the child's exit before they are written, and a full destination wakes
  // the wait when it drains.
  bool outputHeld = false;
  // An output stream on a pipe is still open: the loop waits for its end of
  // file, which wakes the wait by itself.
  bool outputToEof = false;
};

// How long one wait may sleep: 100 us while residual bytes wait for time;
// else 500 us once the child has exited and no output is held back or
// awaits a pipe's end of file (to find its output drained); else 1 s on the first wait and 5 s
// later, cut short (to no less than 1 s) to meet the next ping. Bytes waiting for a full
// destination need no time-out: the wait watches the destination.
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
  bool devTtyResidual = false;  // the /dev/tty direction in use
  // The destination of held residual bytes can take some now: the wait
  // reported it writable, or did not watch it (then the pump finds out).
  bool stdinWritable = true, stdoutWritable = true, stderrWritable = true;
  bool devTtyWritable = true;
  DelayState stdinDelay = DelayState::kNotPending;
  DelayState stdoutDelay = DelayState::kNotPending;
  bool devTtyActive = false;  // a /dev/tty opener with /dev/tty open
  bool stderrSharesStdout = false;
  // The stream is a pipe: after the child's exit it is read until its end
  // of file (the shell's background jobs may hold it), not until it is
  // merely quiet, as a pty is.
  bool stdoutToEof = false, stderrToEof = false;
};

// The streams a cycle may serve, in priority order. A stream is ready when
// it holds residual bytes whose destination is writable, or holds none and
// its source is readable; the flush delay rule overrides both. The child's
// exit ends the loop only when no output is readable, held back, or on a
// pipe that has not reached its end of file. The loop
// serves the first and goes on to the next only when a pump failed; with
// none served the cycle does its idle work.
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
