// The fork, the child's path to the real shell, and the continue handshake.
#include "child_launch.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <span>

#include "exec_shell.h"
#include "io_util.h"
#include "session.h"

namespace {

// Closes descriptors first..last. close_range does it in one call whatever
// the range; without it (older kernels) every number up to the descriptor
// limit is closed one by one, which is as complete: no descriptor can exist
// above the limit the process started the child with.
void CloseDescriptorRange(unsigned first, unsigned last) {
  if (first > last) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, last, 0U) == 0) return;
#endif
  rlimit limit{};
  unsigned top = last;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur <= UINT_MAX)
    top = std::min(top, static_cast<unsigned>(limit.rlim_cur) - 1);
  else
    top = std::min(top, 65535U);
  for (unsigned fd = first; fd <= top; ++fd) ::close(static_cast<int>(fd));
}

// Closes every descriptor from 3 up except those in `keep` (negative
// entries and 0..2 are ignored).
void CloseAllDescriptorsExcept(std::array<int, 4> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned next = 3;
  for (int fd : keep) {
    if (fd < 0 || static_cast<unsigned>(fd) < next) continue;
    CloseDescriptorRange(next, static_cast<unsigned>(fd) - 1);
    next = static_cast<unsigned>(fd) + 1;
  }
  CloseDescriptorRange(next, UINT_MAX);
}

