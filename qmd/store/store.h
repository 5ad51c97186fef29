// The daemon's store: sessions and their recordings in SQLite (WAL mode),
// fed through the journal.
//
// The daemon's loop stages what requests change (Stage*), then makes one
// group of them durable with Commit: a single append to the journal (flushed
// to disk when `sync` is set). Only then does it reply. A writer thread
// follows the journal files behind the loop and copies their records into
// SQLite in batches, computing each event's chain hash (chain.h) and moving
// the journal's applied position in the same transaction; start-up replays
// whatever the journal holds past that position, so a crash of the daemon
// at any moment loses nothing that was acknowledged. The acknowledged path
// is thus one append per group, whatever SQLite costs; the writer may fall
// behind in a burst and catch up after it. Sessions still open at start-up
// become 'interrupted'.
//
// The directory is made root-only (0700, files 0600), or 0750/0640 with the
// reviewer group. Staging, Commit and the lookups belong to one thread; the
// writer runs on its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "store/records.h"

namespace qmd::store {

struct StoreOptions {
  std::string dir;  // created when missing
  // Group given read access (directory 0750, files 0640); -1: root only.
  gid_t reviewer_gid = static_cast<gid_t>(-1);
  // Flush the journal to disk before each acknowledgement (power-loss safe,
  // far slower); without it a crash of the daemon still loses nothing, a
  // crash of the machine may lose the last seconds.
  bool sync = false;
  uint64_t segment_bytes = 64ull << 20;  // journal segment size before moving on
  // Bound on what is journalled but not yet in SQLite: Commit waits past
  // it. The writer reads the journal files, so a backlog costs disk, not
  // memory; the bound keeps a restart's replay short.
  uint64_t backlog_bytes = 256ull << 20;
  // Ended sessions (and client log records) older than this are removed, at
  // start-up and hourly; 0 keeps everything.
  int64_t retention_us = 0;
  // Where the writer reports problems (syslog priority, text); null: stderr.
  std::function<void(int, const std::string&)> log;
};

// A session that is not ended: what the daemon checks before a client may
// write into it or resume it.
struct LiveSession {
  int64_t id = 0;
  std::string guid;
  uint32_t peer_uid = 0;
  TokenHash token_hash{};
  SessionState state = SessionState::kInProgress;
  uint64_t next_idx = 1;  // index the next staged event gets
  // The highest nonzero sequence number among its events (staged included),
  // 0 when none.
  uint64_t last_seq = 0;
  // Numbers at or below last_seq that no stored event carries: pieces the
  // daemon refused (for want of space) while later ones were stored, or that
  // the shell gave up on. Only the latest kSeqWindow numbers are tracked; the
  // shell has only a few pieces on their way at any time. Rebuilt from the
  // last events at start-up, so a refused piece that comes back after a
  // restart is still recorded.
  std::set<uint64_t> missing_seqs;
  static constexpr uint64_t kSeqWindow = 256;

  // Whether a piece numbered `seq` (nonzero) is recorded already: the shell
  // sends a piece again under its number when its answer was lost.
  bool Holds(uint64_t seq) const { return seq <= last_seq && missing_seqs.count(seq) == 0; }
};

class Store {
 public:
  // Prepares the directory and database, replays the journal, marks open
  // sessions interrupted and starts the writer. Null with *error on failure.
  static std::unique_ptr<Store> Open(const StoreOptions& options, std::string* error);
  ~Store();  // Close()
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // --- Staging: nothing is durable, and nothing should be acknowledged,
  // before the next Commit returns true.
  // A new session; its id is assigned here and returned.
  int64_t StageStart(SessionStartRecord record);
  // One event of a live session; returns its index.
  uint64_t StageEvent(int64_t session_id, uint32_t stream, uint64_t seq, std::string_view data,
                      int64_t t_us);
  void StageEnd(int64_t session_id, int64_t end_us);
  // To interrupted or resumed.
  void StageState(int64_t session_id, SessionState state);
  void StageLog(LogRecord record);
  bool HasStaged() const;

  // Appends everything staged to the journal in one write. False with
  // *error when that fails: then nothing staged since the last Commit is
  // recorded and the lookups are as they were before it.
  bool Commit(std::string* error);

  // A session that is not ended (staged changes included), or null.
  const LiveSession* FindLive(std::string_view guid) const;
  const LiveSession* FindLive(int64_t id) const;
  // Every live session, for listings and for marking them at shutdown.
  std::vector<LiveSession> LiveSessions() const;

  // Waits until every committed group is in SQLite; false at the deadline.
  bool WaitWritten(std::chrono::milliseconds timeout);
  // Stops the writer once it has written what it holds (what it cannot
  // write stays in the journal for the next start). Idempotent.
  void Close();

  // Bytes of the database, its WAL and the journal segments.
  uint64_t SizeBytes() const;
  const std::string& dir() const;
  std::string DatabasePath() const;

  struct Impl;

 private:
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The database's file name inside the store directory.
inline constexpr const char kDatabaseName[] = "sessions.db";

}  // namespace qmd::store
