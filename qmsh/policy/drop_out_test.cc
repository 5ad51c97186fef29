// The drop-out decision case by case, with the configuration's lists and
// flags, the rc-script test and the run level answered by the table.
#include "drop_out.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

// A configuration: list settings as their item sets (the default text when
// a key is absent), flags by key.
struct Config {
  // A missing key falls back to the default text, and a null default falls back to an empty list.
  // Items are separated by whitespace and must match exactly.
  std::map<std::string, std::string> lists;
  std::map<std::string, bool> flags;
};

DropOutQueries QueriesFor(const Config& c, std::set<std::string> rcScripts, std::vector<int> levels,
                          int* runLevelCalls) {
  DropOutQueries q;
  q.inList = [c](const char* key, const std::string& value, const char* def) {
    auto it = c.lists.find(key);
    std::string text = it != c.lists.end() ? it->second : def ? def : "";
    std::istringstream items(text);
    for (std::string item; items >> item;)
      if (item == value) return true;
    return false;
  };
  q.flag = [c](const char* key, bool def) {
    auto it = c.flags.find(key);
    return it != c.flags.end() ? it->second : def;
  };
  q.isRcScript = [rcScripts](const char* path) { return rcScripts.count(path) > 0; };
  // Answers follow levels in order and repeat the last one once the list is used up, so levels
  // must not be empty. Every call bumps *runLevelCalls.
  q.runLevel = [levels, runLevelCalls]() {
    int i = (*runLevelCalls)++;
    return i < static_cast<int>(levels.size()) ? levels[i] : levels.back();
  };
  return q;
}

