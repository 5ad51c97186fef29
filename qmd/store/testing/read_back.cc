/*
 * Reads a store's SQLite database back for tests and checks what it holds. ReadSession opens the
 * database read-only and fills a StoredSession from the session row matching a guid and its events
 * in index order. FirstBadLink recomputes the chain hashes (and the seal of an ended session) and
 * reports the first link that disagrees. Serialize and Deserialize turn a StoredSession into lines
 * of text and back, hex-encoding each string so that spaces and arbitrary bytes survive
 * whitespace-separated parsing.
 */
#include "store/testing/read_back.h"

#include <sqlite3.h>

#include <cstring>
#include <sstream>

#include "store/chain.h"

namespace qmd::store::testing {
namespace {

// Gives a column's raw bytes; NULL also yields an empty string, so a caller that must tell the two
// apart checks the column type itself.
std::string Col(sqlite3_stmt* s, int c) {
  const void* b = sqlite3_column_blob(s, c);
  return b ? std::string(static_cast<const char*>(b),
                         static_cast<size_t>(sqlite3_column_bytes(s, c)))
           : std::string();
}

// Opens read-only so that a reader never writes to the daemon's store; on failure db is closed and
// left null, which callers test. The 5000 ms busy timeout lets a read wait out the writer's locks
// instead of failing at once.
struct Db {
  sqlite3* db = nullptr;
  explicit Db(const std::string& dir) {
    if (sqlite3_open_v2((dir + "/sessions.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
      sqlite3_close(db);
      db = nullptr;
    }
    if (db) sqlite3_busy_timeout(db, 5000);
  }
  ~Db() { sqlite3_close(db); }
};

struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~Stmt() { sqlite3_finalize(s); }
};

// Writes lowercase hex for each byte, e.g. "\x1b[" becomes "1b5b". An empty string becomes "-" so
// that it still fills one word in Serialize's output.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out.empty() ? "-" : out;
}

// Reverses Hex: "-" gives the empty string, while odd length or any character outside 0-9 and a-f
// (uppercase included) gives nullopt.
std::optional<std::string> Unhex(const std::string& text) {
  if (text == "-") return std::string();
  if (text.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    auto v = [](char c) {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    int hi = v(text[i]), lo = v(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

// Returns nullopt when the database cannot be opened or no session has this guid.
std::optional<StoredSession> ReadSession(const std::string& dir, const std::string& guid) {
  Db db(dir);
  if (!db.db) return std::nullopt;
  Stmt s(db.db,
         "SELECT id, guid, parent_guid, peer_uid, peer_gid, peer_pid, claimed_user, user_mismatch, "
         "tty, "
         "login_tty, host, ip, argv, start_us, COALESCE(end_us, 0), state, bytes_out, bytes_in, "
         "event_count, seal FROM sessions WHERE guid = ?");
  sqlite3_bind_text(s.s, 1, guid.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(s.s) != SQLITE_ROW) return std::nullopt;
  StoredSession out;
  int64_t id = sqlite3_column_int64(s.s, 0);
  out.guid = Col(s.s, 1);
  // Tested by column type because Col returns an empty string for NULL as well.
  out.has_parent = sqlite3_column_type(s.s, 2) != SQLITE_NULL;
  out.parent_guid = Col(s.s, 2);
  out.peer_uid = sqlite3_column_int64(s.s, 3);
  out.peer_gid = sqlite3_column_int64(s.s, 4);
  out.peer_pid = sqlite3_column_int64(s.s, 5);
  out.claimed_user = Col(s.s, 6);
  out.user_mismatch = sqlite3_column_int64(s.s, 7);
  out.tty = Col(s.s, 8);
  out.login_tty = Col(s.s, 9);
  out.host = Col(s.s, 10);
  out.ip = Col(s.s, 11);
  out.argv = Col(s.s, 12);
  out.start_us = sqlite3_column_int64(s.s, 13);
  out.end_us = sqlite3_column_int64(s.s, 14);
  out.state = Col(s.s, 15);
  out.bytes_out = sqlite3_column_int64(s.s, 16);
  out.bytes_in = sqlite3_column_int64(s.s, 17);
  out.event_count = sqlite3_column_int64(s.s, 18);
  out.seal = Col(s.s, 19);
  Stmt e(db.db,
         "SELECT idx, t_us, stream, seq, data, hash FROM events WHERE session_id = ? ORDER BY idx");
  // Events are found by the session's numeric id taken from the row, not by guid.
  sqlite3_bind_int64(e.s, 1, id);
  while (sqlite3_step(e.s) == SQLITE_ROW)
    out.events.push_back({sqlite3_column_int64(e.s, 0), sqlite3_column_int64(e.s, 1),
                          sqlite3_column_int64(e.s, 2), sqlite3_column_int64(e.s, 3), Col(e.s, 4),
                          Col(e.s, 5)});
  return out;
}

std::vector<std::string> ListSessions(const std::string& dir) {
  std::vector<std::string> out;
  Db db(dir);
  if (!db.db) return out;
  Stmt s(db.db, "SELECT guid FROM sessions ORDER BY id");
  while (sqlite3_step(s.s) == SQLITE_ROW) out.push_back(Col(s.s, 0));
  return out;
}

// Returns 0 when the chain is whole. Otherwise it returns the 1-based position of the first event
// whose idx is not its position or whose stored hash differs from the recomputed one. Example:
// with three events and a wrong hash on the second, the result is 2.
size_t FirstBadLink(const StoredSession& s) {
  ChainHash h = ChainStart(s.guid);
  for (size_t i = 0; i < s.events.size(); ++i) {
    const StoredEvent& e = s.events[i];
    if (e.idx != static_cast<int64_t>(i + 1)) return i + 1;
    h = ChainNext(h, static_cast<uint64_t>(e.idx), e.t_us, static_cast<uint32_t>(e.stream),
                  static_cast<uint64_t>(e.seq),
                  {reinterpret_cast<const unsigned char*>(e.data.data()), e.data.size()});
    if (std::string(h.begin(), h.end()) != e.hash) return i + 1;
  }
  // Only an ended session carries a seal; a wrong one is reported as events.size() + 1.
  if (s.state == "ended") {
    ChainHash seal = ChainSeal(h, s.end_us, s.events.size());
    if (std::string(seal.begin(), seal.end()) != s.seal) return s.events.size() + 1;
  }
  return 0;
}

// The header line holds ten hex strings, then eleven integers ending with has_parent and the event
// count. One line per event follows.
std::string Serialize(const StoredSession& s) {
  std::ostringstream o;
  for (const std::string* t : {&s.guid, &s.parent_guid, &s.state, &s.claimed_user, &s.tty,
                               &s.login_tty, &s.host, &s.ip, &s.argv, &s.seal})
    o << Hex(*t) << ' ';
  for (int64_t v : {s.peer_uid, s.peer_gid, s.peer_pid, s.user_mismatch, s.start_us, s.end_us,
                    s.bytes_out, s.bytes_in, s.event_count, static_cast<int64_t>(s.has_parent),
                    static_cast<int64_t>(s.events.size())})
    o << v << ' ';
  o << '\n';
  for (const StoredEvent& e : s.events)
    o << e.idx << ' ' << e.t_us << ' ' << e.stream << ' ' << e.seq << ' ' << Hex(e.data) << ' '
      << Hex(e.hash) << '\n';
  return o.str();
}

// Reads the fields in Serialize's order and takes the number of event lines from the header count.
// Any missing word or bad hex gives nullopt; text after the last event is ignored.
std::optional<StoredSession> Deserialize(const std::string& text) {
  std::istringstream in(text);
  StoredSession s;
  for (std::string* t : {&s.guid, &s.parent_guid, &s.state, &s.claimed_user, &s.tty, &s.login_tty,
                         &s.host, &s.ip, &s.argv, &s.seal}) {
    std::string word;
    if (!(in >> word)) return std::nullopt;
    auto v = Unhex(word);
    if (!v) return std::nullopt;
    *t = *v;
  }
  int64_t hasParent = 0, count = 0;
  if (!(in >> s.peer_uid >> s.peer_gid >> s.peer_pid >> s.user_mismatch >> s.start_us >> s.end_us >>
        s.bytes_out >> s.bytes_in >> s.event_count >> hasParent >> count))
    return std::nullopt;
  s.has_parent = hasParent != 0;
  for (int64_t i = 0; i < count; ++i) {
    StoredEvent e;
    std::string data, hash;
    if (!(in >> e.idx >> e.t_us >> e.stream >> e.seq >> data >> hash)) return std::nullopt;
    auto d = Unhex(data), h = Unhex(hash);
    if (!d || !h) return std::nullopt;
    e.data = *d;
    e.hash = *h;
    s.events.push_back(std::move(e));
  }
  return s;
}

}  // namespace qmd::store::testing
