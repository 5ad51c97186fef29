// Session environment variables and nesting depth.
#include "session_env.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "session.h"

namespace {

// The same three names are read from the process environment and written into the session
// environment.
constexpr const char kAuditVar[] = "QM_AUDIT";
constexpr const char kDepthVar[] = "QM_QMSH_DEPTH";
constexpr const char kSessionIdVar[] = "QM_SESSION_ID";

// The first entry of `env` that sets `name`, or null.
std::string* FindEntry(std::vector<std::string>& env, std::string_view name,
                       bool traceEach = false) {
  for (auto& e : env) {
    if (traceEach) QLog(SL_TRACE, "Read %s in envp", e.c_str());
    // Matches only an entry whose name is exactly `name` followed by "=": for QM_AUDIT both
    // "QM_AUDITX=0" and a bare "QM_AUDIT" are skipped.
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return &e;
  }
  return nullptr;
}

}  // namespace

bool IsWellFormedSessionId(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

void ExpandEnvironment(std::vector<std::string>& env) {
  const char* audit = std::getenv(kAuditVar);
  const char* depth = std::getenv(kDepthVar);
  const char* sessionId = std::getenv(kSessionIdVar);
  // An inherited identifier is only logged, and only when well formed; a malformed one is neither
  // replaced nor rejected here.
  if (sessionId && IsWellFormedSessionId(sessionId))
    QLog(SL_DEBUG, "QM_SESSION_ID is already as <%s>", sessionId);
  // Presence is judged by the process environment, not by `env`, so a variable that was inherited
  // but is missing from `env` is not appended.
  if (audit && depth && sessionId) return;
  // A failed allocation ends the process, so a half-expanded env is never
  // seen and needs no rollback.
  try {
    if (!audit) env.emplace_back("QM_AUDIT=0");
    if (!depth) env.emplace_back("QM_QMSH_DEPTH=1");
    if (!sessionId) env.emplace_back("QM_SESSION_ID=");
  } catch (const std::bad_alloc&) {
    QLog(SL_ERROR, "Memory allocation error while expanding environment.");
    std::exit(1);
  }
}

int GetExecDepth() {
  const char* text = std::getenv(kDepthVar);
  if (!text) return 0;
  // strtol reads the leading number after blanks: " 7" is 7, "12abc" is 12, "abc" is 0. Text out
  // of long's range saturates at LONG_MAX or LONG_MIN, and the clamps below then bring it into
  // int.
  long n = std::strtol(text, nullptr, 10);
  // A depth beyond int must still read as deep (or as negative), never wrap.
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

void IncrementExecDepth(std::vector<std::string>& env) {
  // When the depth was not inherited, the "QM_QMSH_DEPTH=1" that ExpandEnvironment appended
  // already counts this level, and the process environment stays unset.
  if (!std::getenv(kDepthVar)) return;
  int n = GetExecDepth();
  // INT_MAX stays put so that the sum cannot overflow; INT_MIN becomes -2147483647.
  std::string value = std::to_string(n == INT_MAX ? n : n + 1);
  ::setenv(kDepthVar, value.c_str(), 1);
  if (std::string* e = FindEntry(env, kDepthVar)) *e = std::string(kDepthVar) + "=" + value;
}

void SetAuditState(std::vector<std::string>& env, int digit) {
  // The value is written as a single character, so only one digit fits.
  if (digit < 0 || digit > 9) std::abort();  // callers pass the fixed states 0..7
  QLog(SL_TRACE, "Change QM_AUDIT to indicate the session is audited");
  if (std::string* e = FindEntry(env, kAuditVar, true)) {
    *e = std::string(kAuditVar) + "=" + static_cast<char>('0' + digit);
    QLog(SL_DEBUG, "Setting environment variable: %s", e->c_str());
  }
}

void SetSessionIdInEnv(std::vector<std::string>& env, const std::string& identifier) {
  QLog(SL_DEBUG, "update QM_SESSION_ID to %s", identifier.c_str());
  // The process variable is set even when `env` has no QM_SESSION_ID entry to replace.
  if (std::string* e = FindEntry(env, kSessionIdVar, true))
    *e = std::string(kSessionIdVar) + "=" + identifier;
  ::setenv(kSessionIdVar, identifier.c_str(), 1);
}

void SetShellInEnv(std::vector<std::string>& env, const std::string& realShell) {
  if (std::string* e = FindEntry(env, "SHELL")) {
    *e = "SHELL=" + realShell;
    QLog(SL_DEBUG, "Setting environment variable: %s", e->c_str());
  }
}

void LogClientInfo() {
  Session& s = CurrentSession();
  // Without a terminal on standard input, or when ttyname fails, the TTY field is empty; snprintf
  // cuts the line at 1023 characters.
  const char* tty = ::isatty(STDIN_FILENO) ? ::ttyname(STDIN_FILENO) : nullptr;
  const char* term = std::getenv("TERM");
  char info[1024];
  std::snprintf(info, sizeof info, "Real user: %s TTY: %s uid: %ld Executable: %s TERM: %s",
                s.userName.c_str(), tty ? tty : "", static_cast<long>(s.uid), s.shellPath.c_str(),
                term ? term : "");
  QLog(SL_DEBUG, "client info: %s", info);
}
