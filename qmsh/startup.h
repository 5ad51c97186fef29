// The audit shell's start-up sequence and the ways it ends: relaying the
// session, or stepping aside in favour of the real shell.
#pragma once

#include <memory>
#include <string>

#include "pty_setup.h"
#include "session.h"

// Runs the whole sequence for this process; returns the exit status.
int QmshMain(int argc, char** argv, char** envp);

// The same with another backend than the daemon's: a program that measures
// the relay alone passes the base QmshBackend, which records nothing.
using BackendFactory = std::unique_ptr<QmshBackend> (*)();
int QmshMain(int argc, char** argv, char** envp, BackendFactory makeBackend);

// Steps aside: closes the channels (when they were opened) and restores the
// user's terminal, ends the backend session and executes the real shell
// unaudited with the session's arguments. Returns only when the execution
// failed, with 1 (the exit status to use).
int DropOut(Session& s, StdioChannels& ch, bool setShell);

// Why the shell steps aside and lets the real shell run unaudited.
enum class StepAsideReason {
  kNoChannels,     // no pty or pipe for the real shell
  kDaemonSkipped,  // the daemon told the backend to skip this session
  kDiskFull,       // the daemon's spool is out of disk space
  kSpoolLimit,     // the daemon's spool reached its size limit
  kNoDaemon,       // the daemon is unreachable or the open failed otherwise
  kNoSignalPipe,   // no pipe for the relay's signals
};

// What a step-aside log line may name besides the session's user and shell.
struct StepAsideFacts {
  int err = 0;         // the failed system call's errno
  std::string reason;  // why going on unaudited is allowed
};

// The QM_AUDIT state the real shell sees after stepping aside for `why`.
int StepAsideAuditState(StepAsideReason why);
// The shell-log level and line that tell why the session steps aside.
std::pair<int, std::string> StepAsideLogLine(StepAsideReason why, const Session& s,
                                             const StepAsideFacts& facts);

// Sets QM_AUDIT to the reason's state, logs the reason's line and drops out
// (the SHELL variable set to the real shell). Returns only when the real
// shell could not be executed, with 1.
int StepAside(Session& s, StdioChannels& ch, StepAsideReason why, const StepAsideFacts& facts = {});

// Records the session's first line through the backend.
void SendBanner(Session& s, int argc, char** argv, const std::string& given);

// Applies the argv[0] work-arounds; returns the program name to use.
std::string ProgramNameFor(const char* argv0);
// Last path component of `name`, or the whole name when that is empty.
std::string AuditTargetFor(const std::string& name);
