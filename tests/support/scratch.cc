/*
 * Provides the file and environment helpers the tests build on: a self-deleting temporary
 * directory, whole-file reads and writes, an environment guard and a close-on-exec pipe.
 * TempDir::Write joins the name with Path and hands it to WriteFileContents. Every failure here is
 * raised as HarnessError carrying the errno text. EnvGuard saves each variable's value from before
 * its first Set and puts it back when the guard is destroyed.
 */
#include "testsupport/scratch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness_util.h"
#include "testsupport/process.h"

namespace vqm::testsupport {

using internal::ErrnoText;

// mkdtemp creates the directory 0700; chmod widens it to 0755 so other users can enter it. The
// chmod result is not checked.
TempDir::TempDir(std::string_view prefix) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw HarnessError(ErrnoText("mkdtemp " + tmpl, errno));
  path_ = tmpl;
  ::chmod(path_.c_str(), 0755);
}

// The error_code overload keeps the destructor from throwing; a failed removal leaves the
// directory in place.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// The name is appended as given: "a/b" yields path_/a/b and no parent is created.
std::string TempDir::Path(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::Write(std::string_view name, std::string_view content, mode_t mode) const {
  std::string p = Path(name);
  WriteFileContents(p, content, mode);
  return p;
}

// Any open failure gives nullopt, not only a missing file; binary mode keeps the bytes unchanged.
std::optional<std::string> ReadFileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// O_TRUNC replaces existing content. open applies the mode only when it creates the file, so the
// fchmod below also sets it on a file that already existed.
void WriteFileContents(const std::string& path, std::string_view content, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) throw HarnessError(ErrnoText("open " + path, errno));
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    // EINTR is retried; a zero-byte write counts as an error, which stops the loop from spinning.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw HarnessError(ErrnoText("write " + path, errno));
    done += static_cast<size_t>(n);
  }
  // The umask must not narrow the mode a test asked for.
  if (::fchmod(fd.get(), mode) != 0) throw HarnessError(ErrnoText("chmod " + path, errno));
}

// Only the first Set of a name saves the prior value. Example: with FOO unset, Set("FOO","a") then
// Set("FOO","b") leaves one saved nullopt, so destruction unsets FOO.
void EnvGuard::Set(const char* name, const char* value) {
  const bool seen = std::any_of(saved_.begin(), saved_.end(),
                                [&](const auto& entry) { return entry.first == name; });
  if (!seen) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

EnvGuard::~EnvGuard() {
  // Restores in reverse order of first Set; since each name is saved once, the order does not
  // change the result.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

// O_CLOEXEC is always added to the caller's flags; fds[0] is the read end and fds[1] the write
// end.
PipePair MakePipe(int flags) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | flags) != 0) throw HarnessError(ErrnoText("pipe2", errno));
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace vqm::testsupport
