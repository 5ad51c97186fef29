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
#include "child_launch.h"
#include "continuation.h"
#include "exec_shell.h"
#include "lrpc2be.h"
#include "obfuscation.h"
#include "parent_loop.h"
#include "pty_setup.h"
#include "session_env.h"
#include "shell_derive.h"
#include "signals.h"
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

// Common clean-up; returns the exit status. The relay's handlers, when they
// were installed, are put back to the after-the-loop dispositions, which
// need no state of the installation.
int CleanUp(Session& s, StdioChannels& ch, int status) {
  QLog(SL_TRACE, "cleaning up");
  RelaySignals{}.ResetSignalHandlers();
  if (s.backend) {
    QLog(SL_TRACE, "closing backend");
    s.backend->EndSession();
  }
  RestoreTerminal(ch);
  status = FinalWait(s, status);
  ShutdownLogging(s);
  return status;
}

// The banner's given text: "-" for a login start, then the real shell.
std::string BannerGiven(int argc, char** argv, const std::string& realShell) {
  bool login = argc > 0 && argv[0] && argv[0][0] == '-';
  return (login ? "-" : "") + realShell;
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

  // The framework logger sees only "log", as the shell itself read it. It is
  // configured before the shell log opens because both call openlog(), which
  // is process-wide: the shell's identity "vqm.qmsh" must be the one that
  // stays, or every shell line would carry the program name instead.
  std::string level = s.GetString("log", "INFO");
  vfw::PropertyMap logProps;
  logProps["log"] = level;
  vfw::Logger::ReconfigureLevels(&logProps);

  s.log = SimpleLog::CreateSyslog("vqm.qmsh", LOG_AUTH, LOG_CONS);
  s.log->SetLevel(ShellLogLevelFor(Upper(std::move(level)), s.log->level()));
}

void ShutdownLogging(Session& s) {
  s.log.reset();
  s.config.reset();
}

