// The qmreplay command line: list, play, cat, grep, export and verify over
// the daemon's store. main() hands argv here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmreplay {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitNegative = 1;  // grep found nothing; verify found tampering
inline constexpr int kExitUsage = 2;
inline constexpr int kExitStore = 3;  // no permission, no store, a read failure

// Runs one qmreplay command; returns its exit status.
int ReplayMain(int argc, char** argv);

// Recorded text that a client supplied (user, host, tty, argv) made safe to
// print on a terminal: control characters and bytes that are not UTF-8
// become '?'.
std::string Printable(std::string_view text);

}  // namespace qmreplay
