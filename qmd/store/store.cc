// The store: staging and journal on the daemon's loop, SQLite on the writer
// thread. See store.h for the contract.
#include "store/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "store/chain.h"
#include "store/journal.h"

namespace qmd::store {

const char* SessionStateText(SessionState state) {
  switch (state) {
    case SessionState::kInProgress: return "in_progress";
    case SessionState::kEnded: return "ended";
    case SessionState::kInterrupted: return "interrupted";
    case SessionState::kResumed: return "resumed";
  }
  return nullptr;
}

std::string JsonStringArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    const std::string& s = items[i];
    for (size_t p = 0; p < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[p]);
      char buf[8];
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
        ++p;
      } else if (c < 0x20 || c == 0x7f) {
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
        ++p;
      } else if (c < 0x80) {
        out += static_cast<char>(c);
        ++p;
      } else {
        // A well-formed UTF-8 sequence passes whole; any other byte is
        // escaped by value.
        size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
        bool ok = len != 0 && p + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k)
          ok = (static_cast<unsigned char>(s[p + k]) & 0xc0) == 0x80;
        if (ok && len == 3) {
          unsigned char c1 = static_cast<unsigned char>(s[p + 1]);
          ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);  // overlong, surrogate
        } else if (ok && len == 4) {
          unsigned char c1 = static_cast<unsigned char>(s[p + 1]);
          ok = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
        }
        if (ok) {
          out.append(s, p, len);
          p += len;
        } else {
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
          ++p;
        }
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

namespace {

constexpr int kSchemaVersion = 2;
// The writer commits when this much is waiting, or when the oldest group it
// has not written is kMaxLag old, whichever comes first. Every commit
// rewrites the leaf page of each session it touches (32 KiB), so committing
// a few keystrokes of 200 sessions every few milliseconds would write tens
// of MB/s; acknowledged data is safe in the journal meanwhile, and readers
// of a live session see it at most this late.
constexpr uint64_t kEagerBytes = 4 << 20;
constexpr auto kMaxLag = std::chrono::milliseconds(1000);
constexpr auto kPruneEvery = std::chrono::hours(1);

// The lowest number a session still tracks as missing, given its highest.
uint64_t WindowFloor(uint64_t last_seq) {
  return last_seq > LiveSession::kSeqWindow ? last_seq - LiveSession::kSeqWindow + 1 : 1;
}

// Missing numbers of a session whose stored numbers in its window are `seen`.
void RebuildMissing(LiveSession* l, const std::vector<uint64_t>& seen) {
  l->missing_seqs.clear();
  if (l->last_seq == 0) return;
  const uint64_t floor = WindowFloor(l->last_seq);
  std::vector<bool> present(l->last_seq - floor + 1, false);
  for (uint64_t seq : seen)
    if (seq >= floor) present[seq - floor] = true;
  for (size_t i = 0; i < present.size(); ++i)
    if (!present[i]) l->missing_seqs.insert(floor + i);
}

// Takes a staged piece's number (nonzero) into its session: fills a gap, or
// moves the highest number on, the numbers skipped becoming missing. True
// when it filled a gap.
bool NoteSequence(LiveSession* l, uint64_t seq) {
  if (seq <= l->last_seq) return l->missing_seqs.erase(seq) != 0;
  for (uint64_t s = std::max(l->last_seq + 1, WindowFloor(seq)); s < seq; ++s)
    l->missing_seqs.insert(s);
  l->last_seq = seq;
  l->missing_seqs.erase(l->missing_seqs.begin(), l->missing_seqs.lower_bound(WindowFloor(seq)));
  return false;
}

int64_t NowMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

constexpr const char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS sessions(
  id INTEGER PRIMARY KEY,
  guid TEXT NOT NULL UNIQUE,
  parent_guid TEXT,
  peer_uid INTEGER NOT NULL, peer_gid INTEGER NOT NULL, peer_pid INTEGER NOT NULL,
  claimed_user TEXT NOT NULL,
  user_mismatch INTEGER NOT NULL DEFAULT 0,
  tty TEXT NOT NULL DEFAULT '', login_tty TEXT NOT NULL DEFAULT '',
  host TEXT NOT NULL DEFAULT '', ip TEXT NOT NULL DEFAULT '',
  argv TEXT NOT NULL DEFAULT '[]',
  start_us INTEGER NOT NULL,
  end_us INTEGER,
  state TEXT NOT NULL,
  bytes_out INTEGER NOT NULL DEFAULT 0,
  bytes_in INTEGER NOT NULL DEFAULT 0,
  event_count INTEGER NOT NULL DEFAULT 0,
  seal BLOB,
  late INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS sessions_start ON sessions(start_us);
CREATE INDEX IF NOT EXISTS sessions_parent ON sessions(parent_guid);
CREATE TABLE IF NOT EXISTS events(
  session_id INTEGER NOT NULL,
  idx INTEGER NOT NULL,
  t_us INTEGER NOT NULL,
  stream INTEGER NOT NULL,
  seq INTEGER NOT NULL DEFAULT 0,
  data BLOB NOT NULL,
  hash BLOB NOT NULL,
  PRIMARY KEY(session_id, idx)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS resume_tokens(
  session_id INTEGER PRIMARY KEY,
  token_hash BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS client_logs(
  id INTEGER PRIMARY KEY,
  t_us INTEGER NOT NULL,
  session_id INTEGER,
  peer_uid INTEGER NOT NULL, peer_pid INTEGER NOT NULL,
  client_time INTEGER NOT NULL,
  process TEXT NOT NULL, pid INTEGER NOT NULL, level INTEGER NOT NULL,
  file TEXT NOT NULL, line INTEGER NOT NULL, function TEXT NOT NULL,
  message TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS journal_position(
  id INTEGER PRIMARY KEY CHECK(id = 1),
  segment INTEGER NOT NULL,
  offset INTEGER NOT NULL
);
INSERT OR IGNORE INTO journal_position(id, segment, offset) VALUES(1, 0, 0);
)sql";

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, DbClose>;

// One prepared statement, reset after every use.
class Stmt {
 public:
  Stmt() = default;
  bool Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s);
      return false;
    }
    stmt_.reset(s);
    return true;
  }
  Stmt& Int(int i, int64_t v) {
    sqlite3_bind_int64(stmt_.get(), i, v);
    return *this;
  }
  Stmt& Text(int i, std::string_view v) {
    sqlite3_bind_text(stmt_.get(), i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  Stmt& Blob(int i, const void* data, size_t size) {
    // A zero-length blob must still be a blob, not NULL (data is NOT NULL).
    static const char kEmpty = 0;
    sqlite3_bind_blob64(stmt_.get(), i, size ? data : &kEmpty, size, SQLITE_STATIC);
    return *this;
  }
  Stmt& Null(int i) {
    sqlite3_bind_null(stmt_.get(), i);
    return *this;
  }
  // Runs a statement without result rows; the SQLite result code.
  int Run() {
    int rc = sqlite3_step(stmt_.get());
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
  }
  // Steps once; true with a row. Call Done() after the last use.
  bool Row() { return sqlite3_step(stmt_.get()) == SQLITE_ROW; }
  int64_t ColInt(int c) { return sqlite3_column_int64(stmt_.get(), c); }
  std::string ColText(int c) {
    const unsigned char* t = sqlite3_column_text(stmt_.get(), c);
    return t ? std::string(reinterpret_cast<const char*>(t),
                           static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), c)))
             : std::string();
  }
  std::string ColBlob(int c) {
    const void* b = sqlite3_column_blob(stmt_.get(), c);
    return b ? std::string(static_cast<const char*>(b),
                           static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), c)))
             : std::string();
  }
  void Done() {
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
  }

 private:
  struct Fin {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  std::unique_ptr<sqlite3_stmt, Fin> stmt_;
};

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Creates the directory (parents 0755) and gives it exactly `mode` and, when
// set, the group.
bool PrepareDirectory(const std::string& dir, mode_t mode, gid_t gid, std::string* error) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    // Parents we create are ordinary 0755 directories whatever the umask;
    // the store directory itself gets its mode below.
    if (::mkdir(part.c_str(), pos == dir.size() ? mode : 0755) == 0) {
      if (pos != dir.size()) ::chmod(part.c_str(), 0755);
    } else if (errno != EEXIST) {
      *error = ErrnoText("cannot create " + part);
      return false;
    }
  }
  vqm::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::fchmod(fd.get(), mode) != 0 ||
      (gid != static_cast<gid_t>(-1) && ::fchown(fd.get(), static_cast<uid_t>(-1), gid) != 0)) {
    *error = ErrnoText("cannot prepare the store directory " + dir);
    return false;
  }
  return true;
}

