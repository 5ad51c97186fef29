// Child processes driven by tests: programs on a real pseudo-terminal (the
// way a user's terminal runs a login shell) or on pipes, and test callbacks
// run in a forked child.
//
// Every wait has a deadline; a child that outlives its deadline is killed
// (SIGKILL to its process group) and reported as timed out, so no test hangs.
// The harness never needs a terminal of its own: the pty is created for the
// child, which becomes a session leader with that pty as its controlling
// terminal.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/unique_fd.h"

namespace vqm::testsupport {

class Sandbox;

using Millis = std::chrono::milliseconds;
inline constexpr Millis kDefaultTimeout{10'000};

// A failure of the harness itself (set-up, fork, exec, a broken pipe to the
// child). Thrown from the parent side only; gtest reports it as a failure.
class HarnessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when the test runs with uid 0 in the initial user namespace, so it can
// switch a child to other uids/gids. Tests that need that do
//   if (!RunningAsRealRoot()) GTEST_SKIP() << "needs root";
bool RunningAsRealRoot();

// Ids a child switches to before it opens its terminal and executes.
struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups; empty clears them
};

// How a child ended, as the harness observed it.
struct ExitStatus {
  enum class Kind { kExited, kSignaled, kTimedOut };
  Kind kind = Kind::kTimedOut;
  // Exit code when kExited; -1 otherwise, so that a test checking only the
  // code never mistakes a child that hung or was killed for a clean exit.
  int code = -1;
  int signal = 0;  // terminating signal when kSignaled
  bool core_dumped = false;

  static ExitStatus Exited(int code);
  static ExitStatus Signaled(int sig);
  static ExitStatus TimedOut();
  // From a waitpid() status word (WIFEXITED / WIFSIGNALED).
  static ExitStatus FromWaitStatus(int wstatus);

  bool exited() const { return kind == Kind::kExited; }
  bool signaled() const { return kind == Kind::kSignaled; }
  bool timed_out() const { return kind == Kind::kTimedOut; }

  // Compares kind, code and signal (not core_dumped), so that
  // EXPECT_EQ(p.Wait(), ExitStatus::Exited(3)) reads naturally.
  bool operator==(const ExitStatus& other) const;
  // "exit 3", "signal 15 (Terminated)", "timed out".
  std::string ToString() const;
};
std::ostream& operator<<(std::ostream& os, const ExitStatus& status);

// Which captured output of a child.
enum class Stream { kPty, kStdout, kStderr };

// What a child's descriptor 0, 1 or 2 is connected to.
struct StdioChoice {
  enum class Kind {
    kPty,     // the pty slave (needs SpawnOptions::pty)
    kPipe,    // a pipe to the test: stdin is fed by WriteStdin(), stdout and
              // stderr are captured as Stream::kStdout / Stream::kStderr
    kNull,    // /dev/null
    kFile,    // open(path, flags, mode) in the child's view (inside the
              // sandbox, after switching ids)
    kClosed,  // the descriptor is not open in the child
  };
  Kind kind = Kind::kPty;
  std::string path;  // kFile only
  int flags = 0;     // kFile only, e.g. O_WRONLY | O_CREAT | O_TRUNC
  mode_t mode = 0644;

  static StdioChoice Pty() { return {}; }
  static StdioChoice Pipe() { return {Kind::kPipe, {}, 0, 0644}; }
  static StdioChoice Null() { return {Kind::kNull, {}, 0, 0644}; }
  static StdioChoice Closed() { return {Kind::kClosed, {}, 0, 0644}; }
  static StdioChoice File(std::string path, int flags, mode_t mode = 0644) {
    return {Kind::kFile, std::move(path), flags, mode};
  }
};

struct WindowSize {
  unsigned short rows = 24;
  unsigned short cols = 80;
  bool operator==(const WindowSize&) const = default;
};

struct SpawnOptions {
  // Program to execute with execve (no PATH search). Unused when `body` is set.
  std::string path;
  // Complete argument vector including argv[0], which may differ from the
  // path (e.g. "-vqmsh" for a login shell). Empty means {path}.
  std::vector<std::string> argv;
  // Exact environment, "NAME=value" each; nothing is inherited from the test.
  // Unused when `body` is set (a callback keeps the test's environment).
  std::vector<std::string> env;
  // Run inside this sandbox (must outlive the Process); null runs on the host.
  const Sandbox* sandbox = nullptr;
  // Switch to these ids (after entering the sandbox, before opening the pty,
  // so the terminal belongs to the user as after a login). Needs
  // RunningAsRealRoot(); Spawn throws otherwise.
  std::optional<Credentials> credentials;
  // Working directory of the child; empty means "/" in a sandbox and the
  // test's own directory on the host.
  std::string cwd;
  // Give the child a new pty as its controlling terminal. The child is always
  // a session leader (setsid); without a pty it has no controlling terminal
  // and StdioChoice::Pty is rejected.
  bool pty = true;
  // Initial terminal mode: raw (cfmakeraw) or the kernel's cooked default
  // (canonical input, echo, ICRNL, OPOST|ONLCR, signals from ^C/^Z/^\).
  bool raw = false;
  WindowSize window;
  // Descriptors 0, 1 and 2; all on the pty by default.
  std::array<StdioChoice, 3> stdio;
  // When set, the child runs this callback instead of executing `path`; its
  // return value is the exit status. An exception escaping it is printed on
  // descriptor 2 and gives status 125. gtest assertions inside the callback
  // do not reach the test: report through the status or the output.
  std::function<int()> body;
};

// A running (or finished) child. Output on the pty and on stdout/stderr pipes
// is collected into transcripts whenever the test calls Output, WaitFor*,
// Type, Wait or Pump; the transcripts keep everything from the start.
// Move-only; destroying a child that still runs kills its process group with
// SIGKILL and reaps it.
class Process {
 public:
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  bool has_pty() const { return master_.valid(); }
  // The pty master owned by the test (-1 without a pty).
  int master_fd() const { return master_.get(); }
  // The slave's name as the child sees it, "/dev/pts/N"; empty without a pty.
  const std::string& pty_name() const { return pty_name_; }

