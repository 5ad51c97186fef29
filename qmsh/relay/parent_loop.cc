// The relay's loop and its final wait.
#include "parent_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>

#include "io_util.h"
#include "pty_setup.h"
#include "session.h"
#include "signals.h"
#include "vfw/error_util.h"

// --- Pure decisions ----------------------------------------------------------

int JitteredPingInterval(int interval, double r) {
  return interval + static_cast<int>(interval * (r - 0.5));
}

DirectionWait DirectionWaitFor(bool served, bool hasResidual, bool delayPending, int dstFd) {
  if (!served) return DirectionWait::kNothing;
  if (!hasResidual) return DirectionWait::kSource;
  if (delayPending || dstFd < 0) return DirectionWait::kTime;
  return DirectionWait::kDestination;
}

timespec SelectTimeout(const TimeoutInputs& in) {
  timespec t{};
  if (in.childExited && !in.outputHeld && !in.outputToEof) {
    t = {0, 500 * 1000};
  } else {
    using std::chrono::seconds;
    seconds wait(in.firstWait ? 1 : 5);
    if (in.lastPing) {
      // Whole seconds, at least one: a ping may go out a little late, but the
      // loop never spins on a wait of nothing.
      const auto due = *in.lastPing + seconds(in.pingInterval);
      if (in.now + wait > due)
        wait = std::max(std::chrono::duration_cast<seconds>(due - in.now), seconds(1));
    }
    t = {static_cast<time_t>(wait.count()), 0};
  }
  // Bytes held for a delay must go out promptly once it expires, whatever
  // else is going on.
  if (in.timedResidual) t = {0, 100 * 1000};
  return t;
}

IdleAction ChooseIdleAction(bool hasBufferedData, RelayClock::time_point now,
                            std::optional<RelayClock::time_point> lastPing, int pingInterval) {
  if (hasBufferedData) return IdleAction::kFlush;
  // Never pinged: the first idle cycle pings at once.
  if (lastPing && now >= *lastPing && now - *lastPing <= std::chrono::seconds(pingInterval))
    return IdleAction::kNone;
  return IdleAction::kPing;
}

DelayState CheckFlushDelay(bool delayPending, unsigned delayMs, RelayClock::time_point since,
                           RelayClock::time_point now) {
  if (!delayPending) return DelayState::kNotPending;
  if (delayMs == 0) return DelayState::kNoDelaySet;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
  // Unsigned on purpose: a start stamped after `now` lets the bytes go at
  // once rather than hold them for ever.
  return static_cast<uint32_t>(elapsed) > delayMs ? DelayState::kExpired : DelayState::kHolding;
}

bool AuditsStream(AuditRule rule, bool onTerminal, bool auditStdin, bool forceAudit) {
  switch (rule) {
    case AuditRule::kOutput: return onTerminal || forceAudit;
    case AuditRule::kInput: return onTerminal ? auditStdin : forceAudit;
    case AuditRule::kNever: return false;
  }
  return false;
}

ServicePlan PlanCycle(const CycleSnapshot& c) {
  ServicePlan plan;
  auto add = [&plan](Service s) { plan.order[plan.count++] = s; };

  // The child-exit check and a signal each take the whole cycle. Residual
  // output counts as unread: leaving now would lose it. A pipe stays unread
  // until its end of file: the shell's background jobs may still write.
  auto unread = [](const StreamState& s) {
    return s.open && (s.toEof || s.readable || s.residual);
  };
  if (c.childExited && !unread(c[RelayStream::kStdout]) && !unread(c[RelayStream::kStderr])) {
    add({CycleWork::kChildGone});
    return plan;
  }
  if (c.signalReadable) {
    add({CycleWork::kSignal});
    return plan;
  }

  for (const StreamRow& row : kRelayStreams) {
    // Standard error on standard output's channel is served as standard
    // output.
    if (row.stream == RelayStream::kStderr && c.stderrSharesStdout) continue;
    const StreamState& s = c[row.stream];
    // With residual bytes the pump writes them and reads nothing, so only
    // the destination's readiness matters; serving a full one would only
    // spend the cycle (and keep the streams behind it waiting).
    bool serve = s.open && (s.residual ? s.writable : s.readable);
    switch (s.delay) {
      case DelayState::kExpired: serve = true; break;
      case DelayState::kHolding: serve = false; break;
      case DelayState::kNotPending:
      case DelayState::kNoDelaySet: break;
    }
    if (serve) add({CycleWork::kStream, row.stream});
  }
  return plan;
}

