// Read-only access to the daemon's store: the `sessions` and `events` tables
// of sessions.db. The database is opened read-only (and, when the daemon is
// not running and the reviewer may not create SQLite's side files, as an
// unchanging file), so reviewing can never change a recording. Every value
// from the command line reaches SQL as a bound parameter.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace qmreplay {

// Recorded stream ids.
enum StreamId : uint32_t {
  kStreamOut = 1,
  kStreamIn = 2,
  kStreamErr = 3,
  kStreamWinsize = 4,
  kStreamPgid = 5,
};
// Bit masks of streams for ForEachEvent.
constexpr unsigned StreamBit(uint32_t stream) { return 1u << stream; }
inline constexpr unsigned kOutputStreams = StreamBit(kStreamOut) | StreamBit(kStreamErr);
// Every event, whatever its stream id (verification must see them all).
inline constexpr unsigned kAllStreams = ~0u;

struct SessionInfo {
  int64_t id = 0;
  std::string guid;
  std::optional<std::string> parent_guid;
  uint32_t peer_uid = 0;
  uint32_t peer_gid = 0;
  int32_t peer_pid = 0;
  std::string claimed_user;
  bool user_mismatch = false;
  std::string tty, login_tty, host, ip;
  std::string argv;  // JSON array as stored
  int64_t start_us = 0;
  std::optional<int64_t> end_us;
  std::string state;
  int64_t bytes_out = 0, bytes_in = 0, event_count = 0;
  std::optional<std::string> seal;  // 32 bytes when sealed
};

// Which sessions to list. A session matches --since when it was still
// running at that time, --until when it had started by then.
struct SessionFilter {
  std::optional<std::string> user = {};  // claimed user, or the peer uid's user name
  std::optional<std::string> host = {};  // host name (any case) or address
  std::optional<std::string> state = {};
  std::optional<int64_t> since_us = {};
  std::optional<int64_t> until_us = {};
};

// One stored event; the views are valid only during the callback.
struct StoredEvent {
  int64_t idx = 0;
  int64_t t_us = 0;
  uint32_t stream = 0;
  uint64_t seq = 0;
  std::string_view data;
  std::string_view hash;  // only when asked for
};

class StoreReader {
 public:
  // Opens `db_path` read-only. Null with *error (naming the file and the
  // reason) when it cannot be read or is not a store.
  static std::unique_ptr<StoreReader> Open(const std::string& db_path, std::string* error);
  ~StoreReader();
  StoreReader(const StoreReader&) = delete;
  StoreReader& operator=(const StoreReader&) = delete;

  // Sessions matching `filter`, oldest first. Throws StoreError on a read failure.
  std::vector<SessionInfo> Sessions(const SessionFilter& filter);
  // The same sessions one at a time, in the same order, without keeping
  // them: `fn` sees each row in a SessionInfo reused for the next one.
  void ForEachSession(const SessionFilter& filter,
                      const std::function<void(const SessionInfo&)>& fn);
  // The session whose identifier is `id` or starts with it. Null with
  // *error when none or several match.
  std::optional<SessionInfo> Find(std::string_view id, std::string* error);
  // Sessions started from `guid` (their parent), oldest first.
  std::vector<SessionInfo> Children(std::string_view guid);
  // Calls `fn` for the session's events on the streams in `stream_mask`
  // from index `from_idx` on, until it returns false: in the session's order
  // (a piece stored late, after pieces its shell sent later, comes in its
  // place, its time no later than the next event's), or `with_hash` in the
  // order of storing, which the chain follows. StoredEvent::hash is read
  // only `with_hash` (it lies behind the data in each row, so reading it
  // costs a walk over the data's pages). Throws StoreError.
  void ForEachEvent(int64_t session_id, unsigned stream_mask,
                    const std::function<bool(const StoredEvent&)>& fn, int64_t from_idx = 1,
                    bool with_hash = false);

  // The database file this reader opened (another reader, on another
  // thread, opens it again).
  const std::string& path() const { return path_; }

 private:
  struct StatementCache;
  StoreReader(sqlite3* db, std::string path);
  sqlite3* db_;
  std::string path_;
  std::unique_ptr<StatementCache> statements_;
  bool late_column_ = false;  // sessions.late exists
};

// A failed read of an opened store (the daemon's file changed under us, an
// I/O error, a corrupt page).
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qmreplay
