// May this user go on without being audited? And the one way every list
// lookup of the shell reports a configuration error.
#pragma once

#include <string>
#include <vector>

// True when the current user is always allowed, or neither the user's nor
// the sudo user's audit level is "audit_required", or the user holds the
// always-permitted login right. Reads the current session.
bool MayContinueUnaudited();

// The INFO lines a list lookup of `setting` logs for its error `code`; none
// for 0. -5 gets the plain line and the generic one.
std::vector<std::string> ListLookupErrorLines(const std::string& setting, int code);

// Logs ListLookupErrorLines to the shell log at INFO.
void ReportListLookupError(const std::string& setting, int code);

// Membership of `value` in the list setting `key` (default list text `def`,
// may be null for none) of the current session's configuration, with the
// lookup's error reported. The answer is used whatever the code.
bool LookupInList(const char* key, const std::string& value, const char* def);
