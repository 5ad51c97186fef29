// Run-level detection from the login records, the run-level program and the
// audit daemon, and the rc-script test.
#include "vqmfw/qm_runlevel.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "client/client_context.h"
#include "qmproto/fields.h"
#include "vfw/error_util.h"
#include "vfw/log.h"
#include "vfw/properties.h"
#include "vqm/paths.h"
#include "vqm/unique_fd.h"

// Works out the current run level from up to three sources, tried in order by GetCurrentRunlevel:
// the last RUN_LVL record in the login records, the exit status of the run-level program run in a
// forked child, and a query to the daemon over its socket. The first non-negative answer wins.
// Failures come back negative: a negated errno, -1, or -256 for an unreadable record. Reading the
// login records is serialized on one mutex because setutent and getutent keep their position in
// process-wide state. IsRcScript is a separate check on a script's real location and its first two
// bytes.
extern char** environ;

namespace {

const vfw::Logger::Ptr& RunlevelLogger() {
  static const vfw::Logger::Ptr logger = vfw::Logger::Get("qm_runlevel");
  return logger;
}

// The login-record functions keep their position in process-wide state.
std::mutex& UtmpMutex() {
  static std::mutex mu;
  return mu;
}

// Never yields 0 when errno is unset, so a caller that cleared errno cannot have a failure read as
// run level 0.
int NegatedErrno(int fallback) { return errno != 0 ? -errno : -fallback; }

// In the child: /dev/null on 0, 1 and 2, the error pipe (close-on-exec) on
// 3, nothing else. The error pipe is moved above 2 first: when the shell was
// started with a standard descriptor closed, it may sit there.
[[noreturn]] void ExecRunlevelProgram(int devNull, int errorPipe, const char* path,
                                      char* const argv[]) {
  // Moves the pipe to a descriptor of at least 3 first, so the dup2 calls onto 0, 1 and 2 cannot
  // overwrite it. If the move fails, the error goes out on the original descriptor.
  int report = ::fcntl(errorPipe, F_DUPFD_CLOEXEC, 3);
  int err = 0;
  if (report < 0) {
    err = errno;
    report = errorPipe;
  } else if (::dup2(devNull, 0) < 0 || ::dup2(devNull, 1) < 0 || ::dup2(devNull, 2) < 0 ||
             (report != 3 && ::dup3(report, 3, O_CLOEXEC) < 0)) {
    err = errno;
  } else {
    // Descriptor 3 is now the close-on-exec pipe and close_range closes 4 and up. A successful
    // execve therefore closes the pipe, and the parent reads end of file.
    report = 3;
    ::syscall(SYS_close_range, 4u, ~0u, 0u);
    ::execve(path, argv, environ);
    err = errno;
  }
  // Sends errno as the raw bytes of an int. The parent treats exactly sizeof(int) bytes as an exec
  // failure and then exits with status 127.
  ssize_t ignored = ::write(report, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

int GetCurrentRunlevelFromUtmp() {
  std::lock_guard lock(UtmpMutex());
  errno = 0;
  ::setutent();
  bool found = false;
  char level = 0;
  while (const utmp* u = ::getutent()) {
    if (u->ut_type != RUN_LVL) continue;
    found = true;
    // The run-level character is in the low byte of ut_pid. The loop keeps the last RUN_LVL
    // record, so records '5' then '2' give 2.
    level = static_cast<char>(u->ut_pid & 0xFF);
  }
  // The end of the records need not set errno; no record must still read
  // as "unknown", never as run level 0.
  int noRecord = NegatedErrno(ENOENT);
  ::endutent();
  // noRecord was taken before endutent, so endutent cannot change the errno it reports.
  if (!found) return noRecord;
  // 'S' or 's' is single-user and maps to 1. Any character other than a digit gives -256, as 'x'
  // does.
  if (level == 'S' || level == 's') return 1;
  if (level >= '0' && level <= '9') return level - '0';
  return -256;
}

int GetCurrentRunlevelFromSystemd() {
  const char* path = vqm::paths::kRunLevelProgram;
  const auto& log = RunlevelLogger();
  struct stat st;
  if (::stat(path, &st) != 0) return NegatedErrno(ENOENT);

  // argv[0] is the text after the last slash and argv[1] is an empty string. Both strings must
  // outlive the execve in the child.
  std::string base = path;
  base = base.substr(base.rfind('/') + 1);
  std::string empty;
  char* argv[] = {base.data(), empty.data(), nullptr};

  int pipeFds[2];
  vqm::UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull || ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    int err = errno;
    VFW_LOG(log, vfw::DEBUG, "ERROR: execution of script %s failed: %d: %s", path, err,
            std::strerror(err));
    return -err;
  }
  vqm::UniqueFd readEnd(pipeFds[0]);
  vqm::UniqueFd writeEnd(pipeFds[1]);
  pid_t pid = ::fork();
  if (pid == 0) ExecRunlevelProgram(devNull.get(), writeEnd.get(), path, argv);
  // Saved before writeEnd.reset(), because closing a descriptor may overwrite errno.
  int forkErr = errno;
  // The parent must drop its write end. Otherwise the read below never sees end of file after the
  // child execs, and it blocks.
  writeEnd.reset();
  if (pid < 0) {
    VFW_LOG(log, vfw::DEBUG, "ERROR: execution of script %s failed: %d: %s", path, forkErr,
            std::strerror(forkErr));
    return -forkErr;
  }

  int execErr = 0;
  ssize_t n;
  // Gets 0 bytes when the exec succeeded and the pipe closed, and sizeof(int) bytes when the child
  // reported an error.
  while ((n = ::read(readEnd.get(), &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  int status = 0;
  // The child is reaped in every case, including exec failure, so no zombie is left.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A file without execute permission gives EACCES (13), which is returned as -13.
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    VFW_LOG(log, vfw::DEBUG, "ERROR: execution of script %s failed: %d: %s", path, execErr,
            std::strerror(execErr));
    return -execErr;
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  VFW_LOG(log, vfw::DEBUG, "execution of script %s returns %d(%d)", path, code, status);
  // Only exit statuses 0 to 9 count as levels. An exit of 12, or death by a signal (code -1),
  // gives -1.
  return code >= 0 && code <= 9 ? code : -1;
}

int GetCurrentRunlevelFromQmd() {
  const auto& log = RunlevelLogger();
  try {
    CProperties2Ptr config;
    int frequency = 20;
    // Keeps the check frequency at 20 when the configuration cannot be loaded.
    if (newPropsFromFile(&config, vqm::paths::kConfigFile, 0, 0) == 0)
      frequency = config->getInt("qmd.watch.check.frequency", 20, nullptr);
    // Only an online daemon is queried. Both other outcomes return -1 without sending anything.
    switch (IsDaemonOnline(frequency)) {
      case kDaemonOnline: break;
      case kDaemonStoppedByAdministrator:
        VFW_LOG(log, vfw::DEBUG,
                "Couldn't get runlevel from qmd, as qmd has been stopped by administrator. "
                "Dropping out.");
        return -1;
      default: VFW_LOG(log, vfw::DEBUG, "Couldn't get runlevel from qmd. Dropping out."); return -1;
    }
    char path[4096];
    // The timeout is clamped to INT_MAX before it is narrowed to int.
    long timeout = vfw::Properties::Instance().GetInt("lrpc2.timeout", 30);
    LRPC2MessagePtr reply;
    if (!BuildDaemonSocketPath(path, sizeof path) ||
        QueryRunlevel(path, &reply, static_cast<int>(std::min<long>(timeout, INT_MAX))) != 0) {
      VFW_THROW(vfw::SystemException, "vfw::SystemException", 0, "Query for runlevel qmd failed");
    }
    qmproto::Reader in(reply.get());
    int32_t level = in.Int32();
    if (!in.ok()) {
      VFW_THROW(vfw::SystemException, "vfw::SystemException", 0, "Query for runlevel qmd failed");
    }
    // A negative level from the daemon is thrown with that number as its code. The catch below
    // logs it, and the method returns -1.
    if (level < 0) {
      VFW_THROW(vfw::NotFoundException, "vfw::NotFoundException", level,
                vfw::FormatMessage("qmd can't retrieve runlevel (errno=%d).", level));
    }
    VFW_LOG(log, vfw::DEBUG, "Qmd returns runlevel %d", level);
    return level;
  } catch (const vfw::Base_Exception& e) {
    VFW_LOG(log, vfw::DEBUG, "Runlevel: %s", e.what());
  } catch (...) {
    VFW_LOG(log, vfw::DEBUG, "Unknown exception");
  }
  return -1;
}

// Clears errno before each method so the logged errno belongs to that method. If every method
// fails, the result is the last one tried: without the daemon, that is the run-level program's
// result, such as -2 when it is missing.
int GetCurrentRunlevel(bool allowDaemon) {
  static constexpr struct {
    const char* name;
    int (*method)();
    bool daemon;
  } kMethods[] = {
      {"UTMP", GetCurrentRunlevelFromUtmp, false},
      {"Systemd", GetCurrentRunlevelFromSystemd, false},
      {"Daemon", GetCurrentRunlevelFromQmd, true},
  };
  int level = -1;
  for (const auto& m : kMethods) {
    if (m.daemon && !allowDaemon) continue;
    errno = 0;
    level = m.method();
    VFW_LOG(RunlevelLogger(), vfw::DEBUG, "%s returns runlevel %d (errno=%d)", m.name, level,
            errno);
    if (level >= 0) break;
  }
  return level;
}

bool IsMultiUserRunlevel(int runLevel) {
  // A negative argument asks for the current level, and the daemon may be queried. Levels 2 to 5
  // are multi-user.
  if (runLevel < 0) runLevel = GetCurrentRunlevel(true);
  return runLevel >= 2 && runLevel <= 5;
}

bool IsRcScript(const char* path) {
  if (!path) return false;
  char resolved[PATH_MAX];
  // realpath resolves symlinks and "..", so the prefix test applies to the real location. A link
  // in /usr/local/bin to /etc/init.d/rcS passes, and /etc/rc2.d/S01ssh pointing at /etc/init.d/ssh
  // fails.
  if (!::realpath(path, resolved)) return false;
  std::string_view r = resolved;
  bool rcPath =
      r.starts_with("/etc/rc") || r.starts_with("/sbin/rc") || r.starts_with("/etc/init.d/rc");
  if (!rcPath) return false;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has a matching path.
  vqm::UniqueFd fd(::open(resolved, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  char head[2];
  ssize_t n;
  while ((n = ::read(fd.get(), head, sizeof head)) < 0 && errno == EINTR) {
  }
  return n == 2 && head[0] == '#' && head[1] == '!';
}
