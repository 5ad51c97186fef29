// The locator finds programs of this build tree by name.
#include "testsupport/binaries.h"

#include <unistd.h>

#include <filesystem>

#include "gtest/gtest.h"
#include "testsupport/process.h"

namespace vqm::testsupport {
namespace {

TEST(BinariesTest, FindsThisTestProgram) {
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  EXPECT_EQ(std::filesystem::canonical(BuiltBinary("testsupport_test")).string(), self);
  // Cached answers stay the same.
  EXPECT_EQ(BuiltBinary("testsupport_test"), BuiltBinary("testsupport_test"));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(BuildDir()) / "CMakeCache.txt"));
}

TEST(BinariesTest, MissingProgramsThrow) {
  EXPECT_THROW(BuiltBinary("no-such-program-here"), HarnessError);
}

}  // namespace
}  // namespace vqm::testsupport
