// The audit shell as users meet it: the login shell of a user reached through
// a real sshd, through su, tmux and full-screen programs, and through the
// file-transfer clients that run their server side through the login shell
// (scp, sftp, rsync). Every case runs twice, for a user whose login shell is
// the audit shell installed in front of bash and for a user whose login shell
// is plain bash; the plain user is the oracle, so any difference is a fault.
//
// sshd listens on the loopback of a network namespace of the test's own,
// inside the sandbox's mount namespace: the host's network, users and keys
// are never touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/binaries.h"
#include "testsupport/process.h"
#include "testsupport/sandbox.h"
#include "testsupport/unique_fd.h"
#include "vqmfw_testing/standins.h"

namespace {

using namespace std::chrono_literals;
using vqm::testsupport::ExitStatus;
using vqm::testsupport::Millis;
using vqm::testsupport::Process;
using vqm::testsupport::RunResult;
using vqm::testsupport::Sandbox;
using vqm::testsupport::SpawnOptions;
using vqm::testsupport::Stream;
using vqm::testsupport::UniqueFd;

constexpr char kAuditShell[] = "/usr/share/veltranekx/bin/vqmsh";
// The audited user logs in through the audit shell linked in place of bash;
// the plain user's login shell is the real bash that stands beside it.
// Names no machine is likely to have already.
constexpr char kAudited[] = "vqmaudited";
constexpr char kPlain[] = "vqmplain";
constexpr char kWork[] = "/var/lib/vqmtest";
constexpr char kSshOptions[] =
    "-F /dev/null -i /etc/ssh/vqmtest_client -o StrictHostKeyChecking=no "
    "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o BatchMode=yes";
constexpr Millis kClientTimeout = 30'000ms;

// Programs the cases drive; a machine without them cannot run the suite.
constexpr const char* kNeeded[] = {
    "/usr/sbin/sshd", "/usr/bin/ssh",      "/usr/bin/scp",        "/usr/bin/sftp",
    "/usr/bin/rsync", "/usr/bin/tmux",     "/usr/bin/less",       "/usr/bin/vim.tiny",
    "/usr/bin/su",    "/usr/sbin/useradd", "/usr/bin/ssh-keygen", "/usr/lib/openssh/sftp-server"};

// Replaces every "{KEY}" in `text`.
std::string Fill(std::string text, const std::vector<std::pair<std::string, std::string>>& subs) {
  for (const auto& [key, value] : subs) {
    const std::string k = "{" + key + "}";
    for (size_t at = text.find(k); at != std::string::npos; at = text.find(k, at + value.size()))
      text.replace(at, k.size(), value);
  }
  return text;
}

// A network namespace with only the loopback, up. Made by a thread of the
// test (a namespace switch affects only the calling thread) and kept alive
// by the descriptor.
UniqueFd NewLoopbackNamespace(std::string* error) {
  UniqueFd ns;
  std::thread([&ns, error] {
    if (::unshare(CLONE_NEWNET) != 0) {
      *error = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (!s.valid() || ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) {
      *error = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
      return;
    }
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) {
      *error = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
      return;
    }
    ns = UniqueFd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!ns.valid()) *error = std::string("open ns/net: ") + std::strerror(errno);
  }).join();
  return ns;
}

// In a harness-forked child inside the sandbox: joins the network namespace,
// drops every inherited descriptor but 0-2 and executes `argv`.
int ExecInNamespace(int netns, const std::vector<std::string>& argv) {
  if (::setns(netns, CLONE_NEWNET) != 0) return 124;
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  std::vector<char*> av;
  for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  std::vector<char*> env = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                            const_cast<char*>("HOME=/var/lib/vqmtest"),
                            const_cast<char*>("TERM=xterm"), const_cast<char*>("LANG=C"), nullptr};
  ::execve(av[0], av.data(), env.data());
  return 126;
}

