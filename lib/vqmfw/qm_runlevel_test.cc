// Run-level detection, with real login records in the sandbox's utmp file,
// the run-level program stand-in at its fixed path and the scriptable
// daemon peer on the daemon socket.
#include "vqmfw/qm_runlevel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>
#include <vector>

#include "peer.h"
#include "testsupport/sandbox.h"
#include "vfw/log.h"
#include "vqm/paths.h"
#include "vqmfw_testing/standins.h"

namespace {

using ::testing::HasSubstr;
using vqm::testsupport::RunResult;
using vqm::testsupport::Sandbox;
using vqmfw_testing::InstallRunlevelProgram;
using vqmfw_testing::LoginRecord;
using vqmfw_testing::RunLevelRecord;
using vqmfw_testing::WriteUtmp;

// Runs `method` inside and returns its result (printed, as exit codes are
// unsigned bytes).
int RunInside(Sandbox& box, int (*method)()) {
  // The method runs in a sandbox child and prints its result. Empty output, as from a crashed
  // child, becomes -9999, which no case expects.
  RunResult r = box.Run([method] {
    vfw::Logger::Get("qm_runlevel")->SetLevel(vfw::DEBUG);
    std::printf("%d", method());
    return 0;
  });
  EXPECT_EQ(r.status.code, 0) << r.err;
  return std::stoi(r.out.empty() ? "-9999" : r.out);
}

// RunInside takes a function with no arguments, so the daemon flag is bound in these two wrappers.
int WithDaemon() { return GetCurrentRunlevel(true); }
int WithoutDaemon() { return GetCurrentRunlevel(false); }

TEST(Runlevel, FromLoginRecords) {
  struct Case {
    std::vector<utmp> records;
    bool writeFile;
    int want;
  };
  // Cases cover a single record, both single-user letters, the last of several RUN_LVL records
  // winning, an unknown character, and no run-level record at all.
  const Case cases[] = {
      {{RunLevelRecord('3')}, true, 3},
      {{RunLevelRecord('S')}, true, 1},
      {{RunLevelRecord('s')}, true, 1},
      {{LoginRecord("alice", "pts/1"), RunLevelRecord('5'), LoginRecord("bob", "pts/2"),
        RunLevelRecord('2')},
       true,
       2},  // the last run-level record counts
      {{RunLevelRecord('x')}, true, -256},
      {{LoginRecord("alice", "pts/1")}, true, -2},
      {{}, true, -2},
      {{}, false, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Sandbox box;
    if (c.writeFile)
      WriteUtmp(box, c.records);
    else
      box.Remove(_PATH_UTMP);
    int got = RunInside(box, GetCurrentRunlevelFromUtmp);
    // -2 stands for "any negative": with no record, the value is whatever errno the library left,
    // or -ENOENT.
    if (c.want == -2)
      EXPECT_LT(got, 0);  // the errno the library left
    else
      EXPECT_EQ(got, c.want);
  }
}

TEST(Runlevel, SourcesInOrder) {
  struct Case {
    const char* what;
    std::vector<utmp> records;
    const char* program;  // null: not installed
    int want;
  };
  // Login records are read before the program. The program's exit code counts only from 0 to 9.
  const Case cases[] = {
      {"login records decide first", {RunLevelRecord('3')}, "5", 3},
      {"then the run-level program", {}, "5", 5},
      {"its single-user level", {}, "1", 1},
      {"an exit status above 9 tells nothing", {}, "12", -1},
      {"nor a program killed by a signal", {}, "signal", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    WriteUtmp(box, c.records);
    if (c.program) InstallRunlevelProgram(box, c.program);
    EXPECT_EQ(RunInside(box, WithoutDaemon), c.want);
  }
}

// The program gets its base name and one empty argument, /dev/null on its
// standard descriptors and nothing else open.
TEST(Runlevel, ProgramStartsClean) {
  Sandbox box;
  WriteUtmp(box, {});
  InstallRunlevelProgram(box, "4");
  RunResult r = box.Run([] {
    // Opened without close-on-exec, so the recorded "fds=0,1,2" shows that close_range removed it
    // from the child.
    int leaked = ::socket(AF_UNIX, SOCK_STREAM, 0);  // not close-on-exec
    int level = GetCurrentRunlevelFromSystemd();
    ::close(leaked);
    return level;
  });
  // The level 4 returned inside becomes the child's exit code.
  EXPECT_EQ(r.status.code, 4) << r.err;
  EXPECT_EQ(box.ReadFile(vqm::paths::kRunLevelStandinCalls).value_or(""),
            "argc=2 argv0='qmgetrunlvl' argv1='' fds=0,1,2 stdout=/dev/null\n");
}

TEST(Runlevel, ProgramThatCannotRun) {
  Sandbox box;
  // With mode 0644 execve fails with EACCES. The child negates the returned -13 back to an exit
  // code of 13.
  box.WriteFile(vqm::paths::kRunLevelProgram, "not a program", 0644);
  RunResult r = box.Run([] {
    vfw::Logger::Get("qm_runlevel")->SetLevel(vfw::DEBUG);
    return -GetCurrentRunlevelFromSystemd();
  });
  EXPECT_EQ(r.status.code, EACCES);
  EXPECT_TRUE(
      box.WaitForSyslog("ERROR: execution of script /usr/share/veltranekx/bin/qmgetrunlvl "
                        "failed: 13: Permission denied"));
}

class DaemonRunlevel : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no login records and no run-level program installed, only the daemon can supply a
    // level.
    WriteUtmp(box_, {});
    // DEBUG through the configuration: the framework properties, loaded on
    // the way to the daemon, reconfigure every logger from it.
    box_.WriteFile(vqm::paths::kConfigFile, "qmd.watch.check.frequency: 0\nlog: DEBUG\n");
  }
  // Scripts the peer to answer with runLevel and serves it on the default daemon socket.
  void Serve(int32_t runLevel) {
    qmd::PeerScript script;
    script.runLevel = runLevel;
    peer_ = std::make_unique<qmd::QmdPeer>(script);
    std::string error;
    ASSERT_TRUE(peer_->Serve(box_.BindUnixSocket(vqm::paths::kDefaultSocket).release(), &error))
        << error;
  }
  Sandbox box_;
  std::unique_ptr<qmd::QmdPeer> peer_;
};

TEST_F(DaemonRunlevel, AskedOnlyWhenAllowed) {
  Serve(4);
  // Without the daemon, the last source tried is the missing program, whose stat fails with
  // ENOENT, giving -2.
  EXPECT_EQ(RunInside(box_, WithoutDaemon), -2);
  EXPECT_EQ(RunInside(box_, WithDaemon), 4);
  EXPECT_TRUE(box_.WaitForSyslog("Qmd returns runlevel 4"));
  EXPECT_TRUE(box_.WaitForSyslog("Daemon returns runlevel 4 (errno="));
}

TEST_F(DaemonRunlevel, DaemonErrorNumber) {
  // A negative level from the peer comes back as -1, with the daemon's number shown in the logged
  // message.
  Serve(-3);
  EXPECT_EQ(RunInside(box_, WithDaemon), -1);
  EXPECT_TRUE(box_.WaitForSyslog("Runlevel: qmd can't retrieve runlevel (errno=-3)."));
}

TEST_F(DaemonRunlevel, StoppedByAdministrator) {
  Serve(4);
  // The no-autostart marker makes the daemon read as stopped by the administrator, so no request
  // reaches the peer.
  box_.WriteFile(vqm::paths::kNoAutostart, "");
  EXPECT_EQ(RunInside(box_, WithDaemon), -1);
  EXPECT_TRUE(
      box_.WaitForSyslog("Couldn't get runlevel from qmd, as qmd has been stopped by "
                         "administrator. Dropping out."));
  EXPECT_TRUE(peer_->Requests().empty());
}

// No peer is served, so the daemon is not online and the query is never sent.
TEST_F(DaemonRunlevel, Unreachable) {
  EXPECT_EQ(RunInside(box_, WithDaemon), -1);
  EXPECT_TRUE(box_.WaitForSyslog("Couldn't get runlevel from qmd. Dropping out."));
}

TEST(Runlevel, MultiUser) {
  // Only 0 to 9 are checked, because a negative argument would query the machine's real run level.
  for (int level = 0; level <= 9; ++level)
    EXPECT_EQ(IsMultiUserRunlevel(level), level >= 2 && level <= 5) << level;
}

TEST(Runlevel, RcScripts) {
  Sandbox box;
  box.WriteFile("/etc/rc.d/rc.local", "#!/bin/sh\nexit 0\n", 0755);
  box.WriteFile("/etc/rc.d/rc.elf",
                "\x7f"
                "ELF\2\1\1",
                0755);
  box.WriteFile("/etc/init.d/rcS", "#!/bin/sh\n", 0755);
  box.WriteFile("/etc/init.d/ssh", "#!/bin/sh\n", 0755);
  box.WriteFile("/etc/rc.d/rc.short", "#", 0755);
  // The symlinks check that the path test uses the resolved target rather than the link's own
  // location.
  box.Symlink("/etc/init.d/rcS", "/usr/local/bin/looks-harmless");
  box.Symlink("/etc/init.d/ssh", "/etc/rc2.d/S01ssh");
  struct Case {
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"/etc/rc.d/rc.local", true},      {"/etc/rc.d/rc.elf", false},
      {"/etc/init.d/rcS", true},         {"/etc/init.d/ssh", false},
      {"/etc/rc.d/rc.short", false},     {"/usr/local/bin/looks-harmless", true},
      {"/etc/rc2.d/S01ssh", false},      {"/etc/rc.d/missing", false},
      {"/etc/rc.d/../init.d/rcS", true},
  };
  std::vector<const char*> paths;
  for (const auto& c : cases) paths.push_back(c.path);
  // All paths are tested in one child, which prints one character per path in case order.
  RunResult r = box.Run([paths] {
    for (const char* p : paths) std::putchar(IsRcScript(p) ? '1' : '0');
    return 0;
  });
  std::string want;
  for (const auto& c : cases) want += c.want ? '1' : '0';
  EXPECT_EQ(r.out, want);
}

}  // namespace
