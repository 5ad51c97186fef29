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

#include <sys/types.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <optional>

#include "backend.h"
#include "data_pump.h"

struct Session;
struct StdioChannels;
struct SignalPipe;
struct PasswordObfuscation;

// --- The streams ---------------------------------------------------------------

// The relay's streams, in the order a cycle serves them when several are
// ready. Every per-stream array of the relay is indexed by this enum.
enum class RelayStream : size_t { kStdout, kStdin, kDevTty, kStderr };
inline constexpr size_t kRelayStreamCount = 4;

// Which way a stream's bytes go.
enum class Flow {
  kToUser,   // from the real shell's channel to the user's descriptor
  kToShell,  // from the user (standard input or /dev/tty) into the channel
};

// Whether a stream's bytes enter the audit record.
enum class AuditRule {
  kOutput,  // from a terminal always; from a pipe only when auditing is forced
  kInput,   // from a terminal as "qmsh.auditstdin" says; from a pipe when forced
  kNever,   // /dev/tty: the answers to prompts of the programs that open it
};

struct StreamRow {
  RelayStream stream;
  // The user's standard stream it carries (0, 1, 2), whose end of file
  // closes it (and the streams sharing its channel); -1 for /dev/tty, which
  // ends with the session.
  int stdio;
  Flow flow;
  PumpRole role;      // which flush delay applies
  int backendStream;  // the id its recorded bytes are sent with
  AuditRule audit;
};

inline constexpr std::array<StreamRow, kRelayStreamCount> kRelayStreams = {{
    {RelayStream::kStdout, 1, Flow::kToUser, PumpRole::kStdout, BE_DATA, AuditRule::kOutput},
    {RelayStream::kStdin, 0, Flow::kToShell, PumpRole::kStdin, BE_DATA_IN, AuditRule::kInput},
    {RelayStream::kDevTty, -1, Flow::kToShell, PumpRole::kOther, BE_DATA_IN, AuditRule::kNever},
    {RelayStream::kStderr, 2, Flow::kToUser, PumpRole::kOther, BE_DATA_ERR, AuditRule::kOutput},
}};

constexpr const StreamRow& RowOf(RelayStream s) { return kRelayStreams[static_cast<size_t>(s)]; }

// Whether bytes of a stream under `rule` are recorded, for a stream on a
// terminal (`onTerminal`) or a pipe.
bool AuditsStream(AuditRule rule, bool onTerminal, bool auditStdin, bool forceAudit);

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
  std::optional<RelayClock::time_point> lastPing;  // none: never pinged
  int pingInterval = kDefaultPingInterval;
  // Some direction waits with DirectionWait::kTime.
  bool timedResidual = false;
  RelayClock::time_point now{};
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
IdleAction ChooseIdleAction(bool hasBufferedData, RelayClock::time_point now,
                            std::optional<RelayClock::time_point> lastPing, int pingInterval);

enum class DelayState {
  kNotPending,  // no held-back bytes: the stream's readiness decides
  kNoDelaySet,  // held back although the delay setting is 0: clear and go on
  kExpired,     // held long enough: serve now, ready or not
  kHolding,     // not yet: do not serve this stream in this cycle
};
// Whole milliseconds since `since`, compared with `delayMs`; expired only
// when strictly greater.
DelayState CheckFlushDelay(bool delayPending, unsigned delayMs, RelayClock::time_point since,
                           RelayClock::time_point now);

// What one stream looks like after a cycle's wait.
struct StreamState {
  // The loop still serves the stream (for /dev/tty: it is in use).
  bool open = true;
  bool readable = false;
  bool residual = false;
  // The destination of held residual bytes can take some now: the wait
  // reported it writable, or did not watch it (then the pump finds out).
  bool writable = true;
  // Settled: never kNoDelaySet (the caller clears that to kNotPending).
  DelayState delay = DelayState::kNotPending;
  // An output stream on a pipe: after the child's exit it is read until
  // its end of file (the shell's background jobs may hold it), not until it
  // is merely quiet, as a pty is.
  bool toEof = false;
};

// What one cycle knows after its wait.
struct CycleSnapshot {
  bool childExited = false;
  bool signalReadable = false;
  bool stderrSharesStdout = false;
  std::array<StreamState, kRelayStreamCount> streams{};

  StreamState& operator[](RelayStream s) { return streams[static_cast<size_t>(s)]; }
  const StreamState& operator[](RelayStream s) const { return streams[static_cast<size_t>(s)]; }
};

// What a cycle may do: leave for the child's exit, read a signal, or serve
// one stream.
enum class CycleWork { kChildGone, kSignal, kStream };
struct Service {
  CycleWork work = CycleWork::kStream;
  RelayStream stream = RelayStream::kStdout;  // for kStream
  bool operator==(const Service&) const = default;
};

// The services a cycle may perform, in order. A stream is ready when it
// holds residual bytes whose destination is writable, or holds none and its
// source is readable; the flush delay rule overrides both. The child's exit
// ends the loop only when no output is readable, held back, or on a pipe
// that has not reached its end of file; it and a signal each take the whole
// cycle. The loop serves the first stream and goes on to the next only when
// a pump failed; with none served the cycle does its idle work.
struct ServicePlan {
  std::array<Service, kRelayStreamCount + 2> order{};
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
  // "qmsh.ping.interval", seconds, before the jitter; each ping draws a new
  // jitter around it.
  int pingInterval = kDefaultPingInterval;
};

// Ends the relay at its next cycle: the user ended a held session and the
// real shell was killed. Safe from any thread and from a signal handler;
// once set it stays set for the process.
void SetSubshellKilled();
bool SubshellKilled();

// Relays until the child has exited and its output is drained (the
// backend's Flush result), every stream is closed (0), a termination signal
// or SIGPIPE arrives or the held session is ended (0), or the wait or a pump
// fails (1). Child exit, stop and SIGPIPE are recorded in the session.
int parent_process(Session& s, StdioChannels& ch, SignalPipe& signals,
                   PasswordObfuscation& obfuscation, const RelaySettings& settings);

// Waits for the child when the loop has not reaped it (a SIGHUP meanwhile is
// forwarded, then ignored) and returns the exit status.
int FinalWait(Session& s, int loopResult);