  // Types `keys` into the terminal (writes to the master) / writes `data` to
  // the stdin pipe. Keeps collecting output while the child is slow to read.
  // Throws HarnessError when the deadline passes or the other end is gone.
  void Type(std::string_view keys, Millis timeout = kDefaultTimeout);
  void WriteStdin(std::string_view data, Millis timeout = kDefaultTimeout);
  // Closes the test's end of the stdin pipe (end of file for the child).
  void CloseStdin();

  // Terminal mode of the pty, changed as a terminal emulator would (on the
  // master; the line discipline is shared with the slave).
  void SetRaw(bool raw);
  struct termios Attributes() const;
  // Resizes the terminal with TIOCSWINSZ on the master; the kernel then sends
  // SIGWINCH to the terminal's foreground process group.
  void SetWindowSize(WindowSize size);
  WindowSize GetWindowSize() const;

  // Collects output, waiting up to `timeout` for the first new bytes.
  void Pump(Millis timeout = Millis{0});

  // Everything received on `stream` so far (collects pending output first).
  const std::string& Output(Stream stream = Stream::kPty);
  // Waits until `text` appears on `stream` after the stream's cursor, then
  // moves the cursor past it, so consecutive waits match consecutive
  // occurrences (expect-style). False on timeout or when the stream ended
  // without it; the cursor then stays.
  bool WaitFor(std::string_view text, Millis timeout = kDefaultTimeout,
               Stream stream = Stream::kPty);
  // Same with a regular expression (std::regex_search); returns the match
  // and its groups ([0] is the whole match) or nullopt. The pattern form
  // compiles an ECMAScript std::regex here (an invalid pattern throws
  // std::regex_error).
  std::optional<std::vector<std::string>> WaitForRegex(const std::regex& re,
                                                       Millis timeout = kDefaultTimeout,
                                                       Stream stream = Stream::kPty);
  std::optional<std::vector<std::string>> WaitForRegex(std::string_view pattern,
                                                       Millis timeout = kDefaultTimeout,
                                                       Stream stream = Stream::kPty);
  // Position of the cursor of `stream` in Output(stream); Skip moves it to
  // the end (ignore what arrived so far).
  std::size_t cursor(Stream stream = Stream::kPty) const;
  void Skip(Stream stream = Stream::kPty);
  // True once `stream` reached end of file (for the pty: every slave closed).
  bool AtEof(Stream stream = Stream::kPty) const;

  // kill(pid, sig) / kill(-pgid, sig). False when the child is already reaped.
  bool Signal(int sig);
  bool SignalGroup(int sig);

  // Non-blocking: the status once the child has been reaped.
  std::optional<ExitStatus> TryWait();
  // Waits for the child to exit, collecting output meanwhile, then collects
  // what it wrote before exiting (up to end of file on every stream or a
  // short grace period, for descendants that keep the pty open). On timeout
  // the process group is killed and ExitStatus::TimedOut() returned. Calling
  // it again returns the same status.
  ExitStatus Wait(Millis timeout = kDefaultTimeout);

 private:
  friend Process Spawn(SpawnOptions options);
  Process() = default;

  struct Channel {
    UniqueFd fd;
    std::string data;
    std::size_t cursor = 0;
    bool eof = false;
  };
  Channel& channel(Stream stream);
  const Channel& channel(Stream stream) const;
  // Polls every open stream, the child and the sandbox's syslog socket once,
  // for at most `timeout`; returns true if anything happened.
  // When `write_fd` is set, also returns as soon as it is writable.
  bool PollOnce(Millis timeout, int write_fd = -1);
  void WriteAll(int fd, std::string_view data, Millis timeout, const char* what);
  void Reap(bool block);
  void Kill();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd master_;
  UniqueFd stdin_;
  std::string pty_name_;
  struct termios cooked_ {};  // the terminal's mode before any SetRaw
  Channel pty_out_;
  Channel stdout_;
  Channel stderr_;
  const Sandbox* sandbox_ = nullptr;
  std::optional<ExitStatus> status_;
};

// Starts a child as `options` describe. Throws HarnessError when the options
// are inconsistent or the child's set-up (entering the sandbox, switching ids,
// opening the pty, exec) fails; the message names the failing step and errno.
// The child is killed when the thread that spawned it ends (PR_SET_PDEATHSIG),
// so that a test runner killed from outside leaves nothing behind: spawn from
// the test's own thread, not from a helper thread that finishes earlier.
Process Spawn(SpawnOptions options);

// A finished child's status and its captured descriptors 1 and 2
// (descriptor 0 was /dev/null).
struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Spawns `options` without a pty, descriptor 0 on /dev/null and 1 and 2 on
// pipes (whatever `options` said about them), waits for it up to `timeout`
// (see Process::Wait) and returns its status and output.
RunResult RunCaptured(SpawnOptions options, Millis timeout = kDefaultTimeout);

// A PATH-only environment, a starting point for SpawnOptions::env:
// {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}.
std::vector<std::string> MinimalEnv();

}  // namespace vqm::testsupport
