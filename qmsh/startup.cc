// The audit shell's start-up sequence.
//
// The order of the steps matters: logging must exist before anything can be
// reported, the user's identity and audit levels decide which real shell may
// run, the environment is prepared before any decision to step aside (so an
// unaudited shell still carries the session variables), and the daemon
// session is open before the real shell can produce a single byte.
//
// Each step either goes on or ends the run with an exit status; whatever
// step ends it, one tear-down owner ends the backend session, restores the
// terminal, waits for the real shell and closes the log.
#include "startup.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "audit_exemption.h"
#include "audit_levels.h"
#include "child_launch.h"
#include "client/client_context.h"
#include "drop_out.h"
#include "emergency_prompt.h"
#include "exec_shell.h"
#include "lrpc2be.h"
#include "lrpc2iface.h"
#include "obfuscation.h"
#include "parent_loop.h"
#include "preferred_shell.h"
#include "session_env.h"
#include "shell_derive.h"
#include "signals.h"
#include "user_rights.h"
#include "vfw/error_util.h"
#include "vfw/log.h"
#include "vqm/paths.h"
#include "vqm/version.h"
#include "vqmfw/audit_trail_proxy_libloader.h"
#include "vqmfw/qm_auditlevel.h"
#include "vqmfw/qm_runlevel.h"

