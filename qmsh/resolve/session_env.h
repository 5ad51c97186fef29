// The environment the real shell inherits: whether its session is audited
// (QM_AUDIT), how many audit shells are stacked above it (QM_QMSH_DEPTH),
// the daemon's session identifier (QM_SESSION_ID), and SHELL pointing at the
// real shell rather than the audit shell.
//
// `env` is the session environment ("NAME=value" texts) handed to execve;
// what the audit shell itself inherited is read from the process
// environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Appends "QM_AUDIT=0", "QM_QMSH_DEPTH=1" and "QM_SESSION_ID=" (in this
// order) for each of them that is absent from the process environment.
// Ends the process with status 1 when memory runs out.
void ExpandEnvironment(std::vector<std::string>& env);

// The inherited QM_QMSH_DEPTH (base-10, leading number only; 0 when absent
// or not a number), clamped to the range of int.
int GetExecDepth();

// When QM_QMSH_DEPTH was inherited as N, sets it to N + 1 in the process
// environment and in `env` (N at the top of the int range stays there).
void IncrementExecDepth(std::vector<std::string>& env);

// Sets the value of the first QM_AUDIT entry of `env` to `digit` (0..9).
// Without such an entry nothing changes.
void SetAuditState(std::vector<std::string>& env, int digit);

// Replaces the first QM_SESSION_ID entry of `env` and sets QM_SESSION_ID in
// the process environment, so an audit shell started inside can link to it.
void SetSessionIdInEnv(std::vector<std::string>& env, const std::string& identifier);

// Replaces the first SHELL entry of `env` by `realShell`; adds none.
void SetShellInEnv(std::vector<std::string>& env, const std::string& realShell);

// Logs the client-information line (user, terminal of standard input, uid,
// the session's shell path, TERM) at DEBUG.
void LogClientInfo();

// 36 characters: hex digits with "-" at offsets 8, 13, 18 and 23.
bool IsWellFormedSessionId(std::string_view id);