// Gives an existing file the store's mode and group (SQLite creates its
// WAL and shared-memory files itself).
bool FixFileMode(const std::string& path, mode_t mode, gid_t gid, bool create, std::string* error) {
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
  vqm::UniqueFd fd(::open(path.c_str(), flags, mode));
  if (!fd) {
    if (!create && errno == ENOENT) return true;
    *error = ErrnoText("cannot open " + path);
    return false;
  }
  if (::fchmod(fd.get(), mode) != 0 ||
      (gid != static_cast<gid_t>(-1) && ::fchown(fd.get(), static_cast<uid_t>(-1), gid) != 0)) {
    *error = ErrnoText("cannot set the mode of " + path);
    return false;
  }
  return true;
}

bool Before(const JournalPosition& a, const JournalPosition& b) {
  return a.segment != b.segment ? a.segment < b.segment : a.offset < b.offset;
}

}  // namespace

// The SQLite side: owned by the writer thread once it runs (and by Open
// before that).
class DatabaseWriter {
 public:
  bool Open(const std::string& path, bool sync, std::function<void(int, const std::string&)> log,
            std::string* error) {
    log_ = std::move(log);
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    db_.reset(db);
    if (rc != SQLITE_OK) {
      *error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
      return false;
    }
    sqlite3_busy_timeout(db, 5000);
    // Recorded events are up to a few KiB. With SQLite's default 4 KiB
    // pages any event over about 1 KiB spills to an overflow page of its
    // own, which nearly doubles the file and makes every replay and search
    // walk those pages; 32 KiB pages keep events up to about 8 KiB in their
    // row. The size only takes effect while the file is still empty (a new
    // store); an existing store keeps the size it was made with, and WAL
    // mode keeps it from then on.
    std::string pragmas = "PRAGMA page_size=32768; PRAGMA journal_mode=WAL; PRAGMA synchronous=";
    pragmas += sync ? "FULL;" : "NORMAL;";
    if (!Exec(pragmas.c_str(), error)) return false;
    int version = 0;
    {
      Stmt v;
      if (!v.Prepare(db, "PRAGMA user_version")) return Fail("read the schema version", error);
      if (v.Row()) version = static_cast<int>(v.ColInt(0));
      v.Done();
    }
    if (version > kSchemaVersion) {
      *error = "the database " + path + " has a newer schema (" + std::to_string(version) + ")";
      return false;
    }
    // Version 2 added sessions.late: set once a piece of the session was
    // stored after pieces its shell sent later (see Do(EventRecord)).
    const bool addLate = version == 1;
    if (!Exec("BEGIN", error) || !Exec(kSchema, error) ||
        (addLate &&
         !Exec("ALTER TABLE sessions ADD COLUMN late INTEGER NOT NULL DEFAULT 0", error)) ||
        !Exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str(), error) ||
        !Exec("COMMIT", error))
      return false;
    return PrepareAll(error);
  }

  // Applies `records` in one transaction that also moves the applied
  // position to `end`. False (rolled back) on a database failure; records
  // that break a constraint are reported and skipped instead, so one bad
  // record cannot stop the recording behind it.
  bool Apply(const std::vector<Record>& records, const JournalPosition& end, std::string* error) {
    if (!Exec("BEGIN IMMEDIATE", error)) return false;
    int rc = SQLITE_OK;
    for (const Record& r : records) {
      rc = std::visit([this](const auto& rec) { return Do(rec); }, r);
      if (rc != SQLITE_OK) break;
    }
    if (rc == SQLITE_OK) rc = FlushCounts();
    if (rc == SQLITE_OK)
      rc = setPos_.Int(1, static_cast<int64_t>(end.segment))
               .Int(2, static_cast<int64_t>(end.offset))
               .Run();
    if (rc == SQLITE_OK && !Exec("COMMIT", error)) rc = SQLITE_ERROR;
    if (rc != SQLITE_OK) {
      if (error->empty()) *error = sqlite3_errmsg(db_.get());
      std::string ignored;
      Exec("ROLLBACK", &ignored);
      chains_.clear();  // the cache may hold rolled-back state
      return false;
    }
    for (int64_t id : ended_) chains_.erase(id);
    ended_.clear();
    return true;
  }

  bool ReadPosition(JournalPosition* pos, std::string* error) {
    Stmt s;
    if (!s.Prepare(db_.get(), "SELECT segment, offset FROM journal_position WHERE id = 1"))
      return Fail("read the journal position", error);
    if (!s.Row()) return Fail("read the journal position", error);
    pos->segment = static_cast<uint64_t>(s.ColInt(0));
    pos->offset = static_cast<uint64_t>(s.ColInt(1));
    s.Done();
    return true;
  }

  bool SetPosition(const JournalPosition& pos, std::string* error) {
    if (setPos_.Int(1, static_cast<int64_t>(pos.segment))
            .Int(2, static_cast<int64_t>(pos.offset))
            .Run() != SQLITE_OK)
      return Fail("store the journal position", error);
    return true;
  }

  // Removes sessions that ended before `before_us`, with their events and
  // tokens, and client log records older than that. Sessions that never
  // ended stay: their shells may still resume them.
  bool Prune(int64_t before_us, std::string* error) {
    if (!Exec("BEGIN IMMEDIATE", error)) return false;
    int rc = pruneEvents_.Int(1, before_us).Run();
    if (rc == SQLITE_OK) rc = pruneSessions_.Int(1, before_us).Run();
    if (rc == SQLITE_OK) rc = pruneLogs_.Int(1, before_us).Run();
    if (rc != SQLITE_OK || !Exec("COMMIT", error)) {
      if (error->empty()) *error = sqlite3_errmsg(db_.get());
      std::string ignored;
      Exec("ROLLBACK", &ignored);
      return false;
    }
    return true;
  }

  // Sessions the daemon did not see end become interrupted.
  bool InterruptOpenSessions(std::string* error) {
    return Exec(
        "UPDATE sessions SET state = 'interrupted' WHERE state IN ('in_progress', 'resumed')",
        error);
  }

  bool LoadLive(std::unordered_map<int64_t, LiveSession>* live, int64_t* max_id,
                std::string* error) {
    Stmt s;
    if (!s.Prepare(db_.get(),
                   "SELECT s.id, s.guid, s.peer_uid, s.state, s.event_count, t.token_hash "
                   "FROM sessions s LEFT JOIN resume_tokens t ON t.session_id = s.id "
                   "WHERE s.state != 'ended'"))
      return Fail("load the open sessions", error);
    while (s.Row()) {
      LiveSession l;
      l.id = s.ColInt(0);
      l.guid = s.ColText(1);
      l.peer_uid = static_cast<uint32_t>(s.ColInt(2));
      l.state = s.ColText(3) == "resumed" ? SessionState::kResumed : SessionState::kInterrupted;
      l.next_idx = static_cast<uint64_t>(s.ColInt(4)) + 1;
      std::string token = s.ColBlob(5);
      if (token.size() == l.token_hash.size())
        std::memcpy(l.token_hash.data(), token.data(), token.size());
      (*live)[l.id] = std::move(l);
    }
    s.Done();
    // The highest number and the missing ones below it come from the last
    // events: a short backward scan of the primary key, not a read of the
    // whole recording. Pieces are stored nearly in their order (one that was
    // refused and came back sits a few places after later ones), so once a
    // run of numbers below the window shows up, nothing older matters.
    Stmt q;
    if (!q.Prepare(db_.get(),
                   "SELECT seq FROM events WHERE session_id = ? AND seq != 0 ORDER BY idx DESC"))
      return Fail("read the last sequence numbers", error);
    for (auto& [id, l] : *live) {
      std::vector<uint64_t> seen;
      int below = 0;
      q.Int(1, id);
      while (below < 64 && q.Row()) {
        auto seq = static_cast<uint64_t>(q.ColInt(0));
        l.last_seq = std::max(l.last_seq, seq);
        seen.push_back(seq);
        below = l.last_seq - seq >= LiveSession::kSeqWindow ? below + 1 : 0;
      }
      q.Done();
      RebuildMissing(&l, seen);
    }
    Stmt m;
    if (!m.Prepare(db_.get(), "SELECT COALESCE(MAX(id), 0) FROM sessions") || !m.Row())
      return Fail("read the last session id", error);
    *max_id = m.ColInt(0);
    m.Done();
    return true;
  }

  void Close() {
    chains_.clear();
    db_.reset();
  }

 private:
  // What the writer knows of a session's chain between batches.
  struct Chain {
    ChainHash last{};
    uint64_t count = 0;
    int64_t add_out = 0, add_in = 0;
    bool dirty = false;
    uint64_t max_seq = 0;  // the highest number among its latest events
    bool late = false;     // a piece came after pieces numbered higher
  };

  bool Exec(const char* sql, std::string* error) {
    char* msg = nullptr;
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      *error = std::string("SQLite: ") + (msg ? msg : sqlite3_errmsg(db_.get()));
      sqlite3_free(msg);
      return false;
    }
    return true;
  }

  bool Fail(const char* what, std::string* error) {
    *error = std::string("cannot ") + what + ": " + sqlite3_errmsg(db_.get());
    return false;
  }

  bool PrepareAll(std::string* error) {
    struct {
      Stmt* stmt;
      const char* sql;
    } all[] = {
        {&insSession_,
         "INSERT INTO sessions(id, guid, parent_guid, peer_uid, peer_gid, peer_pid, claimed_user, "
         "user_mismatch, tty, login_tty, host, ip, argv, start_us, state) "
         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 'in_progress')"},
        {&insToken_, "INSERT OR REPLACE INTO resume_tokens(session_id, token_hash) VALUES(?1, ?2)"},
        {&insEvent_,
         "INSERT INTO events(session_id, idx, t_us, stream, seq, data, hash) "
         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
        {&updCounts_,
         "UPDATE sessions SET event_count = ?2, bytes_out = bytes_out + ?3, bytes_in = bytes_in + "
         "?4, late = (late OR ?5) "
         "WHERE id = ?1"},
        {&endSession_,
         "UPDATE sessions SET end_us = ?2, state = 'ended', seal = ?3 WHERE id = ?1 AND state != "
         "'ended'"},
        {&delToken_, "DELETE FROM resume_tokens WHERE session_id = ?1"},
        {&setState_, "UPDATE sessions SET state = ?2 WHERE id = ?1 AND state != 'ended'"},
        {&insLog_,
         "INSERT INTO client_logs(t_us, session_id, peer_uid, peer_pid, client_time, process, pid, "
         "level, file, line, function, message) "
         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"},
        {&setPos_, "UPDATE journal_position SET segment = ?1, offset = ?2 WHERE id = 1"},
        {&pruneEvents_,
         "DELETE FROM events WHERE session_id IN "
         "(SELECT id FROM sessions WHERE state = 'ended' AND end_us < ?1)"},
        {&pruneSessions_, "DELETE FROM sessions WHERE state = 'ended' AND end_us < ?1"},
        {&pruneLogs_, "DELETE FROM client_logs WHERE t_us < ?1"},
        {&selChain_,
         "SELECT s.guid, s.event_count, s.state, "
         "(SELECT e.hash FROM events e WHERE e.session_id = s.id AND e.idx = s.event_count) "
         "FROM sessions s WHERE s.id = ?1"},
        // A late piece is never far behind (a shell has four pieces on their
        // way), so the latest events hold the number it is compared with.
        {&selMaxSeq_,
         "SELECT MAX(seq) FROM (SELECT seq FROM events WHERE session_id = ?1 "
         "ORDER BY idx DESC LIMIT 256)"},
    };
    for (auto& a : all)
      if (!a.stmt->Prepare(db_.get(), a.sql)) return Fail("prepare the store's statements", error);
    return true;
  }

  void Report(const std::string& text) {
    if (log_)
      log_(LOG_ERR, text);
    else
      std::fprintf(stderr, "qmd store: %s\n", text.c_str());
  }

  // A constraint failure is the record's fault: report, skip, go on.
  int Skip(int rc, const std::string& what) {
    if ((rc & 0xff) != SQLITE_CONSTRAINT) return rc;
    Report(what + " skipped: " + sqlite3_errmsg(db_.get()));
    return SQLITE_OK;
  }

  // The chain state of a session, from the cache or the database; null when
  // the session does not exist or has ended.
  Chain* FindChain(int64_t id) {
    auto it = chains_.find(id);
    if (it != chains_.end()) return &it->second;
    selChain_.Int(1, id);
    if (!selChain_.Row()) {
      selChain_.Done();
      return nullptr;
    }
    Chain c;
    std::string guid = selChain_.ColText(0);
    c.count = static_cast<uint64_t>(selChain_.ColInt(1));
    bool ended = selChain_.ColText(2) == "ended";
    std::string hash = selChain_.ColBlob(3);
    selChain_.Done();
    if (ended) return nullptr;
    if (c.count == 0) {
      c.last = ChainStart(guid);
    } else if (hash.size() == c.last.size()) {
      std::memcpy(c.last.data(), hash.data(), hash.size());
    } else {
      return nullptr;
    }
    selMaxSeq_.Int(1, id);
    if (selMaxSeq_.Row()) c.max_seq = static_cast<uint64_t>(selMaxSeq_.ColInt(0));
    selMaxSeq_.Done();
    return &chains_.emplace(id, c).first->second;
  }

  int Do(const SessionStartRecord& r) {
    std::string argv = JsonStringArray(r.argv);
    insSession_.Int(1, r.id).Text(2, r.guid);
    if (r.parent_guid)
      insSession_.Text(3, *r.parent_guid);
    else
      insSession_.Null(3);
    insSession_.Int(4, r.peer_uid).Int(5, r.peer_gid).Int(6, r.peer_pid).Text(7, r.claimed_user);
    insSession_.Int(8, r.user_mismatch).Text(9, r.tty).Text(10, r.login_tty).Text(11, r.host);
    insSession_.Text(12, r.ip).Text(13, argv).Int(14, r.start_us);
    int rc = insSession_.Run();
    if (rc != SQLITE_OK) return Skip(rc, "session " + r.guid);
    Chain fresh;
    fresh.last = ChainStart(r.guid);
    chains_[r.id] = fresh;
    return insToken_.Int(1, r.id).Blob(2, r.token_hash.data(), r.token_hash.size()).Run();
  }

  int Do(const EventRecord& r) {
    Chain* c = FindChain(r.session_id);
    if (!c) {
      Report("event " + std::to_string(r.idx) + " of session " + std::to_string(r.session_id) +
             " skipped: no such open session");
      return SQLITE_OK;
    }
    if (r.idx != c->count + 1) {
      Report("event " + std::to_string(r.idx) + " of session " + std::to_string(r.session_id) +
             " skipped: the session has " + std::to_string(c->count) + " events");
      return SQLITE_OK;
    }
    auto data = std::span(reinterpret_cast<const unsigned char*>(r.data.data()), r.data.size());
    ChainHash h = ChainNext(c->last, r.idx, r.t_us, r.stream, r.seq, data);
    int rc = insEvent_.Int(1, r.session_id)
                 .Int(2, static_cast<int64_t>(r.idx))
                 .Int(3, r.t_us)
                 .Int(4, r.stream)
                 .Int(5, static_cast<int64_t>(r.seq))
                 .Blob(6, r.data.data(), r.data.size())
                 .Blob(7, h.data(), h.size())
                 .Run();
    if (rc != SQLITE_OK) return Skip(rc, "event of session " + std::to_string(r.session_id));
    c->last = h;
    c->count = r.idx;
    if (r.seq != 0 && r.seq < c->max_seq) c->late = true;
    c->max_seq = std::max(c->max_seq, r.seq);
    if (r.stream == 1 || r.stream == 3) c->add_out += static_cast<int64_t>(r.data.size());
    if (r.stream == 2) c->add_in += static_cast<int64_t>(r.data.size());
    c->dirty = true;
    return SQLITE_OK;
  }

  int Do(const SessionEndRecord& r) {
    Chain* c = FindChain(r.session_id);
    if (!c) return SQLITE_OK;  // already ended or unknown: nothing to seal
    ChainHash seal = ChainSeal(c->last, r.end_us, c->count);
    int rc =
        endSession_.Int(1, r.session_id).Int(2, r.end_us).Blob(3, seal.data(), seal.size()).Run();
    if (rc == SQLITE_OK) rc = delToken_.Int(1, r.session_id).Run();
    if (rc == SQLITE_OK) ended_.push_back(r.session_id);
    return rc;
  }

  int Do(const SessionStateRecord& r) {
    return setState_.Int(1, r.session_id).Text(2, SessionStateText(r.state)).Run();
  }

  int Do(const LogRecord& r) {
    insLog_.Int(1, r.t_us);
    if (r.session_id)
      insLog_.Int(2, r.session_id);
    else
      insLog_.Null(2);
    insLog_.Int(3, r.peer_uid).Int(4, r.peer_pid).Int(5, r.client_time).Text(6, r.process);
    insLog_.Int(7, r.pid).Int(8, r.level).Text(9, r.file).Int(10, r.line).Text(11, r.function);
    insLog_.Text(12, r.message);
    return Skip(insLog_.Run(), "client log record");
  }

  int FlushCounts() {
    for (auto& [id, c] : chains_) {
      if (!c.dirty) continue;
      int rc = updCounts_.Int(1, id)
                   .Int(2, static_cast<int64_t>(c.count))
                   .Int(3, c.add_out)
                   .Int(4, c.add_in)
                   .Int(5, c.late)
                   .Run();
      if (rc != SQLITE_OK) return rc;
      c.add_out = c.add_in = 0;
      c.dirty = false;
    }
    return SQLITE_OK;
  }

  DbPtr db_;
  std::function<void(int, const std::string&)> log_;
  Stmt insSession_, insToken_, insEvent_, updCounts_, endSession_, delToken_, setState_, insLog_,
      selMaxSeq_, setPos_, selChain_, pruneEvents_, pruneSessions_, pruneLogs_;
  std::unordered_map<int64_t, Chain> chains_;
  std::vector<int64_t> ended_;
};

struct Store::Impl {
  StoreOptions options;
  vqm::UniqueFd lock;  // held while open: one daemon per store
  mode_t fileMode = 0600;
  std::string dbPath;
  DatabaseWriter db;  // the writer thread's once it runs
  JournalWriter journal;

  // --- the loop's side
  std::unordered_map<int64_t, LiveSession> live;
  std::map<std::string, int64_t, std::less<>> byGuid;
  int64_t nextId = 1;
  int64_t committedNextId = 1;
  // The journal records staged since the last Commit, encoded.
  std::string staged;
  // How to take back what is staged when the append fails.
  struct Undo {
    enum Kind { kNewSession, kEvent, kState } kind;
    int64_t id;
    SessionState previous;
    uint64_t previousSeq = 0;  // kEvent: the session's last_seq before it
    uint64_t seq = 0;          // kEvent: its number
    bool filledGap = false;    // kEvent: it was one of the missing numbers
  };
  std::vector<Undo> undo;
  bool stagedEnd = false;  // a session ends in what is staged

  // --- shared with the writer
  std::mutex mu;
  std::condition_variable cv;
  JournalPosition appended;  // end of the last committed group
  JournalPosition written;   // end of what the database holds (changed by the writer only)
  bool stopping = false;
  bool flushRequested = false;  // WaitWritten wants the writer now, or a session ended
  bool writerIdle = false;      // the writer sleeps until its next round or a wake-up
  // What the writer has taken on (its current target, or `written`), and
  // when the first group past it was committed: the writer's deadline.
  JournalPosition claimed;
  std::chrono::steady_clock::time_point pendingSince;
  std::thread writer;

  // --- the writer's side
  JournalReader reader;
  uint64_t readerSegment = 0;
  std::vector<Record> batch;

  void Log(int priority, const std::string& text) {
    if (options.log)
      options.log(priority, text);
    else
      std::fprintf(stderr, "qmd store: %s\n", text.c_str());
  }

  void Index(const LiveSession& l) { byGuid[l.guid] = l.id; }

  // Journal bytes from `from` to `to` (whole segments counted full).
  uint64_t Backlog(const JournalPosition& from, const JournalPosition& to) const {
    if (!Before(from, to)) return 0;
    if (from.segment == to.segment) return to.offset - from.offset;
    uint64_t rest = from.offset < options.segment_bytes ? options.segment_bytes - from.offset : 0;
    return (to.segment - from.segment - 1) * options.segment_bytes + rest + to.offset;
  }

  void RunWriter();
  bool CatchUp(const JournalPosition& target, std::string* error);
  void Published(const JournalPosition& pos);
  void PruneNow() {
    std::string error;
    if (!db.Prune(NowMicros() - options.retention_us, &error))
      Log(LOG_ERR, "cannot remove sessions past their retention: " + error);
  }
  std::chrono::steady_clock::time_point lastPrune = std::chrono::steady_clock::now();
  bool Replay(std::string* error);
  void DropAppliedSegments(const JournalPosition& upto);
};

void Store::Impl::DropAppliedSegments(const JournalPosition& upto) {
  for (uint64_t seg : ListJournalSegments(options.dir))
    if (seg < upto.segment) ::unlink(JournalSegmentPath(options.dir, seg).c_str());
}

// The database holds everything up to `pos` now: tell the waiters, and
// remove segments left behind.
void Store::Impl::Published(const JournalPosition& pos) {
  uint64_t previous = 0;
  {
    std::lock_guard guard(mu);
    previous = written.segment;
    written = pos;
  }
  cv.notify_all();
  if (pos.segment != previous) DropAppliedSegments(pos);
}

// Copies the journal's records from `written` up to `target` into the
// database, one transaction per chunk read, so the writer never holds more
// than a chunk whatever the backlog. A target offset of -1 reads the last
// segment to its end (start-up, after a crash).
bool Store::Impl::CatchUp(const JournalPosition& target, std::string* error) {
  constexpr size_t kChunkBytes = 2 << 20;
  JournalPosition pos = written;
  while (Before(pos, target)) {
    bool last = pos.segment == target.segment;
    std::string path = JournalSegmentPath(options.dir, pos.segment);
    if (!reader.is_open() || readerSegment != pos.segment) {
      if (!reader.Open(path, pos.offset, error)) {
        if (errno != ENOENT) return false;
        // A segment never made (a failed rotation) or already applied.
        if (last) return true;
        pos = {pos.segment + 1, 0};
        continue;
      }
      readerSegment = pos.segment;
    }
    batch.clear();
    if (!reader.Read(last ? target.offset : ~0ull, kChunkBytes, &batch, error)) {
      reader.Close();
      return false;
    }
    if (batch.empty()) {
      reader.Close();
      if (reader.torn() && (!last || target.offset == ~0ull))
        Log(LOG_WARNING, path + ": an unacknowledged partial record at offset " +
                             std::to_string(reader.offset()) + " is left out");
      if (last && target.offset != ~0ull) {
        // Acknowledged records that no longer read back: the file was
        // damaged under the daemon. Say so, and go on behind them rather
        // than stop recording.
        Log(LOG_ERR, path + ": the records from offset " + std::to_string(pos.offset) + " to " +
                         std::to_string(target.offset) + " cannot be read and are left out");
        pos = target;
        Published(pos);
      }
      if (last) return true;
      pos = {pos.segment + 1, 0};
      Published(pos);
      continue;
    }
    JournalPosition end{pos.segment, reader.offset()};
    if (!db.Apply(batch, end, error)) {
      reader.Close();
      return false;
    }
    pos = end;
    Published(pos);
  }
  return true;
}

bool Store::Impl::Replay(std::string* error) {
  JournalPosition pos;
  if (!db.ReadPosition(&pos, error)) return false;
  uint64_t last = pos.segment;
  for (uint64_t seg : ListJournalSegments(options.dir)) last = std::max(last, seg);
  written = pos;
  if (!CatchUp({last, ~0ull}, error)) return false;
  reader.Close();
  batch = {};
  // Everything replayed: a fresh segment starts the new journal.
  JournalPosition fresh{last + 1, 0};
  if (!db.SetPosition(fresh, error)) return false;
  DropAppliedSegments(fresh);
  if (!JournalWriter::Create(options.dir, fresh.segment, fileMode, options.reviewer_gid,
                             options.segment_bytes, &journal, error))
    return false;
  appended = written = claimed = fresh;
  return true;
}

void Store::Impl::RunWriter() {
  std::unique_lock lock(mu);
  for (;;) {
    // Woken per commit, the writer would cost the loop a thread switch per
    // reply and rewrite pages per keystroke; it waits until much is waiting,
    // the oldest group is kMaxLag old, a session ended or someone waits.
    auto due = [&] {
      return stopping || flushRequested || Backlog(written, appended) >= kEagerBytes ||
             (Before(written, appended) &&
              std::chrono::steady_clock::now() - pendingSince >= kMaxLag);
    };
    while (!due()) {
      // Without a pending group there is no deadline; still wake now and
      // then for the hourly pruning.
      auto until = Before(written, appended) ? pendingSince + kMaxLag
                                             : std::chrono::steady_clock::now() + kMaxLag;
      writerIdle = true;
      cv.wait_until(lock, until);
      if (options.retention_us > 0 && !Before(written, appended)) break;
    }
    writerIdle = false;
    flushRequested = false;
    if (options.retention_us > 0 && std::chrono::steady_clock::now() - lastPrune >= kPruneEvery) {
      lastPrune = std::chrono::steady_clock::now();
      lock.unlock();
      PruneNow();
      lock.lock();
    }
    JournalPosition target = appended;
    if (!Before(written, target)) {
      if (stopping) return;
      continue;
    }
    claimed = target;
    lock.unlock();
    std::string error;
    bool ok = CatchUp(target, &error);
    lock.lock();
    if (!ok) {
      claimed = written;
      Log(LOG_ERR,
          "cannot write to the database (will retry; the journal keeps the data): " + error);
      if (stopping) return;  // the journal has it for the next start
      cv.wait_for(lock, std::chrono::seconds(1), [&] { return stopping; });
      // Retry at once: what waits is already late.
      pendingSince = std::chrono::steady_clock::now() - kMaxLag;
    }
  }
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Store::~Store() { Close(); }

std::unique_ptr<Store> Store::Open(const StoreOptions& options, std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  bool group = options.reviewer_gid != static_cast<gid_t>(-1);
  mode_t dirMode = group ? 0750 : 0700;
  impl->fileMode = group ? 0640 : 0600;
  if (options.dir.empty() || options.dir[0] != '/') {
    *error = "the store directory must be an absolute path";
    return nullptr;
  }
  if (!PrepareDirectory(options.dir, dirMode, options.reviewer_gid, error)) return nullptr;
  // Two daemons replaying and appending one journal would corrupt it.
  std::string lockPath = options.dir + "/lock";
  if (!FixFileMode(lockPath, impl->fileMode, options.reviewer_gid, true, error)) return nullptr;
  impl->lock = vqm::UniqueFd(::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!impl->lock || ::flock(impl->lock.get(), LOCK_EX | LOCK_NB) != 0) {
    *error = "the store " + options.dir + " is in use by another daemon";
    return nullptr;
  }
  impl->dbPath = options.dir + "/" + kDatabaseName;
  if (!FixFileMode(impl->dbPath, impl->fileMode, options.reviewer_gid, true, error)) return nullptr;
  // A WAL and index left by an earlier run are fixed before SQLite opens
  // them; the ones SQLite creates take the database file's mode and owner.
  // Never afterwards: closing any descriptor of a file drops every POSIX
  // lock this process holds on it, SQLite's included. Without its lock on
  // the index, the next reader takes the index for abandoned and truncates
  // it under the writer's mapped pages, which kills the daemon with SIGBUS.
  for (const char* suffix : {"-wal", "-shm"})
    if (!FixFileMode(impl->dbPath + suffix, impl->fileMode, options.reviewer_gid, false, error))
      return nullptr;
  if (!impl->db.Open(impl->dbPath, options.sync, options.log, error)) return nullptr;
  if (!impl->Replay(error)) return nullptr;
  if (!impl->db.InterruptOpenSessions(error)) return nullptr;
  if (options.retention_us > 0) impl->PruneNow();
  int64_t maxId = 0;
  if (!impl->db.LoadLive(&impl->live, &maxId, error)) return nullptr;
  for (const auto& [id, l] : impl->live) impl->Index(l);
  impl->nextId = impl->committedNextId = maxId + 1;
  Impl* raw = impl.get();
  impl->writer = std::thread([raw] { raw->RunWriter(); });
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

int64_t Store::StageStart(SessionStartRecord record) {
  Impl& m = *impl_;
  record.id = m.nextId++;
  LiveSession l;
  l.id = record.id;
  l.guid = record.guid;
  l.peer_uid = record.peer_uid;
  l.token_hash = record.token_hash;
  l.state = SessionState::kInProgress;
  m.Index(l);
  m.live[l.id] = std::move(l);
  m.undo.push_back({Impl::Undo::kNewSession, record.id, SessionState::kInProgress});
  EncodeRecord(record, &m.staged);
  return record.id;
}

uint64_t Store::StageEvent(int64_t session_id, uint32_t stream, uint64_t seq, std::string_view data,
                           int64_t t_us) {
  Impl& m = *impl_;
  LiveSession& l = m.live.at(session_id);
  uint64_t idx = l.next_idx++;
  Impl::Undo undo{Impl::Undo::kEvent, session_id, l.state, l.last_seq};
  undo.seq = seq;
  if (seq != 0) undo.filledGap = NoteSequence(&l, seq);
  m.undo.push_back(undo);
  EncodeEvent(session_id, idx, t_us, stream, seq, data, &m.staged);
  return idx;
}

void Store::StageEnd(int64_t session_id, int64_t end_us) {
  Impl& m = *impl_;
  LiveSession& l = m.live.at(session_id);
  m.undo.push_back({Impl::Undo::kState, session_id, l.state});
  l.state = SessionState::kEnded;
  m.stagedEnd = true;
  EncodeRecord(SessionEndRecord{session_id, end_us}, &m.staged);
}

void Store::StageState(int64_t session_id, SessionState state) {
  Impl& m = *impl_;
  LiveSession& l = m.live.at(session_id);
  m.undo.push_back({Impl::Undo::kState, session_id, l.state});
  l.state = state;
  EncodeRecord(SessionStateRecord{session_id, state}, &m.staged);
}

void Store::StageLog(LogRecord record) { EncodeRecord(record, &impl_->staged); }

bool Store::HasStaged() const { return !impl_->staged.empty(); }

bool Store::Commit(std::string* error) {
  Impl& m = *impl_;
  if (m.staged.empty()) return true;
  {
    // Keep the journal's lead bounded: wait while the database is far behind.
    std::unique_lock lock(m.mu);
    m.cv.wait(lock, [&] {
      return m.Backlog(m.written, m.appended) < m.options.backlog_bytes || m.stopping;
    });
  }
  bool ok = m.journal.Append(m.staged, m.options.sync, error);
  // A burst of many clients may have grown the buffer; it is not kept.
  constexpr size_t kKeepStaged = 1 << 20;
  m.staged.clear();
  if (m.staged.capacity() > kKeepStaged) m.staged.shrink_to_fit();
  bool ended = m.stagedEnd;
  m.stagedEnd = false;
  if (!ok) {
    // Take back in reverse order what staging changed.
    for (auto it = m.undo.rbegin(); it != m.undo.rend(); ++it) {
      auto live = m.live.find(it->id);
      if (live == m.live.end()) continue;
      switch (it->kind) {
        case Impl::Undo::kNewSession:
          m.byGuid.erase(live->second.guid);
          m.live.erase(live);
          break;
        case Impl::Undo::kEvent: {
          LiveSession& l = live->second;
          --l.next_idx;
          if (it->filledGap) {
            l.missing_seqs.insert(it->seq);
          } else if (it->seq > it->previousSeq) {
            // The numbers it skipped are not missing any more.
            l.missing_seqs.erase(l.missing_seqs.upper_bound(it->previousSeq),
                                 l.missing_seqs.lower_bound(it->seq));
          }
          l.last_seq = it->previousSeq;
          break;
        }
        case Impl::Undo::kState: live->second.state = it->previous; break;
      }
    }
    m.nextId = m.committedNextId;
    m.undo.clear();
    return false;
  }
  for (const auto& u : m.undo) {
    if (u.kind != Impl::Undo::kState) continue;
    auto live = m.live.find(u.id);
    if (live != m.live.end() && live->second.state == SessionState::kEnded) {
      m.byGuid.erase(live->second.guid);
      m.live.erase(live);
    }
  }
  m.undo.clear();
  m.committedNextId = m.nextId;
  bool wake = false;
  {
    std::lock_guard lock(m.mu);
    // The first group past what the writer has taken on starts its clock.
    bool first = !Before(m.claimed, m.appended);
    if (first) m.pendingSince = std::chrono::steady_clock::now();
    m.appended = m.journal.position();
    if (ended) m.flushRequested = true;
    // The writer collects on its own; it is woken early only when much is
    // waiting or a session ended, and to learn its deadline, once per sleep.
    wake = m.writerIdle && (first || ended || m.Backlog(m.written, m.appended) >= kEagerBytes);
    if (wake) m.writerIdle = false;
  }
  if (wake) m.cv.notify_all();
  std::string rotateError;
  if (!m.journal.RotateIfFull(&rotateError)) m.Log(LOG_WARNING, rotateError);
  return true;
}

const LiveSession* Store::FindLive(std::string_view guid) const {
  auto it = impl_->byGuid.find(guid);
  return it == impl_->byGuid.end() ? nullptr : FindLive(it->second);
}

const LiveSession* Store::FindLive(int64_t id) const {
  auto it = impl_->live.find(id);
  if (it == impl_->live.end() || it->second.state == SessionState::kEnded) return nullptr;
  return &it->second;
}

std::vector<LiveSession> Store::LiveSessions() const {
  std::vector<LiveSession> out;
  for (const auto& [id, l] : impl_->live)
    if (l.state != SessionState::kEnded) out.push_back(l);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

bool Store::WaitWritten(std::chrono::milliseconds timeout) {
  Impl& m = *impl_;
  std::unique_lock lock(m.mu);
  m.flushRequested = true;
  m.cv.notify_all();
  return m.cv.wait_for(lock, timeout, [&] { return !Before(m.written, m.appended); });
}

void Store::Close() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    if (m.stopping && !m.writer.joinable()) return;
    m.stopping = true;
  }
  m.cv.notify_all();
  if (m.writer.joinable()) m.writer.join();
  m.db.Close();
}

uint64_t Store::SizeBytes() const {
  uint64_t total = 0;
  auto add = [&](const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
  };
  add(impl_->dbPath);
  add(impl_->dbPath + "-wal");
  for (uint64_t seg : ListJournalSegments(impl_->options.dir))
    add(JournalSegmentPath(impl_->options.dir, seg));
  return total;
}

const std::string& Store::dir() const { return impl_->options.dir; }

std::string Store::DatabasePath() const { return impl_->dbPath; }

}  // namespace qmd::store
