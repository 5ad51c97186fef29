// Who is audited, end to end: the built audit shell installed in a sandbox
// with the daemon peer answering, started the ways a login, sshd, a display
// manager or a boot script start it. A session that steps aside runs the
// real shell in the audit shell's own process (so the real shell's $$ is the
// process the test started) and opens no session at the daemon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "peer.h"
#include "qmproto/message_table.h"
#include "testing/audit_shell_install.h"
#include "testsupport/process.h"
#include "testsupport/sandbox.h"
#include "vqm/paths.h"
#include "vqmfw_testing/standins.h"

namespace {

using ::testing::HasSubstr;
using vqm::testsupport::Credentials;
using vqm::testsupport::ExitStatus;
using vqm::testsupport::Process;
using vqm::testsupport::SpawnOptions;
using vqm::testsupport::StdioChoice;
using vqm::testsupport::Stream;
using vqmfw_testing::RunLevelRecord;
using vqmfw_testing::WriteUtmp;

constexpr const char kPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
// Prints which process the real shell runs in, and which shell it is.
constexpr const char kReport[] = "echo \"pid=$$ shell=${BASH_VERSION:+bash} audit=$QM_AUDIT\"";
constexpr uid_t kAlice = 4242;

class PolicyE2E : public InstalledAuditShellTest {
 protected:
  void SetUp() override {
    InstallAuditShell("cp /usr/bin/bash /usr/bin/vqmx/bash && cp /usr/bin/dash /usr/bin/vqmx/dash");
    box_.AddPasswdEntry({"alice", kAlice, kAlice, "", "/", "/bin/bash"});
    WriteUtmp(box_, {RunLevelRecord('3')});
    Config("");
  }
  void Config(const std::string& more) {
    box_.WriteFile(vqm::paths::kConfigFile, "log: DEBUG\nqmd.watch.check.frequency: 0\n" + more);
  }
  // Once per test: a socket bound into the sandbox cannot be replaced; later
  // changes go through the peer's script.
  void Daemon(qmd::PeerScript script = {}) {
    peer_ = std::make_unique<qmd::QmdPeer>(script);
    std::string error;
    ASSERT_TRUE(peer_->Serve(box_.BindUnixSocket(vqm::paths::kDefaultSocket).release(), &error))
        << error;
  }
  size_t Requests(uint16_t type) {
    size_t n = 0;
    if (peer_)
      for (const auto& r : peer_->Requests()) n += r.type == type;
    return n;
  }
  SpawnOptions Options(std::vector<std::string> argv, bool asAlice = false) {
    SpawnOptions o = ShellOptions(kAuditShell, std::move(argv),
                                  {kPath, "TERM=xterm", "SHELL=/bin/bash", "HOME=/"});
    if (asAlice) o.credentials = Credentials{kAlice, kAlice, {}};
    return o;
  }
  // Runs to the end; the output, and whether the real shell ran in the
  // started process itself (stepped aside) or under the relay.
  struct Outcome {
    ExitStatus status;
    std::string out;
    bool steppedAside = false;
  };
  Outcome Run(SpawnOptions o, Stream stream = Stream::kPty) {
    Process p = vqm::testsupport::Spawn(std::move(o));
    Outcome r;
    r.status = p.Wait();
    r.out = p.Output(stream);
    r.steppedAside = r.out.find("pid=" + std::to_string(p.pid()) + " ") != std::string::npos;
    return r;
  }
  bool Logged(const std::string& text) {
    return box_.WaitForSyslog(text, std::chrono::seconds(5), true).has_value();
  }
  std::unique_ptr<qmd::QmdPeer> peer_;
};

// Whose real shell comes from where: a login named after the audit shell
// itself gets the password file's shell when the user is never held back,
// the daemon's otherwise.
TEST_F(PolicyE2E, LoginNamedAfterTheAuditShell) {
  if (!vqm::testsupport::RunningAsRealRoot()) GTEST_SKIP() << "needs another uid";
  qmd::PeerScript script;
  script.passwdShell = "/usr/bin/dash";
  Daemon(script);
  struct Case {
    const char* what;
    std::string userIgnore;
    std::string uidIgnore;
    const char* shell;  // what the report says
    bool steppedAside;
  };
  const Case cases[] = {
      {"not audited: the password file, no relay", "alice:no_audit\n", "", "bash", true},
      {"a non-blocking uid: the password file", "", "4242\n", "bash", false},
      {"audited: the daemon's answer", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    box_.WriteFile(vqm::paths::kUserIgnore, c.userIgnore);
    box_.WriteFile(vqm::paths::kUidIgnore, c.uidIgnore);
    Outcome r = Run(Options({"-vqmsh", "-c", kReport}, true));
    EXPECT_EQ(r.status, ExitStatus::Exited(0)) << r.out;
    EXPECT_THAT(r.out, HasSubstr(std::string("shell=") + c.shell + " ")) << r.out;
    EXPECT_EQ(r.steppedAside, c.steppedAside) << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.steppedAside ? "audit=0" : "audit=1"));
  }
}

