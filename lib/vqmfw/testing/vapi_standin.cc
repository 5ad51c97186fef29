// A stand-in for the directory-client API library, for tests only. Its
// answers come from a file the test writes into the sandbox, one per line:
//
//   open RC                  what vkxSessionOpen returns (default 0)
//   user NAME RC LEVEL       what vkxGetAuditLevel returns for NAME
//
// A user not named there gets RC 1 (lookup failed). Built twice: once with
// every entry point and once without vkxGetAuditLevel, as an older library
// would be.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "vapi_abi.h"
#include "vqm/paths.h"

namespace {

struct Session {
  int magic = 0x5eed;
};

bool FindAnswer(const std::string& key, const std::string& name, std::string* rest) {
  std::ifstream in(vqm::paths::kVapiStandinAnswers);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string k, n;
    words >> k;
    if (k != key) continue;
    if (!name.empty() && !(words >> n && n == name)) continue;
    std::getline(words, *rest);
    return true;
  }
  return false;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int vkxSessionOpen(int mode, int flags, void** session) {
  if (mode != 1 || flags != 16 || !session) return 22;
  std::string rest;
  int rc = 0;
  if (FindAnswer("open", "", &rest)) rc = std::stoi(rest);
  *session = rc == 0 ? new Session : nullptr;
  return rc;
}

#ifndef VAPI_STANDIN_NO_LOOKUP
__attribute__((visibility("default"))) int vkxGetAuditLevel(void* session, const char* userName,
                                                            int* level) {
  if (!session || static_cast<Session*>(session)->magic != 0x5eed || !userName || !level) return 22;
  std::string rest;
  if (!FindAnswer("user", userName, &rest)) return 1;
  int rc = 1;
  std::istringstream(rest) >> rc >> *level;
  return rc;
}
#endif

__attribute__((visibility("default"))) int vkxSessionClose(void* session) {
  delete static_cast<Session*>(session);
  return 0;
}
}
