// Child processes for tests: fork, optional sandbox entry, id switch, a new
// session with a fresh pty, descriptor plumbing, exec or callback; and the
// parent side that collects output with deadlines.
//
// The child opens the pty itself (after entering the sandbox and switching
// ids) so that the pty comes from the devpts instance the child sees and
// belongs to the user it runs as, as after a real login; it hands the master
// back over a socket. Set-up failures travel back over a close-on-exec pipe:
// end of file on that pipe means exec succeeded.
#include "testsupport/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

#include "harness_util.h"
#include "testsupport/sandbox.h"
#include "testsupport/scratch.h"

#ifndef TIOCGPTPEER
#define TIOCGPTPEER _IO('T', 0x41)
#endif

namespace vqm::testsupport {
namespace {

using internal::Clock;
using internal::ErrnoText;
using internal::RemainingMs;

// After the child exited, how long to keep collecting output that its
// descendants may still hold open.
constexpr Millis kExitGrace{2000};
// Without pidfd support the child's exit is noticed by polling this often.
constexpr Millis kReapPollInterval{10};
// Upper bound for the child's set-up up to exec.
constexpr Millis kSetupTimeout{30'000};
// Reads per stream per poll, and polls per Pump: a child writing without
// pause must not keep the harness from checking its deadlines.
constexpr int kMaxReadsPerPoll = 64;
constexpr int kMaxPumpRounds = 64;

// Steps of the child's set-up, reported back on failure.
enum class Stage : int {
  kSignals,
  kEnterSandbox,
  kSetsid,
  kSetgroups,
  kSetgid,
  kSetuid,
  kParentDeath,
  kChdir,
  kOpenPtmx,
  kUnlockPty,
  kPtyNumber,
  kTermios,
  kWindowSize,
  kOpenSlave,
  kControllingTty,
  kSendMaster,
  kOpenStdio,
  kDup,
  kExec,
};

const char* StageText(Stage stage) {
  switch (stage) {
    case Stage::kSignals: return "reset signal dispositions";
    case Stage::kEnterSandbox: return "enter the sandbox";
    case Stage::kSetsid: return "setsid";
    case Stage::kSetgroups: return "setgroups";
    case Stage::kSetgid: return "setresgid";
    case Stage::kSetuid: return "setresuid";
    case Stage::kParentDeath: return "tie the child to the test's life (PR_SET_PDEATHSIG)";
    case Stage::kChdir: return "chdir";
    case Stage::kOpenPtmx: return "open /dev/ptmx";
    case Stage::kUnlockPty: return "unlock the pty";
    case Stage::kPtyNumber: return "get the pty number";
    case Stage::kTermios: return "set the terminal mode";
    case Stage::kWindowSize: return "set the window size";
    case Stage::kOpenSlave: return "open the pty slave";
    case Stage::kControllingTty: return "make the pty the controlling terminal";
    case Stage::kSendMaster: return "hand the pty master to the test";
    case Stage::kOpenStdio: return "open a standard descriptor's file";
    case Stage::kDup: return "set up descriptors 0-2";
    case Stage::kExec: return "execve";
  }
  return "?";
}

struct ChildError {
  Stage stage;
  int err;
};

// What the child sends along with the pty master.
struct PtyHandoff {
  int number;
  struct termios cooked;
};

[[noreturn]] void ChildFail(int err_fd, Stage stage, int err) {
  ChildError msg{stage, err};
  // Nothing to do if this fails: the parent then sees the exit status.
  [[maybe_unused]] ssize_t n = ::write(err_fd, &msg, sizeof msg);
  ::_exit(127);
}

// Everything the child needs, prepared before fork so that the child only
// makes system calls until exec.
struct ChildPlan {
  const SpawnOptions* options = nullptr;
  pid_t parent = -1;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* cwd = nullptr;
  std::array<int, 3> pipe_ends{-1, -1, -1};  // child's end for kPipe
};

// Sets descriptor `target` to `source` (or closes it for -1), with the
// sources first moved above 2 so that none is overwritten by an earlier dup2.
bool InstallStdio(std::array<int, 3> sources) {
  std::array<int, 3> high{-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    if (sources[i] < 0) continue;
    high[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
    if (high[i] < 0) return false;
  }
  for (int i = 0; i < 3; ++i) {
    if (high[i] < 0) {
      ::close(i);
    } else if (::dup2(high[i], i) < 0) {
      return false;
    }
  }
  for (int fd : high) {
    if (fd >= 0) ::close(fd);
  }
  return true;
}

[[noreturn]] void ChildMain(const ChildPlan& plan, int err_fd, int handoff_fd) {
  const SpawnOptions& opt = *plan.options;

  // The test runner's signal mask and dispositions must not leak into the
  // program under test (an ignored SIGPIPE or SIGINT would change it).
  sigset_t all;
  sigemptyset(&all);
  if (::sigprocmask(SIG_SETMASK, &all, nullptr) != 0) ChildFail(err_fd, Stage::kSignals, errno);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for reserved numbers
  }

  if (opt.sandbox != nullptr) {
    int rc = opt.sandbox->EnterFromChild();
    if (rc < 0) ChildFail(err_fd, Stage::kEnterSandbox, -rc);
  }
  if (::setsid() < 0) ChildFail(err_fd, Stage::kSetsid, errno);

  if (opt.credentials) {
    const Credentials& c = *opt.credentials;
    if (::setgroups(c.groups.size(), c.groups.data()) != 0) {
      ChildFail(err_fd, Stage::kSetgroups, errno);
    }
    if (::setresgid(c.gid, c.gid, c.gid) != 0) ChildFail(err_fd, Stage::kSetgid, errno);
    if (::setresuid(c.uid, c.uid, c.uid) != 0) ChildFail(err_fd, Stage::kSetuid, errno);
  }
  // A test runner killed from outside (a driver's time-out) must not leave
  // its children running. Set after the id switch, which would clear it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(err_fd, Stage::kParentDeath, errno);
  if (::getppid() != plan.parent) ChildFail(err_fd, Stage::kParentDeath, ESRCH);
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) ChildFail(err_fd, Stage::kChdir, errno);

  int slave = -1;
  if (opt.pty) {
    int master = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) ChildFail(err_fd, Stage::kOpenPtmx, errno);
    int unlock = 0;
    if (::ioctl(master, TIOCSPTLCK, &unlock) != 0) ChildFail(err_fd, Stage::kUnlockPty, errno);
    PtyHandoff handoff{};
    if (::ioctl(master, TIOCGPTN, &handoff.number) != 0) {
      ChildFail(err_fd, Stage::kPtyNumber, errno);
    }
    if (::tcgetattr(master, &handoff.cooked) != 0) ChildFail(err_fd, Stage::kTermios, errno);
    if (opt.raw) {
      struct termios raw = handoff.cooked;
      ::cfmakeraw(&raw);
      if (::tcsetattr(master, TCSANOW, &raw) != 0) ChildFail(err_fd, Stage::kTermios, errno);
    }
    struct winsize ws {};
    ws.ws_row = opt.window.rows;
    ws.ws_col = opt.window.cols;
    if (::ioctl(master, TIOCSWINSZ, &ws) != 0) ChildFail(err_fd, Stage::kWindowSize, errno);

    // Opened without O_NOCTTY by a session leader without a terminal, the
    // slave becomes the controlling terminal; TIOCSCTTY makes that explicit.
    slave = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_CLOEXEC);
    if (slave < 0) {
      // Kernels before 4.13: open it by name, "/dev/pts/N".
      char path[32] = "/dev/pts/";
      char digits[16];
      int len = 0;
      unsigned n = static_cast<unsigned>(handoff.number);
      do {
        digits[len++] = static_cast<char>('0' + n % 10);
        n /= 10;
      } while (n != 0);
      std::size_t at = std::strlen(path);
      while (len > 0) path[at++] = digits[--len];
      path[at] = '\0';
      slave = ::open(path, O_RDWR | O_CLOEXEC);
    }
    if (slave < 0) ChildFail(err_fd, Stage::kOpenSlave, errno);
    if (::ioctl(slave, TIOCSCTTY, 0) != 0) ChildFail(err_fd, Stage::kControllingTty, errno);