// A daemon answer that names no usable shell is not run.
TEST_F(PolicyE2E, BadShellAnswersFromTheDaemon) {
  if (!vqm::testsupport::RunningAsRealRoot()) GTEST_SKIP() << "needs another uid";
  struct Case {
    std::string shell;
    int status;
    std::string output;  // in what the user sees
    bool empty = false;  // the daemon knows the user but answers no shell
  };
  const Case cases[] = {
      {"", 0, "shell= ", true},                      // no preference: /bin/sh
      {"bin/bash", 0, "shell= "},                    // relative: /bin/sh instead
      {"/" + std::string(5000, 'a'), 0, "shell= "},  // longer than a path
      {"/bin/ba\x01sh", 0, "shell= "},               // control character
      {kAuditShell, 1, "is either a link to vqmsh, or a copy of vqmsh"},
      {"/usr/bin/bash", 0, "shell=bash "},
  };
  Daemon();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell.substr(0, 40));
    peer_->Update([&](qmd::PeerScript& s) {
      s.passwdShell = c.shell;
      s.passwdShellEmpty = c.empty;
    });
    Outcome r = Run(Options({"-vqmsh", "-c", kReport}, true));
    EXPECT_EQ(r.status, ExitStatus::Exited(c.status)) << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.output));
    // Taken as the daemon's answer (no preference), not as a failed query.
    if (c.empty) {
      EXPECT_TRUE(box_.WaitForSyslogRegex("Qmd returns user's shell: $", std::chrono::seconds(5)));
    }
  }
  // No entry at the daemon: /bin/sh.
  peer_->Update([](qmd::PeerScript& s) {
    s.passwdShell.clear();
    s.passwdShellEmpty = false;
  });
  Outcome r = Run(Options({"-vqmsh", "-c", kReport}, true));
  EXPECT_THAT(r.out, HasSubstr("shell= "));
  EXPECT_TRUE(Logged("User not found: qmd can't find the passwd data of UID 4242"));
}

TEST_F(PolicyE2E, HostileSudoUser) {
  Daemon();
  Config("qmsh.check.sudouser: true\n");
  box_.WriteFile(vqm::paths::kUserIgnore, "root:no_audit\nbob:audit_required\n");
  struct Case {
    std::string sudoUser;
    bool steppedAside;
  };
  const Case cases[] = {
      {"bob", false},  // an audited sudo user keeps the session audited
      {"nobody-listed", false},
      {std::string(100000, 'b'), true},  // not a user name: no sudo user
      {"bob\nUser root is in skip list", true},
      {"%s%n%s", false},  // could be a name: an unknown, so audited, user
      {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sudoUser.substr(0, 40));
    SpawnOptions o = Options({"vqmsh", "-c", kReport});
    o.env.push_back("SUDO_USER=" + c.sudoUser);
    Outcome r = Run(o);
    EXPECT_EQ(r.status, ExitStatus::Exited(0)) << r.out;
    EXPECT_EQ(r.steppedAside, c.steppedAside) << r.out;
  }
}

