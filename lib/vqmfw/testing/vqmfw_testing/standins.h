// Installs the test stand-ins of the platform pieces the audit policy loads
// or runs (the directory-client library, the run-level program) into a
// sandbox at their fixed paths, and writes login records. Test-only.
#pragma once

#include <utmp.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/binaries.h"
#include "testsupport/sandbox.h"
#include "testsupport/scratch.h"
#include "vqm/paths.h"

namespace vqmfw_testing {

enum class Vapi {
  kFull,       // every entry point
  kNoLookup,   // an older library without vkxGetAuditLevel
  kNotALibrary // a file dlopen refuses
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