class RealClients : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vqm::testsupport::RunningAsRealRoot())
      GTEST_SKIP() << "needs real root: sshd, user accounts and a network namespace";
    for (const char* p : kNeeded)
      if (::access(p, X_OK) != 0)
        GTEST_SKIP() << p << " is not installed (scripts/deps.sh installs it)";
    std::string error;
    netns_ = NewLoopbackNamespace(&error);
    if (!netns_.valid()) GTEST_SKIP() << "no network namespace: " << error;
    box_ = std::make_unique<Sandbox>();
    // A multi-user run level, as a booted host records it.
    vqmfw_testing::WriteUtmp(*box_, {vqmfw_testing::RunLevelRecord('3')});

    const std::string vqmsh = vqm::testsupport::BuiltBinary("vqmsh");
    // The audit shell at its product path, linked in place of bash; the
    // real bash beside the link and its protected copy; two users; the
    // keys; an sshd configuration of the test's own.
    Sh(Fill(
        R"(set -e
mkdir -p /usr/share/veltranekx/bin /usr/bin/vqmx /etc/veltraneqm /run/sshd {W}
cp '{VQMSH}' {AUDIT} && chmod 0755 {AUDIT}
mv /usr/bin/bash /usr/bin/bash.qmaudit && ln -s {AUDIT} /usr/bin/bash
cp /usr/bin/bash.qmaudit /usr/bin/vqmx/bash.qmaudit
printf 'qmd.watch.check.frequency: 0\nqmsh.allinvoked: true\n' > /etc/veltraneqm/veltraneqm.conf
grep -qx /usr/bin/bash.qmaudit /etc/shells || echo /usr/bin/bash.qmaudit >> /etc/shells
useradd -m -d {W}/{A} -p '*' -s /usr/bin/bash {A}
useradd -m -d {W}/{P} -p '*' -s /usr/bin/bash.qmaudit {P}
ssh-keygen -q -t ed25519 -N '' -f /etc/ssh/vqmtest_host
ssh-keygen -q -t ed25519 -N '' -f /etc/ssh/vqmtest_client
mkdir -p /etc/ssh/vqmtest_keys
cp /etc/ssh/vqmtest_client.pub /etc/ssh/vqmtest_keys/{A}
cp /etc/ssh/vqmtest_client.pub /etc/ssh/vqmtest_keys/{P}
cat > /etc/ssh/vqmtest_sshd <<EOF
Port 22
ListenAddress 127.0.0.1
HostKey /etc/ssh/vqmtest_host
PidFile none
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile /etc/ssh/vqmtest_keys/%u
PrintMotd no
PrintLastLog no
UseDNS no
PermitRootLogin no
MaxStartups 64
LogLevel INFO
Subsystem sftp /usr/lib/openssh/sftp-server
EOF
)",
        {{"W", kWork}, {"VQMSH", vqmsh}, {"AUDIT", kAuditShell}, {"A", kAudited}, {"P", kPlain}}));
    if (HasFatalFailure()) return;
    int ns = netns_.get();
    // The project's audit daemon answers the audited user's sessions.
    {
      SpawnOptions d;
      d.sandbox = box_.get();
      d.pty = false;
      d.stdio = {vqm::testsupport::StdioChoice::Null(), vqm::testsupport::StdioChoice::Pipe(),
                 vqm::testsupport::StdioChoice::Pipe()};
      std::string qmd = vqm::testsupport::BuiltBinary("qmd");
      d.body = [ns, qmd] { return ExecInNamespace(ns, {qmd}); };
      daemon_ = std::make_unique<Process>(vqm::testsupport::Spawn(std::move(d)));
      bool listening = false;
      for (auto until = std::chrono::steady_clock::now() + 10s;
           !listening && std::chrono::steady_clock::now() < until;) {
        auto st = box_->Stat("/var/veltraneqm/audit");
        listening = st && S_ISSOCK(st->st_mode);
        if (!listening) daemon_->Pump(50ms);
      }
      ASSERT_TRUE(listening) << daemon_->Output(Stream::kStderr);
    }

    SpawnOptions o;
    o.sandbox = box_.get();
    o.pty = false;
    o.stdio = {vqm::testsupport::StdioChoice::Null(), vqm::testsupport::StdioChoice::Pipe(),
               vqm::testsupport::StdioChoice::Pipe()};
    o.body = [ns] {
      return ExecInNamespace(ns, {"/usr/sbin/sshd", "-D", "-e", "-f", "/etc/ssh/vqmtest_sshd"});
    };
    sshd_ = std::make_unique<Process>(vqm::testsupport::Spawn(std::move(o)));
    ASSERT_TRUE(sshd_->WaitFor("Server listening on 127.0.0.1 port 22", 10'000ms, Stream::kStderr))
        << sshd_->Output(Stream::kStderr);
  }

  void TearDown() override {
    // sshd and the daemon before the sandbox that holds them.
    sshd_.reset();
    daemon_.reset();
    box_.reset();
  }

  // Runs `script` with /bin/sh in the sandbox, outside the network; a fatal
  // failure unless it exits with 0.
  void Sh(const std::string& script) {
    vqm::testsupport::RunOptions o;
    o.timeout = 30'000ms;
    RunResult r = box_->Exec({"/bin/sh", "-c", script}, o);
    ASSERT_EQ(r.status, ExitStatus::Exited(0)) << script << "\n" << r.err;
  }

  // Fills {U} (the user), {SSH} (ssh with the test's options), {OPT} (those
  // options alone), {W} (the work directory) and {H} (the user's home).
  static std::string ForUser(const std::string& script, const std::string& user) {
    return Fill(script, {{"SSH", std::string("ssh ") + kSshOptions},
                         {"OPT", kSshOptions},
                         {"U", user},
                         {"W", kWork},
                         {"H", std::string(kWork) + "/" + user}});
  }

  // `script` (see ForUser) run by /bin/sh as root in the sandbox and its
  // network, standard input /dev/null, output captured.
  RunResult Client(const std::string& script, const std::string& user,
                   Millis timeout = kClientTimeout) {
    SpawnOptions o;
    o.sandbox = box_.get();
    int ns = netns_.get();
    std::string s = ForUser(script, user);
    o.body = [ns, s] { return ExecInNamespace(ns, {"/bin/sh", "-c", s}); };
    return vqm::testsupport::RunCaptured(std::move(o), timeout);
  }

  // `script` started the same way on a terminal of its own.
  Process OnTerminal(const std::string& script, const std::string& user) {
    SpawnOptions o;
    o.sandbox = box_.get();
    int ns = netns_.get();
    std::string s = ForUser(script, user);
    o.body = [ns, s] { return ExecInNamespace(ns, {"/bin/sh", "-c", s}); };
    return vqm::testsupport::Spawn(std::move(o));
  }

  // One line per outcome, so that a difference names the case.
  static std::string Describe(const RunResult& r) {
    return "status " + r.status.ToString() + "\nout: " + r.out + "\nerr: " + r.err;
  }

  UniqueFd netns_;
  std::unique_ptr<Sandbox> box_;
  std::unique_ptr<Process> sshd_;
  std::unique_ptr<Process> daemon_;
};

