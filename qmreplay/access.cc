#include "access.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>

#include "cproperties/cproperties.h"
#include "vqm/paths.h"

namespace qmreplay {

ReviewSettings ReadReviewSettings() {
  ReviewSettings s;
  CProperties2Ptr props;
  if (newPropsFromFile(&props, vqm::paths::kConfigFile, 0, 0) != 0) props.reset();
  if (!props) {
    s.store_dir = vqm::paths::kQmdStoreDir;
    return s;
  }
  int code = 0;
  const char* dir = props->getPropertyWithDefault("qmd.store.dir", vqm::paths::kQmdStoreDir, &code);
  s.store_dir = dir && *dir ? dir : vqm::paths::kQmdStoreDir;
  if (dir) props->releaseValue(dir);
  const char* group = props->getPropertyWithDefault("qmd.reviewer.group", "", &code);
  if (group) {
    s.reviewer_group = group;
    props->releaseValue(group);
  }
  return s;
}

bool MayReview(uid_t euid, gid_t egid, const std::vector<gid_t>& groups,
               const std::string& reviewer_group, std::string* error) {
  if (euid == 0) return true;
  if (reviewer_group.empty()) {
    *error = "only root may read recordings (no reviewer group is set in \"qmd.reviewer.group\")";
    return false;
  }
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
  const int n = getgroups(0, nullptr);
  if (n > 0) {
    groups.resize(static_cast<size_t>(n));
    groups.resize(static_cast<size_t>(std::max(0, getgroups(n, groups.data()))));
  }
  return MayReview(geteuid(), getegid(), groups, reviewer_group, error);
}

}  // namespace qmreplay
