// Process-wide state of one audit-shell session.
//
// One process runs one session, so this state is owned by the start-up
// sequence and reached by the rest of the shell through CurrentSession().
// Tests build their own Session and install it with SessionScope.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "backend.h"
#include "client/client_context.h"
#include "client/simple_log.h"
#include "cproperties/cproperties.h"

struct Session {
  // Configuration (no expansion); absent when loading failed. Every read
  // through the helpers below tolerates the absent handle and yields the
  // default; the last read's code is kept in lastPropertyError.
  CProperties2Ptr config;
  int lastPropertyError = 0;

  // The shell log ("vqm.qmsh" on LOG_AUTH).
  std::unique_ptr<SimpleLog> log;

  // Invocation.
  int argc = 0;
  char** argv = nullptr;
  std::string programName;  // argv[0], or its work-around replacement
  std::string auditTarget;  // last path component of programName

  // Identity.
  uid_t uid = 0;
  std::string userName;
  std::string sudoUserName;
  std::string shellPath;  // passwd shell at first, the validated real shell later
  int userAuditLevel = 0;
  int sudoUserAuditLevel = 1;
  bool alwaysPermitted = false;

  // Flags the drop-out policy sets for the relay.
  bool forceAudit = false;
  bool sshNoTerminal = false;

  // Terminals named to the backend's session open.
  std::string parentTty;
  std::string loginRecordTty;

  // The audit-policy context the start-up's policy questions share (its
  // configuration is `config`); null outside that stretch, when each
  // question sets up its own.
  ClientContext* policyContext = nullptr;

  // The one backend; lives until the program returns.
  std::unique_ptr<QmshBackend> backend;

  // The real shell's process, shared with the relay.
  pid_t childPid = -1;
  int childStatus = -1;
  bool childReaped = false;
  bool forcedStop = false;
  bool sigpipeStop = false;

  // The environment handed to the real shell: "NAME=value" texts.
  std::vector<std::string> env;

  // Typed configuration reads with defaults.
  std::string GetString(const char* key, const char* def);
  bool GetBool(const char* key, bool def);
  int GetInt(const char* key, int def);
  unsigned GetUInt(const char* key, unsigned def);
  // Membership of `value` in the list setting `key` (default list text `def`).
  bool InList(const char* key, const std::string& value, const char* def);

  // A null-terminated array over `env` for execve; valid until env changes.
  std::vector<char*> EnvArray();
};

// The session of this process. Aborts when none is installed: every caller
// runs inside the start-up sequence or a test's SessionScope.
Session& CurrentSession();
bool HaveSession();

class SessionScope {
 public:
  explicit SessionScope(Session& s);
  ~SessionScope();
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;

 private:
  Session* previous_;
};

// Loads the configuration and (re)opens the shell log. Called at start and
// by the child after it closed its descriptors.
void InitLogging(Session& s);
// Closes the shell log and drops the configuration handle.
void ShutdownLogging(Session& s);

// Writes to the shell log of the current session (nothing without one).
void QLog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool QLogEnabled(int level);
