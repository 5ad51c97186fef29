// Locating built programs: the build directory is compiled in
// (VQM_TESTSUPPORT_BUILD_DIR from CMake), the programs are found by name
// below it.
#include "testsupport/binaries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "testsupport/process.h"

namespace vqm::testsupport {
namespace {

namespace fs = std::filesystem;

bool IsExecutableFile(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

// The shallowest executable called `name`; CMake's own trees (compiler
// checks, object files) and nested build directories are not searched.
std::string Search(const std::string& name) {
  std::error_code ec;
  fs::recursive_directory_iterator it(BuildDir(), fs::directory_options::skip_permission_denied,
                                      ec);
  std::string best;
  int best_depth = 0;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string file = entry.path().filename().string();
    if (entry.is_directory(ec)) {
      if (file == "CMakeFiles" || fs::exists(entry.path() / "CMakeCache.txt", ec)) {
        it.disable_recursion_pending();
      }
      continue;
    }
    if (file != name || !IsExecutableFile(entry.path())) continue;
    if (best.empty() || it.depth() < best_depth) {
      best = entry.path().string();
      best_depth = it.depth();
    }
  }
  return best;
}

}  // namespace

const std::string& BuildDir() {
  static const std::string dir = VQM_TESTSUPPORT_BUILD_DIR;
  return dir;
}

std::string BuiltBinary(std::string_view name) {
  static std::mutex mutex;
  static std::map<std::string, std::string, std::less<>> cache;
  std::lock_guard lock(mutex);
  if (auto hit = cache.find(name); hit != cache.end()) return hit->second;
  std::string found = Search(std::string(name));
  if (found.empty()) {
    throw HarnessError("no built executable \"" + std::string(name) + "\" below " + BuildDir() +
                       " (is it built, and a dependency of the test?)");
  }
  cache.emplace(std::string(name), found);
  return found;
}

}  // namespace vqm::testsupport
