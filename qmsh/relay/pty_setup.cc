// Classification of the standard descriptors, creation of the ptys and pipes,
// and the user's terminal modes.
#include "pty_setup.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if __has_include(<stropts.h>)
#include <stropts.h>
#endif

#include "audit_exemption.h"
#include "session.h"
#include "signals.h"
#include "vqm/paths.h"

namespace {

// Indexed by stream number 0 to 2; used only in log messages.
constexpr const char* kStreamNames[3] = {"stdin", "stdout", "stderr"};
// The setting name and default that SetUpRawMode consults when standard input is not a terminal.
constexpr const char kDevTtyOpenerList[] = "qmsh.devtty.opener.list";
constexpr const char kDevTtyOpenerDefault[] = "ssh,pzdo,sudo";

// QLog may reach syslog, which may change errno; the callers report it.
class ErrnoKeeper {
 public:
  // Captures errno on construction and writes it back in the destructor, so a log call inside its
  // scope leaves the caller's errno as it was.
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};

// statOk guards dev and ino, so after a failed fstat the stdout/stderr same-file check in
// ClassifyStreams never matches. The terminal name stays empty when ttyname_r fails.
StdioFacts FactsOf(int fd) {
  StdioFacts f;
  f.isTty = ::isatty(fd) == 1;
  if (f.isTty) {
    char name[kPtyNameSize];
    if (::ttyname_r(fd, name, sizeof name) == 0) f.ttyName = name;
  }
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    f.statOk = true;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
  }
  return f;
}

// STREAMS ptys need their line discipline pushed; elsewhere I_LIST fails and
// the pty is used as it is.
void PushStreamsModules([[maybe_unused]] int slave) {
#if defined(I_LIST) && defined(I_FIND) && defined(I_PUSH)
  if (::ioctl(slave, I_LIST, nullptr) < 1) return;
  // If a line discipline module is already on the stack, nothing more is pushed.
  if (::ioctl(slave, I_FIND, "ldterm") == 1 || ::ioctl(slave, I_FIND, "ldtty") == 1) return;
  ::ioctl(slave, I_PUSH, "ptem");
  ::ioctl(slave, I_PUSH, "ldterm");
#endif
}

// One new pty for `stream`, recorded in its own IODescriptor.
int OpenStreamPty(StdioChannels& ch, int stream) {
  // Returns errno on failure, or EIO when errno is 0, so a failure is never reported as 0.
  // childTtyName is set only after success.
  IODescriptor& d = ch.io[stream];
  QLog(SL_TRACE, "opening pty for %s", kStreamNames[stream]);
  char name[kPtyNameSize] = {};
  if (OpenPty(&d.master, &d.slave, name, nullptr, nullptr) != 0) return errno ? errno : EIO;
  d.childTtyName = name;
  QLog(SL_TRACE, "The terminal of child %s is %s(master fd=%d).", kStreamNames[stream], name,
       d.master.get());
  return 0;
}

}  // namespace

// --- TerminalModeGuard -------------------------------------------------------

void TerminalModeGuard::Arm(int fd, const termios& saved) {
  // The attributes are copied, so the guard keeps its own snapshot whatever happens to the
  // caller's.
  fd_ = fd;
  saved_ = saved;
  armed_ = true;
}

void TerminalModeGuard::Restore() {
  // Disarms before writing, so each Arm leads to at most one restore; TCSADRAIN lets queued output
  // go out first.
  if (!armed_) return;
  armed_ = false;
  ::tcsetattr(fd_, TCSADRAIN, &saved_);
}

// --- StdioChannels -----------------------------------------------------------

const IODescriptor& StdioChannels::ChannelOf(int stream) const {
  // A sharing stream names an earlier stream, which owns its channel (stdout
  // only ever shares stdin's, which is always its own).
  int owner = stream;
  // Follows sameAs links at most twice; for example stderr → stdout → stdin resolves 2 to 1 to 0.
  // The bound also ends the walk if the links ever loop.
  for (int hops = 0; hops < 2 && io[owner].sameAs != kOwnChannel; ++hops) owner = io[owner].sameAs;
  return io[owner];
}