    struct iovec iov {
      &handoff, sizeof handoff
    };
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &master, sizeof(int));
    if (::sendmsg(handoff_fd, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof handoff)) {
      ChildFail(err_fd, Stage::kSendMaster, errno);
    }
    ::close(master);
  }
  ::close(handoff_fd);

  std::array<int, 3> sources{-1, -1, -1};
  std::array<int, 3> opened{-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    const StdioChoice& want = opt.stdio[i];
    switch (want.kind) {
      case StdioChoice::Kind::kPty: sources[i] = slave; break;
      case StdioChoice::Kind::kPipe: sources[i] = plan.pipe_ends[i]; break;
      case StdioChoice::Kind::kNull:
        opened[i] = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (opened[i] < 0) ChildFail(err_fd, Stage::kOpenStdio, errno);
        sources[i] = opened[i];
        break;
      case StdioChoice::Kind::kFile:
        opened[i] = ::open(want.path.c_str(), want.flags | O_CLOEXEC, want.mode);
        if (opened[i] < 0) ChildFail(err_fd, Stage::kOpenStdio, errno);
        sources[i] = opened[i];
        break;
      case StdioChoice::Kind::kClosed: break;
    }
  }
  if (!InstallStdio(sources)) ChildFail(err_fd, Stage::kDup, errno);
  for (int fd : opened) {
    if (fd > 2) ::close(fd);
  }
  for (int fd : plan.pipe_ends) {
    if (fd > 2) ::close(fd);
  }
  if (slave > 2) ::close(slave);

  if (opt.body) {
    ::close(err_fd);  // set-up done: end of file tells the parent
    int code = 125;
    try {
      code = opt.body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exception in test callback: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "unknown exception in test callback\n");
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // Never run the test runner's exit handlers or destructors in the copy.
    ::_exit(code);
  }

  // Only 0-2 (and the error pipe, close-on-exec) reach the program: stray
  // descriptors of the test runner would change what it sees.
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  ::execve(opt.path.c_str(), plan.argv.data(), plan.envp.data());
  ChildFail(err_fd, Stage::kExec, errno);
}

