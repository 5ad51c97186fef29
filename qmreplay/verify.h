// Tamper evidence: recomputes a session's hash chain from its stored rows
// and names the first event that was altered, removed or inserted, then
// checks the seal over the last hash, the end time and the event count.
//
// Each row is checked against the hash stored in the row before it, so one
// changed row does not make every later row look changed; when a row fails,
// the next row tells how: it still fits after the failed row (that row was
// altered), it fits with its index one higher (an event was removed and the
// rest renumbered), or it fits after the row before the failed one with its
// index one lower (the failed row was inserted). A missing index is a
// removed event; the seal tells a row added or removed at the end.
#pragma once

#include <cstdint>
#include <string>

#include "store_reader.h"

namespace qmreplay {

struct VerifyResult {
  bool intact = false;
  bool sealed = false;
  int64_t events = 0;
  // For a broken chain: what was found, naming the event ("event 7 was
  // altered"). For an intact one: a note ("not sealed: the session is in
  // progress"), or empty.
  std::string finding;
};

// Throws StoreError when the rows cannot be read.
VerifyResult VerifySession(StoreReader& store, const SessionInfo& session);

}  // namespace qmreplay
