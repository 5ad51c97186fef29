// The relay's loop and its final wait.
#include "parent_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>

#include "backend.h"
#include "data_pump.h"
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
    time_t wait = in.firstWait ? 1 : 5;
    time_t due = in.lastPing + in.pingInterval;
    if (in.lastPing > 0 && in.now + wait > due) wait = std::max<time_t>(due - in.now, 1);
    t = {wait, 0};
  }
  // Bytes held for a delay must go out promptly once it expires, whatever
  // else is going on.
  if (in.timedResidual) t = {0, 100 * 1000};
  return t;
}

IdleAction ChooseIdleAction(bool hasBufferedData, time_t now, time_t lastPing, int pingInterval) {
  if (hasBufferedData) return IdleAction::kFlush;
  // lastPing 0 means "never": the first idle cycle pings at once.
  if (lastPing != 0 && now - lastPing >= 0 && now - lastPing <= pingInterval)
    return IdleAction::kNone;
  return IdleAction::kPing;
}

DelayState CheckFlushDelay(bool delayPending, unsigned delayMs, const timeval& since,
                           const timeval& now) {
  if (!delayPending) return DelayState::kNotPending;
  if (delayMs == 0) return DelayState::kNoDelaySet;
  long long elapsed = static_cast<long long>(now.tv_sec - since.tv_sec) * 1000 +
                      static_cast<long long>(now.tv_usec - since.tv_usec) / 1000;
  // Unsigned on purpose: a clock that stepped back lets the bytes go at once
  // rather than hold them for hours.
  return static_cast<uint32_t>(elapsed) > delayMs ? DelayState::kExpired : DelayState::kHolding;
}

