#include "store_reader.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vqm/unique_fd.h"

namespace qmreplay {

namespace {

struct StmtFree {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFree>;

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;

constexpr const char kSessionColumns[] =
    "SELECT id, guid, parent_guid, peer_uid, peer_gid, peer_pid, claimed_user, user_mismatch, "
    "tty, login_tty, host, ip, argv, start_us, end_us, state, bytes_out, bytes_in, event_count, "
    "seal FROM sessions";

Stmt Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    throw StoreError(std::string("cannot read the store: ") + sqlite3_errmsg(db));
  }
  return Stmt(s);
}

void Bind(sqlite3_stmt* s, const char* name, std::string_view text) {
  const int i = sqlite3_bind_parameter_index(s, name);
  if (i > 0) sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void Bind(sqlite3_stmt* s, const char* name, int64_t v) {
  const int i = sqlite3_bind_parameter_index(s, name);
  if (i > 0) sqlite3_bind_int64(s, i, v);
}

// Steps once: true for a row, false at the end; throws on failure.
bool Step(sqlite3* db, sqlite3_stmt* s) {
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw StoreError(std::string("cannot read the store: ") + sqlite3_errmsg(db));
}

std::string_view Text(sqlite3_stmt* s, int col) {
  const auto* p = sqlite3_column_text(s, col);
  return p ? std::string_view(reinterpret_cast<const char*>(p),
                              static_cast<size_t>(sqlite3_column_bytes(s, col)))
           : std::string_view{};
}

std::string_view Blob(sqlite3_stmt* s, int col) {
  const void* p = sqlite3_column_blob(s, col);
  return p ? std::string_view(static_cast<const char*>(p),
                              static_cast<size_t>(sqlite3_column_bytes(s, col)))
           : std::string_view{};
}

// Fills `i` from the row (reusing its strings' room).
void ReadSessionInto(sqlite3_stmt* s, SessionInfo& i) {
  i.id = sqlite3_column_int64(s, 0);
  i.guid = Text(s, 1);
  if (sqlite3_column_type(s, 2) != SQLITE_NULL) {
    i.parent_guid = std::string(Text(s, 2));
  } else {
    i.parent_guid.reset();
  }
  i.peer_uid = static_cast<uint32_t>(sqlite3_column_int64(s, 3));
  i.peer_gid = static_cast<uint32_t>(sqlite3_column_int64(s, 4));
  i.peer_pid = static_cast<int32_t>(sqlite3_column_int64(s, 5));
  i.claimed_user = Text(s, 6);
  i.user_mismatch = sqlite3_column_int64(s, 7) != 0;
  i.tty = Text(s, 8);
  i.login_tty = Text(s, 9);
  i.host = Text(s, 10);
  i.ip = Text(s, 11);
  i.argv = Text(s, 12);
  i.start_us = sqlite3_column_int64(s, 13);
  if (sqlite3_column_type(s, 14) != SQLITE_NULL) {
    i.end_us = sqlite3_column_int64(s, 14);
  } else {
    i.end_us.reset();
  }
  i.state = Text(s, 15);
  i.bytes_out = sqlite3_column_int64(s, 16);
  i.bytes_in = sqlite3_column_int64(s, 17);
  i.event_count = sqlite3_column_int64(s, 18);
  if (sqlite3_column_type(s, 19) != SQLITE_NULL) {
    i.seal = std::string(Blob(s, 19));
  } else {
    i.seal.reset();
  }
}

SessionInfo ReadSession(sqlite3_stmt* s) {
  SessionInfo i;
  ReadSessionInto(s, i);
  return i;
}

// A path as the file part of an SQLite URI: '%', '?' and '#' would
// otherwise end it or start an escape.
std::string UriPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// Opens and checks that the file holds the two tables; null with *error.
Db TryOpen(const std::string& path, bool immutable, std::string* error) {
  const std::string uri =
      "file:" + UriPath(path) + (immutable ? "?mode=ro&immutable=1" : "?mode=ro");
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    *error = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), 10'000);
  // Pages are read into SQLite's own small cache rather than mapped: a
  // search or export reads every page of a large file once, and on virtual
  // machines faulting in each mapped page costs more than copying it.
  sqlite3_exec(db.get(), "PRAGMA mmap_size = 0", nullptr, nullptr, nullptr);
  // The reads are sequential and seldom come back to a page, so a small
  // cache does: each page of cache is fresh memory the first time it is
  // filled, and SQLite's default of 2 MiB cost an export hundreds of page
  // faults, each dear on a virtual machine.
  sqlite3_exec(db.get(), "PRAGMA cache_size = -512", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db.get(),
                         "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                         "name IN ('sessions', 'events')",
                         -1, &s, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db.get());
    return nullptr;
  }
  Stmt probe(s);
  if (sqlite3_step(s) != SQLITE_ROW) {
    *error = sqlite3_errmsg(db.get());
    return nullptr;
  }
  if (sqlite3_column_int(s, 0) != 2) {
    *error = "not a session store (no sessions and events tables)";
    return nullptr;
  }
  return db;
}

}  // namespace