TEST(DecideDropOut, Reasons) {
  // runLevelCalls shows how far the decision got: 0 when an earlier reason returned, 1 for a plain
  // run-level check, and 2 when the first answer was negative.
  struct Case {
    const char* what;
    DropOutFacts facts;
    Config config;
    std::vector<int> levels;
    DropOutReason want;
    bool setShell;
    bool forceAudit;
    bool sshNoTerminal;
    int runLevelCalls;
  };
  // The parent "login" is outside the default keep-env list, so setShell is expected to be true in
  // most cases. Only the display-manager parents keep it false.
  const DropOutFacts terminalLogin{{"-vqmsh"}, "login", true, 0, 1, "alice", "/bin/bash"};
  // Each case starts from a copy of terminalLogin and changes only what it needs.
  auto with = [&](auto change) {
    DropOutFacts f = terminalLogin;
    change(f);
    return f;
  };
  const Case cases[] = {
      {"a terminal login at run level 3 is audited",
       terminalLogin,
       {},
       {3},
       DropOutReason::kAudit,
       true,
       false,
       false,
       1},
      {"ssh login with a terminal",
       with([](auto& f) { f.parentName = "sshd"; }),
       {},
       {3},
       DropOutReason::kAudit,
       true,
       false,
       false,
       1},
      {"ssh login without terminal or command: audit forced",
       with([](auto& f) {
         // args holds only the program name and the parent is sshd, so the forcing flag's default
         // of true applies and the session is audited.
         f.parentName = "sshd";
         f.outputIsTerminal = false;
       }),
       {},
       {3},
       DropOutReason::kAudit,
       true,
       true,
       true,
       1},
      {"the same with forcing switched off",
       with([](auto& f) {
         f.parentName = "sshd";
         f.outputIsTerminal = false;
       }),
       {{}, {{"qmsh.ssh.notty.login.force.audit", false}}},
       {3},
       DropOutReason::kNoTerminal,
       true,
       false,
       false,
       0},
      {"remote scp without terminal",
       with([](auto& f) {
         // The -c command makes argc 3, so sshd forcing does not apply, and the missing terminal
         // drops out before the ssh command list is read.
         f.parentName = "sshd";
         f.outputIsTerminal = false;
         f.args = {"vqmsh", "-c", "scp -t /tmp"};
       }),
       {},
       {3},
       DropOutReason::kNoTerminal,
       true,
       false,
       false,
       0},
      {"remote scp with everything audited: the ssh command list",
       with([](auto& f) {
         f.parentName = "sshd";
         f.outputIsTerminal = false;
         // Forcing gets past the terminal check. The leading blanks and the path are dropped,
         // leaving "scp" from the default list.
         f.args = {"vqmsh", "-c", "  /usr/bin/scp -t /tmp"};
       }),
       {{}, {{"qmsh.allinvoked", true}}},
       {3},
       DropOutReason::kSshCommand,
       true,
       true,
       false,
       0},
      {"a skipped command with a terminal is audited",
       with([](auto& f) {
         // With a terminal, the ssh command list is never consulted, so this rsync is audited.
         f.args = {"vqmsh", "-c", "rsync --server"};
       }),
       {},
       {3},
       DropOutReason::kAudit,
       true,
       false,
       false,
       1},
      {"remote ls without terminal",
       with([](auto& f) {
         f.outputIsTerminal = false;
         f.args = {"vqmsh", "-c", "ls"};
       }),
       {},
       {3},
       DropOutReason::kNoTerminal,
       true,
       false,
       false,
       0},
      {"the real shell is forced",
       with([](auto& f) {
         // realShell /bin/bash is in the configured list, which forces auditing even without a
         // terminal.
         f.outputIsTerminal = false;
         f.args = {"vqmsh", "-c", "ls"};
       }),
       {{{"qmsh.force.audit", "/bin/zsh /bin/bash"}}, {}},
       {3},
       DropOutReason::kAudit,
       true,
       true,
       false,
       1},
      {"display manager with auditing forced: skipped parent, SHELL kept",
       with([](auto& f) { f.parentName = "gdm-session-wor"; }),
       {{}, {{"qmsh.allinvoked", true}}},
       {3},
       DropOutReason::kParentSkipped,
       false,
       true,
       false,
       0},
      {"display manager without terminal or forcing",
       with([](auto& f) {
         // A display-manager parent keeps SHELL, and without a terminal the no-terminal reason
         // comes before the parent skip list.
         f.parentName = "gdm-session-wor";
         f.outputIsTerminal = false;
       }),
       {},
       {3},
       DropOutReason::kNoTerminal,
       false,
       false,
       false,
       0},
      {"configured parent skip list replaces the default",
       with([](auto& f) { f.parentName = "cron"; }),
       {{{"qmsh.parent.skiplist", "cron"}}, {}},
       {3},
       DropOutReason::kParentSkipped,
       true,
       false,
       false,
       0},
      {"unreadable parent",
       with([](auto& f) { f.parentName = "unknown"; }),
       {},
       {3},
       DropOutReason::kAudit,
       true,
       false,
       false,
       1},
      {"no_audit user without sudo user",
       with([](auto& f) { f.userAuditLevel = 1; }),
       {},
       {3},
       DropOutReason::kNotAudited,
       true,
       false,
       false,
       0},
      {"no_audit user whose sudo user must be audited",
       with([](auto& f) {
         // The sudo user at level 2 keeps the pair from both being no_audit.
         f.userAuditLevel = 1;
         f.sudoUserAuditLevel = 2;
       }),
       {},
       {3},
       DropOutReason::kAudit,
       true,
       false,
       false,
       1},
      {"skipped user",
       terminalLogin,
       {{{"qmsh.user.skiplist", "bob alice"}}, {}},
       {3},
       DropOutReason::kUserSkipped,
       true,
       false,
       false,
       0},
      {"boot script",
       with([](auto& f) {
         f.args = {"sh", "/etc/init.d/rcS"};
       }),
       {},
       {3},
       DropOutReason::kRcScript,
       true,
       false,
       false,
       0},
      {"boot script after an option",
       with([](auto& f) {
         // The option at args[1] moves the script test to args[2].
         f.args = {"sh", "-e", "/etc/init.d/rcS"};
       }),
       {},
       {3},
       DropOutReason::kRcScript,
       true,
       false,
       false,
       0},
      {"single user", terminalLogin, {}, {1}, DropOutReason::kRunlevel, true, false, false, 1},
      {"reboot", terminalLogin, {}, {6}, DropOutReason::kRunlevel, true, false, false, 1},
      {"unknown run level asked once more",
       terminalLogin,
       {},
       {-1, 5},
       DropOutReason::kAudit,
       true,
       false,
       false,
       2},
      {"still unknown",
       terminalLogin,
       {},
       {-1, -1},
       DropOutReason::kRunlevel,
       true,
       false,
       false,
       2},
  };
  // Every case shares the same rc-script set and starts its call counter at zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int calls = 0;
    std::set<std::string> rc = {"/etc/init.d/rcS"};
    DropOutDecision d = DecideDropOut(c.facts, QueriesFor(c.config, rc, c.levels, &calls));
    EXPECT_EQ(d.reason, c.want);
    EXPECT_EQ(d.setShell, c.setShell);
    EXPECT_EQ(d.forceAudit, c.forceAudit);
    EXPECT_EQ(d.sshNoTerminal, c.sshNoTerminal);
    EXPECT_EQ(calls, c.runLevelCalls);
  }
}

TEST(DecideDropOut, ExplainsItself) {
  int calls = 0;
  DropOutFacts f{{"vqmsh", "-c", "scp x"}, "sshd", false, 0, 1, "alice", "/bin/bash"};
  // allinvoked forces auditing past the missing terminal. With argc 3, no sshd forcing line
  // appears before the ssh command line.
  DropOutDecision d =
      DecideDropOut(f, QueriesFor({{}, {{"qmsh.allinvoked", true}}}, {}, {3}, &calls));
  EXPECT_THAT(d.log,
              ElementsAre("The parent process name is sshd.",
                          "In case of dropping out, environment variable $SHELL will be set.",
                          "Ssh command is scp, found in skip list, dropping out."));
  // calls is still 0 because the first decision returned before asking the run level, so this
  // table is read from its start.
  f = {{"-vqmsh"}, "login", true, 0, 1, "alice", "/bin/bash"};
  d = DecideDropOut(f, QueriesFor({}, {}, {-1, -1}, &calls));
  // Both answers are -1, and the line reports the first.
  EXPECT_THAT(d.log, Contains("Runlevel -1 is unacceptable. Dropping out."));
}

}  // namespace
