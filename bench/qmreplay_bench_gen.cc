// Generates a store for the qmreplay benchmark: SESSIONS sessions holding
// TOTAL_MB of recorded data, one of them BIG_MB long, with the daemon's own
// schema (the store library creates it) and a valid hash chain and seal.
// Rows go in with plain SQL in one transaction, which is far faster than the
// daemon's journal and gives the same rows. A rare marker text sits in every
// 1000th session's output for the search benchmark.
//
// usage: qmreplay_bench_gen DIR [SESSIONS] [TOTAL_MB] [BIG_MB] [MAX_EVENT] [PAGE_SIZE]
// Prints the big session's identifier and its recorded bytes.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>

#include "store/chain.h"
#include "store/store.h"

namespace {

constexpr const char kMarker[] = "NEEDLE-7f3a";

// SQLITE_DONE and SQLITE_ROW also count as success, so this can wrap sqlite3_step. Any other code
// prints the SQLite message and exits with status 1 before COMMIT, so none of the rows are kept.
void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// Shell-like output: prompts, file listings with colours, log lines.
std::string TextPool(size_t size) {
  // The fixed seed makes the pool byte-for-byte the same on every run.
  std::mt19937 rng(42);
  const char* words[] = {"total",
                         "drwxr-xr-x",
                         "root",
                         "alice",
                         "4096",
                         "Dec",
                         "13",
                         "02:11",
                         "config",
                         "systemd",
                         "journal",
                         "error:",
                         "connection",
                         "refused",
                         "kernel:",
                         "eth0",
                         "link",
                         "up",
                         "backup",
                         "done",
                         "ok",
                         "WARN",
                         "\x1b[01;34mbin\x1b[0m",
                         "\x1b[01;32mrun.sh\x1b[0m",
                         "/var/log/syslog"};
  std::string pool;
  // Each line has 3 to 12 words, each followed by a space, and ends in CRLF. About one line in
  // eight also ends with a prompt. The last line overshoots, and resize cuts the pool to exactly
  // size bytes, possibly mid-word.
  while (pool.size() < size) {
    const int n = 3 + static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) {
      pool += words[rng() % std::size(words)];
      pool += ' ';
    }
    pool += rng() % 8 == 0 ? "\r\nalice@db1:~$ " : "\r\n";
  }
  pool.resize(size);
  return pool;
}