// Runs `scenario` for the audited and the plain user; the two outcomes must
// be equal, and the plain one must be `want` when given (else both could
// fail alike for a reason outside the audit shell).
template <typename F>
void ExpectSameForBoth(F scenario, const std::string& want = {}) {
  std::string plain = scenario(kPlain);
  std::string audited = scenario(kAudited);
  if (!want.empty()) {
    EXPECT_EQ(plain, want) << "the plain-bash user already differs";
  }
  EXPECT_EQ(audited, plain) << "the audited user differs from the plain-bash user";
}

TEST_F(RealClients, RemoteCommandsKeepTheirOutputAndStatus) {
  struct Case {
    const char* command;
    const char* want;
  } cases[] = {
      {"echo out; echo err >&2; exit 7", "status exit 7\nout: out\n\nerr: err\n"},
      {"test -t 0 || echo no-terminal; read -r l || echo no-input",
       "status exit 0\nout: no-terminal\nno-input\n\nerr: "},
      // A background job outlives the command's shell and writes later.
      {"(sleep 0.5; echo late; echo late-err >&2) & echo early",
       "status exit 0\nout: early\nlate\n\nerr: late-err\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ExpectSameForBoth(
        [&](const std::string& user) {
          return Describe(Client(std::string("{SSH} {U}@127.0.0.1 '") + c.command + "'", user));
        },
        c.want);
  }
}