// Reads the child's set-up report: nullopt when exec (or the callback) was
// reached, the error otherwise. Throws when the child neither finishes its
// set-up nor fails in time.
std::optional<ChildError> ReadSetupReport(int err_fd) {
  auto deadline = Clock::now() + kSetupTimeout;
  ChildError msg{};
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&msg);
  while (true) {
    struct pollfd p {
      err_fd, POLLIN, 0
    };
    int rc = ::poll(&p, 1, RemainingMs(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) throw HarnessError("child set-up did not finish in time");
    ssize_t n = ::read(err_fd, bytes + got, sizeof msg - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw HarnessError(ErrnoText("read child set-up report", errno));
    if (n == 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
    if (got == sizeof msg) return msg;
  }
}

// Receives the pty master and its hand-off data (already queued by the
// child, which wrote it before reporting success).
UniqueFd ReceiveMaster(int sock, PtyHandoff& handoff) {
  struct iovec iov {
    &handoff, sizeof handoff
  };
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof handoff)) {
    throw HarnessError(n < 0 ? ErrnoText("receive pty master", errno)
                             : std::string("receive pty master: short message"));
  }
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      return UniqueFd(fd);
    }
  }
  throw HarnessError("receive pty master: no descriptor");
}

// Blocks SIGPIPE in the calling thread for its lifetime and swallows one
// that a write raised meanwhile: writing to a child's stdin after it exited
// must be an error for the test, not the end of the test runner.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~SigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    struct timespec zero {
      0, 0
    };
    if (!already_pending_) {
      while (::sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_{};
  bool already_pending_ = false;
};

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    throw HarnessError(ErrnoText("fcntl O_NONBLOCK", errno));
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define VQM_FORK_NEEDS_QUIET_THREADS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VQM_FORK_NEEDS_QUIET_THREADS 1
#endif
#endif

#ifdef VQM_FORK_NEEDS_QUIET_THREADS
// The address sanitizer's allocator does not reset its locks in a forked
// child: if another thread of the test (a daemon stand-in serving a request,
// a thread starting or ending) holds one at the fork, the child blocks on its
// first allocation from that size class and the test times out. A thread
// that holds such a lock is running, so wait (briefly, bounded) until every
// other thread is asleep before forking. Ordinary builds need none of this:
// the C library's fork resets its own allocator.
void WaitForOtherThreadsAsleep() {
  const std::string self = std::to_string(::gettid());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    bool quiet = true;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/task"), ::closedir);
    while (dir && quiet) {
      const dirent* e = ::readdir(dir.get());
      if (!e) break;
      if (e->d_name[0] == '.' || self == e->d_name) continue;
      // A thread that ended meanwhile has no file left: it is quiet.
      std::string text =
          ReadFileContents(std::string("/proc/self/task/") + e->d_name + "/stat").value_or("");
      // The state letter follows the command name, which may hold anything.
      std::size_t close = text.rfind(')');
      char state = close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 'S';
      quiet = state == 'S' || state == 'Z' || state == 'X';
    }
    if (quiet || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
#else
void WaitForOtherThreadsAsleep() {}
#endif

}  // namespace

// --- ExitStatus --------------------------------------------------------------

ExitStatus ExitStatus::Exited(int code) {
  ExitStatus s;
  s.kind = Kind::kExited;
  s.code = code;
  return s;
}

ExitStatus ExitStatus::Signaled(int sig) {
  ExitStatus s;
  s.kind = Kind::kSignaled;
  s.signal = sig;
  return s;
}

ExitStatus ExitStatus::TimedOut() { return ExitStatus{}; }

ExitStatus ExitStatus::FromWaitStatus(int wstatus) {
  if (WIFEXITED(wstatus)) return Exited(WEXITSTATUS(wstatus));
  if (WIFSIGNALED(wstatus)) {
    ExitStatus s = Signaled(WTERMSIG(wstatus));
    s.core_dumped = WCOREDUMP(wstatus);
    return s;
  }
  return TimedOut();
}

bool ExitStatus::operator==(const ExitStatus& other) const {
  return kind == other.kind && code == other.code && signal == other.signal;
}

std::string ExitStatus::ToString() const {
  switch (kind) {
    case Kind::kExited: return "exit " + std::to_string(code);
    case Kind::kSignaled: {
      std::string text = "signal " + std::to_string(signal);
      if (const char* name = ::strsignal(signal)) text += std::string(" (") + name + ")";
      if (core_dumped) text += ", core dumped";
      return text;
    }
    case Kind::kTimedOut: return "timed out";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, const ExitStatus& status) {
  return os << status.ToString();
}

// --- free functions ----------------------------------------------------------

bool RunningAsRealRoot() {
  if (::geteuid() != 0) return false;
  // Root inside a user namespace maps only part of the id range and cannot
  // switch to arbitrary ids; the initial namespace maps all of it 1:1.
  std::ifstream map("/proc/self/uid_map");
  unsigned long long inside = 1, outside = 1, count = 0;
  if (!(map >> inside >> outside >> count)) return false;
  return inside == 0 && outside == 0 && count == 4294967295ULL;
}

std::vector<std::string> MinimalEnv() {
  return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
}

Process Spawn(SpawnOptions options) {
  if (!options.body && options.path.empty()) throw HarnessError("Spawn: no program and no body");
  for (const StdioChoice& want : options.stdio) {
    if (want.kind == StdioChoice::Kind::kPty && !options.pty) {
      throw HarnessError("Spawn: a descriptor on the pty, but no pty requested");
    }
  }
  if (options.credentials && !RunningAsRealRoot()) {
    throw HarnessError("Spawn: switching ids needs real root (check RunningAsRealRoot())");
  }
  if (options.argv.empty()) options.argv.push_back(options.path);
  if (options.cwd.empty() && options.sandbox != nullptr) options.cwd = "/";

  ChildPlan plan;
  plan.options = &options;
  plan.parent = ::getpid();
  for (std::string& arg : options.argv) plan.argv.push_back(arg.data());
  plan.argv.push_back(nullptr);
  for (std::string& var : options.env) plan.envp.push_back(var.data());
  plan.envp.push_back(nullptr);
  if (!options.cwd.empty()) plan.cwd = options.cwd.c_str();

  PipePair err_pipe = MakePipe();
  UniqueFd err_read = std::move(err_pipe.read);
  UniqueFd err_write = std::move(err_pipe.write);
  int socks[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, socks) != 0) {
    throw HarnessError(ErrnoText("socketpair", errno));
  }
  UniqueFd handoff_parent(socks[0]);
  UniqueFd handoff_child(socks[1]);

  Process proc;
  proc.sandbox_ = options.sandbox;
  std::array<UniqueFd, 3> child_ends;
  for (int i = 0; i < 3; ++i) {
    if (options.stdio[i].kind != StdioChoice::Kind::kPipe) continue;
    PipePair p = MakePipe();
    // Descriptor 0: the child reads, the test writes; 1 and 2 the reverse.
    UniqueFd read_end = std::move(p.read);
    UniqueFd write_end = std::move(p.write);
    if (i == 0) {
      child_ends[i] = std::move(read_end);
      proc.stdin_ = std::move(write_end);
    } else {
      child_ends[i] = std::move(write_end);
      (i == 1 ? proc.stdout_ : proc.stderr_).fd = std::move(read_end);
    }
    plan.pipe_ends[i] = child_ends[i].get();
  }
  proc.stdout_.eof = !proc.stdout_.fd.valid();
  proc.stderr_.eof = !proc.stderr_.fd.valid();
  proc.pty_out_.eof = !options.pty;

  // Flush the test's stdio so the child does not write buffered text twice.
  std::cout.flush();
  std::fflush(nullptr);
  WaitForOtherThreadsAsleep();
  pid_t pid = ::fork();
  if (pid < 0) throw HarnessError(ErrnoText("fork", errno));
  if (pid == 0) {
    ::close(err_read.release());
    ::close(handoff_parent.release());
    ChildMain(plan, err_write.get(), handoff_child.get());
  }
  proc.pid_ = pid;
  err_write.reset();
  handoff_child.reset();
  for (UniqueFd& end : child_ends) end.reset();
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // pidfd_open always sets close-on-exec.
  if (pidfd >= 0) proc.pidfd_.reset(pidfd);

  // On any failure below `proc` is destroyed, which kills and reaps the child.
  if (std::optional<ChildError> error = ReadSetupReport(err_read.get())) {
    proc.Reap(true);
    std::string what = std::string("child set-up failed: ") + StageText(error->stage);
    if (error->stage == Stage::kExec || error->stage == Stage::kChdir ||
        error->stage == Stage::kOpenStdio) {
      what += " (" + (error->stage == Stage::kExec ? options.path : options.cwd) + ")";
    }
    throw HarnessError(ErrnoText(what, error->err));
  }
  if (options.pty) {
    PtyHandoff handoff{};
    proc.master_ = ReceiveMaster(handoff_parent.get(), handoff);
    proc.pty_name_ = "/dev/pts/" + std::to_string(handoff.number);
    proc.cooked_ = handoff.cooked;
    SetNonBlocking(proc.master_.get());
  }
  for (Process::Channel* ch : {&proc.stdout_, &proc.stderr_}) {
    if (ch->fd.valid()) SetNonBlocking(ch->fd.get());
  }
  if (proc.stdin_.valid()) SetNonBlocking(proc.stdin_.get());
  return proc;
}

RunResult RunCaptured(SpawnOptions options, Millis timeout) {
  options.pty = false;
  options.stdio = {StdioChoice::Null(), StdioChoice::Pipe(), StdioChoice::Pipe()};
  Process proc = Spawn(std::move(options));
  RunResult result;
  result.status = proc.Wait(timeout);
  result.out = proc.Output(Stream::kStdout);
  result.err = proc.Output(Stream::kStderr);
  return result;
}

// --- Process -----------------------------------------------------------------

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this == &other) return *this;
  Kill();
  pid_ = std::exchange(other.pid_, -1);
  pidfd_ = std::move(other.pidfd_);
  master_ = std::move(other.master_);
  stdin_ = std::move(other.stdin_);
  pty_name_ = std::move(other.pty_name_);
  cooked_ = other.cooked_;
  pty_out_ = std::move(other.pty_out_);
  stdout_ = std::move(other.stdout_);
  stderr_ = std::move(other.stderr_);
  sandbox_ = other.sandbox_;
  status_ = std::exchange(other.status_, std::nullopt);
  return *this;
}

