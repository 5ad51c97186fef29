// The audit shell's start-up sequence.
//
// The order of the steps matters: logging must exist before anything can be
// reported, the user's identity and audit levels decide which real shell may
// run, the environment is prepared before any decision to step aside (so an
// unaudited shell still carries the session variables), and the daemon
// session is open before the real shell can produce a single byte.
#include "startup.h"

#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "always_allowed.h"
#include "exec_shell.h"
#include "session_env.h"
#include "shell_derive.h"
#include "vfw/log.h"
#include "vqm/paths.h"

namespace {

constexpr const char kVersionText[] = VQMSH_VERSION_TEXT;

// Shell-log thresholds by the upper-cased "log" setting; anything else
// leaves the logger's initial INFO.
int ShellLogLevelFor(const std::string& upper, int current) {
  static constexpr struct {
    const char* name;
    int level;
  } kLevels[] = {{"TRACE", SL_TRACE}, {"DEBUG", SL_DEBUG}, {"INFO", SL_INFO},
                 {"WARN", SL_WARNING}, {"ERROR", SL_ERROR}};
  for (const auto& l : kLevels)
    if (upper == l.name) return l.level;
  return current;
}

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

void LoadIdentity(Session& s) {
  s.uid = ::getuid();
  const passwd* pw = ::getpwuid(s.uid);
  s.userName = pw && pw->pw_name ? pw->pw_name : "";
  s.shellPath = pw && pw->pw_shell ? pw->pw_shell : "";
  if (s.userName.empty() && QLogEnabled(SL_DEBUG)) {
    QLog(SL_DEBUG, "WARN: no username: uid=%ld pw=0x%p pw_name=%s pw_shell=%s",
         static_cast<long>(s.uid), static_cast<const void*>(pw),
         pw && pw->pw_name ? pw->pw_name : "<nil>", pw && pw->pw_shell ? pw->pw_shell : "<nil>");
  }
}

// Common clean-up; returns the exit status.
int CleanUp(Session& s, int status) {
  QLog(SL_TRACE, "cleaning up");
  // Signal handlers, terminal restore and the final wait join here with the relay.
  if (s.backend) {
    QLog(SL_TRACE, "closing backend");
    s.backend->EndSession();
  }
  s.config.reset();
  s.log.reset();
  return status;
}

}  // namespace

std::string ProgramNameFor(const char* argv0) {
  std::string name = argv0 ? argv0 : "";
  if (name == "-") {
    QLog(SL_DEBUG,
         "Working around SuSE 8 exec bug, using argv[0] = /bin/sh instead of '-' [original: '%s']",
         name.c_str());
    return std::string("-") + vqm::paths::kBinSh;
  }
  if (name.compare(0, 6, "INITSH") == 0) {
    QLog(SL_DEBUG,
         "Working around Solaris init calls us INITSH, using argv[0] = /sbin/sh instead of '-' "
         "[original: '%s']",
         name.c_str());
    struct stat st;
    return ::stat(vqm::paths::kSbinSh, &st) == 0 ? vqm::paths::kSbinSh : vqm::paths::kBinSh;
  }
  return name;
}

std::string AuditTargetFor(const std::string& name) {
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) return name;
  std::string last = name.substr(slash + 1);
  return last.empty() ? name : last;
}

void InitLogging(Session& s) {
  s.config.reset();
  CProperties2Ptr props;
  if (newPropsFromFile(&props, vqm::paths::kConfigFile, 0, 0) == 0) s.config = std::move(props);

  s.log = SimpleLog::CreateSyslog("vqm.qmsh", LOG_AUTH, LOG_CONS);
  s.log->SetLevel(ShellLogLevelFor(Upper(s.GetString("log", "INFO")), s.log->level()));

  // The framework logger sees only "log", as the shell itself read it.
  vfw::PropertyMap logProps;
  logProps["log"] = s.GetString("log", "INFO");
  vfw::Logger::ReconfigureLevels(&logProps);
}

void ShutdownLogging(Session& s) {
  s.log.reset();
  s.config.reset();
}

int DropOut(Session& s, int argc, char** argv, bool setShell) {
  if (setShell) SetShellInEnv(s.env, s.shellPath);
  // Placeholders: the audit-trail event and closing of channels join here.
  if (s.backend) {
    QLog(SL_TRACE, "closing backend");
    s.backend->EndSession();
  }
  std::vector<char*> envp = s.EnvArray();
  int err = ExecUserShell(s.shellPath, argc - 1, argv + 1, envp.data());
  QLog(SL_ERROR,
       "Quillmark was unable to run the user's executable. The system call execve() failed with "
       "error: %s (%d).  Exiting with error: ",
       std::strerror(err), err);
  return 1;
}