// The slave paths opened here stay without O_NOCTTY on purpose: after
// setsid() the first pty opened becomes the real shell's controlling
// terminal. Close-on-exec drops the extra copy once 0, 1 and 2 hold it.
int OpenSlave(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

[[noreturn]] void FailSlave(const std::string& path) {
  int e = errno;
  QLog(SL_ERROR,
       "Quillmark shell child process was unable to open the pty at %s. Open failed with system "
       "error: %s (%d). Ending session and exiting with error:",
       path.c_str(), std::strerror(e), e);
  QLog(SL_ERROR, "Failed to open slave of pseudo terminal.");
  ::_exit(1);
}

void WaitForContinue(ContinuePipe& cont) {
  if (!cont.exists()) return;
  QLog(SL_TRACE, "Child is waiting for OK to continue");
  cont.writeEnd.reset();
  char byte;
  IoResult r = read_some(cont.readEnd.get(), std::span<char>(&byte, 1));
  // Every failed read(2) is reported, also those read_some counts as end of
  // file; the shell is executed either way.
  if (int e = r.err) {
    QLog(SL_WARNING,
         "Quillmark was unable to receive a 'continue' message before executing the user's real "
         "shell.  The shell is being executed without having received this message.  This is "
         "usually not a problem, but the root cause should be investigated.  The read() system "
         "call returned error: %s (%d)",
         std::strerror(e), e);
  }
  // End of file (the parent closed its end unwritten) counts as the message.
  cont.readEnd.reset();
}

// Opens or picks the descriptor the child takes for each stream.
std::array<int, 3> OpenChildEnds(const StdioChannels& ch) {
  std::array<int, 3> fds{-1, -1, -1};
  QLog(SL_TRACE, "opening slave communication end.");

  const IODescriptor& in = ch.io[0];
  if (in.type == TTY_TYPE) {
    QLog(SL_TRACE, "opening pty (%s) as stdin", in.childTtyName.c_str());
    fds[0] = OpenSlave(in.childTtyName);
    if (fds[0] < 0) FailSlave(in.childTtyName);
    QLog(SL_TRACE, "The stdin slave pty (%s)(slave fd=%d) ", in.childTtyName.c_str(), fds[0]);
  } else {
    fds[0] = in.pipeFds[0].get();
    QLog(SL_TRACE, "Slave pipe (fd[0]=%d) as stdin", fds[0]);
    ::close(in.pipeFds[1].get());
  }

  const IODescriptor& out = ch.io[1];
  if (out.type == TTY_TYPE) {
    if (out.sameAs == kOwnChannel) {
      QLog(SL_TRACE, "opening pty (%s) as stdout", out.childTtyName.c_str());
      fds[1] = OpenSlave(out.childTtyName);
      if (fds[1] < 0) FailSlave(out.childTtyName);
      QLog(SL_TRACE, "The stdout slave pty (%s)(slave fd=%d) ", out.childTtyName.c_str(), fds[1]);
    } else {
      QLog(SL_TRACE, "The tty of the stdout and stdin is identical(%s).", out.childTtyName.c_str());
      fds[1] = fds[0];
    }
  } else {
    fds[1] = out.pipeFds[1].get();
    QLog(SL_TRACE, "Slave pipe (fd[1]=%d) as stdout", fds[1]);
    ::close(out.pipeFds[0].get());
  }

  const IODescriptor& err = ch.io[2];
  if (err.type == TTY_TYPE) {
    if (err.sameAs == kOwnChannel) {
      QLog(SL_TRACE, "opening pty (%s) as stderr", err.childTtyName.c_str());
      fds[2] = OpenSlave(err.childTtyName);
      if (fds[2] < 0) FailSlave(err.childTtyName);
      QLog(SL_TRACE, "The stderr slave pty (%s)(slave fd=%d) ", err.childTtyName.c_str(), fds[2]);
    } else if (err.sameAs == kSameAsStdin) {
      QLog(SL_TRACE, "The tty of the stderr and stdin is identical(%s).", err.childTtyName.c_str());
      fds[2] = fds[0];
    } else {
      QLog(SL_TRACE, "The tty of the stderr and stdout is identical(%s).",
           err.childTtyName.c_str());
      fds[2] = fds[1];
    }
  } else if (err.sameAs == kOwnChannel) {
    fds[2] = err.pipeFds[1].get();
    QLog(SL_TRACE, "Slave pipe (fd[1]=%d) as stderr", fds[2]);
    ::close(err.pipeFds[0].get());
  } else {
    fds[2] = fds[1];
    QLog(SL_TRACE, "The stderr and stdout use the same pipes opened by parent process(fd[1]=%d)",
         fds[2]);
  }
  return fds;
}

[[noreturn]] void ChildProcess(Session& s, StdioChannels& ch, SignalPipe& signals,
                               ContinuePipe& cont, int reportFd) {
  QLog(SL_TRACE, "forked, i am the child");
  WaitForContinue(cont);
  QLog(SL_TRACE, "Child is OK to continue");
  ::setsid();

  QLog(SL_TRACE, "in ChildProcess, closing fds");
  ::close(signals.readEnd.get());
  ::close(signals.writeEnd.get());

  std::array<int, 3> fds = OpenChildEnds(ch);

  // dup2 clears close-on-exec on the target, which is what 0, 1 and 2 need.
  constexpr const char* kDupLog[3] = {"dup'ing stdin(fd=%d)->(fd=%d)",
                                      "dup'ing stdout(fd=%d)->(fd=%d)",
                                      "dup'ing stderr(fd=%d)->(fd=%d)"};
  for (int i = 0; i < 3; ++i) {
    if (fds[i] == i) {
      // Already in place (the user started us with this descriptor closed);
      // keep it across the exec.
      int flags = ::fcntl(i, F_GETFD);
      if (flags >= 0) ::fcntl(i, F_SETFD, flags & ~FD_CLOEXEC);
    } else {
      ::dup2(fds[i], i);
    }
    QLog(SL_TRACE, kDupLog[i], i, fds[i]);
  }

  if (ch.io[0].type == TTY_TYPE && ::ioctl(0, TIOCSCTTY, 0) != 0) {
    int e = errno;
    QLog(SL_DEBUG, "tiocsctty failed errno: %d (%s), clearing errno and coninuing", e,
         std::strerror(e));
    errno = 0;
  }

  // Nothing of the relay, nor anything the audit shell inherited, may reach
  // the real shell: the backend's socket, the log, /dev/tty, the masters.
  // The log is closed first and reopened after. The report pipe is
  // close-on-exec, as are the slaves kept here.
  ShutdownLogging(s);
  CloseAllDescriptorsExcept({fds[0], fds[1], fds[2], reportFd});
  InitLogging(s);

  constexpr const char* kTermiosLog[3] = {"Setting the termios of the stdin in child process.",
                                          "Setting the termios of the stdout in child process.",
                                          "Setting the termios of the stderr in child process."};
  for (int i = 0; i < 3; ++i) {
    if (ch.io[i].type != TTY_TYPE || ch.io[i].sameAs != kOwnChannel) continue;
    QLog(SL_TRACE, "%s", kTermiosLog[i]);
    SetChildTerminal(i, &ch.io[i].savedAttributes, &ch.windowSize);
  }

  std::vector<char*> envp = s.EnvArray();
  int err = ExecUserShell(s.shellPath, s.argc - 1, s.argc > 0 ? s.argv + 1 : s.argv, envp.data());
  if (reportFd >= 0) {
    // Nobody to tell when this fails: the exit status still says it.
    [[maybe_unused]] ssize_t w = ::write(reportFd, &err, sizeof err);
  }
  for (int fd : fds)
    if (fd > 2) ::close(fd);
  ::_exit(1);
}

}  // namespace