bool StdioChannels::AllTerminals() const {
  // When this holds, SetUpRawMode makes descriptor 0 raw with no output override.
  return io[0].type == TTY_TYPE && io[1].type == TTY_TYPE && io[2].type == TTY_TYPE;
}

// A negative fd does nothing. If a UniqueFd in any channel holds the fd, that holder is reset;
// otherwise the fd is closed directly. Every parentFd entry naming it becomes -1 afterwards.
void StdioChannels::CloseRelayFd(int fd) {
  if (fd < 0) return;
  bool owned = false;
  for (IODescriptor& d : io) {
    for (UniqueFd* u : {&d.master, &d.slave, &d.pipeFds[0], &d.pipeFds[1]}) {
      if (u->get() == fd) {
        u->reset();
        owned = true;
      }
    }
  }
  if (!owned) ::close(fd);
  for (int& p : parentFd)
    if (p == fd) p = -1;
}

void StdioChannels::CloseChildEnds() {
  // Only channel owners are touched, since sharing streams own no ends. A pty drops its slave.
  // Stdin's pipe drops its read end (0), and stdout's and stderr's pipes drop their write end (1),
  // which leaves the relay's sides open.
  for (int i = 0; i < 3; ++i) {
    IODescriptor& d = io[i];
    if (d.sameAs != kOwnChannel) continue;
    if (d.type == TTY_TYPE) {
      d.slave.reset();
    } else {
      d.pipeFds[i == kStdinStream ? 0 : 1].reset();
    }
  }
}

// --- Pure classification -----------------------------------------------------

int WindowSizeStream(const std::array<IOType, 3>& types) {
  // Returns the first terminal stream in stdin, stdout, stderr order, or -1 when none is a
  // terminal; for {PIPE, TTY, TTY} that is 1.
  for (int stream = 0; stream < 3; ++stream)
    if (types[stream] == TTY_TYPE) return stream;
  return -1;
}

std::array<StreamClass, 3> ClassifyStreams(const std::array<StdioFacts, 3>& f) {
  // Each stream starts as a terminal or a pipe on its own channel, and sharers are then linked.
  // Stdout joins stdin when both are terminals with the same name. A pipe stderr joins stdout on
  // the same device and inode. A terminal stderr joins stdin by name first, otherwise stdout.
  std::array<StreamClass, 3> c{};
  for (int i = 0; i < 3; ++i) c[i].type = f[i].isTty ? TTY_TYPE : PIPE_TYPE;

  if (c[1].type == TTY_TYPE && c[0].type == TTY_TYPE && f[0].ttyName == f[1].ttyName)
    c[1].sameAs = kSameAsStdin;

  if (c[2].type == PIPE_TYPE) {
    // The same file as standard output: one pipe carries both.
    if (f[1].statOk && f[2].statOk && f[1].dev == f[2].dev && f[1].ino == f[2].ino)
      c[2].sameAs = kSameAsStdout;
  } else if (c[0].type == TTY_TYPE && f[0].ttyName == f[2].ttyName) {
    c[2].sameAs = kSameAsStdin;
  } else if (c[1].type == TTY_TYPE && f[1].ttyName == f[2].ttyName) {
    c[2].sameAs = kSameAsStdout;
  }
  return c;
}

// --- Operations --------------------------------------------------------------

void ClassifyStdio(StdioChannels& ch) {
  // Facts for 0, 1 and 2 are gathered first, because a stream's class depends on the others. Only
  // terminal streams get a parent tty name and saved attributes, which RestoreTerminal later
  // writes back. Child names are cleared here for OpenChannels to fill.
  std::array<StdioFacts, 3> facts = {FactsOf(0), FactsOf(1), FactsOf(2)};
  std::array<StreamClass, 3> classes = ClassifyStreams(facts);
  for (int i = 0; i < 3; ++i) {
    IODescriptor& d = ch.io[i];
    d.type = classes[i].type;
    d.sameAs = classes[i].sameAs;
    d.childTtyName.clear();
    if (d.type == TTY_TYPE) {
      d.parentTtyName = facts[i].ttyName;
      ::tcgetattr(i, &d.savedAttributes);
    } else {
      d.parentTtyName.clear();
    }
  }
}

