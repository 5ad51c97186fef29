// The sandbox keeps the host unchanged, shares one namespace between its
// children, provides a private /dev with a collectable /dev/log, and cleans
// up after itself.
#include "testsupport/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testsupport/scratch.h"

namespace vqm::testsupport {
namespace {

using ::testing::HasSubstr;

// Uses lstat, so a dangling symlink or a socket file also counts as present. It runs in the test
// process, which sees the host tree and not a sandbox's view.
bool HostExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(SandboxTest, WritesInsideStayInside) {
  struct Case {
    std::string path;
    mode_t mode;
  };
  // Each case lies under one of the overlaid top-level directories, and the modes differ so that
  // the mode check cannot pass on a default.
  const Case cases[] = {
      {"/etc/veltraneqm/veltraneqm.conf", 0644},
      {"/etc/veltranekx/apu.lst", 0600},
      {"/var/veltraneqm/noautostart", 0644},
      {"/var/QuillmarkSessionContWithoutQmd", 0644},
      {"/usr/share/veltranekx/bin/qmgetrunlvl", 0755},
      {"/run/vqm-harness-test", 0640},
  };
  // Snapshots of the host taken before any sandbox exists; nullopt for a file the host lacks, so
  // the later comparison also catches a file that appears on the host.
  std::vector<std::optional<std::string>> before;
  for (const Case& c : cases) before.push_back(ReadFileContents(c.path));
  const auto passwd_before = ReadFileContents("/etc/passwd");

  {
    Sandbox sandbox;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      sandbox.WriteFile(c.path, "content of " + c.path + "\n", c.mode);
      EXPECT_EQ(sandbox.ReadFile(c.path), "content of " + c.path + "\n");
      auto st = sandbox.Stat(c.path);
      ASSERT_TRUE(st.has_value());
      // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
      // sticky bits, so the result compares directly with a mode such as 0644.
      EXPECT_EQ(st->st_mode & 07777, c.mode);
      EXPECT_EQ(st->st_uid, 0u);
      // A separate program sees the same file: the namespace persists.
      RunResult cat = sandbox.Exec({"/bin/cat", c.path});
      EXPECT_EQ(cat.status, ExitStatus::Exited(0)) << cat.err;
      EXPECT_EQ(cat.out, "content of " + c.path + "\n");
    }
    sandbox.AddPasswdEntry({"vqmharness", 4242, 4242, "harness", "/", "/bin/sh"});
    auto passwd = sandbox.ReadFile("/etc/passwd");
    ASSERT_TRUE(passwd.has_value());
    // The leading newline makes the entry start its own line, so it cannot have been glued onto
    // the last line of the copied file.
    EXPECT_THAT(*passwd, HasSubstr("\nvqmharness:x:4242:4242:harness:/:/bin/sh\n"));

    // Deleting a host file inside hides it there only.
    sandbox.Remove("/etc/passwd");
    // A missing path makes ReadFile return nullopt rather than throw.
    EXPECT_EQ(sandbox.ReadFile("/etc/passwd"), std::nullopt);

    for (std::size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(ReadFileContents(cases[i].path), before[i]) << cases[i].path;
    }
    // Checked while the sandbox is still alive, and again after its destructor, so neither the
    // live overlay nor the teardown may touch the host.
    EXPECT_EQ(ReadFileContents("/etc/passwd"), passwd_before);
  }
  EXPECT_EQ(ReadFileContents("/etc/passwd"), passwd_before);
}

TEST(SandboxTest, SandboxesAreIsolatedFromEachOther) {
  Sandbox a;
  Sandbox b;
  // Each sandbox has its own namespace, so the same path holds different content in each.
  EXPECT_NE(a.namespace_id(), b.namespace_id());
  a.WriteFile("/etc/veltraneqm/veltraneqm.conf", "log: DEBUG\n");
  b.WriteFile("/etc/veltraneqm/veltraneqm.conf", "log: ERROR\n");
  EXPECT_EQ(a.ReadFile("/etc/veltraneqm/veltraneqm.conf"), "log: DEBUG\n");
  EXPECT_EQ(b.ReadFile("/etc/veltraneqm/veltraneqm.conf"), "log: ERROR\n");
}

TEST(SandboxTest, OverlaysCoverTheFixedPathDirectories) {
  Sandbox sandbox;
  // These four are the roots of every fixed path used in the first test's cases.
  for (const char* dir : {"/etc", "/var", "/usr", "/run"}) {
    EXPECT_THAT(sandbox.overlaid(), ::testing::Contains(std::string(dir)));
  }
}

TEST(SandboxTest, FileHelpers) {
  Sandbox sandbox;
  // The parent /var/veltraneqm does not exist yet, so MakeDir creates it, with 0755 as checked
  // below.
  sandbox.MakeDir("/var/veltraneqm/spool", 0700, 0, 0);
  auto dir = sandbox.Stat("/var/veltraneqm/spool");
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(S_ISDIR(dir->st_mode));
  EXPECT_EQ(dir->st_mode & 07777, 0700u);
  auto parent = sandbox.Stat("/var/veltraneqm");
  ASSERT_TRUE(parent.has_value());
  EXPECT_EQ(parent->st_mode & 07777, 0755u);

  // Replacing a link replaces the link, never the file it points to.
  sandbox.WriteFile("/etc/veltranekx/target", "keep\n");
  sandbox.Symlink("/etc/veltranekx/target", "/etc/veltranekx/uid.ignore");
  auto link = sandbox.Stat("/etc/veltranekx/uid.ignore");
  ASSERT_TRUE(link.has_value());
  EXPECT_TRUE(S_ISLNK(link->st_mode));
  EXPECT_EQ(sandbox.ReadFile("/etc/veltranekx/uid.ignore"), "keep\n");
  // 04755 includes the setuid bit, which must survive on the regular file that replaces the link.
  sandbox.WriteFile("/etc/veltranekx/uid.ignore", "new\n", 04755);
  EXPECT_EQ(sandbox.ReadFile("/etc/veltranekx/target"), "keep\n");
  auto replaced = sandbox.Stat("/etc/veltranekx/uid.ignore");
  ASSERT_TRUE(replaced.has_value());
  EXPECT_TRUE(S_ISREG(replaced->st_mode));
  EXPECT_EQ(replaced->st_mode & 07777, 04755u);

  // A missing path gives nullopt from Stat, not an exception.
  EXPECT_EQ(sandbox.Stat("/etc/veltranekx/missing"), std::nullopt);
  // Removing a directory takes its contents with it, and removing a path that is already gone does
  // not throw.
  sandbox.Remove("/etc/veltranekx");
  EXPECT_EQ(sandbox.Stat("/etc/veltranekx/target"), std::nullopt);
  sandbox.Remove("/etc/veltranekx");  // already gone: fine

  // /proc/version is a file, so nothing can be created beneath it; WriteFile reports this by
  // throwing instead of returning quietly.
  EXPECT_THROW(sandbox.WriteFile("/proc/version/x", "x"), HarnessError);
}

TEST(SandboxTest, RunReportsStatusAndOutput) {
  Sandbox sandbox;
  // The lambda's return value becomes the exit status, and stdout and stderr are captured apart.
  // The text has no newline, so it arrives only if buffered stdout is flushed at exit.
  RunResult r = sandbox.Run([] {
    std::printf("to stdout");
    std::fprintf(stderr, "to stderr");
    return 7;
  });
  EXPECT_EQ(r.status, ExitStatus::Exited(7));
  EXPECT_EQ(r.out, "to stdout");
  EXPECT_EQ(r.err, "to stderr");

  // An exception escaping the body becomes exit status 125, with its message on stderr.
  RunResult thrown = sandbox.Run([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(thrown.status, ExitStatus::Exited(125));
  EXPECT_THAT(thrown.err, HasSubstr("boom"));

  RunOptions short_deadline;
  short_deadline.timeout = Millis{200};
  // pause never returns without a signal, so only the 200 ms deadline ends this child, and its
  // status reports the time-out instead of an exit.
  RunResult hung = sandbox.Run(
      [] {
        ::pause();
        return 0;
      },
      short_deadline);
  EXPECT_TRUE(hung.status.timed_out());

  // A program that cannot be run throws in the caller instead of yielding a failing status.
  EXPECT_THROW(sandbox.Exec({"/nonexistent/program"}), HarnessError);
}

TEST(SandboxTest, PrivateDev) {
  Sandbox sandbox;
  struct stat host_pts {};
  ASSERT_EQ(::stat("/dev/pts", &host_pts), 0);
  // Only the exit status reaches the test, so each failed check returns its own code from 10 to
  // 15.
  RunResult r = sandbox.Run([&host_pts] {
    struct stat pts {};
    if (::stat("/dev/pts", &pts) != 0) return 10;
    // The same st_dev as the host's means the host's devpts is visible rather than a fresh
    // instance.
    if (pts.st_dev == host_pts.st_dev) return 11;  // not a devpts of our own
    char link[64] = {};
    // Reads one byte less than the buffer because readlink adds no terminating zero. The link must
    // point into the private devpts.
    if (::readlink("/dev/ptmx", link, sizeof link - 1) < 0 || std::strcmp(link, "pts/ptmx") != 0) {
      return 12;
    }
    for (const char* dev : {"/dev/null", "/dev/zero", "/dev/urandom", "/dev/full"}) {
      struct stat st {};
      if (::stat(dev, &st) != 0 || !S_ISCHR(st.st_mode)) return 13;
    }
    int fd = ::open("/dev/null", O_WRONLY);
    if (fd < 0 || ::write(fd, "x", 1) != 1) return 14;
    ::close(fd);
    struct stat log {};
    // /dev/log must be a socket, since the syslog tests collect lines from it.
    if (::stat("/dev/log", &log) != 0 || !S_ISSOCK(log.st_mode)) return 15;
    return 0;
  });
  EXPECT_EQ(r.status, ExitStatus::Exited(0)) << r.err;
}

TEST(SandboxTest, SyslogLinesAreCollected) {
  Sandbox sandbox;
  // LOG_PID puts the sender's pid into each line; the child also prints its own pid so the test
  // can compare the two.
  RunResult r = sandbox.Run([] {
    ::openlog("vqm.qmsh", LOG_PID, LOG_AUTH);
    ::syslog(LOG_WARNING, "first %d", 1);
    ::syslog(LOG_ERR, "second %s", "line");
    ::syslog(LOG_ERR, "second %s", "again");
    ::closelog();
    std::printf("%d", static_cast<int>(::getpid()));
    return 0;
  });
  ASSERT_EQ(r.status, ExitStatus::Exited(0)) << r.err;

  // The match is by substring, as the wait for "second" below shows, and each successful wait
  // moves past the record it returned.
  auto first = sandbox.WaitForSyslog("first 1");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->ident, "vqm.qmsh");
  EXPECT_EQ(first->facility, LOG_AUTH);
  EXPECT_EQ(first->severity, LOG_WARNING);
  EXPECT_EQ(first->message, "first 1");
  EXPECT_EQ(std::to_string(first->pid), r.out);

  // Consecutive waits match consecutive lines.
  auto second = sandbox.WaitForSyslogRegex(std::regex("second [a-z]+"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->message, "second line");
  auto third = sandbox.WaitForSyslog("second");
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->message, "second again");
  // Every matching line has been consumed, so a 100 ms wait finds nothing.
  EXPECT_EQ(sandbox.WaitForSyslog("second", Millis{100}), std::nullopt);
  // from_start searches again from the first record, ignoring the position; with a zero timeout
  // only records already collected count.
  EXPECT_TRUE(sandbox.WaitForSyslog("first", Millis{0}, /*from_start=*/true).has_value());
  // Waits do not remove records: all three remain listed.
  EXPECT_EQ(sandbox.SyslogRecords().size(), 3u);
}

TEST(SandboxTest, SenderDoesNotBlockWhileTheTestWaitsForTheProcess) {
  Sandbox sandbox;
  // Far more than a datagram socket queues by default: the harness drains
  // /dev/log while it waits for the child.
  RunResult r = sandbox.Run([] {
    ::openlog("flood", 0, LOG_USER);
    for (int i = 0; i < 5000; ++i) ::syslog(LOG_INFO, "line %d", i);
    return 0;
  });
  EXPECT_EQ(r.status, ExitStatus::Exited(0));
  // Waiting for the last of the 5000 lines checks that collection kept up until the flood ended.
  EXPECT_TRUE(sandbox.WaitForSyslog("line 4999").has_value());
}

TEST(SandboxTest, ParseSyslogRecord) {
  struct Case {
    std::string datagram;
    int facility;
    int severity;
    std::string ident;
    pid_t pid;
    std::string message;
  };
  // Priority packs facility and severity: 36 is 32 (LOG_AUTH) plus 4 (LOG_WARNING), 11 is 8
  // (LOG_USER) plus 3 (LOG_ERR), and 38 is 32 plus 6 (LOG_INFO). A pid that is not all digits
  // gives pid 0 but keeps the ident. Text without a header gives -1 for both fields and becomes
  // the message whole.
  const Case cases[] = {
      {"<36>Dec 12 21:21:00 vqm.qmsh[123]: hello: world", LOG_AUTH, LOG_WARNING, "vqm.qmsh", 123,
       "hello: world"},
      {"<11>Jan  2 03:04:05 tool: no pid\n", LOG_USER, LOG_ERR, "tool", 0, "no pid"},
      {"<38>Dec 12 21:21:00 x[12a]: odd pid", LOG_AUTH, LOG_INFO, "x", 0, "odd pid"},
      {"no header at all", -1, -1, "", 0, "no header at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.datagram);
    SyslogRecord rec = ParseSyslogRecord(c.datagram);
    EXPECT_EQ(rec.facility, c.facility);
    EXPECT_EQ(rec.severity, c.severity);
    EXPECT_EQ(rec.ident, c.ident);
    EXPECT_EQ(rec.pid, c.pid);
    EXPECT_EQ(rec.message, c.message);
    // The raw text also loses its trailing newline.
    EXPECT_EQ(rec.raw.back() == '\n', false);
  }
}

TEST(SandboxTest, SocketOwnedByTheTestAppearsInside) {
  Sandbox sandbox;
  // Records the host's state instead of assuming the path is absent, so the test still holds on a
  // host that has it.
  const bool on_host = HostExists("/var/veltraneqm/audit");
  UniqueFd listener = sandbox.BindUnixSocket("/var/veltraneqm/audit");
  EXPECT_EQ(HostExists("/var/veltraneqm/audit"), on_host);
  // Start returns without waiting, so the client runs while the test polls and accepts.
  Process client = sandbox.Start([] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/var/veltraneqm/audit");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    return ::write(fd, "ping", 4) == 4 ? 0 : 2;
  });
  struct pollfd p {
    listener.get(), POLLIN, 0
  };
  // The 10 s limit keeps a client that never connects from hanging the test.
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(conn.valid());
  // The client can finish before anyone reads, because its four bytes fit in the socket buffer.
  EXPECT_EQ(client.Wait(), ExitStatus::Exited(0));
  char buf[8] = {};
  // Eight zeroed bytes leave the four-byte reply NUL-terminated for EXPECT_STREQ.
  EXPECT_EQ(::read(conn.get(), buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "ping");
}

TEST(SandboxTest, DestructionKillsLeftoversAndRemovesTheTempDir) {
  std::string host_dir;
  UniqueFd leftover;
  {
    Sandbox sandbox;
    host_dir = sandbox.host_dir();
    // A daemon that detaches from its parent and keeps running.
    RunResult r = sandbox.Run([] {
      // The grandchild starts a new session and closes stdout and stderr, so it holds none of the
      // captured pipes and outlives the Run call.
      pid_t pid = ::fork();
      if (pid == 0) {
        ::setsid();
        ::close(1);
        ::close(2);
        for (;;) ::pause();
      }
      std::printf("%d", static_cast<int>(pid));
      return 0;
    });
    ASSERT_EQ(r.status, ExitStatus::Exited(0));
    pid_t daemon = std::stoi(r.out);
    // The pidfd is opened while the sandbox is alive and refers to this exact process, so the
    // later check cannot be fooled by pid reuse.
    leftover.reset(static_cast<int>(::syscall(SYS_pidfd_open, daemon, 0)));
    ASSERT_TRUE(leftover.valid()) << std::strerror(errno);
  }
  // The pidfd becomes readable when the process has exited.
  struct pollfd p {
    leftover.get(), POLLIN, 0
  };
  EXPECT_EQ(::poll(&p, 1, 10'000), 1);
  // The sandbox's host directory must be gone after destruction.
  EXPECT_FALSE(HostExists(host_dir));
}

TEST(SandboxTest, AKilledTestRunnerLeavesNothingBehind) {
  // A stand-in for a test runner that a driver kills on time-out: it has a
  // sandbox with a program running inside when SIGKILL arrives, so neither
  // its destructors nor the Process destructor run.
  SpawnOptions o;
  o.pty = false;
  // Only stdout and stderr are piped: stdout carries the line parsed below and stderr is shown if
  // it never comes.
  o.stdio = {StdioChoice::Null(), StdioChoice::Pipe(), StdioChoice::Pipe()};
  o.body = []() -> int {
    Sandbox sandbox;
    SpawnOptions sleeper;
    sleeper.path = "/bin/sleep";
    sleeper.argv = {"sleep", "60"};
    sleeper.sandbox = &sandbox;
    sleeper.pty = false;
    sleeper.stdio = {StdioChoice::Null(), StdioChoice::Null(), StdioChoice::Null()};
    Process p = Spawn(sleeper);
    // Prints the sleeper's pid and the sandbox directory, then waits forever, so the kill lands
    // while the sandbox is in use. stdout is a pipe and fully buffered, which is why it is
    // flushed.
    std::printf("%d %s\n", static_cast<int>(p.pid()), sandbox.host_dir().c_str());
    std::fflush(stdout);
    for (;;) ::pause();
  };
  Process runner = Spawn(o);
  // Group 1 captures the pid and group 2 the directory under /tmp.
  auto line = runner.WaitForRegex("([0-9]+) (/tmp/[^\n]+)\n", kDefaultTimeout, Stream::kStdout);
  ASSERT_TRUE(line.has_value()) << runner.Output(Stream::kStderr);
  // The pidfd is taken before the kill so that it still names this sleeper after it dies.
  UniqueFd sleeper(static_cast<int>(::syscall(SYS_pidfd_open, std::stoi((*line)[1]), 0)));
  ASSERT_TRUE(sleeper.valid());
  const std::string stale_dir = (*line)[2];
  ASSERT_TRUE(HostExists(stale_dir));

  runner.Signal(SIGKILL);
  EXPECT_EQ(runner.Wait(), ExitStatus::Signaled(SIGKILL));
  struct pollfd p {
    sleeper.get(), POLLIN, 0
  };
  // The sleeper has to die from the runner's death alone, since no destructor ran.
  EXPECT_EQ(::poll(&p, 1, 10'000), 1) << "the program in the sandbox outlived its test";
  // Constructing another sandbox is what removes the stale directory.
  Sandbox next;  // the next sandbox clears what dead test runners left
  EXPECT_FALSE(HostExists(stale_dir));
  EXPECT_TRUE(HostExists(next.host_dir()));
}

TEST(SandboxTest, RunnersStartingTogetherRemoveADeadRunnersDirectoryWhole) {
  // A dead runner's directory with many entries, found by several runners
  // whose sandboxes start at once (a test driver running tests in
  // parallel): whichever removes it must remove all of it.
  char templ[] = "/tmp/vqm-sandbox-XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr) << std::strerror(errno);
  const std::string stale = templ;
  // Forty subdirectories of 100 files each, 4000 entries, make removal slow enough for the runners
  // to overlap.
  for (int d = 0; d < 40; ++d) {
    const std::string sub = stale + "/scratch" + std::to_string(d);
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    for (int f = 0; f < 100; ++f) WriteFileContents(sub + "/" + std::to_string(f), "");
  }
  // Its owner last: until then it is a directory being made, which no
  // runner touches. No process has pid 2^22 + 1 (the kernel's limit).
  WriteFileContents(stale + "/owner", "4194305 1\n");
  // Every child blocks reading the gate; when the parent drops the last write end, read returns
  // end-of-file in all of them at once.
  PipePair gate = MakePipe();
  std::vector<pid_t> runners;
  for (int i = 0; i < 8; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child closes its inherited write end; otherwise end-of-file would never arrive.
      gate.write.reset();
      char c;
      (void)!::read(gate.read.get(), &c, 1);  // all start when the gate closes
      // _exit skips the parent's atexit handlers and gtest state in the child; status 1 records a
      // constructor that threw.
      try {
        Sandbox sandbox;
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    runners.push_back(pid);
  }
  // Closes both parent ends, which releases all the children together.
  gate = {};
  for (pid_t pid : runners) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(ExitStatus::FromWaitStatus(status), ExitStatus::Exited(0));
  }
  EXPECT_FALSE(HostExists(stale));
  // Nothing of it stays either, though a runner of another test may still
  // be removing it under the name it took.
  std::string left;
  // Polls up to 100 times at 50 ms, about five seconds, for any /tmp entry whose name begins with
  // the stale path, which includes the name a remover renames it to.
  for (int tries = 0; tries < 100; ++tries) {
    left.clear();
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
      // rfind from position 0 is a prefix test.
      if (entry.path().string().rfind(stale, 0) == 0) left += entry.path().string() + " ";
    }
    if (left.empty()) break;
    ::usleep(50'000);
  }
  EXPECT_EQ(left, "");
}

// The test's own pid is alive, so its directory must stay; 4194305 is above the kernel's pid
// limit, so no process has it and the next sandbox removes the directory.
TEST(SandboxTest, ADirectoryBeingRemovedIsLeftToItsRemoverWhileItLives) {
  struct Case {
    pid_t remover;
    bool stays;
  } cases[] = {
      {::getpid(), true},  // a live runner is removing it
      {4194305, false},    // its remover died half-way (no such pid)
  };
  for (const Case& c : cases) {
    char templ[] = "/tmp/vqm-sandbox-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr) << std::strerror(errno);
    // Made whole before it takes the marked name: from then on any runner
    // (another test's) may remove it.
    ASSERT_EQ(::mkdir((std::string(templ) + "/scratch").c_str(), 0700), 0);
    const std::string taken = std::string(templ) + ".removing-" + std::to_string(c.remover);
    // The rename is atomic, so other runners see the directory either under its plain name or
    // under the marked one, never half-moved.
    ASSERT_EQ(::rename(templ, taken.c_str()), 0) << std::strerror(errno);
    { Sandbox next; }
    EXPECT_EQ(HostExists(taken), c.stays) << taken;
    // Removes the directory that a live remover kept, so the next case starts clean.
    std::filesystem::remove_all(taken);
  }
}

TEST(SandboxTest, SecondUserInsideWhenRoot) {
  // Switching to uid 4242 needs real root, so the test is skipped otherwise.
  if (!RunningAsRealRoot()) GTEST_SKIP() << "switching ids needs real root";
  // The uid must be unknown to the host so the name printed below can only come from the sandbox's
  // passwd entry.
  ASSERT_EQ(::getpwuid(4242), nullptr) << "uid 4242 exists on the host; pick another";
  Sandbox sandbox;
  sandbox.AddPasswdEntry({"vqmharness", 4242, 4243, "", "/", "/bin/sh"});
  // Owned by root with mode 0600, so uid 4242 must be refused.
  sandbox.WriteFile("/etc/veltraneqm/private", "secret", 0600);
  RunOptions as_user;
  as_user.credentials = Credentials{4242, 4243, {}};
  RunResult r = sandbox.Run(
      [] {
        struct passwd* pw = ::getpwuid(::getuid());
        // Prints uid, gid, the name looked up inside, and the errno of the open, or 0 if it
        // succeeded.
        std::printf("%d %d %s %d", static_cast<int>(::getuid()), static_cast<int>(::getgid()),
                    pw != nullptr ? pw->pw_name : "?",
                    ::open("/etc/veltraneqm/private", O_RDONLY) < 0 ? errno : 0);
        ::openlog("asuser", 0, LOG_USER);
        ::syslog(LOG_INFO, "from 4242");
        return 0;
      },
      as_user);
  EXPECT_EQ(r.status, ExitStatus::Exited(0)) << r.err;
  EXPECT_EQ(r.out, "4242 4243 vqmharness " + std::to_string(EACCES));
  // A non-root sender must still reach the collected /dev/log.
  EXPECT_TRUE(sandbox.WaitForSyslog("from 4242").has_value());
}

}  // namespace
}  // namespace vqm::testsupport
