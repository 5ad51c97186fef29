// Replacing this process with the user's real shell.
#pragma once

#include <string>

// Executes `path` with argv[0] = ("-" for a login start) + its base name,
// followed by the nargs arguments of `args`, in environment `envp`.
// Returns only on failure, with execve's errno.
int ExecUserShell(const std::string& path, int nargs, char* const* args, char* const* envp);

// The argv[0] the real shell gets: "-" when the audit shell was started as a
// login shell (its program name begins with "-"), then the last path
// component of the real shell.
std::string ShellArgv0(const std::string& programName, const std::string& realShell);