// The reasons to step aside that matter, each with the line that tells why.
TEST_F(PolicyE2E, SteppingAside) {
  Daemon();
  box_.WriteFile("/etc/init.d/rcS", "#!/bin/sh\necho \"pid=$$ booting\"\n", 0755);
  // Programs named like the parents that matter: bash copies, so they start
  // the audit shell as a child (the trailing command keeps them from
  // exec'ing it).
  box_.WriteFile("/usr/sbin/sshd", vqmfw_testing::HostFile("/usr/bin/bash"), 0755);
  box_.WriteFile("/usr/sbin/sapstartsrv", vqmfw_testing::HostFile("/usr/bin/bash"), 0755);
  const std::string viaSshd = std::string(kAuditShell) + " -c 'scp -t /tmp; " + kReport + "'; true";
  struct Case {
    const char* what;
    std::string config;
    std::vector<std::string> argv;
    std::string path;  // empty: the audit shell
    bool terminal;
    std::string line;
    bool steppedAside;
    std::string sudoUser = "";
  };
  const Case cases[] = {
      {"a login on a terminal is audited",
       "",
       {"-vqmsh", "-c", kReport},
       "",
       true,
       "Runlevel is: 3",
       false},
      // The skip list makes the user's audit level no_audit already.
      {"skipped user",
       "qmsh.user.skiplist: root\n",
       {"-vqmsh", "-c", kReport},
       "",
       true,
       "Dropping out: This is a login shell and the user is not audited",
       true},
      // ... unless an audited sudo user holds the level up: then the skip
      // list itself steps aside.
      {"skipped user under an audited sudo user",
       "qmsh.user.skiplist: root\nqmsh.check.sudouser: true\nuser.ignore: bob:audit_required\n",
       {"-vqmsh", "-c", kReport},
       "",
       true,
       "User root is in skip list, dropping out.",
       true,
       "bob"},
      {"no terminal",
       "",
       {"vqmsh", "-c", kReport},
       "",
       false,
       "No TTY, we don't want to interfere, dropping out",
       true},
      {"scp over ssh with everything audited",
       "qmsh.allinvoked: true\n",
       {"sshd", "-c", viaSshd},
       "/usr/sbin/sshd",
       false,
       "Ssh command is scp, found in skip list, dropping out.",
       true},
      {"skipped parent",
       "",
       {"sapstartsrv", "-c", std::string(kAuditShell) + " -c '" + kReport + "'; true"},
       "/usr/sbin/sapstartsrv",
       true,
       "Parent sapstartsrv is in skip list, dropping out.",
       true},
      {"boot script",
       "",
       {"vqmsh", "/etc/init.d/rcS"},
       "",
       true,
       "Boot script is being run, dropping out.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config(c.config);
    size_t pingsBefore = Requests(kMsgQMPing);
    SpawnOptions o = Options(c.argv);
    if (!c.path.empty()) o.path = c.path;
    if (!c.sudoUser.empty()) o.env.push_back("SUDO_USER=" + c.sudoUser);
    if (!c.terminal) {
      o.pty = false;
      o.stdio = {StdioChoice::Null(), StdioChoice::Pipe(), StdioChoice::Pipe()};
    }
    Process p = vqm::testsupport::Spawn(std::move(o));
    ExitStatus st = p.Wait();
    std::string out = p.Output(c.terminal ? Stream::kPty : Stream::kStdout);
    EXPECT_TRUE(Logged(c.line)) << out;
    EXPECT_GT(Requests(kMsgQMPing), pingsBefore);
    if (c.path.empty()) {
      EXPECT_EQ(st, ExitStatus::Exited(0)) << out;
      bool aside = out.find("pid=" + std::to_string(p.pid()) + " ") != std::string::npos;
      EXPECT_EQ(aside, c.steppedAside) << out;
    }
  }
}

// An ssh login without a terminal and without a command is recorded.
TEST_F(PolicyE2E, SshLoginWithoutTerminalIsForced) {
  Daemon();
  SpawnOptions o = Options({"sshd", "-c", std::string(kAuditShell) + "; echo status=$?"});
  o.path = "/usr/sbin/sshd";
  box_.WriteFile("/usr/sbin/sshd", vqmfw_testing::HostFile("/usr/bin/bash"), 0755);
  o.pty = false;
  o.stdio = {StdioChoice::Pipe(), StdioChoice::Pipe(), StdioChoice::Pipe()};
  Process p = vqm::testsupport::Spawn(std::move(o));
  p.WriteStdin(std::string(kReport) + "\nexit 4\n");
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0));
  EXPECT_THAT(p.Output(Stream::kStdout), HasSubstr("audit=1"));
  EXPECT_THAT(p.Output(Stream::kStdout), HasSubstr("status=4"));
  EXPECT_TRUE(Logged("parent is sshd and we should force audit."));
}

