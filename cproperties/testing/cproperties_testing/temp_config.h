// A configuration file written from a text into a private temporary
// directory and loaded, for tests of code that takes a CProperties2.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cproperties/cproperties.h"
#include "testsupport/scratch.h"

namespace cproperties_testing {

class TempConfig {
 public:
  explicit TempConfig(const std::string& text) {
    EXPECT_EQ(newPropsFromFile(&props_, dir_.Write("veltraneqm.conf", text).c_str(), 0, 0), 0);
  }
  CProperties2* get() { return props_.get(); }

 private:
  vqm::testsupport::TempDir dir_;
  CProperties2Ptr props_;
};

}  // namespace cproperties_testing