TEST_F(RealClients, OnlyTheAuditedUsersSessionsRunUnderTheAuditShell) {
  // Otherwise every comparison below would compare bash with bash.
  for (const char* tty : {"", "-tt "}) {
    SCOPED_TRACE(tty);
    // The plain user may not read where root's sshd runs from; its name
    // does.
    for (const auto& [user, parent] :
         {std::pair{kAudited, kAuditShell}, std::pair{kPlain, "sshd"}}) {
      RunResult r = Client(std::string("{SSH} ") + tty +
                               "{U}@127.0.0.1 'readlink /proc/$PPID/exe || cat /proc/$PPID/comm'",
                           user);
      EXPECT_EQ(r.out.substr(0, r.out.find_first_of("\r\n")), parent) << user;
    }
  }
}

TEST_F(RealClients, TheAuditedUsersSessionsAreRecorded) {
  // Recorded by the daemon in the sandbox, ended and sealed, and found again
  // by the reviewer's tool; the plain user's are not recorded at all. (Output
  // on pipes is recorded only when auditing is forced, so the marker is
  // looked for in the terminal session.)
  for (const char* user : {kAudited, kPlain}) {
    RunResult r = Client("{SSH} {U}@127.0.0.1 true", user);
    ASSERT_EQ(r.status, ExitStatus::Exited(0)) << Describe(r);
    r = Client("{SSH} -tt {U}@127.0.0.1 'echo tty-$((6*7))-{U}'", user);
    ASSERT_EQ(r.status, ExitStatus::Exited(0)) << Describe(r);
  }
  std::string replay = vqm::testsupport::BuiltBinary("qmreplay");
  vqm::testsupport::RunOptions o;
  o.timeout = 20'000ms;
  RunResult listed = box_->Exec({replay, "list"}, o);
  ASSERT_EQ(listed.status, ExitStatus::Exited(0)) << listed.err;
  int ended = 0;
  for (size_t at = 0; (at = listed.out.find(kAudited, at)) != std::string::npos; ++at) {
    size_t eol = listed.out.find('\n', at);
    if (listed.out.substr(at, eol - at).find(" ended") != std::string::npos) ++ended;
  }
  EXPECT_EQ(ended, 2) << listed.out;
  EXPECT_EQ(listed.out.find(kPlain), std::string::npos) << listed.out;
  RunResult found = box_->Exec({replay, "grep", "tty-42-"}, o);
  EXPECT_NE(found.out.find("tty-42-vqmaudited"), std::string::npos) << found.out << found.err;
  RunResult verified = box_->Exec({replay, "verify", "--all"}, o);
  EXPECT_EQ(verified.status, ExitStatus::Exited(0)) << verified.out << verified.err;
}

TEST_F(RealClients, ACommandThatStopsReadingKeepsItsOutputAndStatus) {
  // Input keeps coming while the command closes its input: the next write
  // into it fails. The race with the command's output is lost only now and
  // then, so the short case gets several chances.
  struct Case {
    const char* command;
    int runs;
    const char* want;
  } cases[] = {
      {"head -n1", 4, "status exit 0\nout: y\n\nerr: "},
      {"read -r l; exec 0<&-; echo got:$l; sleep 0.3; echo after; exit 3", 1,
       "status exit 3\nout: got:y\nafter\n\nerr: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    for (int i = 0; i < c.runs; ++i) {
      ExpectSameForBoth(
          [&](const std::string& user) {
            return Describe(
                Client(std::string("yes | {SSH} {U}@127.0.0.1 '") + c.command + "'", user));
          },
          c.want);
    }
  }
  // Sessions that ended as they should leave no error in the shell's log.
  box_->DrainSyslog();
  for (const auto& r : box_->SyslogRecords()) {
    if (r.ident == "vqm.qmsh") {
      EXPECT_GT(r.severity, LOG_ERR) << r.message;
    }
  }
}