Process::~Process() { Kill(); }

void Process::Kill() {
  if (pid_ <= 0 || status_) return;
  // Not yet reaped, so neither the pid nor the group id can have been reused.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  Reap(true);
}

void Process::Reap(bool block) {
  if (pid_ <= 0 || status_) return;
  int wstatus = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &wstatus, block ? 0 : WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc == pid_) {
    status_ = ExitStatus::FromWaitStatus(wstatus);
  } else if (rc < 0) {
    // Reaped elsewhere (SIGCHLD ignored by someone): the status is lost.
    status_ = ExitStatus::Exited(-1);
  }
}

Process::Channel& Process::channel(Stream stream) {
  switch (stream) {
    case Stream::kPty: return pty_out_;
    case Stream::kStdout: return stdout_;
    case Stream::kStderr: return stderr_;
  }
  return pty_out_;
}

const Process::Channel& Process::channel(Stream stream) const {
  return const_cast<Process*>(this)->channel(stream);
}

bool Process::PollOnce(Millis timeout, int write_fd) {
  std::vector<struct pollfd> fds;
  std::vector<Channel*> chans;
  for (Stream s : {Stream::kPty, Stream::kStdout, Stream::kStderr}) {
    Channel& ch = channel(s);
    int fd = s == Stream::kPty ? master_.get() : ch.fd.get();
    if (fd >= 0 && !ch.eof) {
      fds.push_back({fd, POLLIN, 0});
      chans.push_back(&ch);
    }
  }
  const std::size_t n_chans = fds.size();
  int pidfd_index = -1;
  if (!status_ && pidfd_.valid()) {
    pidfd_index = static_cast<int>(fds.size());
    fds.push_back({pidfd_.get(), POLLIN, 0});
  }
  int syslog_index = -1;
  if (sandbox_ != nullptr && sandbox_->syslog_fd() >= 0) {
    syslog_index = static_cast<int>(fds.size());
    fds.push_back({sandbox_->syslog_fd(), POLLIN, 0});
  }
  int write_index = -1;
  if (write_fd >= 0) {
    write_index = static_cast<int>(fds.size());
    fds.push_back({write_fd, POLLOUT, 0});
  }
  Millis wait = timeout;
  if (!status_ && !pidfd_.valid()) wait = std::min(wait, kReapPollInterval);

  int rc = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
  if (rc < 0) {
    if (errno == EINTR) return false;
    throw HarnessError(ErrnoText("poll", errno));
  }
  bool progress = false;
  for (std::size_t i = 0; i < n_chans; ++i) {
    if (fds[i].revents == 0) continue;
    Channel& ch = *chans[i];
    char buf[16384];
    // Bounded, so that a child that writes without pause cannot keep us
    // here past any deadline.
    for (int reads = 0; reads < kMaxReadsPerPoll; ++reads) {
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        ch.data.append(buf, static_cast<std::size_t>(n));
        progress = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      // 0 is end of file on a pipe. A pty master reports EIO instead once
      // every descriptor of the slave is closed and the data is drained.
      ch.eof = true;
      if (&ch != &pty_out_) ch.fd.reset();
      progress = true;
      break;
    }
  }
  if (syslog_index >= 0 && fds[syslog_index].revents != 0) sandbox_->DrainSyslog();
  if (!status_ && (!pidfd_.valid() || (pidfd_index >= 0 && fds[pidfd_index].revents != 0))) {
    Reap(false);
    if (status_) progress = true;
  }
  if (write_index >= 0 && fds[write_index].revents != 0) progress = true;
  return progress;
}

