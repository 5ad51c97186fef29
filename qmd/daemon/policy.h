// Where the daemon's answers to the shell's policy questions come from: the
// same local lists and rules the shell itself consults.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qmd {

class QmdPolicy {
 public:
  virtual ~QmdPolicy() = default;
  // Audit level of a user: 0 audit_if_possible, 1 no_audit, 2 audit_required,
  // 3 use_sysrights, 4 not_set.
  virtual int32_t AuditLevel(const std::string& user) = 0;
  // Whether the user has the always-permitted login right.
  virtual bool AlwaysPermitted(const std::string& user) = 0;
  // The system's run level, or a negative errno value.
  virtual int32_t RunLevel() = 0;
};

// The policy of this machine, read afresh at every question.
std::unique_ptr<QmdPolicy> MakeLocalPolicy();

}  // namespace qmd
