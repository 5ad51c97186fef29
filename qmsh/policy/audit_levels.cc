// Audit levels of the session's users.
#include "audit_levels.h"

#include <algorithm>

namespace {
constexpr size_t kMaxUserName = 256;
}  // namespace

// A null or empty value, or one longer than 256 bytes, gives nullopt. Every byte must lie above
// the space, below 0x7f and not be ':', so a value with a newline is refused while "%s%n%s"
// passes.
std::optional<std::string> SudoUserName(const char* value) {
  if (!value) return std::nullopt;
  std::string_view v = value;
  if (v.empty() || v.size() > kMaxUserName) return std::nullopt;
  bool plausible = std::all_of(v.begin(), v.end(),
                               [](unsigned char c) { return c > ' ' && c < 0x7f && c != ':'; });
  if (!plausible) return std::nullopt;
  return std::string(v);
}

SessionPolicyContext::SessionPolicyContext(Session& s) : context_(s.policyContext) {
  // context_ points either at the session's own context or into own_, which is why the object
  // cannot be copied.
  if (!context_) context_ = own_.emplace(s.config.get()).get();
}

void LoadAuditLevels(Session& s, const vfw::Logger::Ptr& logger) {
  SessionPolicyContext context(s);
  s.userAuditLevel = QMCGetAuditLevel(logger, s.userName.c_str(), context.get());
  QLog(SL_DEBUG, "The current user: %s, audit level: %d", s.userName.c_str(), s.userAuditLevel);
  // Without a sudo user, the sudo level is left as it was.
  if (!s.sudoUserName.empty()) {
    s.sudoUserAuditLevel = QMCGetAuditLevel(logger, s.sudoUserName.c_str(), context.get());
    QLog(SL_DEBUG, "The sudo user: %s, audit level: %d", s.sudoUserName.c_str(),
         s.sudoUserAuditLevel);
  }
}