namespace {

// One row per StepAsideReason, in its order. In `text`, "{error}" stands for
// the errno's text, "{errno}" for its number, "{user}" for the user's name,
// "{shell}" for the real shell and "{reason}" for why going on unaudited is
// allowed.
struct StepAsideOutcome {
  StepAsideReason why;
  int auditState;  // the QM_AUDIT digit
  int level;       // of the shell-log line
  const char* text;
};

constexpr std::array kStepAsideOutcomes = {
    StepAsideOutcome{
        StepAsideReason::kNoChannels, 2, SL_WARNING,
        "Quillmark was unable to open a pty or pipe for communication with subshell process. "
        "System call openpty() or pipe() failed with error: {error} ({errno}) for user {user}. "
        "The user is allowed to continue login and is not audited."},
    StepAsideOutcome{StepAsideReason::kDaemonSkipped, 3, SL_DEBUG,
                     "dropping out of the way, backend was told to skip this session."},
    StepAsideOutcome{StepAsideReason::kDiskFull, 5, SL_DEBUG,
                     "Dropping out of the way. Quillmark run out of disk space for spooling "
                     "audit data, and {reason}."},
    StepAsideOutcome{StepAsideReason::kSpoolLimit, 6, SL_DEBUG,
                     "Dropping out of the way. Quillmark's spooling database size reached upper "
                     "limit, and {reason}."},
    StepAsideOutcome{
        StepAsideReason::kNoDaemon, 4, SL_WARNING,
        "Quillmark was unable to initialize its communication with the Quillmark daemon, or "
        "opening backend otherwise failed. The current user ({user}) is allowed to continue. "
        "Quillmark will start the user's executable ({shell}) and is not audited."},
    StepAsideOutcome{
        StepAsideReason::kNoSignalPipe, 7, SL_WARNING,
        "Quillmark was unable to open a pipe for handling of signals. System call pipe() failed "
        "with error: {error} ({errno}) for user {user}. The user is allowed to continue login "
        "and is not audited."},
};

constexpr bool OutcomesInReasonOrder() {
  for (size_t i = 0; i < kStepAsideOutcomes.size(); ++i)
    if (static_cast<size_t>(kStepAsideOutcomes[i].why) != i) return false;
  return true;
}
static_assert(OutcomesInReasonOrder(), "one outcome per StepAsideReason, in its order");

// The session-start event for the platform's audit trail: what started the
// shell (the parent's command name) and on which terminal its output goes
// (empty when standard output is no terminal).
void SendSessionStartEvent() {
  const std::string parent = ProcessCommandName(static_cast<int>(::getppid()));
  char tty[256];
  if (::ttyname_r(STDOUT_FILENO, tty, sizeof tty) != 0) tty[0] = '\0';
  const ATProxyEventArg args[] = {
      {kATArgText, parent.c_str()}, {kATArgText, tty}, {kATArgEnd, nullptr}};
  SendAuditTrailEvent("Veltrane Commands", 200, args);
}

const StepAsideOutcome& OutcomeOf(StepAsideReason why) {
  return kStepAsideOutcomes[static_cast<size_t>(why)];
}

// `text` with its "{name}" fields filled in; an unknown name stays as it is.
std::string FillIn(std::string_view text, const Session& s, const StepAsideFacts& facts) {
  std::string out;
  while (!text.empty()) {
    size_t open = text.find('{');
    size_t close = open == std::string_view::npos ? open : text.find('}', open);
    if (close == std::string_view::npos) break;
    out.append(text.substr(0, open));
    std::string_view name = text.substr(open + 1, close - open - 1);
    if (name == "error")
      out += std::strerror(facts.err);
    else if (name == "errno")
      out += std::to_string(facts.err);
    else if (name == "user")
      out += s.userName;
    else if (name == "shell")
      out += s.shellPath;
    else if (name == "reason")
      out += facts.reason;
    else
      out.append(text.substr(open, close - open + 1));
    text.remove_prefix(close + 1);
  }
  out.append(text);
  return out;
}

// The banner's given text: "-" for a login start, then the real shell.
std::string BannerGiven(int argc, char** argv, const std::string& realShell) {
  bool login = argc > 0 && argv[0] && argv[0][0] == '-';
  return (login ? "-" : "") + realShell;
}

// The short exchanges of the start-up are over: the daemon connection they
// borrowed goes back to the backend, and no other is kept.
void EndShortExchanges(Session& s) {
  if (s.backend) s.backend->ShareConnection(false);
  KeepDaemonConnection(false);
}

// Owns the end of the run, whichever step ends it: puts the relay's signals
// to their after-the-loop dispositions, ends the backend session, restores
// the user's terminal, waits for the real shell (which may change the exit
// status) and closes the log.
class Teardown {
 public:
  Teardown(Session& s, StdioChannels& ch, int& status) : s_(s), ch_(ch), status_(status) {}
  Teardown(const Teardown&) = delete;
  Teardown& operator=(const Teardown&) = delete;
  ~Teardown() {
    QLog(SL_TRACE, "cleaning up");
    // Needs no state of the installation, so it is right whether or not the
    // relay's handlers were ever installed.
    RelaySignals{}.ResetSignalHandlers();
    EndShortExchanges(s_);
    if (s_.backend) {
      QLog(SL_TRACE, "closing backend");
      s_.backend->EndSession();
    }
    RestoreTerminal(ch_);
    status_ = FinalWait(s_, status_);
    // The user logged out at the hold prompt: the real shell was killed on
    // their word, which is no failure of the session.
    if (SubshellKilled()) status_ = 0;
    ShutdownLogging(s_);
  }

 private:
  Session& s_;
  StdioChannels& ch_;
  int& status_;
};

// The steps, in the order Run takes them. A step that returns an exit status
// ends the run with it; std::nullopt goes on.
class Startup {
 public:
  Startup(Session& s, StdioChannels& ch, BackendFactory makeBackend)
      : s_(s), ch_(ch), makeBackend_(makeBackend) {}
  int Run();

 private:
  void LoadConfigurationAndLog();
  void LoadIdentity();
  void CreateBackend();
  void ResolveAuditLevels();
  void EndSharedPolicy();
  std::optional<int> AskDaemonForShell(std::string* shell);
  std::optional<int> ChooseRealShell();
  void PrepareEnvironment();
  std::optional<int> ApplyDropOutPolicy();
  std::optional<int> OpenStdioChannels();
  std::optional<int> OpenSession();
  std::optional<int> HoldSession(int opened);
  std::optional<int> RefuseWithoutDaemon();
  std::optional<int> PrepareRelay();
  void ExportSessionId();
  void RecordSessionStart();
  std::optional<int> StartRealShell();
  void AnnounceChild(pid_t child);
  int Relay();

