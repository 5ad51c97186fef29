// The harness owns its descriptors with the project's UniqueFd.
#pragma once

#include "vqm/unique_fd.h"

namespace vqm::testsupport {
using vqm::UniqueFd;
}  // namespace vqm::testsupport
