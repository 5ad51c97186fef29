// Small helpers shared by the property library's tests: a private temporary
// directory and loading a properties object from a text.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "cproperties/cproperties.h"
#include "cproperties_internal.h"

namespace cprop::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cprop.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    // Reachable by other uids: ownership tests chown files inside.
    chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes `content` to name with exactly `mode`; returns the full path.
  std::string write(std::string_view name, std::string_view content, mode_t mode = 0644) const {
    const std::string p = path(name);
    UniqueFile f(fopen(p.c_str(), "w"));
    if (!f) throw std::runtime_error("cannot write " + p);
    fwrite(content.data(), 1, content.size(), f.get());
    f.reset();
    chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};

// A stream over `text` (any bytes, NULs included), positioned at its start.
inline UniqueFile streamOf(std::string_view text) {
  UniqueFile f(tmpfile());
  if (!f) throw std::runtime_error("tmpfile failed");
  if (!text.empty() && fwrite(text.data(), 1, text.size(), f.get()) != text.size()) {
    throw std::runtime_error("short write to tmpfile");
  }
  rewind(f.get());
  return f;
}

// A properties object loaded from `text`.
inline CProperties2Ptr loadText(std::string_view text, int expand = 0) {
  UniqueFile f = streamOf(text);
  CProperties2Ptr p;
  EXPECT_EQ(newPropsFromStream(&p, f.get(), expand, 0), 0);
  return p;
}

inline std::string str(const char* s) { return s == nullptr ? std::string("<null>") : std::string(s); }

// Sets an environment variable for the lifetime of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace cprop::testing
