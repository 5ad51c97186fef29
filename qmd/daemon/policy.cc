// Until the shared policy functions are wired in, the local policy answers
// with the neutral values the shell treats as "decide yourself".
#include "daemon/policy.h"

namespace qmd {
namespace {

class LocalPolicy : public QmdPolicy {
 public:
  int32_t AuditLevel(const std::string&) override { return 0; }
  bool AlwaysPermitted(const std::string&) override { return false; }
  int32_t RunLevel() override { return 3; }
};

}  // namespace

std::unique_ptr<QmdPolicy> MakeLocalPolicy() { return std::make_unique<LocalPolicy>(); }

}  // namespace qmd
