// VQM_CHECK: an internal invariant that holds whatever the input. Unlike
// assert() it stays on in release builds: a state the code cannot reach
// means memory is already corrupted or the code is wrong, and carrying on
// (or clamping the value back into range) would only hide where it went
// wrong. Never use it for input from outside; that gets an error code.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace vqm::detail {

[[noreturn]] inline void CheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "internal check failed: %s (%s:%d)\n", condition, file, line);
  std::abort();
}

}  // namespace vqm::detail

#define VQM_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::vqm::detail::CheckFailed(#condition, __FILE__, __LINE__))