void Process::Pump(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  // Take everything that is ready now; wait only until the first news.
  auto drain = [this] {
    for (int round = 0; round < kMaxPumpRounds && PollOnce(Millis{0}); ++round) {
    }
  };
  drain();
  if (timeout.count() > 0 && !PollOnce(Millis{RemainingMs(deadline)})) return;
  drain();
}

const std::string& Process::Output(Stream stream) {
  Pump();
  return channel(stream).data;
}

std::size_t Process::cursor(Stream stream) const { return channel(stream).cursor; }

void Process::Skip(Stream stream) {
  Pump();
  channel(stream).cursor = channel(stream).data.size();
}

bool Process::AtEof(Stream stream) const { return channel(stream).eof; }

bool Process::WaitFor(std::string_view text, Millis timeout, Stream stream) {
  auto deadline = Clock::now() + timeout;
  Channel& ch = channel(stream);
  std::size_t from = ch.cursor;
  while (true) {
    std::size_t at = ch.data.find(text, from);
    if (at != std::string::npos) {
      ch.cursor = at + text.size();
      return true;
    }
    // Next time only look at what can still complete a match.
    if (ch.data.size() >= text.size()) from = std::max(from, ch.data.size() - text.size() + 1);
    if (ch.eof) return false;
    if (Clock::now() >= deadline) return false;
    PollOnce(Millis{RemainingMs(deadline)});
  }
}

