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
#include "testsupport/scratch.h"

namespace cprop::testing {

// A private temporary directory, named the way this library's tests name
// things.
class TempDir : public vqm::testsupport::TempDir {
 public:
  TempDir() : vqm::testsupport::TempDir("cprop") {}
  std::string path(std::string_view name) const { return Path(name); }
  // Writes `content` to name with exactly `mode`; returns the full path.
  std::string write(std::string_view name, std::string_view content, mode_t mode = 0644) const {
    return Write(name, content, mode);
  }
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

inline std::string str(const char* s) {
  return s == nullptr ? std::string("<null>") : std::string(s);
}

using vqm::testsupport::EnvGuard;

}  // namespace cprop::testing