int OpenChannels(StdioChannels& ch) {
  QLog(SL_TRACE, "opening pty");
  // Set before any step, so it is true even when a later step fails.
  ch.opened = true;

  // Standard input: its own pty or pipe; the relay writes.
  IODescriptor& in = ch.io[0];
  // Streams are opened in order because stdout and stderr may take an earlier stream's child tty
  // name. parentFd ends up as the relay's side of each channel: stdin's master or pipe write end,
  // and the master or pipe read end for stdout and stderr. Each is made non-blocking, and the
  // first error is returned.
  if (in.type == TTY_TYPE) {
    if (int err = OpenStreamPty(ch, 0)) return err;
    ch.parentFd[0] = in.master.get();
  } else {
    QLog(SL_TRACE, "opening pipes for stdin");
    if (int err = OpenPipe(in.pipeFds[0], in.pipeFds[1])) return err;
    QLog(SL_TRACE, "The pipes for child stdin(fd[0]=%d, fd[1]=%d)", in.pipeFds[0].get(),
         in.pipeFds[1].get());
    // The relay writes into fd[1]; the child reads from fd[0].
    ch.parentFd[0] = in.pipeFds[1].get();
  }
  SetNonBlocking(ch.parentFd[0]);

  // Standard output: the relay reads.
  IODescriptor& out = ch.io[1];
  if (out.type == TTY_TYPE) {
    if (out.sameAs == kOwnChannel) {
      if (int err = OpenStreamPty(ch, 1)) return err;
    } else {
      // Sharing stdin's terminal means no new pty; stdout only takes stdin's child tty name.
      out.childTtyName = in.childTtyName;
      QLog(SL_TRACE,
           "The stdout and stdin are refered to the identical terminal device:parent process tty "
           "name(%s), child process tty name(%s).",
           out.parentTtyName.c_str(), out.childTtyName.c_str());
    }
    ch.parentFd[1] = ch.Master(1);
  } else {
    QLog(SL_TRACE, "opening pipes for stdout");
    if (int err = OpenPipe(out.pipeFds[0], out.pipeFds[1])) return err;
    QLog(SL_TRACE, "The pipes for child stdout(fd[0]=%d, fd[1]=%d)", out.pipeFds[0].get(),
         out.pipeFds[1].get());
    ch.parentFd[1] = out.pipeFds[0].get();
  }
  SetNonBlocking(ch.parentFd[1]);

  // Standard error: the relay reads.
  IODescriptor& err = ch.io[2];
  if (err.type == TTY_TYPE) {
    if (err.sameAs == kOwnChannel) {
      if (int e = OpenStreamPty(ch, 2)) return e;
    } else if (err.sameAs == kSameAsStdin) {
      err.childTtyName = in.childTtyName;
      QLog(SL_TRACE,
           "The stderr and stdin are refered to the identical terminal device.:parent process tty "
           "name(%s), child process tty name(%s).",
           err.parentTtyName.c_str(), err.childTtyName.c_str());
    } else {
      err.childTtyName = out.childTtyName;
      QLog(SL_TRACE,
           "The stderr and stdout are refered to the identical terminal device.:parent process "
           "tty name(%s), child process tty name(%s).",
           err.parentTtyName.c_str(), err.childTtyName.c_str());
    }
    ch.parentFd[2] = ch.Master(2);
  } else {
    if (err.sameAs == kOwnChannel) {
      QLog(SL_TRACE, "opening pipes for stderr");
      if (int e = OpenPipe(err.pipeFds[0], err.pipeFds[1])) return e;
      QLog(SL_TRACE, "The pipes for stderr(fd[0]=%d, fd[1]=%d)", err.pipeFds[0].get(),
           err.pipeFds[1].get());
    } else {
      QLog(SL_TRACE, "The stderr and stdout are refered to the identical file.");
    }
    // For a shared pipe this end may be negative, which the next line guards before
    // SetNonBlocking.
    ch.parentFd[2] = ch.PipeEnd(2, 0);
  }
  if (ch.parentFd[2] >= 0) SetNonBlocking(ch.parentFd[2]);
  return 0;
}

