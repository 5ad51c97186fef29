// Signals of the relay: the self-pipe that carries them into the loop, the
// handler, and owners for signal dispositions.
//
// A handler does one thing: it writes the signal number into the pipe (or,
// for SIGHUP, forwards the hang-up to the real shell at once). Everything
// else happens in the loop, which wakes up because select() sees the pipe
// readable.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <array>

#include "unique_fd.h"

// The signals the relay handles, in the order they are installed.
inline constexpr std::array<int, 8> kRelaySignals = {SIGWINCH, SIGHUP,  SIGINT,  SIGQUIT,
                                                     SIGTERM,  SIGABRT, SIGCHLD, SIGPIPE};

// The self-pipe: the handler writes 4-byte signal numbers, the loop reads.
struct SignalPipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

// Creates the pipe, both ends close-on-exec; the write end is non-blocking so
// that a handler can never hang on a full pipe. 0 or the errno of pipe().
int CreateSignalPipe(SignalPipe* out);

// The handler itself (exposed for tests): SIGHUP goes to the child with
// kill(); every other number is written into the pipe. errno is preserved.
void SignalHandler(int sig);

// True once after the handler wrote into the pipe, false until it writes
// again. A hint to look at the pipe, not a count.
bool TakeSignalWritten();

// Sets one signal's disposition and puts the previous one back when it goes
// out of scope.
class ScopedSignalDisposition {
 public:
  ScopedSignalDisposition(int sig, void (*handler)(int));
  ~ScopedSignalDisposition();
  ScopedSignalDisposition(const ScopedSignalDisposition&) = delete;
  ScopedSignalDisposition& operator=(const ScopedSignalDisposition&) = delete;

 private:
  int sig_;
  struct sigaction previous_ {};
  bool saved_ = false;
};

// The relay's handlers. Destruction restores the dispositions the process
// had before InstallSignalHandlers and detaches the handler from the pipe.
class RelaySignals {
 public:
  RelaySignals() = default;
  ~RelaySignals();
  RelaySignals(const RelaySignals&) = delete;
  RelaySignals& operator=(const RelaySignals&) = delete;

  // Points the handler at `pipeWriteFd` and at `child` (the SIGHUP target)
  // and installs SignalHandler for kRelaySignals, each with every signal
  // blocked while it runs and without SA_RESTART, so a blocked select()
  // returns EINTR.
  void InstallSignalHandlers(int pipeWriteFd, pid_t child);
  // After the loop: every relay signal ignored, SIGCHLD default (so the
  // final wait can reap), SIGHUP still forwarded to the child.
  void ResetSignalHandlers();

 private:
  std::array<struct sigaction, kRelaySignals.size()> previous_{};
  bool installed_ = false;
};