  Session& s_;
  StdioChannels& ch_;
  BackendFactory makeBackend_;  // null: the daemon's backend
  // The policy context the questions from the audit levels to the preferred
  // shell share (s_.policyContext while it lives).
  std::optional<AuditPolicyContext> policy_;
  bool auditStdin_ = true;
  pid_t sessionId_ = -1;  // the process's session, as the daemon is told
  // Prompt patterns are loaded with the identity, output patterns once the
  // channels exist; both live for the relay.
  PasswordObfuscation obfuscation_;
  RelaySettings relaySettings_;
  SignalPipe signalPipe_;
  ContinuePipe continuePipe_;
  ExecReport execReport_;
  RelaySignals relaySignals_;
};

int Startup::Run() {
  LoadConfigurationAndLog();
  LoadIdentity();
  CreateBackend();
  ResolveAuditLevels();
  if (std::optional<int> status = ChooseRealShell()) return *status;
  PrepareEnvironment();
  if (std::optional<int> status = ApplyDropOutPolicy()) return *status;
  if (std::optional<int> status = OpenStdioChannels()) return *status;
  if (std::optional<int> status = OpenSession()) return *status;
  if (std::optional<int> status = PrepareRelay()) return *status;
  if (std::optional<int> status = StartRealShell()) return *status;
  return Relay();
}

// Reads the configuration and opens the shell log.
void Startup::LoadConfigurationAndLog() { InitLogging(s_); }

// Who runs the shell, on which terminals, under which name.
void Startup::LoadIdentity() {
  s_.uid = ::getuid();
  const passwd* pw = ::getpwuid(s_.uid);
  s_.userName = pw && pw->pw_name ? pw->pw_name : "";
  s_.shellPath = pw && pw->pw_shell ? pw->pw_shell : "";
  if (s_.userName.empty() && QLogEnabled(SL_DEBUG)) {
    QLog(SL_DEBUG, "WARN: no username: uid=%ld pw=0x%p pw_name=%s pw_shell=%s",
         static_cast<long>(s_.uid), static_cast<const void*>(pw),
         pw && pw->pw_name ? pw->pw_name : "<nil>", pw && pw->pw_shell ? pw->pw_shell : "<nil>");
  }
  ClassifyStdio(ch_);
  auditStdin_ = s_.GetBool("qmsh.auditstdin", true);
  AddPromptPatterns(obfuscation_.shield, s_);

  if (s_.GetBool("qmsh.check.sudouser", false)) {
    const char* su = std::getenv("SUDO_USER");
    if (std::optional<std::string> name = SudoUserName(su)) {
      s_.sudoUserName = *name;
    } else if (su) {
      // Only a value that can name a user is asked about; the caller's
      // environment could otherwise feed anything to the policy and the logs.
      QLog(SL_DEBUG, "SUDO_USER is not a user name; no sudo user is taken from it.");
    }
  }

  QLog(SL_DEBUG, "vqmsh (%s) starting with %d args", vqm::kVersionText, s_.argc);
  for (int i = 0; i < s_.argc; ++i) QLog(SL_DEBUG, "  arg[%d]: %s", i, s_.argv[i]);
  s_.programName = ProgramNameFor(s_.argc > 0 ? s_.argv[0] : "");
  QLog(SL_DEBUG, "program name: %s\n", s_.programName.c_str());
}

// The backend object. It already tries to reach the daemon, and records
// nothing until the session is opened.
void Startup::CreateBackend() {
  QLog(SL_TRACE, "opening backend");
  s_.backend = makeBackend_ ? makeBackend_() : std::make_unique<LRPC2Backend>();
  if (s_.GetBool("qmd.watch.enabled", true))
    QLog(SL_DEBUG, "Detected watchdog is enabled in configuration.");
}

// The user's and the sudo user's audit levels and the user's rights.
//
// From here to the preferred shell the start-up asks the policy and the
// daemon several questions in a row. They share the configuration loaded at
// start, one client log whose records go to the daemon in one message, and
// one daemon connection for the short exchanges, the backend's: a login pays
// for one connect and handshake instead of one per question.
void Startup::ResolveAuditLevels() {
  KeepDaemonConnection(true);
  s_.backend->ShareConnection(true);
  s_.policyContext = policy_.emplace(s_.config.get()).get();
  vfw::Logger::Ptr policyLogger = vfw::Logger::Get("vqm.qmsh");
  LoadAuditLevels(s_, policyLogger);
  LoadAlwaysPermittedRight(s_, policyLogger);
}

// The real shell the daemon prefers for the user, when the daemon can be
// reached; empty when it cannot say. A user who must be held back ends the
// run with status 2 when the daemon is unreachable; a non-blocking user at
// "audit_if_possible" goes on with the shell derived from the program name.
std::optional<int> Startup::AskDaemonForShell(std::string* shell) {
  shell->clear();
  int retries = s_.GetInt("qmd.watch.check.frequency", 20);
  switch (IsDaemonOnline(retries)) {
    case kDaemonOnline:
      try {
        *shell = QueryPreferredShell(s_, s_.uid);
        QLog(SL_DEBUG, "Qmd returns user's shell: %s", shell->c_str());
      } catch (const vfw::SystemException& e) {
        QLog(SL_DEBUG, "%s", e.what());
      } catch (const vfw::NotFoundException& e) {
        QLog(SL_DEBUG, "User not found: %s", e.what());
      } catch (...) {
        QLog(SL_DEBUG, "Unknown exception");
      }
      return std::nullopt;
    case kDaemonStoppedByAdministrator:
      QLog(SL_DEBUG,
           "Couldn't query qmd for user's shell, as qmd has been stopped by administrator");
      return std::nullopt;
  }
  bool nonBlocking = false;
  {
    SessionPolicyContext context(s_);
    nonBlocking = VQMIsNonBlockingUser(context.get(), s_.userName.c_str());
  }
  if (!nonBlocking || s_.userAuditLevel != AUDIT_IF_POSSIBLE) {
    QLog(SL_DEBUG, "Couldn't query qmd for user's shell, and program exits now");
    return 2;
  }
  QLog(SL_DEBUG, "Couldn't query qmd for user's shell, non-blocking user allowed to continue");
  *shell = DeriveExecutable(s_.programName);
  struct stat shellSt;
  if (::stat(shell->c_str(), &shellSt) != 0) {
    QLog(SL_DEBUG, "user real shell <%s> doesn't exist.  Fall back to O/S shell", shell->c_str());
    shell->clear();
  } else {
    QLog(SL_DEBUG, "dead qmd user real shell: %s", shell->c_str());
  }
  return std::nullopt;
}

// Ends the shared policy context: its records leave for the daemon (over the
// kept connection) before any later step can end the process.
void Startup::EndSharedPolicy() {
  s_.policyContext = nullptr;
  policy_.reset();
}

// Decides which real shell runs; validation returns only when it may run.
std::optional<int> Startup::ChooseRealShell() {
  std::string shell;
  std::optional<int> status = AskDaemonForShell(&shell);
  EndSharedPolicy();
  if (status) return status;
  // The plausibility test is only logged; validation decides.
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

  s_.auditTarget = AuditTargetFor(s_.programName);
  ValidateRealShell(shell);
  // The client line still names the passwd shell.
  LogClientInfo();
  s_.shellPath = shell;
  return std::nullopt;
}

// The session variables the real shell inherits, audited or not.
void Startup::PrepareEnvironment() {
  ExpandEnvironment(s_.env);
  IncrementExecDepth(s_.env);
}

// Whether this session is recorded at all; stepping aside ends the run in
// the real shell (or with 1 when it cannot be executed).
std::optional<int> Startup::ApplyDropOutPolicy() {
  DropOutFacts facts;
  facts.args.assign(s_.argv, s_.argv + s_.argc);
  facts.parentName = ProcessCommandName(static_cast<int>(::getppid()));
  facts.outputIsTerminal = !ch_.io[1].parentTtyName.empty() || !ch_.io[2].parentTtyName.empty();
  facts.userAuditLevel = s_.userAuditLevel;
  facts.sudoUserAuditLevel = s_.sudoUserAuditLevel;
  facts.userName = s_.userName;
  facts.realShell = s_.shellPath;
  DropOutQueries queries;
  queries.inList = [](const char* key, const std::string& value, const char* def) {
    return LookupInList(key, value, def);
  };
  queries.flag = [this](const char* key, bool def) { return s_.GetBool(key, def); };
  queries.isRcScript = IsRcScript;
  queries.runLevel = [] { return GetCurrentRunlevel(true); };

  DropOutDecision d = DecideDropOut(facts, queries);
  for (const std::string& line : d.log) QLog(SL_DEBUG, "%s", line.c_str());
  s_.forceAudit = d.forceAudit;
  s_.sshNoTerminal = d.sshNoTerminal;
  if (d.reason != DropOutReason::kAudit) return DropOut(s_, ch_, d.setShell);
  // The session's own connection carries everything from here on.
  EndShortExchanges(s_);
  SetAuditState(s_.env, 1);
  return std::nullopt;
}

// The ptys and pipes between the user's terminals and the real shell.
std::optional<int> Startup::OpenStdioChannels() {
  if (int err = OpenChannels(ch_)) {
    if (MayContinueUnaudited())
      return StepAside(s_, ch_, StepAsideReason::kNoChannels, {.err = err, .reason = {}});
    QLog(SL_ERROR,
         "Quillmark was unable to open a pty or pipe for communication with a subshell process. "
         "System call openpty() or pipe() failed with error: %s (%d) for user %s.  Exiting with "
         "failure.",
         std::strerror(err), err, s_.userName.c_str());
    return 1;
  }
  sessionId_ = ::getsid(::getpid());
  QLog(SL_DEBUG, "session id: %d", static_cast<int>(sessionId_));
  MeasureWindowSize(ch_, s_);
  LoadObfuscationPatterns(obfuscation_.output, s_);
  return std::nullopt;
}

// Opens the daemon session, or steps aside, holds or refuses as its answer
// and the user's exemption decide.
std::optional<int> Startup::OpenSession() {
  QLog(SL_TRACE, "calling open on backend");
  StepAsideFacts facts;
  int opened;
  for (;;) {
    std::vector<char*> envArray = s_.EnvArray();
    opened = s_.backend->Open(static_cast<int>(sessionId_), s_.parentTty, s_.loginRecordTty,
                              s_.programName, s_.argc, s_.argv, envArray.data());
    if (opened != BE_OPEN_DISK_FULL && opened != BE_OPEN_SPOOL_LIMIT) break;
    if (MayContinueUnaudited()) {
      facts.reason = "user (" + s_.userName + ") is always allowed or is not audit required.";
      QLog(SL_DEBUG,
           "No Need To Hang. Because user (%s) is always allowed or is not audit required.",
           s_.userName.c_str());
      break;
    }
    if (std::optional<int> status = HoldSession(opened)) return status;
  }
  QLog(SL_TRACE, "open returned %d", opened);
  switch (opened) {
    case BE_OPEN_AUDIT: return std::nullopt;
    case BE_OPEN_SKIP: return StepAside(s_, ch_, StepAsideReason::kDaemonSkipped, facts);
    case BE_OPEN_DISK_FULL: return StepAside(s_, ch_, StepAsideReason::kDiskFull, facts);
    case BE_OPEN_SPOOL_LIMIT: return StepAside(s_, ch_, StepAsideReason::kSpoolLimit, facts);
    default:  // BE_OPEN_NO_COMM and anything the daemon should never answer
      if (MayContinueUnaudited()) return StepAside(s_, ch_, StepAsideReason::kNoDaemon, facts);
      return RefuseWithoutDaemon();
  }
}

// The daemon cannot take the session's data and the user must be audited:
// the hold prompt; ends the run when the user logs out, or std::nullopt to
// try the open again.
std::optional<int> Startup::HoldSession(int opened) {
  if (HoldPrompt(opened == BE_OPEN_DISK_FULL ? HOLD_DISK_SPACE : HOLD_SPOOL_LIMIT) ==
      HOLD_TERMINATE)
    return 0;
  return std::nullopt;
}

// The daemon is unreachable and the user must be audited: tells the user
// and ends the run.
std::optional<int> Startup::RefuseWithoutDaemon() {
  const char* argv0 = s_.argc > 0 ? s_.argv[0] : "";
  std::string refusal =
      std::string(
          "Quillmark was unable to establish communication with the Quillmark daemon. As ") +
      argv0 + " is audited and you (" + s_.userName +
      ") are not an always-allowed user, your session cannot continue.\n";
  std::fputs(refusal.c_str(), stderr);
  std::fflush(stderr);
  QLog(SL_ERROR,
       "Quillmark was unable to establish communication with the Quillmark daemon.  As %s is "
       "audited and you (%s) are not an always-allowed user, your session cannot continue.",
       argv0, s_.userName.c_str());
  PressEnterToContinue();
  return 1;
}

// The relay's settings, raw mode, the signal pipe and the continue pipe.
std::optional<int> Startup::PrepareRelay() {
  relaySettings_.stdinFlushDelay = s_.GetUInt("qmsh.stdin.flush.delay", 0);
  relaySettings_.stdoutFlushDelay = s_.GetUInt("qmsh.stdout.flush.delay", 0);
  relaySettings_.auditStdin = auditStdin_;
  relaySettings_.pingInterval = s_.GetInt("qmsh.ping.interval", kDefaultPingInterval);
  SetUpRawMode(ch_, s_);

  if (int err = CreateSignalPipe(&signalPipe_)) {
    if (MayContinueUnaudited())
      return StepAside(s_, ch_, StepAsideReason::kNoSignalPipe, {.err = err, .reason = {}});
    QLog(SL_ERROR,
         "Quillmark was unable to open a pipe for handling of signals. System call pipe() failed "
         "with error: %s (%d) for user %s.  Exiting with failure.",
         std::strerror(err), err, s_.userName.c_str());
    return 1;
  }
  CreateContinuePipe(&continuePipe_);
  return std::nullopt;
}

// Hands the daemon's session identifier to the real shell's environment.
void Startup::ExportSessionId() {
  std::optional<std::string> sessionIdText = s_.backend->GetSessionIdentifier();
  QLog(SL_DEBUG, "Ready to execute shell. Session ID: %s",
       sessionIdText ? sessionIdText->c_str() : "<NULL>");
  if (sessionIdText) SetSessionIdInEnv(s_.env, *sessionIdText);
}

// The audit-trail event of a starting audited session, sent before the fork
// so that it names this process's parent and terminal.
void Startup::RecordSessionStart() { SendSessionStartEvent(); }

// Starts the real shell, held until the relay is ready, and installs the
// relay's signal handlers.
std::optional<int> Startup::StartRealShell() {
  ExportSessionId();
  RecordSessionStart();
  if (s_.GetBool("qmsh.shell.env.var.set", true)) SetShellInEnv(s_.env, s_.shellPath);

  // The child never comes back here.
  pid_t child = ForkRealShell(s_, ch_, signalPipe_, continuePipe_, &execReport_);
  if (child < 0) return 0;
  QLog(SL_TRACE, "forked, i am the parent of %d", static_cast<int>(child));
  s_.childPid = child;
  AnnounceChild(child);
  ch_.CloseChildEnds();
  QLog(SL_TRACE, "setting signal handlers");
  relaySignals_.InstallSignalHandlers(signalPipe_.writeEnd.get(), child);
  QLog(SL_TRACE, "starting parent process loop");
  SendBanner(s_, s_.argc, s_.argv, BannerGiven(s_.argc, s_.argv, s_.shellPath));
  return std::nullopt;
}

// Tells the backend the real shell's process group and the window size.
void Startup::AnnounceChild(pid_t child) {
  s_.backend->SendData(BE_PGID, nullptr, static_cast<size_t>(child));
  s_.backend->SendData(BE_WINSIZE, reinterpret_cast<const char*>(&ch_.windowSize),
                       sizeof ch_.windowSize);
}

// Lets the real shell go and relays until the session ends.
int Startup::Relay() {
  TellChildToContinue(continuePipe_);
  QLog(SL_TRACE, "Parent told child to continue");
  int status = parent_process(s_, ch_, signalPipe_, obfuscation_, relaySettings_);
  QLog(SL_TRACE, "parent_process returned %d", status);
  // The child has logged it too, in a log it had to reopen; here it is in
  // the session's own.
  if (std::optional<int> err = TakeExecFailure(execReport_))
    QLog(SL_ERROR,
         "Quillmark was unable to run the user's executable. The system call execve() failed "
         "with error: %s (%d).",
         std::strerror(*err), *err);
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

void SendBanner(Session& s, int argc, char** argv, const std::string& given) {
  std::string banner = given.empty() ? std::string(argc > 0 ? argv[0] : "") : given;
  banner += ' ';
  for (int i = 1; i < argc; ++i) {
    banner += argv[i];
    banner += ' ';
  }
  if (s.backend) {
    // Its answers, like those to the process group and the window size, are
    // taken by the relay while the real shell starts.
    s.backend->SendData(BE_DATA, banner.data(), banner.size());
    s.backend->PostBuffered();
    s.backend->SendData(BE_DATA, "\r\n", 2);
  }
  QLog(SL_DEBUG, "Banner = %s; argv[0] source = %s", banner.c_str(),
       given.empty() ? "argv[0]" : "given");
}

int StepAsideAuditState(StepAsideReason why) { return OutcomeOf(why).auditState; }

std::pair<int, std::string> StepAsideLogLine(StepAsideReason why, const Session& s,
                                             const StepAsideFacts& facts) {
  const StepAsideOutcome& outcome = OutcomeOf(why);
  return {outcome.level, FillIn(outcome.text, s, facts)};
}

int StepAside(Session& s, StdioChannels& ch, StepAsideReason why, const StepAsideFacts& facts) {
  auto [level, line] = StepAsideLogLine(why, s, facts);
  QLog(level, "%s", line.c_str());
  SetAuditState(s.env, StepAsideAuditState(why));
  return DropOut(s, ch, true);
}

int DropOut(Session& s, StdioChannels& ch, bool setShell) {
  if (setShell) SetShellInEnv(s.env, s.shellPath);
  // An unaudited session starts here: the audit trail hears of it all the
  // same, while its terminal is still the user's.
  SendSessionStartEvent();
  if (ch.opened) {
    CloseOpenedChannels(ch);
    // The real shell must not start on a terminal left in raw mode.
    ch.rawGuard.Restore();
  }
  EndShortExchanges(s);
  if (s.backend) {
    QLog(SL_TRACE, "closing backend");
    s.backend->EndSession();
  }
  std::vector<char*> envp = s.EnvArray();
  int err = ExecUserShell(s.shellPath, s.argc - 1, s.argv + 1, envp.data());
  // The session was ended above; the tear-down that follows a failed exec
  // must not end it a second time.
  s.backend.reset();
  QLog(SL_ERROR,
       "Quillmark was unable to run the user's executable. The system call execve() failed with "
       "error: %s (%d).  Exiting with error: ",
       std::strerror(err), err);
  return 1;
}

int QmshMain(int argc, char** argv, char** envp) { return QmshMain(argc, argv, envp, nullptr); }

int QmshMain(int argc, char** argv, char** envp, BackendFactory makeBackend) {
  Session s;
  SessionScope scope(s);
  s.argc = argc;
  s.argv = argv;
  for (char** e = envp; e && *e; ++e) s.env.emplace_back(*e);

  StdioChannels channels;
  int status = 0;
  {
    // The steps' relay state (signal handlers, pipes) outlives the tear-down,
    // which runs first.
    Startup startup(s, channels, makeBackend);
    Teardown teardown(s, channels, status);
    status = startup.Run();
  }
  return status;
}