void SendBanner(Session& s, int argc, char** argv, const std::string& given) {
  std::string banner = given.empty() ? std::string(argc > 0 ? argv[0] : "") : given;
  banner += ' ';
  for (int i = 1; i < argc; ++i) {
    banner += argv[i];
    banner += ' ';
  }
  if (s.backend) {
    s.backend->SendData(BE_DATA, banner.data(), banner.size());
    s.backend->Flush();
    s.backend->SendData(BE_DATA, "\r\n", 2);
  }
  QLog(SL_DEBUG, "Banner = %s; argv[0] source = %s", banner.c_str(),
       given.empty() ? "argv[0]" : "given");
}

void PressEnterToContinue() {
  std::fputs("Press Enter to continue...\n", stdout);
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR) {
  }
}

int QmshMain(int argc, char** argv, char** envp) {
  Session s;
  SessionScope scope(s);
  s.argc = argc;
  s.argv = argv;
  for (char** e = envp; e && *e; ++e) s.env.emplace_back(*e);

  // 1. Configuration and log.
  InitLogging(s);

  // 2. Identity and terminals.
  LoadIdentity(s);
  bool auditStdin = s.GetBool("qmsh.auditstdin", true);
  (void)auditStdin;  // placeholder: descriptor classification and prompt patterns
  s.sudoUserName.clear();

  // 3. Sudo user.
  if (s.GetBool("qmsh.check.sudouser", false)) {
    if (const char* su = std::getenv("SUDO_USER")) s.sudoUserName = su;
  }

  // 4. Program name.
  QLog(SL_DEBUG, "vqmsh (%s) starting with %d args", kVersionText, argc);
  for (int i = 0; i < argc; ++i) QLog(SL_DEBUG, "  arg[%d]: %s", i, argv[i]);
  s.programName = ProgramNameFor(argc > 0 ? argv[0] : "");
  QLog(SL_DEBUG, "program name: %s\n", s.programName.c_str());

  // 5. Backend object: records nothing until the daemon backend exists.
  QLog(SL_TRACE, "opening backend");
  s.backend = std::make_unique<QmshBackend>();
  if (s.GetBool("qmd.watch.enabled", true))
    QLog(SL_DEBUG, "Detected watchdog is enabled in configuration.");

  // 6. Audit levels and rights. Placeholder: the audit levels keep their
  // defaults until the audit-level resolution exists.
  vfw::Logger::Ptr policyLogger = vfw::Logger::Get("vqm.qmsh");
  LoadAlwaysPermittedRight(s, policyLogger);

  // 7. Preferred shell. Placeholder until the daemon can be asked: the path
  // of a non-blocking user whose daemon is unreachable.
  std::string shell;
  QLog(SL_DEBUG, "Couldn't query qmd for user's shell, non-blocking user allowed to continue");
  shell = DeriveExecutable(s.programName);
  struct stat shellSt;
  if (::stat(shell.c_str(), &shellSt) != 0) {
    QLog(SL_DEBUG, "user real shell <%s> doesn't exist.  Fall back to O/S shell", shell.c_str());
    shell.clear();
  } else {
    QLog(SL_DEBUG, "dead qmd user real shell: %s", shell.c_str());
  }

  // 8. Plausibility: logged only; validation decides.
  if (PreferredShellLooksWrong(shell))
    QLog(SL_DEBUG,
         "qmd says the preferred shell is \"%s\". It doesn't look right. Continue derive shell.",
         shell.c_str());
  else
    QLog(SL_DEBUG, "qmd says the preferred shell is \"%s\"", shell.c_str());
  if (shell.empty()) {
    shell = vqm::paths::kBinSh;
    QLog(SL_DEBUG, "empty shell is replaced with %s shell", shell.c_str());
  }
  QLog(SL_DEBUG, "derived shell: %s", shell.empty() ? "none" : shell.c_str());

  // 9. Audit target.
  s.auditTarget = AuditTargetFor(s.programName);

  // 10. Validation: returns only when the shell may run.
  ValidateRealShell(shell);

  // 11. Client information, still naming the passwd shell.
  LogClientInfo();
  s.shellPath = shell;

  // 12. Environment.
  ExpandEnvironment(s.env);
  IncrementExecDepth(s.env);

  // 13. Placeholder drop-out decision: every session steps aside for now.
  int status = DropOut(s, argc, argv, false);

  // 24. Clean-up.
  return CleanUp(s, status);
}