std::optional<std::vector<std::string>> Process::WaitForRegex(const std::regex& re, Millis timeout,
                                                              Stream stream) {
  auto deadline = Clock::now() + timeout;
  Channel& ch = channel(stream);
  while (true) {
    std::smatch m;
    auto begin = ch.data.cbegin() + static_cast<std::ptrdiff_t>(ch.cursor);
    if (std::regex_search(begin, ch.data.cend(), m, re)) {
      std::vector<std::string> groups;
      for (const auto& g : m) groups.push_back(g.str());
      ch.cursor = static_cast<std::size_t>(m[0].second - ch.data.cbegin());
      return groups;
    }
    if (ch.eof) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    PollOnce(Millis{RemainingMs(deadline)});
  }
}

std::optional<std::vector<std::string>> Process::WaitForRegex(std::string_view pattern,
                                                              Millis timeout, Stream stream) {
  return WaitForRegex(std::regex(pattern.begin(), pattern.end()), timeout, stream);
}

void Process::WriteAll(int fd, std::string_view data, Millis timeout, const char* what) {
  if (fd < 0) throw HarnessError(std::string(what) + ": not open");
  SigpipeGuard no_sigpipe;
  auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) throw HarnessError(ErrnoText(what, errno));
    if (Clock::now() >= deadline) throw HarnessError(std::string(what) + ": timed out");
    // Keep reading while waiting: the child may be blocked on its output.
    PollOnce(Millis{RemainingMs(deadline)}, fd);
  }
}