// The window size is read from descriptor 1 only when stdout is a terminal. A failed TIOCGWINSZ or
// a stdout that is not a terminal falls back to 24 rows by 80 columns. Only the terminal case
// records the parent tty name and, with qmsh.loginrecord on, the child's tty name.
void MeasureWindowSize(StdioChannels& ch, Session& s) {
  const IODescriptor& out = ch.io[1];
  if (out.type == TTY_TYPE) {
    QLog(SL_TRACE, "getting current window size");
    winsize ws{};
    if (::ioctl(1, TIOCGWINSZ, &ws) == 0) {
      ch.windowSize = ws;
      QLog(SL_DEBUG, "Current window size: %d %d %d %d", ws.ws_row, ws.ws_col, ws.ws_xpixel,
           ws.ws_ypixel);
    } else {
      int e = errno;
      QLog(SL_DEBUG,
           "Unable to get window size information, continuing anyway. But window size will be "
           "set to default value(80 cols, 24 rows) to avoid undefined value. (%d:%s)",
           e, std::strerror(e));
      ch.windowSize = winsize{24, 80, 0, 0};
    }
    s.parentTty = out.parentTtyName;
    if (s.GetBool("qmsh.loginrecord", false)) s.loginRecordTty = out.childTtyName;
  } else {
    ch.windowSize = winsize{24, 80, 0, 0};
    QLog(SL_DEBUG, "StdOut is not a tty, window size was set to default value(80 cols, 24 rows)");
  }
}