// The first group is n in hex, so n=1 gives "00000001-0000-4000-8000-…". The last group is a
// remainder below 10^12, which always fits its 12 hex digits.
std::string Guid(uint64_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08llx-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(n * 2654435761ull % 1000000000000ull));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [SESSIONS] [TOTAL_MB] [BIG_MB] [MAX_EVENT] [PAGE_SIZE]\n",
                 argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int sessions = argc > 2 ? std::atoi(argv[2]) : 10000;
  // Megabytes become bytes by shifting left 20, so the default 1024 gives 1 GiB.
  const int64_t total = (argc > 3 ? std::atoll(argv[3]) : 1024) << 20;
  const int64_t big = (argc > 4 ? std::atoll(argv[4]) : 100) << 20;
  // Output events are 1 KiB to 4 KiB by default (the relay's reads), or of
  // any size from 1 byte to MAX_EVENT (output joined into larger messages).
  const int64_t max_event = std::min<int64_t>(argc > 5 ? std::atoll(argv[5]) : 0, 1 << 19);
  // A page size makes the database file before the store library does, as
  // a store of an earlier daemon with other pages would be.
  const int page_size = argc > 6 ? std::atoi(argv[6]) : 0;
  // The CREATE TABLE writes the file, which fixes the page size and WAL mode before the store
  // library first opens it.
  if (page_size > 0) {
    sqlite3* made = nullptr;
    const std::string sql = "PRAGMA page_size=" + std::to_string(page_size) +
                            "; PRAGMA journal_mode=WAL; CREATE TABLE made_before(x)";
    ::mkdir(dir.c_str(), 0700);
    Check(sqlite3_open((dir + "/sessions.db").c_str(), &made), made, "make");
    Check(sqlite3_exec(made, sql.c_str(), nullptr, nullptr, nullptr), made, "page size");
    sqlite3_close(made);
  }
  // The check needs at least 2 sessions because per_session divides by sessions - 1. It runs after
  // the page-size step.
  if (sessions < 2 || big >= total) {
    std::fprintf(stderr, "need at least 2 sessions and BIG_MB below TOTAL_MB\n");
    return 2;
  }
  {
    // Opening the store lets the library create its schema. The scope closes it before raw SQLite
    // opens the same file.
    qmd::store::StoreOptions o;
    o.dir = dir;
    std::string error;
    auto store = qmd::store::Store::Open(o, &error);
    if (!store) {
      std::fprintf(stderr, "store: %s\n", error.c_str());
      return 1;
    }
    store->Close();
  }
  sqlite3* db = nullptr;
  Check(sqlite3_open((dir + "/sessions.db").c_str(), &db), db, "open");
  // All inserts run in one transaction with synchronous off. Nothing is durable until the COMMIT
  // at the end.
  Check(sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* ins_s = nullptr;
  sqlite3_stmt* ins_e = nullptr;
  Check(sqlite3_prepare_v2(
            db,
            "INSERT INTO sessions(id, guid, parent_guid, peer_uid, peer_gid, peer_pid, "
            "claimed_user, tty, host, ip, argv, start_us, end_us, state, bytes_out, "
            "bytes_in, event_count, seal) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,'ended',?,?,?,?)",
            -1, &ins_s, nullptr),
        db, "prepare sessions");
  // The insert is positional, so its seven values follow the events table's column order: session
  // id, index, time, stream, index again, data, chain hash.
  Check(sqlite3_prepare_v2(db, "INSERT INTO events VALUES (?,?,?,?,?,?,?)", -1, &ins_e, nullptr),
        db, "prepare events");

  const std::string pool = TextPool(1 << 20);
  std::mt19937_64 rng(7);
  // With the defaults, (1 GiB - 100 MiB) / 9999 = 96898 bytes per ordinary session.
  const int64_t per_session = (total - big) / (sessions - 1);
  const char* users[] = {"alice", "bob", "carol", "dave", "erin", "root"};
  const char* hosts[] = {"db1", "db2", "web1", "web2", "build", ""};
  int64_t start = 1'765'000'000'000'000;
  // The big session is the middle index, 5000 by default.
  const int big_index = sessions / 2;
  for (int i = 0; i < sessions; ++i) {
    const std::string guid = Guid(static_cast<uint64_t>(i + 1));
    const int64_t bytes = i == big_index ? big : per_session;
    // Sessions with ids 1000, 2000 and so on are marked, which gives 10 of them with the default
    // count.
    const bool marked = i % 1000 == 999;
    // Each event's row stores the running hash after it. ChainSeal later folds the final hash, the
    // end time and the event count into the session's seal.
    qmd::store::ChainHash h = qmd::store::ChainStart(guid);
    int64_t t = start, out = 0, in = 0, idx = 0;
    auto event = [&](uint32_t stream, std::string_view data) {
      ++idx;
      t += static_cast<int64_t>(rng() % 400'000);
      h = qmd::store::ChainNext(
          h, static_cast<uint64_t>(idx), t, stream, static_cast<uint64_t>(idx),
          std::span(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
      sqlite3_bind_int64(ins_e, 1, i + 1);
      sqlite3_bind_int64(ins_e, 2, idx);
      sqlite3_bind_int64(ins_e, 3, t);
      sqlite3_bind_int64(ins_e, 4, stream);
      sqlite3_bind_int64(ins_e, 5, idx);
      // SQLITE_STATIC binds without copying. This holds because sqlite3_step runs before data or h
      // change.
      sqlite3_bind_blob(ins_e, 6, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
      sqlite3_bind_blob(ins_e, 7, h.data(), static_cast<int>(h.size()), SQLITE_STATIC);
      Check(sqlite3_step(ins_e), db, "insert event");
      sqlite3_reset(ins_e);
      (stream == 2 ? in : out) += static_cast<int64_t>(data.size());
    };
    event(4, "120 40");
    event(5, "4242");
    // One event in four is the fixed 15-byte input line, and it is not trimmed. The recorded total
    // can therefore exceed bytes by up to 14.
    while (out + in < bytes) {
      if (rng() % 4 == 0) {
        event(2, "ls -l /var/log\r");
      } else {
        // The length is capped by what remains: with 100 bytes left, a drawn 3000 becomes 100.
        const size_t len =
            std::min<int64_t>(max_event > 0 ? 1 + static_cast<int64_t>(rng() % max_event)
                                            : 1024 + static_cast<int64_t>(rng() % 3072),
                              bytes - out - in);
        // This needs len below the 1 MiB pool size, which the 512 KiB cap on MAX_EVENT ensures.
        const size_t at = rng() % (pool.size() - len);
        std::string chunk = pool.substr(at, len);
        // The marker overwrites characters at offset 10 without changing the chunk's length. It
        // goes only into output chunks longer than 40 bytes while fewer than 4096 output bytes
        // have been written.
        if (marked && out < 4096 && chunk.size() > 40)
          chunk.replace(10, std::strlen(kMarker), kMarker);
        event(1, chunk);
      }
    }
    const int64_t end = t + 1'000'000;
    const qmd::store::ChainHash seal = qmd::store::ChainSeal(h, end, static_cast<uint64_t>(idx));
    const std::string argv_json = "[\"-bash\"]";
    sqlite3_bind_int64(ins_s, 1, i + 1);
    sqlite3_bind_text(ins_s, 2, guid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_null(ins_s, 3);
    // The uid and gid cycle through 1000 to 1005, in step with users[i % 6] and hosts[i % 6].
    sqlite3_bind_int64(ins_s, 4, 1000 + i % 6);
    sqlite3_bind_int64(ins_s, 5, 1000 + i % 6);
    sqlite3_bind_int64(ins_s, 6, 10000 + i);
    sqlite3_bind_text(ins_s, 7, users[i % 6], -1, SQLITE_STATIC);
    sqlite3_bind_text(ins_s, 8, "/dev/pts/1", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins_s, 9, hosts[i % 6], -1, SQLITE_STATIC);
    sqlite3_bind_text(ins_s, 10, "10.0.0.1", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins_s, 11, argv_json.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins_s, 12, start);
    sqlite3_bind_int64(ins_s, 13, end);
    sqlite3_bind_int64(ins_s, 14, out);
    sqlite3_bind_int64(ins_s, 15, in);
    sqlite3_bind_int64(ins_s, 16, idx);
    sqlite3_bind_blob(ins_s, 17, seal.data(), static_cast<int>(seal.size()), SQLITE_TRANSIENT);
    Check(sqlite3_step(ins_s), db, "insert session");
    sqlite3_reset(ins_s);
    // The printed size is out + in, including the opening events and any overshoot.
    if (i == big_index) std::printf("%s %lld\n", guid.c_str(), static_cast<long long>(out + in));
    start = end + static_cast<int64_t>(rng() % 60'000'000);
  }
  sqlite3_finalize(ins_s);
  sqlite3_finalize(ins_e);
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
  return 0;
}
