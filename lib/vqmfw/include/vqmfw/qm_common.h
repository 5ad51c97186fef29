// Audit policy: who may always go on without being audited, and who holds
// the always-permitted login right of the privilege-elevation product.
//
// Both answers only ever widen what a user may do, so every failure (an
// unreadable configuration, a list file that fails the ownership checks)
// answers "no" -- except that root stays always allowed when the
// configuration cannot be read.
#pragma once

#include <string>
#include <string_view>

#include "vfw/log.h"

// True when `userName` is in "qmsh.user.alwaysallowed.list" (default "root")
// of the main configuration file. An empty name is never allowed. A load or
// list-read error is logged on "util.properties" and the default applies.
bool IsAlwaysAllowedUser(const std::string& userName);

// True when the always-permitted list file ("pz.apu.file.path" of the global
// properties, default /etc/veltranekx/apu.lst) names `userName` or permits
// everyone. The file must pass every ownership check of secureOpen; a file
// that does not, or cannot be read, answers false. Logs on `logger` (may be
// null).
bool IsAlwaysPermittedLogin(const vfw::Logger::Ptr& logger, const std::string& userName);

// How one line of the always-permitted list file reads for `userName`
// (the line without its line feed).
enum class ApuLine {
  kIgnored,   // neither form, or another user
  kEveryone,  // exactly "+::::::"
  kUser,      // "<userName>" followed by exactly six ":"-separated fields
};
ApuLine ClassifyApuLine(std::string_view line, std::string_view userName);