// Event statements kept prepared: a search or verification of every
// session runs the same query thousands of times.
struct StoreReader::StatementCache {
  std::map<std::string, Stmt> idle;
};

StoreReader::StoreReader(sqlite3* db, std::string path)
    : db_(db), path_(std::move(path)), statements_(std::make_unique<StatementCache>()) {
  // Stores made before the daemon marked sessions with late pieces lack the
  // column; their events are read as stored.
  sqlite3_stmt* s = nullptr;
  late_column_ =
      sqlite3_prepare_v2(db_, "SELECT late FROM sessions LIMIT 0", -1, &s, nullptr) == SQLITE_OK;
  sqlite3_finalize(s);
}
StoreReader::~StoreReader() {
  statements_.reset();  // statements before their connection
  sqlite3_close_v2(db_);
}

std::unique_ptr<StoreReader> StoreReader::Open(const std::string& db_path, std::string* error) {
  // SQLite's own message for an unreadable file is vague; the system's is not.
  vqm::UniqueFd probe(::open(db_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!probe) {
    *error = "cannot read " + db_path + ": " + std::strerror(errno);
    return nullptr;
  }
  probe.reset();
  std::string why;
  Db db = TryOpen(db_path, false, &why);
  if (!db) {
    // A read-only reader needs SQLite's shared-memory file beside the
    // database; when the daemon is not running it may be missing, and a
    // reviewer cannot create it in the root-owned directory. Nothing writes
    // then, so the file can be read as unchanging.
    std::string ignored;
    db = TryOpen(db_path, true, &ignored);
  }
  if (!db) {
    *error = "cannot read " + db_path + ": " + why;
    return nullptr;
  }
  return std::unique_ptr<StoreReader>(new StoreReader(db.release(), db_path));
}

std::vector<SessionInfo> StoreReader::Sessions(const SessionFilter& filter) {
  std::vector<SessionInfo> out;
  ForEachSession(filter, [&](const SessionInfo& s) { out.push_back(s); });
  return out;
}

void StoreReader::ForEachSession(const SessionFilter& filter,
                                 const std::function<void(const SessionInfo&)>& fn) {
  std::string sql = std::string(kSessionColumns) + " WHERE 1";
  std::optional<int64_t> uid;
  if (filter.user) {
    // The peer uid is what the kernel vouched for; the claimed name is what
    // the client said. Either may be what the reviewer asks for.
    if (const passwd* pw = getpwnam(filter.user->c_str())) uid = pw->pw_uid;
    sql += uid ? " AND (claimed_user = :user OR peer_uid = :uid)" : " AND claimed_user = :user";
  }
  if (filter.host) sql += " AND (host = :host COLLATE NOCASE OR ip = :host)";
  if (filter.state) sql += " AND state = :state";
  if (filter.since_us) sql += " AND (end_us IS NULL OR end_us >= :since)";
  if (filter.until_us) sql += " AND start_us <= :until";
  sql += " ORDER BY start_us, id";
  Stmt s = Prepare(db_, sql);
  if (filter.user) Bind(s.get(), ":user", *filter.user);
  if (uid) Bind(s.get(), ":uid", *uid);
  if (filter.host) Bind(s.get(), ":host", *filter.host);
  if (filter.state) Bind(s.get(), ":state", *filter.state);
  if (filter.since_us) Bind(s.get(), ":since", *filter.since_us);
  if (filter.until_us) Bind(s.get(), ":until", *filter.until_us);
  SessionInfo row;
  while (Step(db_, s.get())) {
    ReadSessionInto(s.get(), row);
    fn(row);
  }
}

std::optional<SessionInfo> StoreReader::Find(std::string_view id, std::string* error) {
  if (id.empty()) {
    *error = "empty session identifier";
    return std::nullopt;
  }
  // A whole identifier is found through the index; only a beginning of one
  // needs every session looked at (tens of thousands of rows).
  Stmt exact = Prepare(db_, std::string(kSessionColumns) + " WHERE guid = :id");
  Bind(exact.get(), ":id", id);
  if (Step(db_, exact.get())) return ReadSession(exact.get());
  Stmt s = Prepare(db_, std::string(kSessionColumns) +
                            " WHERE substr(lower(guid), 1, :len) = lower(:id) LIMIT 2");
  Bind(s.get(), ":id", id);
  Bind(s.get(), ":len", static_cast<int64_t>(id.size()));
  std::vector<SessionInfo> found;
  while (Step(db_, s.get())) found.push_back(ReadSession(s.get()));
  if (found.empty()) {
    *error = "no session " + std::string(id);
    return std::nullopt;
  }
  if (found.size() > 1) {
    *error = "'" + std::string(id) + "' names more than one session; give more of the identifier";
    return std::nullopt;
  }
  return found[0];
}

std::vector<SessionInfo> StoreReader::Children(std::string_view guid) {
  Stmt s =
      Prepare(db_, std::string(kSessionColumns) + " WHERE parent_guid = :g ORDER BY start_us, id");
  Bind(s.get(), ":g", guid);
  std::vector<SessionInfo> out;
  while (Step(db_, s.get())) out.push_back(ReadSession(s.get()));
  return out;
}

namespace {

// A statement taken from the reader's cache for one use and given back (reset)
// after it. A statement in use (a callback that reads again) stays with its
// user; another use then takes a cached one or prepares its own.
class CachedStatement {
 public:
  CachedStatement(sqlite3* db, std::map<std::string, Stmt>& idle, std::string sql)
      : idle_(idle), sql_(std::move(sql)) {
    if (auto it = idle_.find(sql_); it != idle_.end()) {
      s_ = std::move(it->second);
      idle_.erase(it);
    } else {
      s_ = Prepare(db, sql_);
    }
  }
  ~CachedStatement() {
    sqlite3_reset(s_.get());
    idle_.try_emplace(sql_, std::move(s_));
  }
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  sqlite3_stmt* get() const { return s_.get(); }

 private:
  std::map<std::string, Stmt>& idle_;
  std::string sql_;
  Stmt s_;
};

StoredEvent ReadEvent(sqlite3_stmt* s, bool with_hash) {
  StoredEvent e;
  e.idx = sqlite3_column_int64(s, 0);
  e.t_us = sqlite3_column_int64(s, 1);
  e.stream = static_cast<uint32_t>(sqlite3_column_int64(s, 2));
  e.seq = static_cast<uint64_t>(sqlite3_column_int64(s, 3));
  e.data = Blob(s, 4);
  if (with_hash) e.hash = Blob(s, 5);
  return e;
}

// How far ahead of the data the numbers are read: well past the pieces a
// shell has on their way (four), so a late piece is found before its place
// is played. Further would cost reading (the numbers' pages would leave
// SQLite's cache before the data's cursor gets there).
constexpr size_t kLookAhead = 32;

}  // namespace

void StoreReader::ForEachEvent(int64_t session_id, unsigned stream_mask,
                               const std::function<bool(const StoredEvent&)>& fn, int64_t from_idx,
                               bool with_hash) {
  // The stream test comes before the data column is read, so the data of
  // other streams is never loaded.
  std::string where = " FROM events WHERE session_id = :sid AND idx >= :from";
  if (stream_mask != kAllStreams) where += " AND ((1 << stream) & :mask) != 0";
  auto bind = [&](sqlite3_stmt* st) {
    Bind(st, ":sid", session_id);
    Bind(st, ":from", from_idx);
    Bind(st, ":mask", static_cast<int64_t>(stream_mask));
  };
  CachedStatement rows(db_, statements_->idle,
                       std::string("SELECT idx, t_us, stream, seq, data") +
                           (with_hash ? ", hash" : "") + where + " ORDER BY idx");
  bind(rows.get());
  // Verification walks the chain, which is in the order of storing. So does
  // reading a session whose pieces all came in order, which the daemon says.
  bool late = false;
  if (!with_hash && late_column_) {
    CachedStatement mark(db_, statements_->idle, "SELECT late FROM sessions WHERE id = :sid");
    Bind(mark.get(), ":sid", session_id);
    late = Step(db_, mark.get()) && sqlite3_column_int64(mark.get(), 0) != 0;
  }
  if (!late) {
    while (Step(db_, rows.get()))
      if (!fn(ReadEvent(rows.get(), with_hash))) return;
    return;
  }

  // Events are stored as they arrived. A piece the daemon refused for want
  // of space and stored when the shell sent it again sits after pieces the
  // shell sent later (the daemon then marks the session late); its sequence
  // number says where it belongs. A second cursor reads the numbers (no
  // data) ahead of the rows, so such a piece is played in its place while
  // every other row goes straight from SQLite to `fn`.
  CachedStatement numbers(db_, statements_->idle, "SELECT idx, seq" + where + " ORDER BY idx");
  bind(numbers.get());
  struct Number {
    int64_t idx;
    uint64_t seq;
  };
  std::deque<Number> ahead;                        // read by `numbers`, not yet reached by `rows`
  std::map<int64_t, std::vector<int64_t>> before;  // row idx -> late rows to play first
  std::set<int64_t> moved;                         // late rows, skipped where they were stored
  uint64_t highest = 0;
  bool numbersDone = false;
  // Keeps the numbers of the next kLookAhead rows from `reached` on.
  auto readAhead = [&](int64_t reached) {
    while (!ahead.empty() && ahead.front().idx < reached) ahead.pop_front();
    while (!numbersDone && ahead.size() < kLookAhead) {
      if (!Step(db_, numbers.get())) {
        numbersDone = true;
        break;
      }
      const Number n{sqlite3_column_int64(numbers.get(), 0),
                     static_cast<uint64_t>(sqlite3_column_int64(numbers.get(), 1))};
      if (n.seq != 0 && n.seq < highest) {
        // Its place: before the first row not yet played with a higher number.
        for (const Number& a : ahead) {
          if (a.seq > n.seq) {
            before[a.idx].push_back(n.idx);
            moved.insert(n.idx);
            break;
          }
        }
      }
      highest = std::max(highest, n.seq);
      ahead.push_back(n);
    }
  };
  std::optional<CachedStatement> one;  // prepared at the first late row
  while (Step(db_, rows.get())) {
    StoredEvent e = ReadEvent(rows.get(), false);
    readAhead(e.idx);
    if (auto first = before.find(e.idx); first != before.end()) {
      if (!one)
        one.emplace(db_, statements_->idle,
                    "SELECT idx, t_us, stream, seq, data FROM events WHERE session_id = :sid "
                    "AND idx = :idx");
      std::vector<int64_t> idxs = std::move(first->second);
      before.erase(first);
      for (int64_t idx : idxs) {
        sqlite3_reset(one->get());
        Bind(one->get(), ":sid", session_id);
        Bind(one->get(), ":idx", idx);
        if (!Step(db_, one->get())) continue;
        StoredEvent l = ReadEvent(one->get(), false);
        // Played where it belongs, so not later than what follows it.
        l.t_us = std::min(l.t_us, e.t_us);
        if (!fn(l)) return;
      }
    }
    if (moved.erase(e.idx) != 0) continue;
    if (!fn(e)) return;
  }
}

}  // namespace qmreplay
