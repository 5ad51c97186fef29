// Start-up of the built audit shell, end to end: what it runs for a login or
// a command session, its exit status, and what it tells syslog, with the
// configuration the administrator wrote.
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <utility>
#include <vector>

#include "testing/audit_shell_install.h"
#include "testsupport/process.h"
#include "testsupport/sandbox.h"

namespace {

using vqm::testsupport::ExitStatus;
using vqm::testsupport::Process;
using vqm::testsupport::SyslogRecord;

constexpr const char kConfig[] = "/etc/veltraneqm/veltraneqm.conf";
constexpr const char kPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
// Keeps these sessions on the path where the shell is derived locally, with
// no daemon to ask.
constexpr const char kNoDaemon[] = "qmd.watch.check.frequency: 0\n";

class StartupE2E : public InstalledAuditShellTest {
 protected:
  void SetUp() override {
    InstallAuditShell("cp /usr/bin/bash /usr/bin/vqmx/bash");
    box_.WriteFile("/etc/veltranekx/user.ignore", "root\n");
  }

  Process Start(std::vector<std::string> argv, std::string path = kAuditShell,
                std::vector<std::string> env = {kPath, "TERM=xterm", "HOME=/nonexistent",
                                                "SHELL=/bin/bash"}) {
    return StartShell(std::move(path), std::move(argv), std::move(env));
  }

  // Runs a session to its end and returns its exit status.
  ExitStatus RunToEnd(std::vector<std::string> argv, std::string* output = nullptr) {
    Process p = Start(std::move(argv));
    ExitStatus st = p.Wait();
    if (output) *output = p.Output();
    return st;
  }

  std::vector<SyslogRecord> ShellRecords() {
    box_.DrainSyslog();
    std::vector<SyslogRecord> out;
    for (auto& r : box_.SyslogRecords())
      if (r.ident == "vqm.qmsh") out.push_back(r);
    return out;
  }

  // Whether the shell logged exactly this line (a trailing newline that the
  // format itself carries is not significant to syslog).
  bool Logged(std::string message) {
    while (!message.empty() && message.back() == '\n') message.pop_back();
    for (auto& r : ShellRecords()) {
      std::string m = r.message;
      while (!m.empty() && m.back() == '\n') m.pop_back();
      if (m == message) return true;
    }
    return false;
  }
};

TEST_F(StartupE2E, CommandSessionPassesOutputAndStatusThrough) {
  box_.WriteFile(kConfig, kNoDaemon);
  struct Case {
    std::string command;
    std::string output;
    int status;
  } cases[] = {
      {"echo hi", "hi", 0},
      {"echo \"zero=$0\"; exit 3", "zero=bash", 3},
      {"false", "", 1},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(RunToEnd({"vqmsh", "-c", c.command}, &out), ExitStatus::Exited(c.status))
        << c.command << "\n"
        << out;
    EXPECT_NE(out.find(c.output), std::string::npos) << c.command << "\n" << out;
  }
}

TEST_F(StartupE2E, LoginStartRunsTheRealShellAsALoginShell) {
  // Installed the usual way: the audit shell linked in place of bash, the
  // real bash beside it, so login starts it as "-bash"; the real shell gets
  // its own base name.
  Sh(std::string("mv /usr/bin/bash /usr/bin/bash.qmaudit && ln -s ") + kAuditShell +
     " /usr/bin/bash && cp /usr/bin/bash.qmaudit /usr/bin/vqmx/bash.qmaudit");
  box_.WriteFile(kConfig, kNoDaemon);
  Process p = Start({"-bash"}, "/usr/bin/bash", {kPath, "TERM=xterm", "HOME=/nonexistent"});
  // Keys typed before the prompt would be echoed by the terminal and again
  // by the line editor: wait for the prompt.
  ASSERT_TRUE(p.WaitFor("# ")) << p.Output();
  p.Type("echo \"zero=$0 login=$(shopt -q login_shell && echo yes)\"; exit 4\n");
  EXPECT_TRUE(p.WaitFor("zero=-bash.qmaudit login=yes")) << p.Output();
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(4)) << p.Output();
}

TEST_F(StartupE2E, SyslogLinesCarryTheShellIdentityOnTheAuthFacility) {
  // Lower case works as well as upper case.
  box_.WriteFile(kConfig, std::string(kNoDaemon) + "log: debug\n");
  ASSERT_EQ(RunToEnd({"vqmsh", "-c", "exit 0"}), ExitStatus::Exited(0));
  auto records = ShellRecords();
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) EXPECT_EQ(r.facility, LOG_AUTH) << r.raw;
  EXPECT_TRUE(Logged("DEBUG: vqmsh (VeltraneQM 3.3.1-335) starting with 3 args"));
  EXPECT_TRUE(Logged("DEBUG:   arg[2]: exit 0"));
}

TEST_F(StartupE2E, DebugLinesOnlyWhenConfigured) {
  for (const char* config : {"", "log: INFO\n", "log: verbose\n"}) {
    box_.WriteFile(kConfig, std::string(kNoDaemon) + config);
    ASSERT_EQ(RunToEnd({"vqmsh", "-c", "exit 0"}), ExitStatus::Exited(0)) << config;
    for (const auto& r : ShellRecords())
      EXPECT_NE(r.message.rfind("DEBUG:", 0), 0u) << config << ": " << r.raw;
  }
}

TEST_F(StartupE2E, ProgramNameWorkArounds) {
  box_.WriteFile(kConfig, std::string(kNoDaemon) + "log: DEBUG\n");
  struct Case {
    const char* argv0;
    bool sbinSh;  // whether /sbin/sh exists
    const char* workaround;
    const char* programName;
  } cases[] = {
      {"-", false,
       "DEBUG: Working around SuSE 8 exec bug, using argv[0] = /bin/sh instead of '-' "
       "[original: '-']",
       "DEBUG: program name: -/bin/sh\n"},
      {"INITSH1", false,
       "DEBUG: Working around Solaris init calls us INITSH, using argv[0] = /sbin/sh instead of "
       "'-' [original: 'INITSH1']",
       "DEBUG: program name: /bin/sh\n"},
      {"INITSH", true,
       "DEBUG: Working around Solaris init calls us INITSH, using argv[0] = /sbin/sh instead of "
       "'-' [original: 'INITSH']",
       "DEBUG: program name: /sbin/sh\n"},
  };
  for (const auto& c : cases) {
    if (c.sbinSh)
      Sh("cp /usr/bin/dash /usr/sbin/sh && mkdir -p /usr/sbin/vqmx && cp /usr/bin/dash "
         "/usr/sbin/vqmx/sh");
    std::string out;
    EXPECT_EQ(RunToEnd({c.argv0, "-c", "echo ran"}, &out), ExitStatus::Exited(0)) << c.argv0 << "\n"
                                                                                  << out;
    EXPECT_NE(out.find("ran"), std::string::npos) << c.argv0 << "\n" << out;
    EXPECT_TRUE(Logged(c.workaround)) << c.argv0;
    EXPECT_TRUE(Logged(c.programName)) << c.argv0;
  }
}

}  // namespace