void CreateContinuePipe(ContinuePipe* out) {
  if (int e = OpenPipe(out->readEnd, out->writeEnd)) {
    QLog(SL_WARNING,
         "Quillmark was unable to create a communication pipe to the user's real shell.  Usually "
         "this indicates that the system reached the limit of open files.  System call pipe() "
         "returned error: %s (%d)",
         std::strerror(e), e);
  }
}

pid_t ForkRealShell(Session& s, StdioChannels& ch, SignalPipe& signals, ContinuePipe& cont,
                    ExecReport* report) {
  UniqueFd reportWrite;
  if (report) {
    report->readEnd.reset();
    // Without the pipe the launch goes on; only the parent's report is lost.
    if (OpenPipe(report->readEnd, reportWrite) == 0) {
      SetNonBlocking(report->readEnd.get());
      // Started with 0, 1 or 2 closed, the pipe may sit where the child
      // puts its standard streams.
      if (reportWrite.get() <= 2) reportWrite.reset(::fcntl(reportWrite.get(), F_DUPFD_CLOEXEC, 3));
    }
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    if (report) report->readEnd.reset();
    ChildProcess(s, ch, signals, cont, reportWrite.get());
  }
  if (pid < 0) {
    int e = errno;
    QLog(SL_ERROR,
         "Quillmark was unable to fork itself to start the user's real shell.  Usually this "
         "indicates a low system memory/paging condition.  System call fork() returned error: %s "
         "(%d)",
         std::strerror(e), e);
    cont.readEnd.reset();
    cont.writeEnd.reset();
  }
  return pid;
}

void TellChildToContinue(ContinuePipe& cont) {
  if (!cont.exists()) return;
  QLog(SL_TRACE, "Parent is telling child it is OK to continue");
  cont.readEnd.reset();
  const char byte = 'c';
  IoResult w = write_all(cont.writeEnd.get(), std::span<const char>(&byte, 1));
  if (int e = w.err) {
    QLog(SL_WARNING,
         "Quillmark was unable to send a 'continue' message to initiate execution of the user's "
         "real shell.  This is usually not a problem, but the root cause should be investigated.  "
         "The write() system call returned error: %s (%d)",
         std::strerror(e), e);
  }
  cont.writeEnd.reset();
}

std::optional<int> TakeExecFailure(ExecReport& report) {
  if (!report.readEnd.valid()) return std::nullopt;
  int err = 0;
  IoResult r =
      read_some(report.readEnd.get(), std::span<char>(reinterpret_cast<char*>(&err), sizeof err));
  if (r.status != IoStatus::kOk || r.bytes != sizeof err) return std::nullopt;
  report.readEnd.reset();
  return err;
}
