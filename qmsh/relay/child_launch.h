// Starting the real shell under the relay.
//
// The parent creates a one-byte "continue" pipe before the fork; the child
// waits on it, so the real shell does nothing visible before the relay has
// told the daemon about it, closed its copies of the slaves and installed
// its signal handlers. The child then starts a session of its own, takes the
// slave ends as 0, 1 and 2, makes its pty the controlling terminal, gives it
// the user's terminal attributes and window size, and executes the shell.
// Nothing else the relay holds reaches the shell: every other descriptor is
// closed before the exec. A failed exec is reported back to the parent.
#pragma once

#include <sys/types.h>

#include <optional>

#include "pty_setup.h"
#include "signals.h"
#include "unique_fd.h"

struct Session;

// Both ends empty when pipe() failed: the handshake is then skipped.
struct ContinuePipe {
  UniqueFd readEnd;   // the child's
  UniqueFd writeEnd;  // the parent's
  bool exists() const { return readEnd.valid() && writeEnd.valid(); }
};

// Creates the continue pipe (close-on-exec). A failure is logged (WARN) and
// leaves the pipe empty; the session goes on without the handshake.
void CreateContinuePipe(ContinuePipe* out);

// The child's report of a failed execution: a close-on-exec pipe whose
// write end only the child keeps, so a successful exec closes it unwritten
// and a failed one writes execve's errno before the child exits.
struct ExecReport {
  UniqueFd readEnd;  // the parent's, non-blocking; empty when pipe() failed
};

// Forks. The child runs the real shell and never returns; the parent gets the
// child's pid, or -1 with the failure logged (ERROR) and the continue pipe
// closed. With `report`, the child's failed exec is reported into it (no
// report when its pipe cannot be created).
pid_t ForkRealShell(Session& s, StdioChannels& ch, SignalPipe& signals, ContinuePipe& cont,
                    ExecReport* report = nullptr);

// The errno of the child's failed exec, once the child has reported it;
// std::nullopt when it executed the shell, has not got that far, or there
// is no report. Never blocks.
std::optional<int> TakeExecFailure(ExecReport& report);

// Parent: lets the child go on (closes the read end, writes the byte, closes
// the write end). A write failure is logged (WARN) only.
void TellChildToContinue(ContinuePipe& cont);
