// Stores for the reviewer tool's tests, written through the daemon's own
// store library (so the rows and the chain are exactly what qmd writes), in
// a temporary directory removed afterwards. Tampering goes straight to the
// database file with SQL, as an attacker with write access would.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/store.h"
#include "testsupport/scratch.h"

namespace qmreplay::testing {

struct FixtureEvent {
  uint32_t stream = 1;
  std::string data;
  int64_t offset_us = 0;  // since the session's start
  // The shell's sequence number; 0: the next one after the previous event's
  // (a smaller one makes a piece stored late, after pieces sent later).
  uint64_t seq = 0;
};

struct FixtureSession {
  std::string guid;
  std::optional<std::string> parent;
  std::string user = "alice";
  uint32_t uid = 1000;
  bool mismatch = false;
  std::string host, ip, tty = "/dev/pts/1";
  std::vector<std::string> argv = {"-bash"};
  int64_t start_us = 1'700'000'000'000'000;
  std::vector<FixtureEvent> events;
  std::optional<int64_t> end_offset_us;           // null: left in progress
  std::optional<qmd::store::SessionState> state;  // a later change (interrupted, resumed)
};

class StoreFixture {
 public:
  std::string dir() const { return root_.Path("store"); }
  std::string db() const { return dir() + "/sessions.db"; }

  // Records `sessions` through the store library, then closes it. With a
  // reviewer group the store is made readable to it (the temporary
  // directory above it is traversable by anyone).
  void Write(const std::vector<FixtureSession>& sessions,
             gid_t reviewer_gid = static_cast<gid_t>(-1)) {
    qmd::store::StoreOptions o;
    o.dir = dir();
    o.reviewer_gid = reviewer_gid;
    std::string error;
    auto store = qmd::store::Store::Open(o, &error);
    if (!store) throw std::runtime_error("store: " + error);
    for (const auto& s : sessions) {
      qmd::store::SessionStartRecord r;
      r.guid = s.guid;
      r.parent_guid = s.parent;
      r.peer_uid = s.uid;
      r.peer_gid = s.uid;
      r.peer_pid = 4242;
      r.claimed_user = s.user;
      r.user_mismatch = s.mismatch;
      r.tty = s.tty;
      r.host = s.host;
      r.ip = s.ip;
      r.argv = s.argv;
      r.start_us = s.start_us;
      const int64_t id = store->StageStart(r);
      uint64_t seq = 0;
      for (const auto& e : s.events) {
        seq = e.seq ? e.seq : seq + 1;
        store->StageEvent(id, e.stream, seq, e.data, s.start_us + e.offset_us);
      }
      if (s.state) store->StageState(id, *s.state);
      if (s.end_offset_us) store->StageEnd(id, s.start_us + *s.end_offset_us);
      if (!store->Commit(&error)) throw std::runtime_error("commit: " + error);
    }
    if (!store->WaitWritten(std::chrono::seconds(30)))
      throw std::runtime_error("store writer too slow");
    store->Close();
  }

  // Runs SQL on the database as a tamperer would.
  void Tamper(const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open(this->db().c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    const std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error("tamper: " + msg + " in " + sql);
  }

 private:
  vqm::testsupport::TempDir root_{"qmreplay-test"};
};

}  // namespace qmreplay::testing
