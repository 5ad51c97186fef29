// Locating the programs and files of the build tree from a test.
//
// Tests run from whatever directory ctest chooses, against whatever build
// directory the developer configured; the locations are fixed when the test
// binary is compiled, so no environment variable is consulted.
#pragma once

#include <string>
#include <string_view>

namespace vqm::testsupport {

// Absolute path of the CMake binary (build) directory this test was built in.
const std::string& BuildDir();

// Absolute path of the built executable `name` (e.g. "vqmsh"), found by
// searching the build tree (CMake's own directories are skipped). The answer
// is cached per name. Throws HarnessError when no such executable exists -
// usually a missing add_dependencies() on the test target.
std::string BuiltBinary(std::string_view name);

}  // namespace vqm::testsupport
