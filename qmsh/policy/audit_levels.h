// The audit levels of the user and of the sudo user, recorded in the
// session at start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "session.h"
#include "vfw/log.h"

// The sudo user named by SUDO_USER, when it can be a user name at all: 1 to
// 256 printable characters without blanks or ":" (a value from the caller's
// environment reaches list lookups, log lines and the directory client).
// nullopt otherwise.
std::optional<std::string> SudoUserName(const char* value);

// Sets s.userAuditLevel and, when there is a sudo user, s.sudoUserAuditLevel
// from the audit policy, logging both.
void LoadAuditLevels(Session& s, const vfw::Logger::Ptr& logger);
