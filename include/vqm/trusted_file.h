// Code is loaded into the shell and the daemon from a few fixed paths; in a
// root login it runs with root's rights. Such a file is trusted only when
// nobody but root can have changed it.
#pragma once

#include <sys/stat.h>

namespace vqm {

// True for a regular file owned by root that neither its group nor others
// may write (`st` from stat() of the path about to be loaded).
inline bool IsRootOnlyFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace vqm