// Every transfer must reproduce the hash of a few megabytes of random bytes
// in {W}/data.
class Transfers : public RealClients {
 protected:
  void SetUp() override {
    RealClients::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Sh(std::string("head -c 2000000 /dev/urandom > ") + kWork + "/data && chmod 0644 " + kWork +
       "/data");
    if (HasFatalFailure()) return;
    RunResult local = Client("sha256sum < {W}/data", kPlain);
    ASSERT_EQ(local.status, ExitStatus::Exited(0));
    want_ = "status exit 0\nout: " + local.out + "\nerr: ";
  }

  struct Case {
    const char* name;
    const char* script;  // prints the hash of what arrived
  };
  void ExpectIntact(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ExpectSameForBoth([&](const std::string& user) { return Describe(Client(c.script, user)); },
                        want_);
    }
  }

  std::string want_;
};

TEST_F(Transfers, ThroughTheStreamsOfARemoteCommand) {
  ExpectIntact({
      {"stdin to the command", "{SSH} {U}@127.0.0.1 sha256sum < {W}/data"},
      {"stdout of the command", "{SSH} {U}@127.0.0.1 cat {W}/data | sha256sum"},
      {"both ways at once", "{SSH} {U}@127.0.0.1 cat < {W}/data | sha256sum"},
  });
}

TEST_F(Transfers, ThroughFileTransferClients) {
  ExpectIntact({
      {"scp",
       "scp -q {OPT} {W}/data {U}@127.0.0.1:scp.bin && "
       "scp -q {OPT} {U}@127.0.0.1:scp.bin {W}/{U}.scp && sha256sum < {W}/{U}.scp"},
      {"scp, original protocol",
       "scp -q -O {OPT} {W}/data {U}@127.0.0.1:scpo.bin && "
       "scp -q -O {OPT} {U}@127.0.0.1:scpo.bin {W}/{U}.scpo && sha256sum < {W}/{U}.scpo"},
      {"sftp",
       "printf 'put {W}/data sftp.bin\\nget sftp.bin {W}/{U}.sftp\\n' | "
       "sftp -q {OPT} -b - {U}@127.0.0.1 >/dev/null && sha256sum < {W}/{U}.sftp"},
      {"rsync",
       "rsync -e 'ssh {OPT}' {W}/data {U}@127.0.0.1:rsync.bin && "
       "rsync -e 'ssh {OPT}' {U}@127.0.0.1:rsync.bin {W}/{U}.rsync && "
       "sha256sum < {W}/{U}.rsync"},
  });
}

