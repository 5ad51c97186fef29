// The relay's signal handler, its self-pipe and disposition owners.
#include "signals.h"

#include <unistd.h>

#include <cerrno>

#include "io_util.h"

namespace {

// What the handler must reach; the only deliberate globals of the relay.
// Both are written before the handlers are installed and read only by them.
volatile sig_atomic_t g_signalPipeWrite = -1;
volatile sig_atomic_t g_sighupTarget = -1;
// Set after a number went into the pipe. poll() reports what was ready when
// it looked: a signal that interrupts a wait in which another descriptor is
// already ready is missing from that answer, and the loop would serve the
// other descriptor first (a key typed right after a resize would reach the
// child before the new size). The loop checks this after every wait.
volatile sig_atomic_t g_signalWritten = 0;
static_assert(sizeof(sig_atomic_t) >= sizeof(pid_t), "a pid must fit the handler's target");

struct sigaction HandlerAction() {
  struct sigaction sa {};
  sa.sa_handler = SignalHandler;
  sigfillset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: select() must come back with EINTR
  return sa;
}

}  // namespace

int CreateSignalPipe(SignalPipe* out) {
  if (int err = OpenPipe(out->readEnd, out->writeEnd)) return err;
  // A full pipe must drop a signal number rather than block the handler,
  // which would freeze the relay.
  SetNonBlocking(out->writeEnd.get());
  return 0;
}

void SignalHandler(int sig) {
  int savedErrno = errno;
  if (sig == SIGHUP) {
    pid_t child = g_sighupTarget;
    if (child > 0) ::kill(child, SIGHUP);
  } else {
    int fd = g_signalPipeWrite;
    if (fd >= 0) {
      int number = sig;
      ssize_t n = ::write(fd, &number, sizeof number);
      // Nothing a handler could do about a full pipe, and then the pipe is
      // readable anyway.
      if (n > 0) g_signalWritten = 1;
    }
  }
  errno = savedErrno;
}

bool TakeSignalWritten() {
  if (!g_signalWritten) return false;
  g_signalWritten = 0;
  return true;
}

ScopedSignalDisposition::ScopedSignalDisposition(int sig, void (*handler)(int)) : sig_(sig) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  saved_ = ::sigaction(sig, &sa, &previous_) == 0;
}

ScopedSignalDisposition::~ScopedSignalDisposition() {
  if (saved_) ::sigaction(sig_, &previous_, nullptr);
}

RelaySignals::~RelaySignals() {
  if (!installed_) return;
  for (size_t i = 0; i < kRelaySignals.size(); ++i)
    ::sigaction(kRelaySignals[i], &previous_[i], nullptr);
  g_signalPipeWrite = -1;
  g_sighupTarget = -1;
}

void RelaySignals::InstallSignalHandlers(int pipeWriteFd, pid_t child) {
  g_signalPipeWrite = pipeWriteFd;
  g_sighupTarget = child;
  struct sigaction sa = HandlerAction();
  for (size_t i = 0; i < kRelaySignals.size(); ++i) {
    // Only the first installation saves what the process had before.
    ::sigaction(kRelaySignals[i], &sa, installed_ ? nullptr : &previous_[i]);
  }
  installed_ = true;
}

void RelaySignals::ResetSignalHandlers() {
  for (int sig : kRelaySignals) {
    if (sig == SIGHUP) continue;  // keeps forwarding while the final wait runs
    struct sigaction sa {};
    sa.sa_handler = sig == SIGCHLD ? SIG_DFL : SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}
