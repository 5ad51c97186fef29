// The relay's descriptors (pty masters and slaves, pipe ends, /dev/tty, the
// signal and continue pipes) are all owned by UniqueFd.
#pragma once

#include "vqm/unique_fd.h"

using vqm::UniqueFd;
