// Whether the user may go on unaudited, and list-lookup error reporting.
#include "audit_exemption.h"

#include "session.h"
#include "vfw/properties.h"
#include "vqmfw/qm_common.h"

namespace {
constexpr int kAuditRequired = 2;
}  // namespace

bool MayContinueUnaudited() {
  Session& s = CurrentSession();
  return IsAlwaysAllowedUser(s.userName) ||
         (s.userAuditLevel != kAuditRequired && s.sudoUserAuditLevel != kAuditRequired) ||
         s.alwaysPermitted;
}

std::vector<std::string> ListLookupErrorLines(const std::string& setting, int code) {
  std::vector<std::string> lines;
  if (code == 0) return lines;
  lines.push_back(vfw::PropertyErrorText(setting, code));
  // A generic read error also gets the line that carries the code.
  if (code == -5) lines.push_back(vfw::ParameterValueErrorText(setting, code));
  return lines;
}

void ReportListLookupError(const std::string& setting, int code) {
  for (const auto& line : ListLookupErrorLines(setting, code)) QLog(SL_INFO, "%s", line.c_str());
}

bool LookupInList(const char* key, const std::string& value, const char* def) {
  Session& s = CurrentSession();
  bool found = s.InList(key, value, def);
  ReportListLookupError(key, s.lastPropertyError);
  return found;
}
