// The audit shell's start-up sequence and the ways it ends: relaying the
// session, or stepping aside in favour of the real shell.
#pragma once

#include "session.h"

// Runs the whole sequence for this process; returns the exit status.
int QmshMain(int argc, char** argv, char** envp);

// Steps aside: executes the real shell unaudited. Returns only when the
// execution failed, with 1 (the exit status to use).
int DropOut(Session& s, int argc, char** argv, bool setShell);

// Records the session's first line through the backend.
void SendBanner(Session& s, int argc, char** argv, const std::string& given);

// Applies the argv[0] work-arounds; returns the program name to use.
std::string ProgramNameFor(const char* argv0);
// Last path component of `name`, or the whole name when that is empty.
std::string AuditTargetFor(const std::string& name);
