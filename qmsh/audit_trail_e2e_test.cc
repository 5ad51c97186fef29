// The session-start audit-trail event of the installed audit shell: with the
// stand-in proxy library installed it receives the application, the event
// number, the user, the parent's command name and the terminal; without it
// the shell runs the session as always and logs why no event was sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pty_setup.h"
#include "session.h"
#include "startup.h"
#include "testing/audit_shell_install.h"
#include "testsupport/process.h"
#include "testsupport/sandbox.h"
#include "vqm/paths.h"
#include "vqmfw_testing/standins.h"

namespace {

using ::testing::HasSubstr;
using vqm::testsupport::ExitStatus;
using vqm::testsupport::Process;
using vqm::testsupport::RunResult;

constexpr const char* kRecord = vqm::paths::kAtProxyStandinRecord;

std::string EventFor(const std::string& parent, const std::string& tty) {
  return "event\nproduct Veltrane Suite\napplication Veltrane Commands\nid 200\nuser root\narg 8 " +
         parent + "\narg 8 " + tty + "\nend\n";
}

class AuditTrailE2E : public InstalledAuditShellTest {
 protected:
  void SetUp() override {
    // Started by name through a shell, so the parent's command name is "sh".
    InstallAuditShell(std::string("cp /usr/bin/bash /usr/bin/vqmx/bash && ln -s ") + kAuditShell +
                      " /usr/bin/vqmsh");
    box_.WriteFile("/etc/veltranekx/user.ignore", "root\n");
    box_.WriteFile(vqm::paths::kConfigFile, "qmd.watch.check.frequency: 0\nlog: DEBUG\n");
    box_.WriteFile(kRecord, "", 0666);  // the library may be absent
  }

  // A session of `vqmsh -c 'echo ran'` on a terminal, started by sh.
  Process RunSession() {
    Process p = StartShell("/bin/sh", {"sh", "-c", "vqmsh -c 'echo ran'; echo after"},
                           {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TERM=xterm", "HOME=/nonexistent",
                            "SHELL=/bin/bash"});
    EXPECT_EQ(p.Wait(), ExitStatus::Exited(0)) << p.Output();
    EXPECT_THAT(p.Output(), HasSubstr("ran\r\nafter"));
    return p;
  }

  std::vector<std::string> LoaderLines() { return vqmfw_testing::AtProxyLoaderLines(box_); }
};

TEST_F(AuditTrailE2E, AStartingSessionIsReportedThroughTheLibrary) {
  vqmfw_testing::InstallAtProxy(box_, vqmfw_testing::AtProxy::kCurrent);
  Process p = RunSession();
  EXPECT_EQ(box_.ReadFile(kRecord).value_or("<missing>"),
            "check 1.0.0\n" + EventFor("sh", p.pty_name()));
  EXPECT_THAT(LoaderLines(), ::testing::Contains("Current: 1.2.0 Minimum: 1.0.0"));
}

TEST_F(AuditTrailE2E, WithoutTheLibraryTheSessionRunsAndTheReasonIsLogged) {
  RunSession();
  EXPECT_EQ(LoaderLines(), (std::vector<std::string>{
                               "Failed to locate audit trail proxy library " +
                                   std::string(vqm::paths::kAuditTrailProxyLibrary) + " (errno=2)",
                               "Audit trail proxy library is unavailable."}));
  EXPECT_EQ(box_.ReadFile(kRecord).value_or("<missing>"), "");
}

// Stepping aside reports the session too, before the real shell replaces
// the audit shell; here standard output is a pipe, so no terminal is named.
TEST_F(AuditTrailE2E, SteppingAsideReportsTheSessionBeforeTheRealShellRuns) {
  vqmfw_testing::InstallAtProxy(box_, vqmfw_testing::AtProxy::kCurrent);
  RunResult r = box_.Run([] {
    Session s;
    char* argv[] = {const_cast<char*>("vqmsh"), const_cast<char*>("-c"),
                    const_cast<char*>("cat /run/at_proxy_standin.log; exit 5"), nullptr};
    s.argc = 3;
    s.argv = argv;
    s.shellPath = "/bin/sh";
    StdioChannels channels;
    return DropOut(s, channels, false);
  });
  EXPECT_EQ(r.status, ExitStatus::Exited(5)) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nid 200\nuser root\narg 8 "));
  EXPECT_THAT(r.out, HasSubstr("\narg 8 \nend\n"));
}

}  // namespace