// Run levels from the login records, the run-level program and the daemon.
TEST_F(PolicyE2E, RunLevels) {
  struct Case {
    const char* what;
    std::vector<utmp> records;
    const char* program;  // null: not installed
    int32_t daemonSays;
    bool steppedAside;
    std::string line;
  };
  const Case cases[] = {
      {"single user in the login records",
       {RunLevelRecord('1')},
       "3",
       3,
       true,
       "Runlevel 1 is unacceptable. Dropping out."},
      {"reboot", {RunLevelRecord('6')}, nullptr, 3, true, "Runlevel 6 is unacceptable."},
      {"multi-user", {RunLevelRecord('5')}, nullptr, 1, false, "Runlevel is: 5"},
      {"the run-level program", {}, "4", 1, false, "Runlevel is: 4"},
      {"the daemon", {}, nullptr, 2, false, "Runlevel is: 2"},
      {"nobody can tell", {}, nullptr, -3, true, "Runlevel -1 is unacceptable. Dropping out."},
  };
  Daemon();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteUtmp(box_, c.records);
    box_.Remove(vqm::paths::kRunLevelProgram);
    if (c.program) vqmfw_testing::InstallRunlevelProgram(box_, c.program);
    peer_->Update([&](qmd::PeerScript& s) { s.runLevel = c.daemonSays; });
    Outcome r = Run(Options({"-vqmsh", "-c", kReport}));
    EXPECT_EQ(r.status, ExitStatus::Exited(0)) << r.out;
    EXPECT_EQ(r.steppedAside, c.steppedAside) << r.out;
    EXPECT_TRUE(Logged(c.line));
  }
}

// The daemon unreachable: a blocking user is turned away with status 2 after
// N + 1 attempts; a non-blocking user goes on with the derived shell; the
// administrator's marker skips the ping.
TEST_F(PolicyE2E, DaemonUnreachable) {
  // It takes connections but never answers a ping.
  qmd::PeerScript silent;
  silent.faults.push_back({kMsgQMPing, qmd::ReplyFault::kStall, 1, 0});
  Daemon(silent);
  Config("qmd.watch.check.frequency: 2\n");
  auto start = std::chrono::steady_clock::now();
  Outcome r = Run(Options({"-vqmsh", "-c", kReport}));
  EXPECT_EQ(r.status, ExitStatus::Exited(2)) << r.out;
  // Three one-second waits for an answer, one second apart.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(Requests(kMsgQMPing), 3u);
  EXPECT_TRUE(Logged("Couldn't query qmd for user's shell, and program exits now"));

  Config("");  // one attempt from here on
  box_.WriteFile(vqm::paths::kUserIgnore, "root\n");
  r = Run(Options({"-bash", "-c", kReport}));
  EXPECT_EQ(r.status, ExitStatus::Exited(0)) << r.out;
  EXPECT_THAT(r.out, HasSubstr("shell=bash"));
  EXPECT_TRUE(Logged("Couldn't query qmd for user's shell, non-blocking user allowed to continue"));

  box_.Remove(vqm::paths::kUserIgnore);
  box_.WriteFile(vqm::paths::kNoAutostart, "");
  r = Run(Options({"-bash", "-c", kReport}));
  EXPECT_THAT(r.out, HasSubstr("shell= ")) << "/bin/sh when the daemon cannot be asked";
  EXPECT_TRUE(
      Logged("Couldn't query qmd for user's shell, as qmd has been stopped by administrator"));
}

}  // namespace
