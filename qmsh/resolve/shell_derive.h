// Which executable really runs for the user, and whether it is safe to run.
//
// The audit shell is installed in place of users' shells, so the name it was
// started under says little: a link /bin/bash -> vqmsh stands for the real
// shell kept beside it as /bin/bash.qmaudit. Everything here guards against
// the audit shell ending up executing itself.
#pragma once

#include <string>
#include <vector>

// True when the shell the daemon reports is not to be relied on (a name of
// the audit product itself, or a value in "qmsh.vqmshmod.list").
bool PreferredShellLooksWrong(const std::string& shell);

// The executable to run for program name `name` ("-" in front marks a
// login). May print a derivation failure to standard error; empty when a
// login of a user who is not always allowed leads nowhere.
std::string DeriveExecutable(const std::string& name);

// Follows symbolic links from `path` until one has the real-shell suffix
// beside it; that suffixed path, or empty (also for a cycle of links).
std::string DeriveFromLink(const std::string& path);

// A full path for the bare name `name` from PATH, then from the known-shell
// list; keeps a leading "-". Empty when nothing fits.
std::string DeriveFromPath(const std::string& name);

// The system shell list without names never to be picked, plus the
// audited-shell list; sorted, no duplicates.
std::vector<std::string> KnownShellList();

// True when `path` is the audit shell: by name, or by identity with or
// identical contents to the installed audit shell or the audit shell in the
// same directory.
bool IsAuditShell(const std::string& path);

// Effective uid 0, an always-allowed user, or the always-permitted right.
bool MayGetEmergencyPrompt();

enum class ShellProblem {
  kNone,
  kNested,       // QM_QMSH_DEPTH above "qmsh.maxExecDepth"
  kMissing,      // the shell, or its protected copy, cannot be executed
  kLink,         // the shell is the audit shell
  kNotAbsolute,  // no "/" in the path
};

struct ShellCheck {
  ShellProblem problem = ShellProblem::kNone;
  std::string missingPath;  // kMissing: the shell or its protected copy
};

// The checks of ValidateRealShell, in order, the first failure deciding.
ShellCheck CheckRealShell(const std::string& shell, int depth, int maxDepth);

// `shell` with "/vqmx" inserted before its last "/".
std::string ProtectedCopyPath(const std::string& shell);

// The message a failed check shows the user (at most 2047 characters);
// `privileged` users are told an emergency prompt follows.
std::string ValidationMessage(const ShellCheck& check, bool privileged,
                              const std::string& programName, const std::string& shell, int depth);

// Returns when `shell` may be executed. Otherwise writes the message to
// standard error and the log, then exits with status 1, or runs the
// emergency prompt (which ends the process) for a privileged user.
void ValidateRealShell(const std::string& shell);
