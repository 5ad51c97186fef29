// Small helpers shared by the harness's own sources; not part of what tests
// include.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "testsupport/process.h"

namespace vqm::testsupport::internal {

using Clock = std::chrono::steady_clock;

// "what: strerror(err)", the form of every errno-based harness error.
inline std::string ErrnoText(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  return text;
}

// Milliseconds until `deadline` as a poll() timeout: 0 once it has passed,
// and at most 1000 s, so a far deadline cannot overflow the int; callers
// poll in a loop until the deadline anyway.
inline int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 1'000'000));
}

}  // namespace vqm::testsupport::internal
