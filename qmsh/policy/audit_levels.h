// The audit levels of the user and of the sudo user, recorded in the
// session at start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "session.h"
#include "vfw/log.h"
#include "vqmfw/qm_auditlevel.h"

// The sudo user named by SUDO_USER, when it can be a user name at all: 1 to
// 256 printable characters without blanks or ":" (a value from the caller's
// environment reaches list lookups, log lines and the directory client).
// nullopt otherwise.
std::optional<std::string> SudoUserName(const char* value);

// Sets s.userAuditLevel and, when there is a sudo user, s.sudoUserAuditLevel
// from the audit policy, logging both.
void LoadAuditLevels(Session& s, const vfw::Logger::Ptr& logger);

// The policy context for a question of the session: the session's shared
// one while it has it, otherwise one set up for this question alone.
class SessionPolicyContext {
 public:
  explicit SessionPolicyContext(Session& s);
  SessionPolicyContext(const SessionPolicyContext&) = delete;
  SessionPolicyContext& operator=(const SessionPolicyContext&) = delete;
  ClientContext* get() const { return context_; }

 private:
  std::optional<AuditPolicyContext> own_;
  ClientContext* context_;
};
