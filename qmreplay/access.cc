/*
 * Decides whether a process may read recordings. MayReview applies the rule to ids it is given, so
 * it can be checked without changing the process, and MayReviewSelf gathers the calling process's
 * effective ids and supplementary groups and passes them to it.
 */
#include "access.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>

namespace qmreplay {

bool MayReview(uid_t euid, gid_t egid, const std::vector<gid_t>& groups,
               const std::string& reviewer_group, std::string* error) {
  // Root is allowed before any group lookup, so an empty or unknown reviewer group never blocks
  // uid 0.
  if (euid == 0) return true;
  if (reviewer_group.empty()) {
    *error = "only root may read recordings (no reviewer group is set in \"qmd.reviewer.group\")";
    return false;
  }
  // A null result, for no such group or a failed lookup, falls through to the refusal, whose
  // message then adds that the group does not exist.
  const group* gr = getgrnam(reviewer_group.c_str());
  if (gr != nullptr &&
      (gr->gr_gid == egid || std::find(groups.begin(), groups.end(), gr->gr_gid) != groups.end())) {
    return true;
  }
  *error = "only root and members of the reviewer group \"" + reviewer_group +
           "\" may read recordings" + (gr ? "" : " (no such group on this system)");
  return false;
}

bool MayReviewSelf(const std::string& reviewer_group, std::string* error) {
  std::vector<gid_t> groups;
  // The first call only counts the groups; the second fills them. Resizing to what it returns
  // keeps only filled entries, and a -1 failure is clamped to 0, leaving the list empty.
  const int n = getgroups(0, nullptr);
  if (n > 0) {
    groups.resize(static_cast<size_t>(n));
    groups.resize(static_cast<size_t>(std::max(0, getgroups(n, groups.data()))));
  }
  return MayReview(geteuid(), getegid(), groups, reviewer_group, error);
}

}  // namespace qmreplay