void SetUpRawMode(StdioChannels& ch, Session& s) {
  // The guard is armed with the saved attributes before raw mode is set, so a restore always has
  // the original settings.
  if (ch.AllTerminals()) {
    QLog(SL_DEBUG, "All STDIN, STDOUT and STDERR are TTY_TYPE. Make tty to rawmode.");
    ch.rawGuard.Arm(0, ch.io[0].savedAttributes);
    SetTtyRaw(0, 0);
    return;
  }
  if (ch.io[0].type == TTY_TYPE) {
    // The user types into a terminal that feeds the real shell's pty, whose
    // line discipline echoes and edits: left cooked, this terminal would do
    // both a second time. Output that does not come through the relay's pty
    // (a pipeline reader writing to this terminal) still needs the
    // terminal's output processing, so only where standard output is this
    // very terminal is it turned off.
    unsigned override = ch.io[1].sameAs == kSameAsStdin ? 0 : OPOST;
    QLog(SL_DEBUG, "STDIN is TTY_TYPE and feeds a pty. Make tty to rawmode.  oflag override=0x%x",
         override);
    ch.rawGuard.Arm(0, ch.io[0].savedAttributes);
    SetTtyRaw(0, override);
    return;
  }
  // The audit target's membership in the opener list decides whether /dev/tty is made raw at all.
  ch.devTtyOpener = LookupInList(kDevTtyOpenerList, s.auditTarget, kDevTtyOpenerDefault);
  if (!ch.devTtyOpener) {
    QLog(SL_DEBUG, "The audit target (%s) is not a /dev/tty opener. Will not make tty to rawmode.",
         s.auditTarget.c_str());
    return;
  }
  // O_NOCTTY keeps /dev/tty from becoming a controlling terminal, and O_CLOEXEC keeps it out of
  // exec'd programs.
  ch.devTty.reset(::open(vqm::paths::kDevTty, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!ch.devTty) {
    int e = errno;
    QLog(SL_DEBUG, "Open /dev/tty failed: %d - %s", e, std::strerror(e));
    return;
  }
  ::tcgetattr(ch.devTty.get(), &ch.devTtySavedAttributes);
  // With /dev/tty, output processing is kept when stdout is a pipe and left off by raw mode when
  // stdout is a terminal.
  unsigned override = ch.io[1].type == PIPE_TYPE ? OPOST : 0;
  QLog(SL_DEBUG,
       "The audit target (%s) is a /dev/tty opener. Make tty to rawmode.  oflag override=0x%x",
       s.auditTarget.c_str(), override);
  ch.rawGuard.Arm(ch.devTty.get(), ch.devTtySavedAttributes);
  SetTtyRaw(ch.devTty.get(), override);
}

void RestoreTerminal(StdioChannels& ch) {
  int fd = -1;
  const termios* saved = nullptr;
  // /dev/tty takes precedence if it was opened; otherwise the first terminal among 0 to 2 is
  // restored.
  if (ch.devTty) {
    fd = ch.devTty.get();
    saved = &ch.devTtySavedAttributes;
  } else {
    for (int i = 0; i < 3 && fd < 0; ++i) {
      if (ch.io[i].type == TTY_TYPE) {
        fd = i;
        saved = &ch.io[i].savedAttributes;
      }
    }
  }
  if (fd >= 0) {
    QLog(SL_TRACE, "resetting tty attributes");
    // TCSADRAIN, not TCSAFLUSH: keys typed ahead belong to whatever reads
    // the terminal next (the login's parent shell).
    if (::tcsetattr(fd, TCSADRAIN, saved) != 0) {
      int e = errno;
      QLog(SL_DEBUG, "reset tty attributes failed: %d - %s", e, std::strerror(e));
    } else {
      termios now{};
      // Re-reads the attributes and compares them byte for byte with the saved ones, logging when
      // they differ.
      if (::tcgetattr(fd, &now) != 0 || std::memcmp(&now, saved, sizeof now) != 0)
        QLog(SL_DEBUG,
             "reset tty attributes failed - some of the attributes are not set properly.");
    }
  }
  // Afterwards, every pty, pipe and /dev/tty descriptor is closed and parentFd is left at -1.
  ch.rawGuard.Disarm();
  ch.devTty.reset();
  for (IODescriptor& d : ch.io) {
    d.master.reset();
    d.slave.reset();
    d.pipeFds[0].reset();
    d.pipeFds[1].reset();
  }
  ch.parentFd = {-1, -1, -1};
}

void CloseOpenedChannels(StdioChannels& ch) {
  QLog(SL_TRACE, "Close opened pipe or pty by vqmsh.");
  constexpr const char* kClose[3] = {"Close stdin.", "Close stdout.", "Close stderr."};
  for (int i = 0; i < 3; ++i) {
    QLog(SL_TRACE, "%s", kClose[i]);
    IODescriptor& d = ch.io[i];
    // Sharers are skipped, so each descriptor is closed once, through its owner.
    if (d.sameAs != kOwnChannel) continue;
    if (d.type == PIPE_TYPE) {
      // SIGPIPE is set to be ignored only while this pipe branch runs, and SIGHUP likewise for the
      // pty branch below.
      ScopedSignalDisposition ignorePipe(SIGPIPE, SIG_IGN);
      QLog(SL_DEBUG, "IO type PIPE. pipe[0]:%d pipe[1]:%d", d.pipeFds[0].get(), d.pipeFds[1].get());
      d.pipeFds[0].reset();
      d.pipeFds[1].reset();
    } else {
      ScopedSignalDisposition ignoreHup(SIGHUP, SIG_IGN);
      QLog(SL_DEBUG, "IO type TTY. master:%d slave:%d", d.master.get(), d.slave.get());
      d.master.reset();
      d.slave.reset();
    }
  }
  ch.parentFd = {-1, -1, -1};
}

int OpenPty(UniqueFd* master, UniqueFd* slave, std::span<char> name, const termios* attributes,
            const winsize* size) {
  // Returns 0 with master and slave filled, or -1 with errno set. Grant and unlock failures are
  // only logged.
  if (!master || !slave || name.empty()) {
    errno = EINVAL;
    return -1;
  }
  // Starts empty, so a failure before ptsname_r leaves no stale text.
  name[0] = '\0';
  // O_NOCTTY: a relay started without a controlling terminal (a session
  // leader under sshd) must not take the pty as its own, or the child could
  // not make it the real shell's controlling terminal.
  UniqueFd m(::open(vqm::paths::kPtmx, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!m) {
    {
      ErrnoKeeper keep;
      QLog(SL_DEBUG, "Unable to open /dev/ptmx, trying /dev/ptc");
    }
    m.reset(::open(vqm::paths::kPtc, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!m) {
      // Keeps the errno of the failed /dev/ptc open for the caller across the log call.
      ErrnoKeeper keep;
      QLog(SL_ERROR,
           "Quillmark was unable to open either pty master /dev/ptmx or /dev/ptc, and is unable "
           "to continue with creation of subshell pty.");
      return -1;
    }
  }
  if (::grantpt(m.get()) != 0) {
    int e = errno;
    QLog(SL_WARNING, "Grant access to slave pty failed. %s (errno=%d)\n", std::strerror(e), e);
  }
  if (::unlockpt(m.get()) != 0) {
    int e = errno;
    QLog(SL_WARNING, "Unlock pty pair failed. %s (errno=%d)\n", std::strerror(e), e);
  }
  // On failure the name is emptied, and the slave open below then fails.
  if (::ptsname_r(m.get(), name.data(), name.size()) != 0) name[0] = '\0';
  // Forces termination even when ptsname_r filled the whole span.
  name[name.size() - 1] = '\0';
  QLog(SL_DEBUG, "Granted and unlocked pty: %s\n", name.data());

  UniqueFd s(::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!s) {
    int e = errno;
    QLog(SL_ERROR,
         "Quillmark was unable to open a file handle on %s, system call open() returned error: %s "
         "(%d)",
         name.data(), std::strerror(e), e);
    *master = std::move(m);
    // errno was taken before logging and is set again so the caller sees the open's error.
    errno = e;
    return -1;
  }
  // Nobody has written to a pty this fresh: flushing discards nothing.
  if (attributes) ::tcsetattr(s.get(), TCSAFLUSH, attributes);
  // Optional attributes and size go to the slave before it is handed to the caller.
  if (size) ::ioctl(s.get(), TIOCSWINSZ, size);
  PushStreamsModules(s.get());
  *master = std::move(m);
  *slave = std::move(s);
  return 0;
}

void SetTtyRaw(int fd, unsigned oflagOverride) {
  QLog(SL_TRACE, "setting tty to raw mode");
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  // cfmakeraw clears OPOST among other flags; a nonzero override ORs bits back into c_oflag, for
  // example OPOST to keep output processing.
  if (oflagOverride != 0) t.c_oflag |= oflagOverride;
  // Keys typed before the session started stay queued for the real shell.
  ::tcsetattr(fd, TCSADRAIN, &t);
}

int SetChildTerminal(int fd, const termios* attributes, const winsize* size) {
  // Returns 1 without touching fd when either argument is null. Otherwise it returns 0 even if
  // setting the attributes or size fails, which is only logged.
  if (!attributes || !size) return 1;
  QLog(SL_TRACE, "setting parents terminal attributes");
  // Not TCSAFLUSH: the relay starts relaying when it lets the child go, so
  // keys the user typed ahead may already wait in this terminal.
  if (::tcsetattr(fd, TCSADRAIN, attributes) != 0) {
    int e = errno;
    QLog(SL_DEBUG, "Unable to set terminal attributes, continuing anyway. (%d:%s)", e,
         std::strerror(e));
  }
  if (::ioctl(fd, TIOCSWINSZ, size) != 0) {
    int e = errno;
    QLog(SL_DEBUG, "Unable to set window size information, continuing anyway. (%d:%s)", e,
         std::strerror(e));
  }
  return 0;
}
