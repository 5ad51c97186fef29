// The audit shell chooses and checks the real shell, end to end: the built
// vqmsh installed in the sandbox, started through links and copies of it on
// a real terminal, the way login, sshd or su start a user's shell.
//
// The sandbox's /usr/bin/bash is a link to the audit shell, with the real
// bash beside it as bash.qmaudit and its protected copy in /usr/bin/vqmx.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "testing/audit_shell_install.h"
#include "testsupport/binaries.h"
#include "testsupport/process.h"
#include "testsupport/sandbox.h"

namespace {

using vqm::testsupport::Credentials;
using vqm::testsupport::ExitStatus;
using vqm::testsupport::PasswdEntry;
using vqm::testsupport::Process;
using vqm::testsupport::SpawnOptions;
using vqm::testsupport::StdioChoice;
using vqm::testsupport::Stream;

// Every session's PATH, placed first by Env; a case's own PATH entry is appended after it.
constexpr const char kPath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// The emergency prompt's text; privileged cases wait for it after the message.
constexpr const char kPrompt[] = "<Quillmark Emergency Prompt># ";
// Prints what the real shell is and what it inherited.
constexpr const char kReport[] =
    "echo \"exe=$(readlink /proc/$$/exe) audit=${QM_AUDIT-unset} depth=${QM_QMSH_DEPTH-unset} "
    "sid=${QM_SESSION_ID-unset}.\"; exit 7";

// The user messages, written out independently of the shell's own texts;
// {P} program name, {S} real shell, {M} missing path, {D} depth.
constexpr const char kNested[] =
    "Quillmark was run as {P} and determined that the real executable to run is {S}, however "
    "execution of {S} has caused a nested execution of the Quillmark shell {D} levels deep. "
    "Please contact your administrator to either replace {S} with a known good shell binary "
    "(for instance: from media, backups or network), or to manually disable auditing.  Note "
    "that as auditing for {P} is currently broken, it is recommended that you avoid execution "
    "of any scripts which are interpreted by {P}.\n\n Quillmark tries to maintain a backup copy "
    "of the default system shell, while this shell is not currently available, you may be able "
    "to mount the appropriate filesystem to retrieve and use that copy in recovery operations.  "
    "Copies are kept in the following locations: /usr/share/veltranekx/bin/qm.emergency.shell "
    "and /etc/veltraneqm/qm.emergency.shell";
// {M} is filled apart from {S}: when root's protected copy is missing, {S} is
// /usr/bin/bash.qmaudit while {M} is /usr/bin/vqmx/bash.qmaudit, the copy the test removed.
constexpr const char kMissing[] =
    "Quillmark was run as {P} and determined that the real executable to run is {S}, however {M} "
    "does not seem to exist, or the current user does not have appropriate execute permissions "
    "to start it. Please contact your administrator to either replace {S} with a known good "
    "shell binary (for instance: from media, backups or network), modify the execute "
    "permissions on {S}, or to manually disable auditing.  Note that as auditing for {P} is "
    "currently broken, it is recommended that you avoid execution of any scripts which are "
    "interpreted by {P}.\n\n Quillmark tries to maintain a backup copy of the default system "
    "shell, while this shell is not currently available, you may be able to mount the "
    "appropriate filesystem to retrieve and use that copy in recovery operations.  Copies are "
    "kept in the following locations: /usr/share/veltranekx/bin/qm.emergency.shell and "
    "/etc/veltraneqm/qm.emergency.shell";
// Expected when the chosen real shell is itself a link to or copy of vqmsh; its cases fill {M}
// with an empty string.
constexpr const char kLink[] =
    "Quillmark was run as {P} and determined that the real executable to run is {S}, however {S} "
    "is either a link to vqmsh, or a copy of vqmsh.  As a result, execution of {S} would cause "
    "an infinite loop. Please contact your administrator to either replace {S} with a known "
    "good shell binary (for instance: from media, backups or network), or to manually disable "
    "auditing.  Note that as auditing for {P} is currently broken, it is recommended that you "
    "avoid execution of any scripts which are interpreted by {P}.\n\n Quillmark tries to "
    "maintain a backup copy of the default system shell, while this shell is not currently "
    "available, you may be able to mount the appropriate filesystem to retrieve and use that "
    "copy in recovery operations.  Copies are kept in the following locations: "
    "/usr/share/veltranekx/bin/qm.emergency.shell and /etc/veltraneqm/qm.emergency.shell";

// The search resumes after the inserted text, so a replacement that contains `from` is not scanned
// again; e.g. "a\nb" with "\n" to "\r\n": found at 1, gives "a\r\nb", next search starts at 1+2=3
// and finds nothing.
void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Values for the placeholders; depth is written with std::to_string, so the "huge depth" case
// expects the digits 2147483647.
struct Fill {
  std::string prog, shell, missing;
  long depth = 0;
};

// Privileged messages swap the administrator sentence for the emergency-prompt one before the
// placeholders are filled; root cases pass true, the ordinary user false.
std::string Message(const char* text, const Fill& f, bool privileged) {
  std::string m = text;
  if (privileged)
    ReplaceAll(m, "Please contact your administrator to either",
               "Quillmark will now provide an emergency prompt.  Please use this prompt to either");
  ReplaceAll(m, "{P}", f.prog);
  ReplaceAll(m, "{S}", f.shell);
  ReplaceAll(m, "{M}", f.missing);
  ReplaceAll(m, "{D}", std::to_string(f.depth));
  return m;
}

// Control characters made visible, for failure messages.
std::string Visible(const std::string& s) {
  std::string out;
  for (char c : s) {
    // A newline shows as a literal \n followed by a real line break, so long outputs stay readable
    // in failure messages; \r shows only as the literal.
    if (c == '\n')
      out += "\\n\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

// As it appears on a terminal (output post-processing turns \n into \r\n).
std::string OnTerminal(std::string text) {
  // E.g. "x\n" becomes "x\r\n", matching what the pty delivers.
  ReplaceAll(text, "\n", "\r\n");
  return text;
}

class ShellSelectE2E : public InstalledAuditShellTest {
 protected:
  void SetUp() override {
    // The real bash becomes bash.qmaudit with its protected copy in /usr/bin/vqmx, /usr/bin/bash
    // becomes a link to the audit shell, and loop1 and loop2 are symlinks naming each other for
    // the link-loop case.
    InstallAuditShell(std::string("mv /usr/bin/bash /usr/bin/bash.qmaudit"
                                  " && cp /usr/bin/bash.qmaudit /usr/bin/vqmx/bash.qmaudit"
                                  " && ln -s ") +
                      kAuditShell +
                      " /usr/bin/bash"
                      " && ln -s loop2 /usr/bin/loop1 && ln -s loop1 /usr/bin/loop2");
    // Whoever runs these sessions may go on without the daemon: their shell
    // is then derived from the program name, which is what is tested here.
    box_.WriteFile("/etc/veltraneqm/veltraneqm.conf", "qmd.watch.check.frequency: 0\n");
    box_.WriteFile("/etc/veltranekx/user.ignore", "root\nqmtest\n");
  }

  // The environment of these sessions: kPath, TERM, HOME, then `extraEnv`.
  static std::vector<std::string> Env(std::vector<std::string> extraEnv,
                                      std::string home = "HOME=/nonexistent") {
    // Order is kPath, TERM, home, then the extras; home defaults to HOME=/nonexistent, and the
    // ordinary-user test passes HOME=/.
    std::vector<std::string> env = {kPath, "TERM=xterm", std::move(home)};
    for (auto& e : extraEnv) env.push_back(std::move(e));
    return env;
  }

  Process Start(std::string path, std::vector<std::string> argv,
                std::vector<std::string> extraEnv = {}) {
    // Every session here is started through StartShell with the environment Env builds.
    return StartShell(std::move(path), std::move(argv), Env(std::move(extraEnv)));
  }
};

TEST_F(ShellSelectE2E, RealShellRunsWithTheSessionVariables) {
  // exe is what readlink of /proc/$$/exe must print; depth and sid are the expected QM_QMSH_DEPTH
  // and QM_SESSION_ID. An empty sid means the variable is present but empty: the regex's class
  // cannot match "unset", so a missing variable fails the match.
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string exe;
    std::string depth;
    std::string sid;
  };
  // A fixed hex-and-dash id that must reach the real shell unchanged when the session is already
  // audited.
  const std::string id = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  // The depth cases trace the increment: 3 gives 4, 256 still runs at 257, "abc" counts as absent
  // and gives 1, and -3 gives -2.
  const Case cases[] = {
      {"login through the link",
       "/usr/bin/bash",
       {"-bash", "-c", kReport},
       {},
       "/usr/bin/bash.qmaudit",
       "1",
       ""},
      {"path through the link",
       "/usr/bin/bash",
       {"/usr/bin/bash", "-c", kReport},
       {},
       "/usr/bin/bash.qmaudit",
       "1",
       ""},
      {"blanks and empty PATH elements",
       "/usr/bin/bash",
       {"-bash", "-c", kReport},
       {"PATH=::/nonexistent: /usr/bin :"},
       "/usr/bin/bash.qmaudit",
       "1",
       ""},
      {"SHELL names the shell",
       kAuditShell,
       {"vqmsh", "-c", kReport},
       {"SHELL=/usr/bin/bash"},
       "/usr/bin/bash.qmaudit",
       "1",
       ""},
      {"argv[0] only \"-\"", kAuditShell, {"-", "-c", kReport}, {}, "/usr/bin/dash", "1", ""},
      // Nothing usable behind the name: the system shell.
      {"program is a loop of links",
       kAuditShell,
       {"/usr/bin/loop1", "-c", kReport},
       {},
       "/usr/bin/dash",
       "1",
       ""},
      {"inside an audited session",
       "/usr/bin/bash",
       {"-bash", "-c", kReport},
       {"QM_AUDIT=1", "QM_QMSH_DEPTH=3", "QM_SESSION_ID=" + id},
       "/usr/bin/bash.qmaudit",
       "4",
       id},
      {"depth at the limit",
       "/usr/bin/bash",
       {"-bash", "-c", kReport},
       {"QM_QMSH_DEPTH=256"},
       "/usr/bin/bash.qmaudit",
       "257",
       ""},
      {"non-numeric depth",
       "/usr/bin/bash",
       {"-bash", "-c", kReport},
       {"QM_QMSH_DEPTH=abc"},
       "/usr/bin/bash.qmaudit",
       "1",
       ""},
      {"negative depth",
       "/usr/bin/bash",
       {"-bash", "-c", kReport},
       {"QM_QMSH_DEPTH=-3"},
       "/usr/bin/bash.qmaudit",
       "-2",
       ""},
  };
  for (const auto& c : cases) {
    Process p = Start(c.path, c.argv, c.env);
    std::string want = "exe=" + c.exe + " audit=";
    // The audit digit must be a single digit, so QM_AUDIT has to be set; groups 2 and 3 capture
    // depth and sid.
    const std::regex line(want + "([0-9]) depth=(-?[0-9]+) sid=([-0-9a-f]*)\\.");
    auto m = p.WaitForRegex(line);
    ASSERT_TRUE(m) << c.name << "\n" << Visible(p.Output());
    EXPECT_EQ((*m)[2], c.depth) << c.name;
    EXPECT_EQ((*m)[3], c.sid) << c.name;
    // Exit status 7 comes from kReport's last command, proving the real shell ran the whole
    // command line.
    EXPECT_EQ(p.Wait(), ExitStatus::Exited(7)) << c.name << "\n" << Visible(p.Output());
  }
}

TEST_F(ShellSelectE2E, HardCopyIsRecognisedByItsContents) {
  // qsh is a plain copy, not a link, so the audit shell must recognise itself by contents; its
  // real shell and protected copy are dash under the .qmaudit names.
  Sh(std::string("cp ") + kAuditShell + " /usr/bin/qsh && cp /usr/bin/dash /usr/bin/qsh.qmaudit" +
     " && cp /usr/bin/dash /usr/bin/vqmx/qsh.qmaudit");
  // Both a path start and a login start ("-qsh") must resolve to qsh.qmaudit.
  for (const char* argv0 : {"/usr/bin/qsh", "-qsh"}) {
    Process p = Start("/usr/bin/qsh", {argv0, "-c", kReport});
    EXPECT_TRUE(p.WaitFor("exe=/usr/bin/qsh.qmaudit ")) << argv0 << "\n" << p.Output();
    EXPECT_EQ(p.Wait(), ExitStatus::Exited(7)) << argv0;
  }
}

// Privileged users (here root) get the message and then the emergency
// prompt, which runs commands until "exit".
TEST_F(ShellSelectE2E, RootGetsTheMessageAndTheEmergencyPrompt) {
  // Removing the protected bash copy drives the "missing" case; the fallback shell named below is
  // qsh, a copy of the audit shell, which drives the kLink case.
  Sh(std::string("cp ") + kAuditShell + " /usr/bin/qsh && rm /usr/bin/vqmx/bash.qmaudit");
  box_.WriteFile("/etc/veltraneqm/veltraneqm.conf",
                 "qmd.watch.check.frequency: 0\nfallback.shell.name: /usr/bin/qsh\n");
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string message;
  };
  // An argv[0] of "-" is reported as "-/bin/sh", the program name ProgramNameFor substitutes for
  // it, with /bin/sh as {S}.
  const Case cases[] = {
      {"missing protected copy",
       "/usr/bin/bash",
       {"-bash"},
       {},
       Message(kMissing, {"-bash", "/usr/bin/bash.qmaudit", "/usr/bin/vqmx/bash.qmaudit", 0},
               true)},
      {"nested too deep",
       kAuditShell,
       {"-"},
       {"QM_QMSH_DEPTH=257"},
       Message(kNested, {"-/bin/sh", "/bin/sh", "", 257}, true)},
      {"huge depth",
       kAuditShell,
       {"-"},
       {"QM_QMSH_DEPTH=99999999999999999999"},
       Message(kNested, {"-/bin/sh", "/bin/sh", "", 2147483647}, true)},
      {"fallback is a copy of the audit shell",
       kAuditShell,
       {"vqmsh"},
       {},
       Message(kLink, {"vqmsh", "/usr/bin/qsh", "", 0}, true)},
  };
  for (const auto& c : cases) {
    Process p = Start(c.path, c.argv, c.env);
    // The message is followed by three line breaks and the exit hint, all translated to \r\n, and
    // then the prompt.
    ASSERT_TRUE(p.WaitFor(OnTerminal(c.message + "\n\n\nType 'exit' to exit\n") + kPrompt))
        << c.name << "\n"
        << Visible(p.Output());
    // The escaped blanks join into one word, the double space collapses, and $HOME is printed as
    // typed, not expanded.
    p.Type("echo from\\ the\\ prompt  $HOME\n");
    EXPECT_TRUE(p.WaitFor("\r\nfrom the prompt $HOME\r\n" + std::string(kPrompt))) << c.name;
    // A leading blank before exit still ends the prompt, with status 0.
    p.Type(" exit\n");
    EXPECT_EQ(p.Wait(), ExitStatus::Exited(0)) << c.name << "\n" << Visible(p.Output());
  }
}

// With a limit of 1 the outer bash runs at depth 1; the bash it starts would be at depth 2 and
// gets the message, named by its argv[0] "bash".
TEST_F(ShellSelectE2E, NestingBeyondTheLimit) {
  // Each bash started inside is the audit shell again (through the link),
  // one level deeper; the third level is refused.
  box_.WriteFile("/etc/veltraneqm/veltraneqm.conf",
                 "qmd.watch.check.frequency: 0\nqmsh.maxExecDepth: 1\n");
  Process p =
      Start("/usr/bin/bash",
            {"-bash", "-c", "bash -c 'bash -c \"echo not reached\"'; echo inner=$?; exit 7"});
  ASSERT_TRUE(p.WaitFor(
      OnTerminal(Message(kNested, {"bash", "/usr/bin/bash.qmaudit", "", 2}, true)) + "\r\n"))
      << Visible(p.Output());
  ASSERT_TRUE(p.WaitFor(kPrompt));
  p.Type("exit\n");
  // Leaving the refused level's prompt gives status 0, which the outer command prints as inner=0.
  EXPECT_TRUE(p.WaitFor("inner=0"));
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(7));
  // The innermost command never ran.
  EXPECT_EQ(p.Output().find("not reached\r\n"), std::string::npos);
}

