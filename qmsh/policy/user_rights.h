// The shell's side of the always-permitted login right.
#pragma once

#include "session.h"
#include "vfw/log.h"

// Sets s.alwaysPermitted from the always-permitted list for s.userName and
// logs the outcome. A failing test leaves the right off.
void LoadAlwaysPermittedRight(Session& s, const vfw::Logger::Ptr& logger);
