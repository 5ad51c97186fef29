// Building the real shell's argument vector and executing it.
#include "exec_shell.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "session.h"
#include "vfw/error_util.h"

// Only a leading "-" in programName marks a login start, so an empty programName never gets the
// "-".
std::string ShellArgv0(const std::string& programName, const std::string& realShell) {
  std::string base = vfw::detail::BaseName(realShell.c_str());
  return (!programName.empty() && programName[0] == '-') ? "-" + base : base;
}

int ExecUserShell(const std::string& path, int nargs, char* const* args, char* const* envp) {
  QLog(SL_DEBUG, "ExecUserShell(%s, %d, ..., ...)", path.c_str(), nargs);
  QLog(SL_DEBUG, "Setting argv[0] for child as the base of the real executable");
  // Without a session the program name is empty, so the shell is never started as a login shell.
  std::string programName = HaveSession() ? CurrentSession().programName : std::string();
  std::string argv0 = ShellArgv0(programName, path);
  QLog(SL_DEBUG, "av[0] = %s", path.c_str());
  QLog(SL_DEBUG, "av[1] = %s", argv0.c_str());

  std::vector<char*> av;
  // Room for argv[0], the nargs arguments and the terminating null; a negative nargs reserves and
  // copies no arguments.
  av.reserve(static_cast<size_t>(nargs > 0 ? nargs : 0) + 2);
  av.push_back(argv0.data());
  for (int i = 0; i < nargs; ++i) av.push_back(args[i]);
  av.push_back(nullptr);

  QLog(SL_DEBUG, "execing: %s", path.c_str());
  ::execve(path.c_str(), av.data(), envp);
  // errno is taken before logging, since the log call could overwrite it; execve returns only on
  // failure, so reaching here always means an error.
  int err = errno;
  QLog(SL_DEBUG, "execve failed: %d (%s)", err, std::strerror(err));
  return err;
}
