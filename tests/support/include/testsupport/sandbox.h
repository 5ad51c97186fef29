// A private view of the machine for tests that touch the system's fixed
// paths.
//
// A Sandbox is a mount namespace (plus a user namespace when the tests do not
// run as root) in which /etc, /var, /usr and /run (and /bin, /sbin where they
// are real directories rather than links into /usr) are writable overlays
// over the host's directories, with the changes kept in a tmpfs that lives
// only as long as the namespace. Tests may therefore write
// /etc/veltraneqm/veltraneqm.conf, root-owned list files, extra /etc/passwd
// entries, /var/veltraneqm/... or /usr/share/veltranekx/bin/... freely and in
// parallel; the host never changes. Mounts below those directories on the
// host (for example container-managed /etc/hosts) are not visible inside.
//
// /dev inside is a small tmpfs: the host's null, zero, full, random, urandom
// and tty bound in (tty only where the host allows it), a private devpts
// instance on /dev/pts ("newinstance,ptmxmode=0666") with /dev/ptmx a link
// to pts/ptmx, so ptys opened inside belong to the sandbox, /dev/shm, the
// /dev/fd and /dev/std* links, and /dev/log: a datagram socket owned by the
// test process, so syslog(3) lines from code inside can be awaited with
// WaitForSyslog. /proc, /sys, /tmp and the rest are the host's.
//
// The namespace persists for the Sandbox's lifetime: every Run, Start and
// Spawn joins the same one, so a helper daemon and the program under test see
// the same files and sockets. Code runs inside only in forked children (mount
// namespaces cannot be switched per thread); the test process itself stays
// outside. Destruction kills whatever still runs in the namespace, and
// removes the temporary directory.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/unique_fd.h"

namespace vqm::testsupport {

// One /etc/passwd line: name:x:uid:gid:gecos:home:shell.
struct PasswdEntry {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string gecos;
  std::string home = "/";
  std::string shell = "/bin/sh";

  std::string ToLine() const;  // without the newline
};

// One datagram received on the sandbox's /dev/log, split the way syslog(3)
// formats it: "<PRI>Mmm dd hh:mm:ss ident[pid]: message". Fields that are
// absent keep their defaults; `raw` is always the whole datagram.
struct SyslogRecord {
  std::string raw;
  int facility = -1;  // LOG_FAC(pri) << 3, comparable with LOG_AUTH etc.
  int severity = -1;  // LOG_PRI(pri): LOG_ERR, LOG_INFO, ...
  std::string ident;  // e.g. "vqm.qmsh"
  pid_t pid = 0;      // with LOG_PID
  std::string message;
};

// Parses one syslog datagram (exposed for tests of the parser).
SyslogRecord ParseSyslogRecord(std::string_view datagram);

// Options of Sandbox::Run / Exec / Start.
struct RunOptions {
  Millis timeout = kDefaultTimeout;
  // Run under these ids (needs RunningAsRealRoot()).
  std::optional<Credentials> credentials;
  // Working directory inside; empty is "/".
  std::string cwd;
  // Environment for Exec (Run and Start callbacks keep the test's).
  std::vector<std::string> env = MinimalEnv();
};

class Sandbox {
 public:
  // Creates the namespace and its mounts. Throws HarnessError (with the
  // failing step) when that is impossible on this machine.
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // --- Running code inside -------------------------------------------------

  // Runs `body` in a forked child inside the sandbox and waits for it; its
  // return value is the exit status (see SpawnOptions::body for exceptions
  // and gtest assertions). Stdout and stderr are captured (RunCaptured).
  RunResult Run(std::function<int()> body, const RunOptions& options = {});
  // Executes argv (argv[0] is the program's path) inside and waits for it.
  RunResult Exec(std::vector<std::string> argv, const RunOptions& options = {});
  // Starts `body` inside without waiting (a helper daemon, say). Stdin is
  // /dev/null, stdout/stderr are pipes readable through the Process.
  Process Start(std::function<int()> body, const RunOptions& options = {});
  // For a program on a pty and other shapes: Spawn(options) with
  // options.sandbox = this.

