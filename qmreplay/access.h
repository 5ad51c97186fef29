// Who may review and where the recordings are. Recordings hold everything
// audited users typed and saw, so only root and the members of the group
// named by "qmd.reviewer.group" may read them; the store's file modes enforce
// that, and this check gives everyone else a clear answer first. Where the
// store is and who reviews come from the daemon's own settings reader
// (daemon/settings.h), so the tool reads exactly where qmd writes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qmreplay {

// Whether a process with these ids may review: uid 0, or membership of the
// reviewer group (by primary or supplementary group). Otherwise false with
// the message for the user in *error.
bool MayReview(uid_t euid, gid_t egid, const std::vector<gid_t>& groups,
               const std::string& reviewer_group, std::string* error);

// The calling process's effective ids and supplementary groups.
bool MayReviewSelf(const std::string& reviewer_group, std::string* error);

}  // namespace qmreplay
