// The interactive player: replays a session's output on the reviewer's
// terminal with its timing (playback.h decides), reading the keys, and
// offering to follow into a session started from this one.
#pragma once

#include <cstdint>
#include <optional>

#include "store_reader.h"

namespace qmreplay {

struct PlayOptions {
  double speed = 1.0;
  int64_t max_idle_us = 0;  // 0: pauses as recorded
  std::optional<int64_t> from_us, to_us;
  bool raw = false;  // pass the recording to the terminal unfiltered
};

// Plays `session` to standard output; keys are read from standard input
// when it is a terminal. Returns the exit status. Throws StoreError.
int PlaySession(StoreReader& store, const SessionInfo& session, const PlayOptions& options);

}  // namespace qmreplay
