// The drop-out decision, step by step in the order its reasons are tried.
#include "drop_out.h"

#include <cstdio>
#include <sstream>

namespace {

constexpr int kNoAudit = 1;

constexpr const char kKeepEnvDefault[] = "gdm-binary gdm-session-wor kdm sdt_shell";
constexpr const char kParentSkipDefault[] = "sapstartsrv gdm-binary gdm-session-wor kdm sdt_shell";
constexpr const char kSshCommandSkipDefault[] = "scp rsync sftp-server";

// Takes what follows the last '/': "/usr/bin/scp" gives "scp", and a name without a slash comes
// back whole.
std::string LastComponent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

template <typename... Args>
std::string Format(const char* fmt, Args... args) {
  // Lines longer than the buffer are cut to 1023 characters.
  char line[1024];
  std::snprintf(line, sizeof line, fmt, args...);
  return line;
}

// Run levels 2 through 5 pass; 0, 1, 6 and any negative answer do not.
bool IsMultiUser(int level) { return level >= 2 && level <= 5; }

}  // namespace

// Reasons are tried in a fixed order and the first that holds returns. The DEBUG lines gathered up
// to that point stay in the decision, ending with the line that names the reason.
DropOutDecision DecideDropOut(const DropOutFacts& f, const DropOutQueries& q) {
  DropOutDecision d;
  auto dropOut = [&d](DropOutReason why, std::string line) {
    d.reason = why;
    d.log.push_back(std::move(line));
    return d;
  };
  const int argc = static_cast<int>(f.args.size());

  if (!f.parentName.empty()) d.log.push_back("The parent process name is " + f.parentName + ".");
  // An empty parent name neither logs nor sets SHELL. A parent outside the keep-env list (whose
  // default names display managers) sets it.
  if (!f.parentName.empty() && !q.inList("qmsh.parent.keep.env", f.parentName, kKeepEnvDefault)) {
    d.setShell = true;
    d.log.push_back("In case of dropping out, environment variable $SHELL will be set.");
  }

  if (f.userAuditLevel == kNoAudit && f.sudoUserAuditLevel == kNoAudit)
    return dropOut(DropOutReason::kNotAudited,
                   "Dropping out: This is a login shell and the user is not audited");

  d.forceAudit = q.flag("qmsh.allinvoked", false);
  if (q.inList("qmsh.force.audit", f.realShell, nullptr)) d.forceAudit = true;

  if (!f.outputIsTerminal) {
    // argc 1 means there are no arguments at all, so an sshd child started with a -c command is
    // not forced here.
    if (q.flag("qmsh.ssh.notty.login.force.audit", true) && f.parentName == "sshd" && argc == 1) {
      d.log.push_back("parent is sshd and we should force audit.");
      d.forceAudit = true;
      d.sshNoTerminal = true;
    }
    if (!d.forceAudit)
      return dropOut(DropOutReason::kNoTerminal,
                     "No TTY, we don't want to interfere, dropping out");
  }

  if (!f.parentName.empty() && q.inList("qmsh.parent.skiplist", f.parentName, kParentSkipDefault))
    return dropOut(DropOutReason::kParentSkipped,
                   Format("Parent %s is in skip list, dropping out.", f.parentName.c_str()));

  if (q.inList("qmsh.user.skiplist", f.userName, nullptr))
    return dropOut(DropOutReason::kUserSkipped,
                   Format("User %s is in skip list, dropping out.", f.userName.c_str()));

  // Without a terminal, this test is reached only when auditing was forced. The first word of the
  // command, stripped of its path, is looked up: "  /usr/bin/scp -t /tmp" gives "scp".
  if (argc > 2 && f.args[1] == "-c" && !f.outputIsTerminal) {
    std::string word;
    std::istringstream(f.args[2]) >> word;
    word = LastComponent(word);
    if (q.inList("qmsh.ssh.command.skiplist", word, kSshCommandSkipDefault))
      return dropOut(DropOutReason::kSshCommand,
                     Format("Ssh command is %s, found in skip list, dropping out.", word.c_str()));
  }

  // The script may be the first argument or follow a single option, as in "sh -e /etc/init.d/rcS".
  if ((argc >= 2 && q.isRcScript(f.args[1].c_str())) ||
      (argc > 2 && f.args[1].starts_with("-") && q.isRcScript(f.args[2].c_str())))
    return dropOut(DropOutReason::kRcScript, "Boot script is being run, dropping out.");

  int level = q.runLevel();
  d.log.push_back(Format("Runlevel is: %d", level));
  // A source that could not tell gets one more chance.
  int decisive = level < 0 ? q.runLevel() : level;
  if (IsMultiUser(decisive)) return d;
  // The logged number is the first answer, even when the second one decided.
  return dropOut(DropOutReason::kRunlevel,
                 Format("Runlevel %d is unacceptable. Dropping out.", level));
}
