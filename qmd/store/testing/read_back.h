// Test-only: reads a recorded session straight from a store's database, the
// way a reviewer would, and checks its chain independently of the writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qmd::store::testing {

struct StoredEvent {
  int64_t idx = 0, t_us = 0, stream = 0, seq = 0;
  std::string data, hash;
};

struct StoredSession {
  std::string guid, parent_guid, state, claimed_user, tty, login_tty, host, ip, argv;
  int64_t peer_uid = 0, peer_gid = 0, peer_pid = 0, user_mismatch = 0;
  int64_t start_us = 0, end_us = 0, bytes_out = 0, bytes_in = 0, event_count = 0;
  bool has_parent = false;
  std::string seal;
  std::vector<StoredEvent> events;  // in idx order
};

// The session with `guid` in `dir`/sessions.db, or nullopt when there is
// none (or the database cannot be read).
std::optional<StoredSession> ReadSession(const std::string& dir, const std::string& guid);
// Guids of every session, oldest first.
std::vector<std::string> ListSessions(const std::string& dir);

// Recomputes the chain over the rows: 0 when every hash (and the seal of an
// ended session) matches, else the 1-based index of the first bad event
// (event_count + 1 for a bad seal).
size_t FirstBadLink(const StoredSession& session);

// A text form that survives a pipe (for reading a store inside a sandbox
// from a child process) and its inverse.
std::string Serialize(const StoredSession& session);
std::optional<StoredSession> Deserialize(const std::string& text);

}  // namespace qmd::store::testing
