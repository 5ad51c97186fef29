// A fixture for end-to-end tests of recorded sessions: the installed audit
// shell running bash on a real terminal in the sandbox, the scriptable peer
// as its audit daemon, and helpers to type lines and read back what was
// recorded.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/audit_shell_install.h"
#include "testing/daemon_peer.h"
#include "testsupport/process.h"
#include "vqm/paths.h"
#include "vqmfw_testing/standins.h"

class RecordedShellTest : public InstalledAuditShellTest {
 protected:
  static constexpr char kPrompt[] = "READY> ";
  // The banner of StartSession()'s sessions: the real shell and its arguments.
  static constexpr char kBanner[] = "/bin/bash --norc --noprofile ";
  // Fast retries: no test waits out the default pauses.
  static constexpr char kConfig[] =
      "log: DEBUG\nqmsh.reconnect.qmd.wait.time: 0\nqmsh.reconnect.qmd.retry.count: 2\n"
      "qmd.watch.check.frequency: 0\n";

  void SetUp() override {
    InstallAuditShell("cp /usr/bin/bash /usr/bin/vqmx/bash");
    // Lets root's shell be found locally when the daemon is away.
    box_.WriteFile("/etc/veltranekx/user.ignore", "root\n");
    box_.WriteFile(vqm::paths::kConfigFile, kConfig);
    // A multi-user run level even when no daemon can tell it.
    vqmfw_testing::WriteUtmp(box_, {vqmfw_testing::RunLevelRecord('3')});
  }

  // The audit shell running bash for root on a terminal of 24 x 80.
  vqm::testsupport::Process StartSession(std::vector<std::string> args = {"--norc",
                                                                          "--noprofile"}) {
    std::vector<std::string> argv = {"vqmsh"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto o = ShellOptions(kAuditShell, argv,
                          {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TERM=dumb", "HOME=/root",
                           "SHELL=/bin/bash", std::string("PS1=") + kPrompt});
    o.window = {24, 80};
    return vqm::testsupport::Spawn(o);
  }

  // Types a line as a terminal sends it (Enter is a carriage return) once
  // the shell prompts for it.
  void Line(vqm::testsupport::Process& p, const std::string& text) {
    ASSERT_TRUE(p.WaitFor(kPrompt)) << p.Output();
    p.Type(text + "\r");
  }

  // The recorded bytes of one wire stream, in order.
  static std::string Stream(const std::vector<std::string>& rec, int wire) {
    std::string prefix = "data" + std::to_string(wire) + " #";
    std::string out;
    for (const auto& line : rec)
      if (line.rfind(prefix, 0) == 0) out += line.substr(line.find(' ', prefix.size()) + 1);
    return out;
  }

  TestDaemon daemon_{box_};
};
