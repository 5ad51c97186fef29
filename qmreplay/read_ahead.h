// A session's events read on a thread of their own, a few chunks ahead of
// the caller: stepping SQLite and copying the pages (a third of an export's
// work) then runs on the second core while the caller renders.
#pragma once

#include <cstdint>
#include <functional>

#include "store_reader.h"

namespace qmreplay {

// As store.ForEachEvent(session_id, stream_mask, fn): the same events in the
// same order, `fn` called on the calling thread, a StoreError thrown after
// the events read before it. The store must not be used by anything else
// until it returns. Without a thread to be had it reads in the caller's.
void ForEachEventReadAhead(StoreReader& store, int64_t session_id, unsigned stream_mask,
                           const std::function<bool(const StoredEvent&)>& fn);

}  // namespace qmreplay