ServicePlan PlanCycle(const CycleSnapshot& c) {
  ServicePlan plan;
  auto add = [&plan](Service s) { plan.order[plan.count++] = s; };

  // The child-exit check and a signal each take the whole cycle. Residual
  // output counts as unread: leaving now would lose it. A pipe stays unread
  // until its end of file: the shell's background jobs may still write.
  if (c.childExited && !(c.stdoutOpen && (c.stdoutToEof || c.stdoutReadable || c.stdoutResidual)) &&
      !(c.stderrOpen && (c.stderrToEof || c.stderrReadable || c.stderrResidual))) {
    add(Service::kChildGone);
    return plan;
  }
  if (c.signalReadable) {
    add(Service::kSignal);
    return plan;
  }

  auto servable = [](DelayState d, bool normally) {
    switch (d) {
      case DelayState::kExpired: return true;
      case DelayState::kHolding: return false;
      case DelayState::kNotPending:
      case DelayState::kNoDelaySet: return normally;
    }
    return normally;
  };
  // With residual bytes the pump writes them and reads nothing, so only the
  // destination's readiness matters; serving a full one would only spend the
  // cycle (and keep the streams behind it waiting).
  auto ready = [](bool residual, bool writable, bool readable) {
    return residual ? writable : readable;
  };
  if (servable(c.stdoutDelay,
               c.stdoutOpen && ready(c.stdoutResidual, c.stdoutWritable, c.stdoutReadable)))
    add(Service::kStdout);
  if (servable(c.stdinDelay,
               c.stdinOpen && ready(c.stdinResidual, c.stdinWritable, c.stdinReadable)))
    add(Service::kStdin);
  if (c.devTtyActive && ready(c.devTtyResidual, c.devTtyWritable, c.devTtyReadable))
    add(Service::kDevTty);
  if (c.stderrOpen && !c.stderrSharesStdout &&
      ready(c.stderrResidual, c.stderrWritable, c.stderrReadable))
    add(Service::kStderr);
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

// The five directions, in the loop's own numbering.
enum Direction : size_t { kOut = 0, kIn, kTtyToOut, kTtyToErr, kErr, kDirections };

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
    int devTty = ch.devTty.get();
    ctx_[kOut].srcFd = ch.parentFd[1];
    ctx_[kOut].dstFd = 1;
    ctx_[kOut].role = PumpRole::kStdout;
    ctx_[kIn].srcFd = 0;
    ctx_[kIn].dstFd = ch.parentFd[0];
    ctx_[kIn].role = PumpRole::kStdin;
    ctx_[kTtyToOut].srcFd = devTty;
    ctx_[kTtyToOut].dstFd = ch.parentFd[1];
    ctx_[kTtyToErr].srcFd = devTty;
    ctx_[kTtyToErr].dstFd = ch.parentFd[2];
    ctx_[kErr].srcFd = ch.parentFd[2];
    ctx_[kErr].dstFd = 2;
    // What the user types at /dev/tty can only go to a child terminal; with
    // neither output stream a terminal, /dev/tty would be ready forever with
    // nobody to read it, so it is not watched at all.
    devTtyActive_ =
        ch.devTtyOpener && devTty > 0 && (ch.io[1].type == TTY_TYPE || ch.io[2].type == TTY_TYPE);
    ttyDirection_ = ch.io[1].type == TTY_TYPE ? kTtyToOut : kTtyToErr;
  }

  int Run();

 private:
  // Result of serving one stream: served, or a pump failure (try the next).
  enum class Served { kYes, kFailed };

  DirectionWait WaitOf(Direction d, bool served) const {
    const PumpContext& c = ctx_[d];
    return DirectionWaitFor(served, c.hasResidual(), c.delayPending, c.dstFd);
  }
  void CloseDestination(int fd) {
    ch_.CloseRelayFd(fd);
    for (PumpContext& c : ctx_) {
      if (c.srcFd == fd) c.srcFd = -1;
      if (c.dstFd == fd) c.dstFd = -1;
      // A direction that lost an end no longer joins the user's stdin or
      // stdout to the shell: no flush delay or typed-key rule applies to
      // what it still holds.
      if (c.srcFd < 0 || c.dstFd < 0) c.role = PumpRole::kOther;
    }
  }
  bool Pump(Direction d, bool audit, IOType type, int streamId, bool* closed);
  // After `stream`'s direction reached end of file: that stream, and every
  // other stream on the same relay descriptor, is no longer served.
  void MarkClosed(int stream);
  // The delay rule's state for `d`; a held-back residual without a delay
  // setting is logged with `unsetMessage` and released.
  DelayState SettleDelay(Direction d, unsigned delayMs, const timeval& now,
                         const char* unsetMessage);
  // False when the loop must stop at once.
  bool Dispatch(int sig);
  Served ServeStdout();
  Served ServeStdin(DelayState delay);
  Served ServeDevTty();
  Served ServeStderr();
  bool AuditOutput(int stream) const {
    return ch_.io[stream].type == TTY_TYPE ? true : s_.forceAudit;
  }

  Session& s_;
  StdioChannels& ch_;
  SignalPipe& signals_;
  RelaySettings settings_;
  std::array<PumpContext, kDirections> ctx_{};
  DataPump pump_;
  bool devTtyActive_ = false;
  // The /dev/tty direction ServeDevTty pumps; the other one stays unused.
  Direction ttyDirection_ = kTtyToOut;
  // The relay's descriptors as they were at the start: streams that share a
  // channel compare equal even after its descriptor has been closed.
  std::array<int, 3> fd_{};
  bool stdinOpen_ = true, stdoutOpen_ = true, stderrOpen_ = true;
  bool firstWait_ = true;
  // SIGPIPEs raised by writes into the real shell's closed input, not yet
  // read from the signal pipe.
  int expectedPipeSignals_ = 0;
  time_t lastPing_ = 0;
  int pingInterval_ = kDefaultPingInterval;
};