int DropOut(Session& s, int argc, char** argv, bool setShell) {
  if (setShell) SetShellInEnv(s.env, s.shellPath);
  // Placeholder: the audit-trail event joins here.
  if (StdioChannels* ch = CurrentStdioChannels(); ch && ch->opened) {
    CloseOpenedChannels(*ch);
    // The real shell must not start on a terminal left in raw mode.
    ch->rawGuard.Restore();
  }
  if (s.backend) {
    QLog(SL_TRACE, "closing backend");
    s.backend->EndSession();
  }
  std::vector<char*> envp = s.EnvArray();
  int err = ExecUserShell(s.shellPath, argc - 1, argv + 1, envp.data());
  // The session was ended above; the clean-up that follows a failed exec
  // must not end it a second time.
  s.backend.reset();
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
  StdioChannels channels;
  StdioChannelsScope channelsScope(channels);
  ClassifyStdio(channels);
  bool auditStdin = s.GetBool("qmsh.auditstdin", true);
  // Prompt patterns here, output patterns at step 14; lives for the relay.
  PasswordObfuscation obfuscation;
  AddPromptPatterns(obfuscation.shield, s);

  // 3. Sudo user.
  if (s.GetBool("qmsh.check.sudouser", false)) {
    if (const char* su = std::getenv("SUDO_USER")) s.sudoUserName = su;
  }

  // 4. Program name.
  QLog(SL_DEBUG, "vqmsh (%s) starting with %d args", kVersionText, argc);
  for (int i = 0; i < argc; ++i) QLog(SL_DEBUG, "  arg[%d]: %s", i, argv[i]);
  s.programName = ProgramNameFor(argc > 0 ? argv[0] : "");
  QLog(SL_DEBUG, "program name: %s\n", s.programName.c_str());

  // 5. Backend object; it already tries to reach the daemon.
  QLog(SL_TRACE, "opening backend");
  s.backend = std::make_unique<LRPC2Backend>();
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

  // 13. Drop-out decision. Placeholder until the policy exists: every session
  // is audited.
  SetAuditState(s.env, 1);

  // 14. Channels.
  if (int err = OpenChannels(channels)) {
    if (MayContinueUnaudited()) {
      QLog(SL_WARNING,
           "Quillmark was unable to open a pty or pipe for communication with subshell process. "
           "System call openpty() or pipe() failed with error: %s (%d) for user %s. The user is "
           "allowed to continue login and is not audited.",
           std::strerror(err), err, s.userName.c_str());
      SetAuditState(s.env, 2);
      return CleanUp(s, channels, DropOut(s, argc, argv, true));
    }
    QLog(SL_ERROR,
         "Quillmark was unable to open a pty or pipe for communication with a subshell process. "
         "System call openpty() or pipe() failed with error: %s (%d) for user %s.  Exiting with "
         "failure.",
         std::strerror(err), err, s.userName.c_str());
    return CleanUp(s, channels, 1);
  }
  pid_t sessionId = ::getsid(::getpid());
  QLog(SL_DEBUG, "session id: %d", static_cast<int>(sessionId));
  MeasureWindowSize(channels, s);
  LoadObfuscationPatterns(obfuscation.output, s);

  // 15. Backend session open.
  QLog(SL_TRACE, "calling open on backend");
  std::string reason;
  int opened;
  for (;;) {
    std::vector<char*> envArray = s.EnvArray();
    opened = s.backend->Open(static_cast<int>(sessionId), s.parentTty, s.loginRecordTty,
                             s.programName, argc, argv, envArray.data());
    if (opened != BE_OPEN_DISK_FULL && opened != BE_OPEN_SPOOL_LIMIT) break;
    if (MayContinueUnaudited()) {
      reason = "user (" + s.userName + ") is always allowed or is not audit required.";
      QLog(SL_DEBUG, "No Need To Hang. Because user (%s) is always allowed or is not audit required.",
           s.userName.c_str());
      break;
    }
    if (HoldPrompt(opened == BE_OPEN_DISK_FULL ? HOLD_DISK_SPACE : HOLD_SPOOL_LIMIT) ==
        HOLD_TERMINATE)
      return CleanUp(s, channels, 0);
  }
  QLog(SL_TRACE, "open returned %d", opened);
  switch (opened) {
    case BE_OPEN_AUDIT:
      break;
    case BE_OPEN_SKIP:
      QLog(SL_DEBUG, "dropping out of the way, backend was told to skip this session.");
      SetAuditState(s.env, 3);
      return CleanUp(s, channels, DropOut(s, argc, argv, true));
    case BE_OPEN_DISK_FULL:
      QLog(SL_DEBUG,
           "Dropping out of the way. Quillmark run out of disk space for spooling audit data, and "
           "%s.",
           reason.c_str());
      SetAuditState(s.env, 5);
      return CleanUp(s, channels, DropOut(s, argc, argv, true));
    case BE_OPEN_SPOOL_LIMIT:
      QLog(SL_DEBUG,
           "Dropping out of the way. Quillmark's spooling database size reached upper limit, and "
           "%s.",
           reason.c_str());
      SetAuditState(s.env, 6);
      return CleanUp(s, channels, DropOut(s, argc, argv, true));
    default:  // BE_OPEN_NO_COMM and anything the daemon should never answer
      if (MayContinueUnaudited()) {
        QLog(SL_WARNING,
             "Quillmark was unable to initialize its communication with the Quillmark daemon, or "
             "opening backend otherwise failed. The current user (%s) is allowed to continue. "
             "Quillmark will start the user's executable (%s) and is not audited.",
             s.userName.c_str(), s.shellPath.c_str());
        SetAuditState(s.env, 4);
        return CleanUp(s, channels, DropOut(s, argc, argv, true));
      }
      {
        const char* argv0 = argc > 0 ? argv[0] : "";
        std::string refusal =
            std::string("Quillmark was unable to establish communication with the Quillmark "
                        "daemon. As ") +
            argv0 + " is audited and you (" + s.userName +
            ") are not an always-allowed user, your session cannot continue.\n";
        std::fputs(refusal.c_str(), stderr);
        std::fflush(stderr);
        QLog(SL_ERROR,
             "Quillmark was unable to establish communication with the Quillmark daemon.  As %s "
             "is audited and you (%s) are not an always-allowed user, your session cannot "
             "continue.",
             argv0, s.userName.c_str());
        PressEnterToContinue();
        return CleanUp(s, channels, 1);
      }
  }

  // 16. Flush delays and raw mode.
  RelaySettings relaySettings;
  relaySettings.stdinFlushDelay = s.GetUInt("qmsh.stdin.flush.delay", 0);
  relaySettings.stdoutFlushDelay = s.GetUInt("qmsh.stdout.flush.delay", 0);
  relaySettings.auditStdin = auditStdin;
  SetUpRawMode(channels, s);

  // 17. Signal pipe, then the continue pipe.
  SignalPipe signalPipe;
  if (int err = CreateSignalPipe(&signalPipe)) {
    if (MayContinueUnaudited()) {
      QLog(SL_WARNING,
           "Quillmark was unable to open a pipe for handling of signals. System call pipe() "
           "failed with error: %s (%d) for user %s. The user is allowed to continue login and is "
           "not audited.",
           std::strerror(err), err, s.userName.c_str());
      SetAuditState(s.env, 7);
      return CleanUp(s, channels, DropOut(s, argc, argv, true));
    }
    QLog(SL_ERROR,
         "Quillmark was unable to open a pipe for handling of signals. System call pipe() failed "
         "with error: %s (%d) for user %s.  Exiting with failure.",
         std::strerror(err), err, s.userName.c_str());
    return CleanUp(s, channels, 1);
  }
  ContinuePipe continuePipe;
  CreateContinuePipe(&continuePipe);

  // 18. Session identifier.
  std::optional<std::string> sessionIdText = s.backend->GetSessionIdentifier();
  QLog(SL_DEBUG, "Ready to execute shell. Session ID: %s",
       sessionIdText ? sessionIdText->c_str() : "<NULL>");
  if (sessionIdText) SetSessionIdInEnv(s.env, *sessionIdText);

  // 19. Placeholder: the session-start audit-trail event joins here.

  // 20. SHELL.
  if (s.GetBool("qmsh.shell.env.var.set", true)) SetShellInEnv(s.env, s.shellPath);

  // 21. Fork; the child never comes back here.
  pid_t child = ForkRealShell(s, channels, signalPipe, continuePipe);
  if (child < 0) return CleanUp(s, channels, 0);
  QLog(SL_TRACE, "forked, i am the parent of %d", static_cast<int>(child));
  s.childPid = child;
  s.backend->SendData(BE_PGID, nullptr, static_cast<size_t>(child));
  s.backend->SendData(BE_WINSIZE, reinterpret_cast<const char*>(&channels.windowSize),
                      sizeof channels.windowSize);
  channels.CloseChildEnds();
  QLog(SL_TRACE, "setting signal handlers");
  RelaySignals relaySignals;
  relaySignals.InstallSignalHandlers(signalPipe.writeEnd.get(), child);
  QLog(SL_TRACE, "starting parent process loop");

  // 22. Banner.
  SendBanner(s, argc, argv, BannerGiven(argc, argv, s.shellPath));

  // 23. Handshake and loop.
  TellChildToContinue(continuePipe);
  QLog(SL_TRACE, "Parent told child to continue");
  int status = parent_process(s, channels, signalPipe, obfuscation, relaySettings);
  QLog(SL_TRACE, "parent_process returned %d", status);

  // 24. Clean-up.
  return CleanUp(s, channels, status);
}