void Process::Type(std::string_view keys, Millis timeout) {
  WriteAll(master_.get(), keys, timeout, "type into the pty");
}

void Process::WriteStdin(std::string_view data, Millis timeout) {
  WriteAll(stdin_.get(), data, timeout, "write to stdin pipe");
}

void Process::CloseStdin() { stdin_.reset(); }

void Process::SetRaw(bool raw) {
  if (!master_.valid()) throw HarnessError("SetRaw: no pty");
  struct termios t = cooked_;
  if (raw) ::cfmakeraw(&t);
  if (::tcsetattr(master_.get(), TCSANOW, &t) != 0) {
    throw HarnessError(ErrnoText("tcsetattr", errno));
  }
}

struct termios Process::Attributes() const {
  struct termios t {};
  if (!master_.valid() || ::tcgetattr(master_.get(), &t) != 0) {
    throw HarnessError(ErrnoText("tcgetattr", master_.valid() ? errno : EBADF));
  }
  return t;
}

void Process::SetWindowSize(WindowSize size) {
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (!master_.valid() || ::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) {
    throw HarnessError(ErrnoText("TIOCSWINSZ", master_.valid() ? errno : EBADF));
  }
}

WindowSize Process::GetWindowSize() const {
  struct winsize ws {};
  if (!master_.valid() || ::ioctl(master_.get(), TIOCGWINSZ, &ws) != 0) {
    throw HarnessError(ErrnoText("TIOCGWINSZ", master_.valid() ? errno : EBADF));
  }
  return {ws.ws_row, ws.ws_col};
}

bool Process::Signal(int sig) {
  if (pid_ <= 0 || status_) return false;
  return ::kill(pid_, sig) == 0;
}

bool Process::SignalGroup(int sig) {
  if (pid_ <= 0 || status_) return false;
  return ::kill(-pid_, sig) == 0;
}

std::optional<ExitStatus> Process::TryWait() {
  Pump();
  Reap(false);
  return status_;
}

ExitStatus Process::Wait(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  while (!status_) {
    if (Clock::now() >= deadline) {
      Kill();
      status_ = ExitStatus::TimedOut();
      return *status_;
    }
    PollOnce(Millis{RemainingMs(deadline)});
  }
  // Output written just before exit may still be on its way; descendants
  // that keep a descriptor open get a short grace period, not the deadline.
  auto drain_deadline = std::min(deadline, Clock::now() + kExitGrace);
  auto open = [this] { return !pty_out_.eof || !stdout_.eof || !stderr_.eof; };
  while (open() && Clock::now() < drain_deadline) {
    PollOnce(Millis{RemainingMs(drain_deadline)});
  }
  return *status_;
}

}  // namespace vqm::testsupport
