// A fixture for end-to-end tests that run the built audit shell the way a
// system runs it: installed at its product path inside a sandbox, with the
// protected copies of the real shells it may start in vqmx beside them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "testsupport/binaries.h"
#include "testsupport/process.h"
#include "testsupport/sandbox.h"

inline constexpr char kAuditShell[] = "/usr/share/veltranekx/bin/vqmsh";

class InstalledAuditShellTest : public ::testing::Test {
 protected:
  // Installs the built vqmsh at kAuditShell (mode 0755) and dash as the
  // protected copy /usr/bin/vqmx/sh, then runs `more` (further shell
  // commands, may be empty). A fatal test failure when any command fails.
  void InstallAuditShell(const std::string& more) {
    std::string built = vqm::testsupport::BuiltBinary("vqmsh");
    std::string script = "mkdir -p /usr/share/veltranekx/bin /usr/bin/vqmx && cp '" + built + "' " +
                         kAuditShell + " && chmod 0755 " + kAuditShell +
                         " && cp /usr/bin/dash /usr/bin/vqmx/sh";
    if (!more.empty()) script += " && " + more;
    Sh(script);
  }

  // Runs `script` with /bin/sh in the sandbox; a fatal test failure unless it
  // exits with 0.
  void Sh(const std::string& script) {
    vqm::testsupport::RunResult r = box_.Exec({"/bin/sh", "-c", script});
    ASSERT_EQ(r.status, vqm::testsupport::ExitStatus::Exited(0)) << script << "\n" << r.err;
  }

  // `path` started as `argv` with exactly `env`, on a terminal in the
  // sandbox; a test may adjust the options (ids, descriptors) before Spawn.
  vqm::testsupport::SpawnOptions ShellOptions(std::string path, std::vector<std::string> argv,
                                              std::vector<std::string> env) {
    vqm::testsupport::SpawnOptions o;
    o.path = std::move(path);
    o.argv = std::move(argv);
    o.env = std::move(env);
    o.sandbox = &box_;
    return o;
  }

  vqm::testsupport::Process StartShell(std::string path, std::vector<std::string> argv,
                                       std::vector<std::string> env) {
    return vqm::testsupport::Spawn(ShellOptions(std::move(path), std::move(argv), std::move(env)));
  }

  vqm::testsupport::Sandbox box_;
};
