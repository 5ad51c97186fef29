// What the store records, as the daemon hands it over and as the journal
// carries it to the database: one variant per kind of change.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qmd::store {

// The life of a recorded session. The texts are the `state` column's values.
enum class SessionState : uint8_t {
  kInProgress = 1,   // its shell is connected and recording
  kEnded = 2,        // the shell ended it; sealed
  kInterrupted = 3,  // the shell or the daemon went away without an end
  kResumed = 4,      // recording again after an interruption
};
// "in_progress", "ended", "interrupted", "resumed"; null for any other value.
const char* SessionStateText(SessionState state);

using TokenHash = std::array<unsigned char, 32>;

// A new session, with the peer's credentials and what the client claimed.
struct SessionStartRecord {
  int64_t id = 0;  // assigned by the store
  std::string guid;
  std::optional<std::string> parent_guid;
  uint32_t peer_uid = 0;
  uint32_t peer_gid = 0;
  int32_t peer_pid = 0;
  std::string claimed_user;
  bool user_mismatch = false;
  std::string tty, login_tty, host, ip;
  std::vector<std::string> argv;
  int64_t start_us = 0;
  TokenHash token_hash{};  // SHA-256 of the resume token; the token itself is never stored
};

// One piece of a session's recording. `idx` is assigned by the store.
struct EventRecord {
  int64_t session_id = 0;
  uint64_t idx = 0;
  int64_t t_us = 0;
  uint32_t stream = 0;
  uint64_t seq = 0;
  std::string data;
};

struct SessionEndRecord {
  int64_t session_id = 0;
  int64_t end_us = 0;
};

// A change to interrupted or resumed.
struct SessionStateRecord {
  int64_t session_id = 0;
  SessionState state = SessionState::kInterrupted;
};

// One record of a client's log (ControlLog2), with who sent it.
struct LogRecord {
  int64_t t_us = 0;        // arrival
  int64_t session_id = 0;  // the connection's session, 0 when none
  uint32_t peer_uid = 0;
  int32_t peer_pid = 0;
  uint32_t client_time = 0;  // the client's own time stamp (seconds, low 32 bits)
  std::string process;
  int32_t pid = 0;
  int32_t level = 0;
  std::string file;
  int32_t line = 0;
  std::string function;
  std::string message;
};

using Record =
    std::variant<SessionStartRecord, EventRecord, SessionEndRecord, SessionStateRecord, LogRecord>;

// The argv column's text: a JSON array of strings. Bytes that are not valid
// UTF-8 are written as \u00XX escapes of the byte's value, so the text is
// always valid JSON.
std::string JsonStringArray(const std::vector<std::string>& items);

}  // namespace qmd::store
