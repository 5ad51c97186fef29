// The user's preferred shell as the system knows it, asked at start-up.
#pragma once

#include <sys/types.h>

#include <string>

#include "session.h"

// The shell field for `uid`: from the password file when its entry belongs
// to a user who is never held back (a non-blocking uid, or a user at
// "no_audit"), otherwise from the daemon's NSSGetPasswdDataByUID answer.
// Throws vfw::SystemException "Query for preferred shell from qmd failed"
// when the daemon cannot be asked, or when its answer is no usable path (not
// absolute, longer than a path can be, or with control characters);
// vfw::NotFoundException "qmd can't find the passwd data of UID %d" when it
// has no entry. An empty answer is returned as it is.
std::string QueryPreferredShell(Session& s, uid_t uid);

// Whether `shell`, as the daemon answered it, can name an executable: empty
// (no preference) or an absolute path shorter than PATH_MAX without control
// characters.
bool IsUsableShellAnswer(const std::string& shell);