bool Relay::Pump(Direction d, bool audit, IOType type, int streamId, bool* closed) {
  try {
    *closed = pump_.PumpData(ctx_[d], audit, type, streamId);
    return true;
  } catch (const vfw::IOException&) {
    // Counted only if nothing else is served in this cycle; constructing the
    // exception has logged it.
    return false;
  }
}

void Relay::MarkClosed(int stream) {
  static constexpr const char* kNames[3] = {"STDIN", "STDOUT", "STDERR"};
  const std::array<bool*, 3> open = {&stdinOpen_, &stdoutOpen_, &stderrOpen_};
  QLog(SL_DEBUG, "%s is no longer open", kNames[stream]);
  *open[stream] = false;
  // Standard error on standard output's descriptor is served as standard
  // output, so standard error's end never takes standard output with it.
  for (int other : {2, 0, 1}) {
    if (other == stream || fd_[other] != fd_[stream]) continue;
    QLog(SL_DEBUG, "%s is also no longer open because the FD is same as %s", kNames[other],
         kNames[stream]);
    *open[other] = false;
  }
}

DelayState Relay::SettleDelay(Direction d, unsigned delayMs, const timeval& now,
                              const char* unsetMessage) {
  PumpContext& c = ctx_[d];
  DelayState state = CheckFlushDelay(c.delayPending, delayMs, c.pendingSince, now);
  if (state == DelayState::kNoDelaySet) {
    QLog(SL_DEBUG, "%s", unsetMessage);
    c.delayPending = false;
    state = DelayState::kNotPending;
  }
  return state;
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
    case SIGWINCH: {
      QLog(SL_DEBUG, "window size change detected");
      winsize ws{};
      if (::ioctl(0, TIOCGWINSZ, &ws) != 0) return true;
      QLog(SL_DEBUG, "Changing the sub pty window size.");
      ::ioctl(ch_.parentFd[0], TIOCSWINSZ, &ws);
      s_.backend->SendData(BE_WINSIZE, reinterpret_cast<const char*>(&ws), sizeof ws);
      QLog(SL_DEBUG, "new window size: %d %d %d %d", ws.ws_row, ws.ws_col, ws.ws_xpixel,
           ws.ws_ypixel);
      return true;
    }
    default: QLog(SL_DEBUG, "received unknown signal %d", sig); return true;
  }
}

Relay::Served Relay::ServeStdout() {
  QLog(SL_TRACE, "Reading data from child process stdout(fd=%d).", fd_[1]);
  bool closed = false;
  if (!Pump(kOut, AuditOutput(1), ch_.io[1].type, BE_DATA, &closed)) return Served::kFailed;
  if (closed) MarkClosed(1);
  return Served::kYes;
}

Relay::Served Relay::ServeStdin(DelayState delay) {
  const char* reason = delay == DelayState::kExpired ? "Flush Enter"
                       : ctx_[kIn].hasResidual()     ? "Flush Residual"
                                                     : "STDIN event";
  QLog(SL_TRACE, "Writing data to child process stdin(fd=%d). (Reason: %s)", fd_[0], reason);
  bool audit = ch_.io[0].type == TTY_TYPE ? settings_.auditStdin : s_.forceAudit;
  bool closed = false;
  if (!Pump(kIn, audit, ch_.io[0].type, BE_DATA_IN, &closed)) return Served::kFailed;
  if (closed) MarkClosed(0);
  return Served::kYes;
}

Relay::Served Relay::ServeDevTty() {
  QLog(SL_TRACE, "Writing data to child process stdin (fd=%d) from /dev/tty.", ch_.devTty.get());
  bool closed = false;  // ignored: /dev/tty ends with the session
  if (!Pump(ttyDirection_, false, TTY_TYPE, BE_DATA_IN, &closed)) return Served::kFailed;
  return Served::kYes;
}

Relay::Served Relay::ServeStderr() {
  QLog(SL_TRACE, "Reading data from child process stderr(fd=%d).", fd_[2]);
  bool closed = false;
  if (!Pump(kErr, AuditOutput(2), ch_.io[2].type, BE_DATA_ERR, &closed)) return Served::kFailed;
  if (closed) MarkClosed(2);
  return Served::kYes;
}

