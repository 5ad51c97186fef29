// Recording the always-permitted login right at start-up.
#include "user_rights.h"

#include "vqmfw/qm_common.h"

void LoadAlwaysPermittedRight(Session& s, const vfw::Logger::Ptr& logger) {
  try {
    s.alwaysPermitted = IsAlwaysPermittedLogin(logger, s.userName);
    if (s.alwaysPermitted)
      QLog(SL_DEBUG, "The current user %s has the always permitted login right.",
           s.userName.c_str());
  } catch (...) {
    // Whatever went wrong, the right only widens access: leave it off.
    s.alwaysPermitted = false;
    QLog(SL_DEBUG,
         "Determine whether the user is always permitted login failed. The current user %s will "
         "not have the always permitted login right.",
         s.userName.c_str());
  }
}