int ExitStatusOf(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return (waitStatus >> 8) & 0xff;
}

int FinalExitStatus(int loopResult, bool forcedStop, bool pipeStop, bool childReaped,
                    int childStatus) {
  int status = loopResult;
  if (forcedStop || pipeStop) status = 1;
  if (childReaped) status = childStatus;
  return status;
}

// --- The loop ---------------------------------------------------------------

namespace {

// Set from the backend's hold prompt, read at the top of every cycle.
std::atomic<bool> g_subshellKilled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from signal handlers");

double UnitRandom() {
  static std::mt19937 rng = [] {
    std::seed_seq seq{static_cast<unsigned>(::getpid()), static_cast<unsigned>(::time(nullptr))};
    std::mt19937 r(seq);
    try {
      std::random_device dev;
      r.seed(dev());
    } catch (...) {
      // No entropy source: the time and pid seed above is good enough for
      // spreading pings.
    }
    return r;
  }();
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

// Reads one 4-byte signal number. False (and a WARN) on end of file or error.
bool ReadSignalNumber(int fd, int* sig) {
  char buf[sizeof(int)];
  size_t got = 0;
  while (got < sizeof buf) {
    IoResult r = read_some(fd, std::span<char>(buf + got, sizeof buf - got));
    if (r.status == IoStatus::kOk) {
      got += r.bytes;
      continue;
    }
    // Only a read(2) that returned 0 is the closed pipe; every failure (EIO
    // and EAGAIN included) is reported with its errno.
    if (r.err == 0) {
      QLog(SL_WARNING, "Pipe for reading signals was closed unexpectedly.");
    } else {
      QLog(SL_WARNING,
           "Unable to read from the signal pipe.  The read() system call failed with system "
           "error: %s (%d)",
           std::strerror(r.err), r.err);
    }
    return false;
  }
  std::memcpy(sig, buf, sizeof *sig);
  return true;
}

// Per-stream arrays of the relay, indexed by RelayStream.
template <typename T>
struct PerStream {
  std::array<T, kRelayStreamCount> at{};
  T& operator[](RelayStream s) { return at[static_cast<size_t>(s)]; }
  const T& operator[](RelayStream s) const { return at[static_cast<size_t>(s)]; }
};

class Relay {
 public:
  Relay(Session& s, StdioChannels& ch, SignalPipe& signals, PasswordObfuscation& obfuscation,
        const RelaySettings& settings)
      : s_(s),
        ch_(ch),
        signals_(signals),
        settings_(settings),
        pump_(*s.backend, obfuscation,
              PumpSettingsFor(s, settings.stdinFlushDelay, settings.stdoutFlushDelay,
                              settings.auditStdin),
              [this](int fd) { CloseDestination(fd); }) {
    fd_ = ch.parentFd;
    const int devTty = ch.devTty.get();
    // What the user types at /dev/tty can only go to a child terminal, the
    // first output stream that is one; with neither a terminal, /dev/tty
    // would be ready forever with nobody to read it, so it is not served.
    const int ttyStream = ch.io[1].type == TTY_TYPE ? 1 : 2;
    for (const StreamRow& row : kRelayStreams) {
      PumpContext& c = ctx_[row.stream];
      c.role = row.role;
      if (row.stream == RelayStream::kDevTty) {
        c.srcFd = devTty;
        c.dstFd = ch.parentFd[ttyStream];
      } else if (row.flow == Flow::kToUser) {
        c.srcFd = ch.parentFd[row.stdio];
        c.dstFd = row.stdio;
      } else {
        c.srcFd = row.stdio;
        c.dstFd = ch.parentFd[row.stdio];
      }
    }
    open_[RelayStream::kStdout] = open_[RelayStream::kStdin] = open_[RelayStream::kStderr] = true;
    open_[RelayStream::kDevTty] =
        ch.devTtyOpener && devTty > 0 && (ch.io[1].type == TTY_TYPE || ch.io[2].type == TTY_TYPE);
  }

  int Run();

 private:
  // Result of serving one stream: served, or a pump failure (try the next).
  enum class Served { kYes, kFailed };

  void CloseDestination(int fd) {
    ch_.CloseRelayFd(fd);
    for (PumpContext& c : ctx_.at) {
      if (c.srcFd == fd) c.srcFd = -1;
      if (c.dstFd == fd) c.dstFd = -1;
      // A direction that lost an end no longer joins the user's stdin or
      // stdout to the shell: no flush delay or typed-key rule applies to
      // what it still holds.
      if (c.srcFd < 0 || c.dstFd < 0) c.role = PumpRole::kOther;
    }
  }
  // The descriptor a stream's source is watched on: an output stream's
  // channel (-1 once closed), the user's standard input, or /dev/tty.
  int SourceFd(const StreamRow& row) const {
    if (row.stdio < 0) return ch_.devTty.get();
    return row.flow == Flow::kToUser ? ch_.parentFd[row.stdio] : row.stdio;
  }
  DirectionWait WaitOf(const StreamRow& row, bool stderrShares) const {
    const bool served = open_[row.stream] && !(row.stream == RelayStream::kStderr && stderrShares);
    const PumpContext& c = ctx_[row.stream];
    return DirectionWaitFor(served, c.hasResidual(), c.delayPending, c.dstFd);
  }
  unsigned FlushDelayOf(const StreamRow& row) const {
    switch (row.role) {
      case PumpRole::kStdin: return settings_.stdinFlushDelay;
      case PumpRole::kStdout: return settings_.stdoutFlushDelay;
      case PumpRole::kOther: return 0;
    }
    return 0;
  }
  // Clears a pending delay that has no setting (logged) and says where the
  // stream's delay stands.
  DelayState SettleDelay(const StreamRow& row, RelayClock::time_point now);
  // Marks `stream` closed, with every stream on the same channel.
  void MarkClosed(RelayStream stream);
  // False when the loop must stop at once.
  bool Dispatch(int sig);
  Served Serve(const StreamRow& row, DelayState delay);
  void ResizeChildTerminal();

  Session& s_;
  StdioChannels& ch_;
  SignalPipe& signals_;
  RelaySettings settings_;
  PerStream<PumpContext> ctx_;
  PerStream<bool> open_;
  DataPump pump_;
  // The relay's descriptors as they were at the start, by standard stream:
  // streams that share a channel compare equal even after its descriptor
  // has been closed.
  std::array<int, 3> fd_{};
  bool firstWait_ = true;
  // SIGPIPEs raised by writes into the real shell's closed input, not yet
  // read from the signal pipe.
  int expectedPipeSignals_ = 0;
  std::optional<RelayClock::time_point> lastPing_;
  int pingInterval_ = kDefaultPingInterval;
};

void Relay::MarkClosed(RelayStream stream) {
  static constexpr const char* kNames[3] = {"STDIN", "STDOUT", "STDERR"};
  const int stdio = RowOf(stream).stdio;
  QLog(SL_DEBUG, "%s is no longer open", kNames[stdio]);
  open_[stream] = false;
  // Standard error on standard output's descriptor is served as standard
  // output, so standard error's end never takes standard output with it.
  for (RelayStream other : {RelayStream::kStderr, RelayStream::kStdin, RelayStream::kStdout}) {
    const int otherStdio = RowOf(other).stdio;
    if (other == stream || fd_[otherStdio] != fd_[stdio]) continue;
    QLog(SL_DEBUG, "%s is also no longer open because the FD is same as %s", kNames[otherStdio],
         kNames[stdio]);
    open_[other] = false;
  }
}

DelayState Relay::SettleDelay(const StreamRow& row, RelayClock::time_point now) {
  PumpContext& c = ctx_[row.stream];
  const unsigned delayMs = FlushDelayOf(row);
  DelayState state = CheckFlushDelay(c.delayPending, delayMs, c.pendingSince, now);
  if (state == DelayState::kNoDelaySet) {
    QLog(SL_DEBUG, "Need delay flag is on for %s, but %s is not set.",
         row.role == PumpRole::kStdin ? "STDIN" : "STDOUT",
         row.role == PumpRole::kStdin ? "qmsh.stdin.flush.delay" : "qmsh.stdout.flush.delay");
    c.delayPending = false;
    state = DelayState::kNotPending;
  }
  return state;
}

void Relay::ResizeChildTerminal() {
  QLog(SL_DEBUG, "window size change detected");
  const int stream = WindowSizeStream({ch_.io[0].type, ch_.io[1].type, ch_.io[2].type});
  winsize ws{};
  if (stream < 0 || ::ioctl(stream, TIOCGWINSZ, &ws) != 0) return;
  QLog(SL_DEBUG, "Changing the sub pty window size.");
  ::ioctl(ch_.parentFd[stream], TIOCSWINSZ, &ws);
  s_.backend->SendData(BE_WINSIZE, reinterpret_cast<const char*>(&ws), sizeof ws);
  QLog(SL_DEBUG, "new window size: %d %d %d %d", ws.ws_row, ws.ws_col, ws.ws_xpixel, ws.ws_ypixel);
}

bool Relay::Dispatch(int sig) {
  switch (sig) {
    case -1: return true;
    case SIGINT: {
      QLog(SL_DEBUG, "SIGINT received, writing to child");
      // The character a terminal sends for the interrupt key.
      const char intr = 0x03;
      if (::write(ch_.parentFd[0], &intr, 1) != 1) {
        if (errno == EPIPE) ++expectedPipeSignals_;
        QLog(SL_DEBUG, "Writing signal (SIGINT) to child failed.");
      }
      return true;
    }
    case SIGQUIT:
    case SIGABRT:
    case SIGTERM:
      QLog(SL_DEBUG, "signal %d received, forcing stop", sig);
      s_.forcedStop = true;
      return false;
    case SIGPIPE:
      // A write into the real shell's closed input raises one too; that
      // direction has already ended and the session goes on.
      expectedPipeSignals_ += pump_.TakeBrokenPipes();
      if (expectedPipeSignals_ > 0) {
        --expectedPipeSignals_;
        QLog(SL_DEBUG, "SIGPIPE from the real shell's closed input, continuing.");
        return true;
      }
      QLog(SL_DEBUG, "SIGPIPE received, stopping.");
      s_.sigpipeStop = true;
      return true;
    case SIGCHLD: {
      QLog(SL_DEBUG, "sigchld received, calling waitpid(%d)", s_.childPid);
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(s_.childPid, &status, WNOHANG);
      } while (r < 0 && errno == EINTR);
      if (r == s_.childPid && r > 0) {
        s_.childStatus = ExitStatusOf(status);
        QLog(SL_DEBUG, "child exited with retcode: %d", s_.childStatus);
        s_.childReaped = true;
      }
      return true;
    }
    case SIGWINCH: ResizeChildTerminal(); return true;
    default: QLog(SL_DEBUG, "received unknown signal %d", sig); return true;
  }
}

Relay::Served Relay::Serve(const StreamRow& row, DelayState delay) {
  PumpContext& c = ctx_[row.stream];
  switch (row.stream) {
    case RelayStream::kStdout:
    case RelayStream::kStderr:
      QLog(SL_TRACE, "Reading data from child process %s(fd=%d).",
           row.stream == RelayStream::kStdout ? "stdout" : "stderr", fd_[row.stdio]);
      break;
    case RelayStream::kStdin: {
      const char* reason = delay == DelayState::kExpired ? "Flush Enter"
                           : c.hasResidual()             ? "Flush Residual"
                                                         : "STDIN event";
      QLog(SL_TRACE, "Writing data to child process stdin(fd=%d). (Reason: %s)", fd_[0], reason);
      break;
    }
    case RelayStream::kDevTty:
      QLog(SL_TRACE, "Writing data to child process stdin (fd=%d) from /dev/tty.",
           ch_.devTty.get());
      break;
  }
  // /dev/tty's bytes reach a terminal of the child.
  const IOType type = row.stdio < 0 ? TTY_TYPE : ch_.io[row.stdio].type;
  const bool audit = AuditsStream(row.audit, type == TTY_TYPE, settings_.auditStdin, s_.forceAudit);
  bool closed = false;
  try {
    closed = pump_.PumpData(c, audit, type, row.backendStream);
  } catch (const vfw::IOException&) {
    // Counted only if nothing else is served in this cycle; constructing the
    // exception has logged it.
    return Served::kFailed;
  }
  // /dev/tty ends with the session, not with its end of file.
  if (closed && row.stdio >= 0) MarkClosed(row.stream);
  return Served::kYes;
}

int Relay::Run() {
  QLog(SL_TRACE, "Child process stdIn=%d, stdout = %d, stderr= %d.\n", fd_[0], fd_[1], fd_[2]);
  pingInterval_ = JitteredPingInterval(settings_.pingInterval, UnitRandom());
  QmshBackend& backend = *s_.backend;

  for (;;) {
    if (s_.forcedStop || s_.sigpipeStop || SubshellKilled()) return 0;

    // What each stream waits for, and the wait: the same descriptor may be
    // listed twice (shared channels, or one terminal for reading and
    // writing); poll reports it in each entry.
    const bool stderrShares = fd_[2] == fd_[1];
    PerStream<DirectionWait> waits;
    std::array<pollfd, 2 * kRelayStreamCount + 2> pfds{};
    nfds_t n = 0;
    auto watch = [&pfds, &n](bool on, int fd, short events) -> int {
      if (!on || fd < 0) return -1;
      pfds[n] = pollfd{fd, events, 0};
      return static_cast<int>(n++);
    };
    using W = DirectionWait;
    PerStream<int> sourceSlot, destinationSlot;
    for (const StreamRow& row : kRelayStreams) waits[row.stream] = WaitOf(row, stderrShares);
    // Sources in the order the relay has always listed them; the order of
    // entries does not change what poll reports.
    for (RelayStream st : {RelayStream::kStdout, RelayStream::kStderr, RelayStream::kStdin})
      sourceSlot[st] = watch(waits[st] == W::kSource, SourceFd(RowOf(st)), POLLIN);
    const int signalSlot = watch(true, signals_.readEnd.get(), POLLIN);
    sourceSlot[RelayStream::kDevTty] = watch(waits[RelayStream::kDevTty] == W::kSource,
                                             SourceFd(RowOf(RelayStream::kDevTty)), POLLIN);
    for (const StreamRow& row : kRelayStreams)
      destinationSlot[row.stream] =
          watch(waits[row.stream] == W::kDestination, ctx_[row.stream].dstFd, POLLOUT);
    // The backend's answers, while some are outstanding.
    const int replySlot = watch(true, backend.ReplyFd(), POLLIN);

    TimeoutInputs waitFor;
    waitFor.childExited = s_.childReaped;
    waitFor.firstWait = firstWait_;
    waitFor.lastPing = lastPing_;
    waitFor.pingInterval = pingInterval_;
    for (const StreamRow& row : kRelayStreams) {
      const DirectionWait w = waits[row.stream];
      if (w == W::kTime) waitFor.timedResidual = true;
      if (row.flow == Flow::kToUser && (w == W::kDestination || w == W::kTime))
        waitFor.outputHeld = true;
    }
    // Output pipes are read to their end of file after the child exits;
    // their readiness wakes the wait, so no short poll is needed for them.
    PerStream<bool> toEof;
    for (const StreamRow& row : kRelayStreams)
      toEof[row.stream] =
          row.flow == Flow::kToUser && open_[row.stream] && ch_.io[row.stdio].type == PIPE_TYPE;
    waitFor.outputToEof = toEof[RelayStream::kStdout] || toEof[RelayStream::kStderr];
    waitFor.now = RelayClock::now();
    // Data the backend holds back for a larger message goes out once the
    // relay would sleep: a first look that does not wait finds out.
    const bool queued = backend.HasQueuedData();
    timespec timeout = queued ? timespec{0, 0} : SelectTimeout(waitFor);
    // ppoll rather than select: the same sleep with microsecond time-outs,
    // without select's limit on descriptor numbers.
    int ready = ::ppoll(pfds.data(), n, &timeout, nullptr);
    if (ready == 0 && queued) {
      backend.SendQueuedData();
      continue;
    }
    if (ready < 0) {
      if (errno == EINTR) {
        QLog(SL_TRACE, "select returned EINTR");
        continue;
      }
      int e = errno;
      QLog(SL_ERROR,
           "Quillmark was unable to move data between vqmsh and its subprocess because the system "
           "call select() failed with system error: %s (%d).",
           std::strerror(e), e);
      return 1;
    }
    auto readable = [&pfds](int i) {
      return i >= 0 && (pfds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    };
    // An error or hang-up counts as writable: the pump's write reports it.
    // A destination that was not watched is tried.
    auto writable = [&pfds](int i) {
      return i < 0 || (pfds[i].revents & (POLLOUT | POLLHUP | POLLERR | POLLNVAL)) != 0;
    };

    // Answers are taken as they come, so the backend's window keeps moving;
    // taking them is this cycle's work when nothing else is ready.
    const bool answers = readable(replySlot);
    if (answers) backend.TakeReplies();

    const RelayClock::time_point now = RelayClock::now();
    CycleSnapshot snap;
    snap.childExited = s_.childReaped;
    snap.stderrSharesStdout = stderrShares;
    // A signal that arrived during the wait but after poll() had looked at
    // the pipe still goes first; look again only then, which is rare.
    snap.signalReadable = readable(signalSlot);
    if (TakeSignalWritten() && !snap.signalReadable) {
      pollfd again{signals_.readEnd.get(), POLLIN, 0};
      snap.signalReadable = ::poll(&again, 1, 0) > 0;
    }
    for (const StreamRow& row : kRelayStreams) {
      StreamState& st = snap[row.stream];
      st.open = open_[row.stream];
      st.readable = readable(sourceSlot[row.stream]);
      st.residual = ctx_[row.stream].hasResidual();
      st.writable = writable(destinationSlot[row.stream]);
      st.delay = SettleDelay(row, now);
      st.toEof = toEof[row.stream];
    }
    ServicePlan plan = PlanCycle(snap);

    bool served = false;
    bool pumpFailed = false;
    for (size_t k = 0; k < plan.count && !served; ++k) {
      const Service& service = plan.order[k];
      switch (service.work) {
        case CycleWork::kChildGone:
          QLog(SL_DEBUG, "No more data, and child exited, leaving parent loop");
          return backend.Flush();
        case CycleWork::kSignal: {
          int sig = 0;
          if (ReadSignalNumber(signals_.readEnd.get(), &sig) && !Dispatch(sig)) return 0;
          served = true;
          break;
        }
        case CycleWork::kStream:
          // A failed pump lets the next stream of this cycle be served,
          // which forgives the failure.
          if (Serve(RowOf(service.stream), snap[service.stream].delay) == Served::kYes) {
            served = true;
          } else {
            pumpFailed = true;
          }
          break;
      }
    }
    if (served) continue;

    // Idle.
    if (pumpFailed) return 1;
    if (answers) continue;
    if (!open_[RelayStream::kStdin] && !open_[RelayStream::kStdout] &&
        !open_[RelayStream::kStderr]) {
      QLog(SL_DEBUG, "STDIN, STDOUT and STDERR are closed. Leaving.");
      return 0;
    }
    switch (ChooseIdleAction(backend.HasBufferedData(), now, lastPing_, pingInterval_)) {
      case IdleAction::kFlush:
        QLog(SL_TRACE, "Flush buffered data as no data for processing in last select cycle.\n");
        backend.Flush();
        break;
      case IdleAction::kNone: firstWait_ = false; continue;
      case IdleAction::kPing:
        QLog(SL_TRACE, "ping qmd at %ld\n", static_cast<long>(::time(nullptr)));
        backend.Ping();
        pingInterval_ = JitteredPingInterval(settings_.pingInterval, UnitRandom());
        break;
    }
    lastPing_ = now;
    firstWait_ = false;
  }
}

}  // namespace

void SetSubshellKilled() { g_subshellKilled.store(true, std::memory_order_relaxed); }
bool SubshellKilled() { return g_subshellKilled.load(std::memory_order_relaxed); }

int parent_process(Session& s, StdioChannels& ch, SignalPipe& signals,
                   PasswordObfuscation& obfuscation, const RelaySettings& settings) {
  Relay relay(s, ch, signals, obfuscation, settings);
  return relay.Run();
}

int FinalWait(Session& s, int loopResult) {
  if (s.childPid > 0 && !s.childReaped) {
    QLog(SL_DEBUG, "sub process %d has not yet returned, waiting.", s.childPid);
    int status = 0;
    pid_t r = ::waitpid(s.childPid, &status, 0);
    if (r < 0 && errno == EINTR) {
      // SIGHUP is still forwarded to the child; once is enough.
      QLog(SL_DEBUG, "received SIGHUP while waiting, ignoring further hups and waiting further.");
      ::signal(SIGHUP, SIG_IGN);
      do {
        r = ::waitpid(s.childPid, &status, 0);
      } while (r < 0 && errno == EINTR);
    }
    if (r == s.childPid) {
      s.childStatus = ExitStatusOf(status);
      QLog(SL_DEBUG, "child exited with retcode: %d", s.childStatus);
      s.childReaped = true;
    }
  }
  int status =
      FinalExitStatus(loopResult, s.forcedStop, s.sigpipeStop, s.childReaped, s.childStatus);
  if (s.childReaped) {
    QLog(SL_DEBUG, "sub process %d returned status %d, doing the same", s.childPid, status);
  } else {
    QLog(SL_DEBUG, "vqmsh finished, returning status: %d", status);
  }
  return status;
}