TEST_F(ShellSelectE2E, OrdinaryUserIsRefused) {
  // Running as another uid needs real root to set credentials.
  if (!vqm::testsupport::RunningAsRealRoot()) GTEST_SKIP() << "needs another uid";
  // qmtest's passwd shell is /usr/bin/bash, the link to the audit shell.
  box_.AddPasswdEntry(PasswdEntry{"qmtest", 4242, 4242, "", "/", "/usr/bin/bash"});
  Sh("rm /usr/bin/vqmx/bash.qmaudit");
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string message;
  };
  // The depth of 300 appears as given, above the limit and not clamped.
  const Case cases[] = {
      {{"-bash", "-c", kReport},
       {},
       Message(kMissing, {"-bash", "/usr/bin/bash.qmaudit", "/usr/bin/vqmx/bash.qmaudit", 0},
               false)},
      {{"-bash"},
       {"QM_QMSH_DEPTH=300"},
       Message(kNested, {"-bash", "/usr/bin/bash.qmaudit", "", 300}, false)},
  };
  for (const auto& c : cases) {
    SpawnOptions o = ShellOptions("/usr/bin/bash", c.argv, Env(c.env, "HOME=/"));
    o.credentials = Credentials{4242, 4242, {}};
    // Stderr gets its own pipe so the refusal can be compared exactly, apart from the terminal
    // output.
    o.stdio[2] = StdioChoice::Pipe();
    Process p = vqm::testsupport::Spawn(std::move(o));
    // An unprivileged user gets no prompt: the message on stderr, status 1, and nothing on the
    // pty.
    EXPECT_EQ(p.Wait(), ExitStatus::Exited(1)) << p.Output();
    EXPECT_EQ(p.Output(Stream::kStderr), c.message + "\n");
    EXPECT_EQ(p.Output(Stream::kPty), "");
  }
}

}  // namespace