int Relay::Run() {
  QLog(SL_TRACE, "Child process stdIn=%d, stdout = %d, stderr= %d.\n", fd_[0], fd_[1], fd_[2]);
  pingInterval_ =
      JitteredPingInterval(s_.GetInt("qmsh.ping.interval", kDefaultPingInterval), UnitRandom());
  QmshBackend& backend = *s_.backend;

  for (;;) {
    if (s_.forcedStop || s_.sigpipeStop || g_subshellKilled) return 0;

    // What each direction waits for. Standard error on standard output's
    // channel is served as standard output, so it is not watched itself.
    const bool stderrShares = fd_[2] == fd_[1];
    const DirectionWait wOut = WaitOf(kOut, stdoutOpen_);
    const DirectionWait wIn = WaitOf(kIn, stdinOpen_);
    const DirectionWait wTty = WaitOf(ttyDirection_, devTtyActive_);
    const DirectionWait wErr = WaitOf(kErr, stderrOpen_ && !stderrShares);

    // The wait: the same descriptor may be listed twice (shared channels, or
    // one terminal for reading and writing); poll reports it in each entry.
    std::array<pollfd, 9> pfds{};
    nfds_t n = 0;
    auto watch = [&pfds, &n](bool on, int fd, short events) -> int {
      if (!on || fd < 0) return -1;
      pfds[n] = pollfd{fd, events, 0};
      return static_cast<int>(n++);
    };
    using W = DirectionWait;
    int iOut = watch(wOut == W::kSource, ch_.parentFd[1], POLLIN);
    int iErr = watch(wErr == W::kSource, ch_.parentFd[2], POLLIN);
    int iIn = watch(wIn == W::kSource, 0, POLLIN);
    int iSig = watch(true, signals_.readEnd.get(), POLLIN);
    int iTty = watch(wTty == W::kSource, ch_.devTty.get(), POLLIN);
    int oOut = watch(wOut == W::kDestination, ctx_[kOut].dstFd, POLLOUT);
    int oIn = watch(wIn == W::kDestination, ctx_[kIn].dstFd, POLLOUT);
    int oTty = watch(wTty == W::kDestination, ctx_[ttyDirection_].dstFd, POLLOUT);
    int oErr = watch(wErr == W::kDestination, ctx_[kErr].dstFd, POLLOUT);

    TimeoutInputs waitFor;
    waitFor.childExited = s_.childReaped;
    waitFor.firstWait = firstWait_;
    waitFor.lastPing = lastPing_;
    waitFor.pingInterval = pingInterval_;
    waitFor.timedResidual =
        wOut == W::kTime || wIn == W::kTime || wTty == W::kTime || wErr == W::kTime;
    waitFor.outputHeld =
        wOut == W::kDestination || wOut == W::kTime || wErr == W::kDestination || wErr == W::kTime;
    // Output pipes are read to their end of file after the child exits;
    // their readiness wakes the wait, so no short poll is needed for them.
    const bool outToEof = stdoutOpen_ && ch_.io[1].type == PIPE_TYPE;
    const bool errToEof = stderrOpen_ && ch_.io[2].type == PIPE_TYPE;
    waitFor.outputToEof = outToEof || errToEof;
    timeval now{};
    ::gettimeofday(&now, nullptr);
    waitFor.now = now.tv_sec;
    timespec timeout = SelectTimeout(waitFor);
    // ppoll rather than select: the same sleep with microsecond time-outs,
    // without select's limit on descriptor numbers.
    int ready = ::ppoll(pfds.data(), n, &timeout, nullptr);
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

    ::gettimeofday(&now, nullptr);
    CycleSnapshot snap;
    snap.childExited = s_.childReaped;
    snap.stdinOpen = stdinOpen_;
    snap.stdoutOpen = stdoutOpen_;
    snap.stderrOpen = stderrOpen_;
    snap.stdoutToEof = outToEof;
    snap.stderrToEof = errToEof;
    snap.stdinReadable = readable(iIn);
    snap.stdoutReadable = readable(iOut);
    snap.stderrReadable = readable(iErr);
    // A signal that arrived during the wait but after poll() had looked at
    // the pipe still goes first; look again only then, which is rare.
    snap.signalReadable = readable(iSig);
    if (TakeSignalWritten() && !snap.signalReadable) {
      pollfd again{signals_.readEnd.get(), POLLIN, 0};
      snap.signalReadable = ::poll(&again, 1, 0) > 0;
    }
    snap.devTtyReadable = readable(iTty);
    snap.stdinResidual = ctx_[kIn].hasResidual();
    snap.stdoutResidual = ctx_[kOut].hasResidual();
    snap.stderrResidual = ctx_[kErr].hasResidual();
    snap.devTtyResidual = ctx_[ttyDirection_].hasResidual();
    snap.stdoutWritable = writable(oOut);
    snap.stdinWritable = writable(oIn);
    snap.devTtyWritable = writable(oTty);
    snap.stderrWritable = writable(oErr);
    snap.stdoutDelay =
        SettleDelay(kOut, settings_.stdoutFlushDelay, now,
                    "Need delay flag is on for STDOUT, but qmsh.stdout.flush.delay is not set.");
    snap.stdinDelay =
        SettleDelay(kIn, settings_.stdinFlushDelay, now,
                    "Need delay flag is on for STDIN, but qmsh.stdin.flush.delay is not set.");
    snap.devTtyActive = devTtyActive_;
    snap.stderrSharesStdout = stderrShares;
    ServicePlan plan = PlanCycle(snap);

    bool served = false;
    bool pumpFailed = false;
    for (size_t k = 0; k < plan.count && !served; ++k) {
      Served result = Served::kYes;
      switch (plan.order[k]) {
        case Service::kChildGone:
          QLog(SL_DEBUG, "No more data, and child exited, leaving parent loop");
          return backend.Flush();
        case Service::kSignal: {
          int sig = 0;
          if (ReadSignalNumber(signals_.readEnd.get(), &sig) && !Dispatch(sig)) return 0;
          break;
        }
        case Service::kStdout: result = ServeStdout(); break;
        case Service::kStdin: result = ServeStdin(snap.stdinDelay); break;
        case Service::kDevTty: result = ServeDevTty(); break;
        case Service::kStderr: result = ServeStderr(); break;
      }
      // A failed pump lets the next stream of this cycle be served, which
      // forgives the failure.
      if (result == Served::kYes) {
        served = true;
      } else {
        pumpFailed = true;
      }
    }
    if (served) continue;

    // Idle.
    if (pumpFailed) return 1;
    if (!stdinOpen_ && !stdoutOpen_ && !stderrOpen_) {
      QLog(SL_DEBUG, "STDIN, STDOUT and STDERR are closed. Leaving.");
      return 0;
    }
    switch (ChooseIdleAction(backend.HasBufferedData(), now.tv_sec, lastPing_, pingInterval_)) {
      case IdleAction::kFlush:
        QLog(SL_TRACE, "Flush buffered data as no data for processing in last select cycle.\n");
        backend.Flush();
        break;
      case IdleAction::kNone: firstWait_ = false; continue;
      case IdleAction::kPing:
        QLog(SL_TRACE, "ping qmd at %ld\n", static_cast<long>(now.tv_sec));
        backend.Ping();
        pingInterval_ = JitteredPingInterval(s_.GetInt("qmsh.ping.interval", kDefaultPingInterval),
                                             UnitRandom());
        break;
    }
    lastPing_ = now.tv_sec;
    firstWait_ = false;
  }
}

}  // namespace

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
