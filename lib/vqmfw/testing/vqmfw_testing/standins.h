// Installs the test stand-ins of the platform pieces the audit policy loads
// or runs (the directory-client library, the run-level program) into a
// sandbox at their fixed paths, and writes login records. Test-only.
#pragma once

#include <utmp.h>

#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/binaries.h"
#include "testsupport/sandbox.h"
#include "testsupport/scratch.h"
#include "vqm/paths.h"

namespace vqmfw_testing {

enum class Vapi {
  kFull,        // every entry point
  kNoLookup,    // an older library without vkxGetAuditLevel
  kNotALibrary  // a file dlopen refuses
};

inline std::string HostFile(const std::string& path) {
  return vqm::testsupport::ReadFileContents(path).value_or("");
}

inline std::string VapiPath() { return std::string(vqm::paths::kProductLibDir) + "libvapi.so"; }

// Installs the library as root-owned `mode` with these answers (see
// testing/vapi_standin.cc for the answer lines).
inline void InstallVapi(vqm::testsupport::Sandbox& box, Vapi kind, const std::string& answers,
                        mode_t mode = 0755) {
  const std::string dir = vqm::testsupport::BuildDir() + "/lib/vqmfw/";
  std::string content = kind == Vapi::kFull       ? HostFile(dir + "libvapi_standin.so")
                        : kind == Vapi::kNoLookup ? HostFile(dir + "libvapi_standin_nolookup.so")
                                                  : std::string("not a shared object\n");
  box.WriteFile(VapiPath(), content, mode);
  box.WriteFile(vqm::paths::kVapiStandinAnswers, answers);
}

// The audit-trail proxy library stand-ins (testing/at_proxy_standin.cc).
enum class AtProxy {
  kCurrent,  // version 1.2.0, every entry point, events succeed
  kOld,      // version 0.9.0
  kNoEvent,  // without ATProxySetAuditTrailEvent2
  kFailing,  // events return 5
};

// Installs the stand-in `kind` at the library's fixed path as a root-owned
// file of `mode`, and an empty record (kAtProxyStandinRecord) that any uid
// may append to.
inline void InstallAtProxy(vqm::testsupport::Sandbox& box, AtProxy kind, mode_t mode = 0755) {
  const char* dir = kind == AtProxy::kCurrent   ? "standin"
                    : kind == AtProxy::kOld     ? "standin-old"
                    : kind == AtProxy::kNoEvent ? "standin-noevent"
                                                : "standin-failing";
  box.WriteFile(vqm::paths::kAuditTrailProxyLibrary,
                HostFile(vqm::testsupport::BuildDir() + "/lib/vqmfw/" + dir + "/libat_proxy.so"),
                mode);
  box.WriteFile(vqm::paths::kAtProxyStandinRecord, "", 0666);
}

// What the loader of the audit-trail proxy library logged in `box` so far
// (the text after the logger's name), in order.
inline std::vector<std::string> AtProxyLoaderLines(vqm::testsupport::Sandbox& box) {
  constexpr std::string_view kLogger = "atproxy.libloader ";
  box.DrainSyslog();
  std::vector<std::string> lines;
  for (const auto& r : box.SyslogRecords()) {
    const size_t at = r.message.find(kLogger);
    if (at != std::string::npos) lines.push_back(r.message.substr(at + kLogger.size()));
  }
  return lines;
}

// Installs the run-level program stand-in answering `answer` (a number or
// "signal").
inline void InstallRunlevelProgram(vqm::testsupport::Sandbox& box, const std::string& answer) {
  box.WriteFile(vqm::paths::kRunLevelProgram,
                HostFile(vqm::testsupport::BuiltBinary("qmgetrunlvl_standin")), 0755);
  box.WriteFile(vqm::paths::kRunLevelStandinAnswer, answer + "\n");
}

// A login record of type RUN_LVL for run-level character `level`.
inline utmp RunLevelRecord(char level) {
  utmp u{};
  u.ut_type = RUN_LVL;
  u.ut_pid = static_cast<unsigned char>(level) + ('N' << 8);
  std::strncpy(u.ut_line, "~", sizeof u.ut_line);
  std::strncpy(u.ut_user, "runlevel", sizeof u.ut_user);
  return u;
}

inline utmp LoginRecord(const char* user, const char* line) {
  utmp u{};
  u.ut_type = USER_PROCESS;
  u.ut_pid = 4242;
  std::strncpy(u.ut_line, line, sizeof u.ut_line);
  std::strncpy(u.ut_user, user, sizeof u.ut_user);
  return u;
}

// Replaces the sandbox's login-record file with these records.
inline void WriteUtmp(vqm::testsupport::Sandbox& box, const std::vector<utmp>& records) {
  std::string bytes;
  for (const utmp& u : records) bytes.append(reinterpret_cast<const char*>(&u), sizeof u);
  box.WriteFile(_PATH_UTMP, bytes, 0664);
}

}  // namespace vqmfw_testing
