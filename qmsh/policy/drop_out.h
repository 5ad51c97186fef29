// The drop-out policy: whether this start of the audit shell is a session
// worth recording, or the real shell should run untouched -- for users who
// are not audited, starts without a terminal, display managers and other
// skipped parents, file transfers over ssh, boot scripts and run levels
// outside multi-user operation.
//
// The decision is a function of the start's facts and of the answers to a
// few questions (list membership, the rc-script test, the run level), so it
// can be tested case by case; the start-up sequence carries it out.
#pragma once

#include <functional>
#include <string>
#include <vector>

// What the decision looks at.
struct DropOutFacts {
  std::vector<std::string> args;  // argv as given (args[0] is the program name)
  std::string parentName;         // the parent's command name, "unknown" when unreadable
  bool outputIsTerminal = false;  // standard output or standard error has a terminal name
  int userAuditLevel = 0;
  int sudoUserAuditLevel = 1;  // 1 when there is no sudo user
  std::string userName;
  std::string realShell;
};

// The questions the decision asks, in the order it needs them.
struct DropOutQueries {
  // Membership of `value` in the list setting `key` (default list text
  // `def`, null for none), with any lookup error already reported.
  std::function<bool(const char* key, const std::string& value, const char* def)> inList;
  // The boolean setting `key` (default `def`).
  std::function<bool(const char* key, bool def)> flag;
  std::function<bool(const char* path)> isRcScript;
  std::function<int()> runLevel;  // the current run level, the daemon allowed
};

enum class DropOutReason {
  kAudit,          // no reason to step aside: the session is recorded
  kNotAudited,     // neither the user nor the sudo user is audited
  kNoTerminal,     // no terminal and nothing forces auditing
  kParentSkipped,  // the parent process is in "qmsh.parent.skiplist"
  kUserSkipped,    // the user is in "qmsh.user.skiplist"
  kSshCommand,     // a command without a terminal in "qmsh.ssh.command.skiplist"
  kRcScript,       // a boot script is being run
  kRunlevel,       // the run level is not a multi-user one
};

struct DropOutDecision {
  DropOutReason reason = DropOutReason::kAudit;
  bool setShell = false;         // when stepping aside, SHELL names the real shell
  bool forceAudit = false;       // record non-terminal streams too
  bool sshNoTerminal = false;    // an ssh login without a terminal, audit forced
  std::vector<std::string> log;  // the DEBUG lines that explain the decision, in order
};

DropOutDecision DecideDropOut(const DropOutFacts& facts, const DropOutQueries& queries);
