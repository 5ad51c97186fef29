// The local policy: the same audit-policy functions and lists the shell
// consults, so the daemon's answers and the shell's own reading agree.
#include "daemon/policy.h"

#include "vfw/log.h"
#include "vqmfw/qm_auditlevel.h"
#include "vqmfw/qm_common.h"
#include "vqmfw/qm_runlevel.h"

namespace qmd {
namespace {

class LocalPolicy : public QmdPolicy {
 public:
  int32_t AuditLevel(const std::string& user) override {
    return QMCGetAuditLevel(logger_, user.c_str());
  }
  bool AlwaysPermitted(const std::string& user) override {
    return IsAlwaysPermittedLogin(logger_, user);
  }
  // The daemon is one of the run level's sources for the shell; asking it
  // here would be asking itself.
  int32_t RunLevel() override { return GetCurrentRunlevel(false); }

 private:
  vfw::Logger::Ptr logger_ = vfw::Logger::Get("qmd.policy");
};

}  // namespace

std::unique_ptr<QmdPolicy> MakeLocalPolicy() { return std::make_unique<LocalPolicy>(); }

}  // namespace qmd
