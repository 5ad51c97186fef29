// The small things most tests need and used to write for themselves: a
// private temporary directory, whole-file reads and writes, an environment
// variable set for one scope, and a pipe whose ends close themselves.
// Failures to set these up throw HarnessError: a test cannot go on without
// them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testsupport/unique_fd.h"

namespace vqm::testsupport {

// A fresh directory under the system's temporary directory (TMPDIR, or
// /tmp), mode 0755 so that other uids of a test can reach it; it and all it
// holds are removed by the destructor.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vqm-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Path(std::string_view name) const;
  // Writes `content` to Path(name) with exactly `mode`; returns the path.
  std::string Write(std::string_view name, std::string_view content, mode_t mode = 0644) const;

 private:
  std::string path_;
};

// The whole contents of `path`; nullopt when it cannot be read.
std::optional<std::string> ReadFileContents(const std::string& path);
// Creates or replaces `path` with `content`, then sets exactly `mode`.
// Throws HarnessError on failure.
void WriteFileContents(const std::string& path, std::string_view content, mode_t mode = 0644);

// Sets (or with a null value unsets) environment variables, and restores
// what each held before when the guard goes.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const char* name, const char* value) { Set(name, value); }
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void Set(const char* name, const char* value);

 private:
  // Each variable's value before its first Set, in the order first set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Both ends of a pipe, close-on-exec, plus `flags` (O_NONBLOCK, say) on both.
struct PipePair {
  UniqueFd read;
  UniqueFd write;
};
PipePair MakePipe(int flags = 0);

}  // namespace vqm::testsupport