TEST_F(RealClients, KeysSentBeforeTheSessionStartsReachTheCommand) {
  // The client sends the line at once, while the remote side is still
  // starting up on its terminal.
  ExpectSameForBoth(
      [&](const std::string& user) {
        RunResult r = Client("printf 'hello\\n' | {SSH} -tt {U}@127.0.0.1 'read x; echo got:$x'",
                             user, 20'000ms);
        return r.status.ToString() +
               (r.out.find("got:hello") != std::string::npos ? " got the line" : " lost the line");
      },
      "exit 0 got the line");
}

// Waits for `text` on the terminal; on failure records what was there.
#define WAIT_OR_RETURN(p, text)                                                                   \
  do {                                                                                            \
    if (!(p).WaitFor(text, 15'000ms)) return "no " + std::string(text) + " in:\n" + (p).Output(); \
  } while (0)

TEST_F(RealClients, InteractiveSessionWithTypeaheadResizeAndCtrlC) {
  ExpectSameForBoth(
      [&](const std::string& user) -> std::string {
        Process p = OnTerminal("exec {SSH} -tt {U}@127.0.0.1", user);
        // Typed before the remote shell has printed anything.
        p.Type("echo early$((1+1))\r");
        WAIT_OR_RETURN(p, "early2");
        p.Type("stty size\r");
        WAIT_OR_RETURN(p, "24 80");
        p.SetWindowSize({40, 132});
        p.Type("stty size\r");
        WAIT_OR_RETURN(p, "40 132");
        p.Type("sh -c 'echo sleeping; exec sleep 30'; echo slept$((1+1))\r");
        WAIT_OR_RETURN(p, "sleeping\r\n");
        p.Type("\x03");
        // The interrupt key discards what was typed after it: wait for the
        // prompt.
        WAIT_OR_RETURN(p, "$ ");
        p.Type("echo after$((1+1))\r");
        WAIT_OR_RETURN(p, "after2");
        bool slept = p.Output().find("slept2") != std::string::npos;
        p.Type("exit 5\r");
        return p.Wait(20'000ms).ToString() + (slept ? " sleep ran out" : "");
      },
      "exit 5");
}

TEST_F(RealClients, SuDashAndItsOutputThroughAPipe) {
  struct Case {
    const char* name;
    const char* script;
    const char* want;
  } cases[] = {
      {"su -", "exec su - {U}", "exit 3, command line shown 1 time(s)"},
      // Typed on the terminal, shown by the inner shell, output into a pipe
      // (the pipeline's status is tee's).
      {"su - | tee", "su - {U} | tee {W}/{U}.tee", "exit 0, command line shown 1 time(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSameForBoth(
        [&](const std::string& user) -> std::string {
          Process p = OnTerminal(c.script, user);
          // Typed after the prompt: keys typed earlier would also be shown
          // by the terminal before the shell's line editor takes over.
          WAIT_OR_RETURN(p, "$ ");
          p.Type("echo typed$((6*7))\r");
          WAIT_OR_RETURN(p, "typed42");
          p.Type("exit 3\r");
          std::string status = p.Wait(20'000ms).ToString();
          // The command line as typed, shown once by the inner shell.
          const std::string& screen = p.Output();
          size_t shown = 0;
          for (size_t at = screen.find("echo typed"); at != std::string::npos;
               at = screen.find("echo typed", at + 1))
            ++shown;
          return status + ", command line shown " + std::to_string(shown) + " time(s)";
        },
        c.want);
  }
}

TEST_F(RealClients, TmuxAndFullScreenProgramsInASession) {
  ExpectSameForBoth(
      [&](const std::string& user) -> std::string {
        Process p = OnTerminal("exec {SSH} -tt {U}@127.0.0.1", user);
        p.Type("S=$(stty -g); echo ready$((1+1))\r");
        WAIT_OR_RETURN(p, "ready2");
        // A multiplexer starts the user's shell on a terminal of its own.
        p.Type("TMUX_TMPDIR=$HOME tmux -f /dev/null new-session\r");
        WAIT_OR_RETURN(p, "[0] ");
        WAIT_OR_RETURN(p, "$ ");
        p.Type("echo inside$((2+3))\r");
        WAIT_OR_RETURN(p, "inside5");
        p.Type("exit\r");
        WAIT_OR_RETURN(p, "[exited]");
        WAIT_OR_RETURN(p, "$ ");
        // Full-screen programs change the terminal's modes and must leave
        // them as they found them.
        p.Type("vim.tiny -u NONE -N -i NONE $HOME/note\r");
        WAIT_OR_RETURN(p, "[New");
        p.Type("ihello from vim\x1b:wq\r");
        WAIT_OR_RETURN(p, "$ ");
        p.Type("less /etc/passwd\r");
        WAIT_OR_RETURN(p, "root:");
        p.Type("q");
        WAIT_OR_RETURN(p, "$ ");
        p.Type("test \"$(stty -g)\" = \"$S\" && echo modes$((3+4)); cat $HOME/note\r");
        WAIT_OR_RETURN(p, "modes7");
        WAIT_OR_RETURN(p, "hello from vim");
        p.Type("exit\r");
        return p.Wait(20'000ms).ToString();
      },
      "exit 0");
}

}  // namespace