  // --- Files inside (each runs a short child; throws HarnessError) ---------

  // Creates or replaces a regular file with this content, mode and owner
  // (the mode is applied exactly, regardless of umask).
  void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644,
                 uid_t uid = 0, gid_t gid = 0);
  // Creates a directory and any missing parents (parents root-owned 0755;
  // the last one gets mode and owner). An existing directory is adjusted.
  void MakeDir(const std::string& path, mode_t mode = 0755, uid_t uid = 0, gid_t gid = 0);
  // Creates a symbolic link `path` -> `target` (replacing an existing one).
  void Symlink(const std::string& target, const std::string& path);
  // Removes a file, link or directory tree; a missing path is not an error.
  void Remove(const std::string& path);
  // The content of a file, or nullopt when it cannot be read.
  std::optional<std::string> ReadFile(const std::string& path);
  // lstat() of a path inside, or nullopt when it does not exist.
  std::optional<struct stat> Stat(const std::string& path);
  // Appends a line to the sandbox's /etc/passwd.
  void AddPasswdEntry(const PasswdEntry& entry);

  // --- Sockets owned by the test -----------------------------------------

  // Creates an AF_UNIX socket of `type` (SOCK_STREAM: listening, backlog 16;
  // SOCK_DGRAM: bound) in the test process and makes it appear at
  // `sandbox_path` inside (mode 0666, parent directories created), so a
  // fake daemon can run in a thread of the test. Non-blocking, close-on-exec.
  UniqueFd BindUnixSocket(const std::string& sandbox_path, int type = SOCK_STREAM);

  // --- /dev/log -------------------------------------------------------------

  // Reads every datagram waiting on /dev/log without blocking. Called by
  // every wait loop of the harness too, so senders never block on a full
  // socket while the test waits for something else.
  void DrainSyslog() const;
  // Every record received so far, oldest first.
  std::vector<SyslogRecord> SyslogRecords() const;
  // Waits for a record whose raw text contains `substring` / matches `re`
  // (std::regex_search), looking at records received after the last match of
  // either (expect-style) or at all records when `from_start` is set.
  std::optional<SyslogRecord> WaitForSyslog(std::string_view substring,
                                            Millis timeout = kDefaultTimeout,
                                            bool from_start = false);
  std::optional<SyslogRecord> WaitForSyslogRegex(const std::regex& re,
                                                 Millis timeout = kDefaultTimeout,
                                                 bool from_start = false);
  // The pattern is compiled as an ECMAScript std::regex.
  std::optional<SyslogRecord> WaitForSyslogRegex(std::string_view pattern,
                                                 Millis timeout = kDefaultTimeout,
                                                 bool from_start = false);

  // --- Plumbing -------------------------------------------------------------

  // Moves the calling process into the sandbox (user namespace first, when
  // there is one, then the mount namespace; cwd becomes "/"). Only for a
  // freshly forked single-threaded child; async-signal-safe. Returns 0 or
  // -errno.
  int EnterFromChild() const noexcept;
  // The temporary directory on the host that backs this sandbox.
  const std::string& host_dir() const { return host_dir_; }
  // Inode of the mount namespace (as in /proc/PID/ns/mnt).
  ino_t namespace_id() const { return ns_id_; }
  // Directories overlaid writable; any other directory named in the header

  // tests/support/README.md).
  const std::vector<std::string>& overlaid() const { return overlaid_; }
  // The descriptor of the /dev/log socket (for callers polling themselves).
  int syslog_fd() const { return syslog_.get(); }

 private:
  void KillEverythingInside();

  std::string host_dir_;
  UniqueFd user_ns_;
  UniqueFd mnt_ns_;
  ino_t ns_id_ = 0;
  UniqueFd syslog_;
  mutable std::vector<SyslogRecord> syslog_records_;
  std::size_t syslog_cursor_ = 0;
  std::vector<std::string> overlaid_;
  int socket_counter_ = 0;
};

}  // namespace vqm::testsupport
