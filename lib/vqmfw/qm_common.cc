// Always-allowed users (a configuration list) and the always-permitted
// login right (a list file owned by the privilege-elevation product).
#include "vqmfw/qm_common.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cproperties/cproperties.h"
#include "vfw/properties.h"
#include "vqm/paths.h"

namespace {

constexpr const char kAlwaysAllowedKey[] = "qmsh.user.alwaysallowed.list";
constexpr const char kAlwaysAllowedDefault[] = "root";
constexpr const char kApuPathKey[] = "pz.apu.file.path";
constexpr const char kApuEveryone[] = "+::::::";
// Entries of the list file are at most this long; a longer line is not an
// entry at all (and must not be cut into pieces that are read as entries).
constexpr size_t kApuMaxLine = 1023;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

void ReportPropertyError(const std::string& key, int code) {
  if (code == 0) return;
  static const vfw::Logger::Ptr logger = vfw::Logger::Get("util.properties");
  VFW_LOG(logger, vfw::INFO, "%s", vfw::PropertyErrorText(key, code).c_str());
}

}  // namespace

bool IsAlwaysAllowedUser(const std::string& userName) {
  if (userName.empty()) return false;
  CProperties2Ptr props;
  int loadCode = newPropsFromFile(&props, vqm::paths::kConfigFile, 0, 0);
  ReportPropertyError(kAlwaysAllowedKey, loadCode);
  if (!props) {
    // Still answer from the default, so root is never locked out by a
    // configuration that cannot be read.
    ReportPropertyError(kAlwaysAllowedKey, newProps(&props, 0, 0));
  }
  int listCode = 0;
  bool allowed = isStringInPropertyList(props.get(), kAlwaysAllowedKey, userName.c_str(),
                                        kAlwaysAllowedDefault, &listCode);
  ReportPropertyError(kAlwaysAllowedKey, listCode);
  return allowed;
}

ApuLine ClassifyApuLine(std::string_view line, std::string_view userName) {
  if (line == kApuEveryone) return ApuLine::kEveryone;
  if (std::count(line.begin(), line.end(), ':') != 6) return ApuLine::kIgnored;
  std::string_view name = line.substr(0, line.find(':'));
  if (name.empty() || name != userName) return ApuLine::kIgnored;
  return ApuLine::kUser;
}

bool IsAlwaysPermittedLogin(const vfw::Logger::Ptr& logger, const std::string& userName) {
  std::string path = vfw::Properties::Instance().Get(kApuPathKey, vqm::paths::kApuList);
  VFW_LOG(logger, vfw::DEBUG, "The path of apu.lst is %s", path.c_str());

  FILE* raw = nullptr;
  errno = 0;
  int status = secureOpen(path.c_str(), kSecureCheckAll, &raw);
  UniqueFile file(raw);
  if (status != kSecureOpenOk || !file) {
    VFW_LOG(logger, vfw::DEBUG, "Cannot open APU list file (errno=%d) (security status=%d)", errno,
            status);
    return false;
  }

  std::unique_ptr<char, FreeDeleter> buf;
  size_t cap = 0;
  for (;;) {
    char* p = buf.release();
    errno = 0;
    ssize_t n = ::getline(&p, &cap, file.get());
    buf.reset(p);
    if (n < 0) {
      if (std::ferror(file.get())) {
        VFW_LOG(logger, vfw::DEBUG, "Cannot get the next line from APU list (errno=%d)", errno);
      }
      return false;
    }
    std::string_view line(buf.get(), static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (line.size() > kApuMaxLine) continue;
    switch (ClassifyApuLine(line, userName)) {
      case ApuLine::kEveryone: VFW_LOG(logger, vfw::DEBUG, "All local users are APU."); return true;
      case ApuLine::kUser: return true;
      case ApuLine::kIgnored: break;
    }
  }
}
