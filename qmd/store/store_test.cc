// The store end to end on a real directory: what is committed reads back
// byte for byte and in order with a valid chain, a daemon killed at any
// moment loses nothing it acknowledged, and the files are private.
#include "store/store.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <thread>

#include "store/journal.h"
#include "store/testing/read_back.h"
#include "testsupport/scratch.h"

namespace qmd::store {
namespace {

using namespace std::chrono_literals;

// A temporary directory with the store directory's path inside it.
class TempDir : public vqm::testsupport::TempDir {
 public:
  TempDir() : vqm::testsupport::TempDir("qmdstore") {}
  std::string store() const { return Path("store"); }
};

using testing::FirstBadLink;
using testing::StoredSession;

StoredSession ReadSession(const std::string& dir, const std::string& guid) {
  std::optional<StoredSession> s = testing::ReadSession(dir, guid);
  EXPECT_TRUE(s) << "no session " << guid;
  return s.value_or(StoredSession{});
}

SessionStartRecord NewSession(const std::string& guid) {
  SessionStartRecord r;
  r.guid = guid;
  r.peer_uid = 1000;
  r.peer_gid = 1000;
  r.peer_pid = 77;
  r.claimed_user = "alice";
  r.argv = {"-veltraneqm", "-c", "echo \"hi\"\n\xff"};
  r.start_us = 1000;
  r.token_hash.fill(0x5A);
  return r;
}

std::unique_ptr<Store> OpenStore(const std::string& dir, gid_t gid = static_cast<gid_t>(-1)) {
  StoreOptions o;
  o.dir = dir;
  o.reviewer_gid = gid;
  std::string error;
  auto store = Store::Open(o, &error);
  EXPECT_TRUE(store) << error;
  return store;
}

TEST(Store, CommittedEventsReadBackByteForByteInOrder) {
  TempDir tmp;
  const std::string guid = "33221100-5544-7766-8899-aabbccddeeff";
  struct Piece {
    uint32_t stream;
    std::string data;
    bool commitAfter;  // several pieces share one commit in between
  };
  std::string big(4096, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const std::vector<Piece> pieces = {
      {5, "4242", true},  {4, "80 24", true},      {1, "$ ", false},
      {2, "ls\r", false}, {1, "a\r\nb\r\n", true}, {3, std::string("\0\xff\x1b[", 4), true},
      {1, "", true},      {1, big, true},          {4, "132 50", true},
  };
  {
    auto store = OpenStore(tmp.store());
    ASSERT_TRUE(store);
    int64_t id = store->StageStart(NewSession(guid));
    std::string error;
    ASSERT_TRUE(store->Commit(&error)) << error;
    uint64_t seq = 1;
    for (const auto& p : pieces) {
      EXPECT_EQ(store->StageEvent(id, p.stream, seq, p.data, static_cast<int64_t>(1000 + seq)),
                seq);
      ++seq;
      if (p.commitAfter) {
        ASSERT_TRUE(store->Commit(&error)) << error;
      }
    }
    store->StageEnd(id, 9999);
    ASSERT_TRUE(store->Commit(&error)) << error;
    EXPECT_EQ(store->FindLive(guid), nullptr);
    ASSERT_TRUE(store->WaitWritten(10s));
  }
  StoredSession s = ReadSession(tmp.store(), guid);
  ASSERT_EQ(s.events.size(), pieces.size());
  int64_t out = 0, in = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(s.events[i].data, pieces[i].data) << i;
    EXPECT_EQ(s.events[i].stream, pieces[i].stream) << i;
    EXPECT_EQ(s.events[i].seq, static_cast<int64_t>(i + 1));
    int64_t size = static_cast<int64_t>(pieces[i].data.size());
    if (pieces[i].stream == 2) in += size;
    if (pieces[i].stream == 1 || pieces[i].stream == 3) out += size;
  }
  EXPECT_EQ(s.state, "ended");
  EXPECT_EQ(s.bytes_out, out);
  EXPECT_EQ(s.bytes_in, in);
  EXPECT_EQ(s.event_count, static_cast<int64_t>(pieces.size()));
  EXPECT_EQ(s.argv, "[\"-veltraneqm\",\"-c\",\"echo \\\"hi\\\"\\u000a\\u00ff\"]");
  EXPECT_EQ(FirstBadLink(s), 0u);
}

std::string EventData(uint64_t idx) {
  std::string d = "event " + std::to_string(idx) + " ";
  d.append(idx % 300, static_cast<char>(idx));
  return d;
}

// A daemon killed at a random moment of a stream: every event it
// acknowledged (told the child's parent about after Commit) is there after
// the next start, in order, and the session continues when resumed.
TEST(Store, KillNineLosesNoAcknowledgedEvent) {
  TempDir tmp;
  const std::string guid = "0badc0de-0000-4000-8000-000000000001";
  vqm::testsupport::PipePair acks = vqm::testsupport::MakePipe();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    acks.read.reset();
    StoreOptions o;
    o.dir = tmp.store();
    o.segment_bytes = 64 << 10;  // several segments, so rotation is under test too
    std::string error;
    auto store = Store::Open(o, &error);
    if (!store) _exit(3);
    int64_t id = store->StageStart(NewSession(guid));
    if (!store->Commit(&error)) _exit(4);
    for (uint64_t idx = 1;; ++idx) {
      store->StageEvent(id, 1 + idx % 3, idx, EventData(idx), static_cast<int64_t>(idx));
      if (!store->Commit(&error)) _exit(5);
      if (::write(acks.write.get(), &idx, sizeof idx) != sizeof idx) _exit(6);
    }
  }
  acks.write.reset();
  uint64_t acked = 0, idx = 0;
  while (acked < 3000 && ::read(acks.read.get(), &idx, sizeof idx) == sizeof idx) acked = idx;
  ::kill(child, SIGKILL);
  while (::read(acks.read.get(), &idx, sizeof idx) == sizeof idx) acked = idx;
  acks.read.reset();
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended early with " << WEXITSTATUS(status);
  ASSERT_GE(acked, 3000u);

  auto store = OpenStore(tmp.store());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->WaitWritten(10s));
  StoredSession s = ReadSession(tmp.store(), guid);
  ASSERT_GE(s.events.size(), acked);
  for (uint64_t i = 1; i <= acked; ++i) ASSERT_EQ(s.events[i - 1].data, EventData(i)) << i;
  EXPECT_EQ(s.state, "interrupted");
  EXPECT_EQ(FirstBadLink(s), 0u);

  // The shell comes back: the same recording and chain go on.
  const LiveSession* live = store->FindLive(guid);
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->state, SessionState::kInterrupted);
  EXPECT_EQ(live->next_idx, s.events.size() + 1);
  int64_t id = live->id;
  store->StageState(id, SessionState::kResumed);
  EXPECT_EQ(store->StageEvent(id, 1, 0, "after", 5), s.events.size() + 1);
  store->StageEnd(id, 6);
  std::string error;
  ASSERT_TRUE(store->Commit(&error)) << error;
  ASSERT_TRUE(store->WaitWritten(10s));
  store.reset();
  StoredSession after = ReadSession(tmp.store(), guid);
  ASSERT_EQ(after.events.size(), s.events.size() + 1);
  EXPECT_EQ(after.events.back().data, "after");
  EXPECT_EQ(after.state, "ended");
  EXPECT_EQ(FirstBadLink(after), 0u);
  // Only the journal segment in use is left.
  EXPECT_EQ(ListJournalSegments(tmp.store()).size(), 1u);
}

// A burst far faster than SQLite: the writer falls behind, follows the
// journal across segments in chunks, and Commit waits at the backlog bound
// instead of letting the lead grow. Everything arrives, in order.
TEST(Store, WriterCatchesUpWithALongJournal) {
  TempDir tmp;
  const std::string guid = "0badc0de-0000-4000-8000-000000000002";
  constexpr uint64_t kEvents = 1500;
  auto data = [](uint64_t idx) { return std::string(4096, static_cast<char>('a' + idx % 26)); };
  {
    StoreOptions o;
    o.dir = tmp.store();
    o.segment_bytes = 256 << 10;
    o.backlog_bytes = 1 << 20;
    std::string error;
    auto store = Store::Open(o, &error);
    ASSERT_TRUE(store) << error;
    int64_t id = store->StageStart(NewSession(guid));
    for (uint64_t idx = 1; idx <= kEvents; ++idx) {
      store->StageEvent(id, 1, idx, data(idx), static_cast<int64_t>(idx));
      if (idx % 7 == 0) {
        ASSERT_TRUE(store->Commit(&error)) << error;
      }
    }
    store->StageEnd(id, 9999);
    ASSERT_TRUE(store->Commit(&error)) << error;
    ASSERT_TRUE(store->WaitWritten(30s));
    EXPECT_EQ(ListJournalSegments(tmp.store()).size(), 1u);
  }
  StoredSession s = ReadSession(tmp.store(), guid);
  ASSERT_EQ(s.events.size(), kEvents);
  for (uint64_t i = 1; i <= kEvents; ++i) ASSERT_EQ(s.events[i - 1].data, data(i)) << i;
  EXPECT_EQ(s.state, "ended");
  EXPECT_EQ(FirstBadLink(s), 0u);
}

// A journal the database never saw (the daemon died before its writer ran)
// is replayed at start-up, and a session still open becomes interrupted.
// The writer commits a trickle on its own, without anyone waiting for it,
// so a reviewer sees a live session and its end soon (well within the
// deadline even on a loaded machine).
TEST(Store, ATrickleReachesTheDatabaseUnasked) {
  TempDir tmp;
  auto store = OpenStore(tmp.store());
  ASSERT_TRUE(store);
  const int64_t id = store->StageStart(NewSession("trickle"));
  store->StageEvent(id, 2, 1, "l", 10);
  std::string error;
  ASSERT_TRUE(store->Commit(&error)) << error;
  auto readsBack = [&](size_t events, const char* state) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      std::optional<StoredSession> s = testing::ReadSession(tmp.store(), "trickle");
      if (s && s->events.size() == events && s->state == state) return true;
    }
    return false;
  };
  EXPECT_TRUE(readsBack(1, "in_progress"));
  store->StageEvent(id, 2, 2, "s", 11);
  store->StageEnd(id, 12);
  ASSERT_TRUE(store->Commit(&error)) << error;
  EXPECT_TRUE(readsBack(2, "ended"));
}

TEST(Store, StartUpReplaysTheJournal) {
  TempDir tmp;
  OpenStore(tmp.store()).reset();
  std::vector<uint64_t> segments = ListJournalSegments(tmp.store());
  ASSERT_EQ(segments.size(), 1u);
  SessionStartRecord start = NewSession("replayed");
  start.id = 1;
  std::string bytes;
  EncodeRecord(start, &bytes);
  EncodeRecord(EventRecord{1, 1, 10, 1, 1, "one"}, &bytes);
  EncodeRecord(EventRecord{1, 2, 11, 2, 2, "two"}, &bytes);
  JournalWriter w;
  std::string error;
  ASSERT_TRUE(JournalWriter::Create(tmp.store(), segments[0] + 1, 0600, static_cast<gid_t>(-1),
                                    1 << 20, &w, &error));
  ASSERT_TRUE(w.Append(bytes, false, &error)) << error;

  auto store = OpenStore(tmp.store());
  ASSERT_TRUE(store);
  StoredSession s = ReadSession(tmp.store(), "replayed");
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[0].data, "one");
  EXPECT_EQ(s.events[1].data, "two");
  EXPECT_EQ(s.state, "interrupted");
  EXPECT_EQ(FirstBadLink(s), 0u);
  // The next session gets a fresh id and the replayed one stays resumable.
  EXPECT_EQ(store->StageStart(NewSession("next")), 2);
  ASSERT_NE(store->FindLive("replayed"), nullptr);
  EXPECT_EQ(store->FindLive("replayed")->token_hash, start.token_hash);
  // Its highest piece number comes back too, for pieces its shell sends again.
  EXPECT_EQ(store->FindLive("replayed")->last_seq, 2u);
}

// Which numbered pieces a live session holds: the numbers of refused pieces
// stay missing until the pieces come, after the store is opened again too
// (a piece stored late sits after later ones). Only the latest numbers are
// tracked; older ones count as held.
TEST(Store, ASessionKnowsWhichNumberedPiecesItHolds) {
  TempDir tmp;
  auto holds = [](Store& store) {
    std::string held;
    const LiveSession* l = store.FindLive("numbered");
    for (uint64_t seq = 1; seq <= 8; ++seq) held += l && l->Holds(seq) ? '+' : '.';
    return held;
  };
  auto stage = [](Store& store, std::initializer_list<uint64_t> seqs) {
    const LiveSession* l = store.FindLive("numbered");
    ASSERT_NE(l, nullptr);
    int64_t id = l->id;
    for (uint64_t seq : seqs) store.StageEvent(id, 1, seq, "x", 10);
    std::string error;
    ASSERT_TRUE(store.Commit(&error)) << error;
  };
  {
    auto store = OpenStore(tmp.store());
    ASSERT_TRUE(store);
    store->StageStart(NewSession("numbered"));
    stage(*store, {1, 2, 5, 0, 7, 3});
    EXPECT_EQ(holds(*store), "+++.+.+.");
    ASSERT_TRUE(store->WaitWritten(10s));
  }
  auto store = OpenStore(tmp.store());
  ASSERT_TRUE(store);
  EXPECT_EQ(holds(*store), "+++.+.+.");
  stage(*store, {4});
  EXPECT_EQ(holds(*store), "+++++.+.");
  stage(*store, {3000});
  EXPECT_EQ(holds(*store), "++++++++");
  EXPECT_FALSE(store->FindLive("numbered")->Holds(2999));
  EXPECT_TRUE(store->FindLive("numbered")->Holds(3000 - LiveSession::kSeqWindow));
}

// One statement on the database file of the store in `dir`; the first
// column of its first row, or -1.
int64_t Sql(const std::string& dir, const char* sql) {
  sqlite3* db = nullptr;
  int64_t v = -1;
  if (sqlite3_open((dir + "/" + kDatabaseName).c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
      if (rc == SQLITE_DONE) v = 0;
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return v;
}

// A session is marked once a piece is stored after pieces numbered higher
// (the reviewer's tools then play it in its place). A store made before the
// mark existed gains it when opened, its sessions unmarked.
TEST(Store, ASessionWithALatePieceIsMarked) {
  TempDir tmp;
  auto stage = [](Store& store, std::initializer_list<uint64_t> seqs) {
    int64_t id = store.FindLive("marked")->id;
    for (uint64_t seq : seqs) store.StageEvent(id, 1, seq, "x", 10);
    std::string error;
    ASSERT_TRUE(store.Commit(&error)) << error;
    ASSERT_TRUE(store.WaitWritten(10s));
  };
  {
    auto store = OpenStore(tmp.store());
    ASSERT_TRUE(store);
    store->StageStart(NewSession("marked"));
    stage(*store, {1, 2, 4});
  }
  EXPECT_EQ(Sql(tmp.store(), "SELECT late FROM sessions"), 0);
  // As an earlier daemon left it.
  ASSERT_EQ(Sql(tmp.store(), "ALTER TABLE sessions DROP COLUMN late"), 0);
  ASSERT_EQ(Sql(tmp.store(), "PRAGMA user_version=1"), 0);
  auto store = OpenStore(tmp.store());
  ASSERT_TRUE(store);
  EXPECT_EQ(Sql(tmp.store(), "SELECT late FROM sessions"), 0);
  stage(*store, {3});
  EXPECT_EQ(Sql(tmp.store(), "SELECT late FROM sessions"), 1);
}

// Retention removes ended sessions past it with their events, and keeps
// recent ones and any that never ended (their shells may still resume them).
TEST(Store, RetentionRemovesOnlyOldEndedSessions) {
  TempDir tmp;
  const int64_t now = static_cast<int64_t>(::time(nullptr)) * 1000000;
  {
    auto store = OpenStore(tmp.store());
    ASSERT_TRUE(store);
    int64_t old = store->StageStart(NewSession("old"));
    store->StageEvent(old, 1, 1, "gone", 1);
    store->StageEnd(old, 2);
    int64_t recent = store->StageStart(NewSession("recent"));
    store->StageEnd(recent, now);
    int64_t open = store->StageStart(NewSession("open"));
    store->StageEvent(open, 1, 1, "kept", 1);
    std::string error;
    ASSERT_TRUE(store->Commit(&error)) << error;
    ASSERT_TRUE(store->WaitWritten(10s));
  }
  StoreOptions o;
  o.dir = tmp.store();
  o.retention_us = 86400ll * 1000000;
  std::string error;
  auto store = Store::Open(o, &error);
  ASSERT_TRUE(store) << error;
  EXPECT_FALSE(testing::ReadSession(tmp.store(), "old"));
  EXPECT_EQ(ReadSession(tmp.store(), "recent").state, "ended");
  EXPECT_EQ(ReadSession(tmp.store(), "open").events.size(), 1u);
  EXPECT_EQ(testing::ListSessions(tmp.store()), (std::vector<std::string>{"recent", "open"}));
}

TEST(Store, FilesAreReadableByRootOrTheReviewerGroupOnly) {
  struct Case {
    gid_t gid;
    mode_t dirMode, fileMode;
  };
  const Case cases[] = {{static_cast<gid_t>(-1), 0700, 0600}, {4242, 0750, 0640}};
  for (const Case& c : cases) {
    if (c.gid != static_cast<gid_t>(-1) && ::geteuid() != 0) continue;  // chown needs root
    TempDir tmp;
    // A directory left too open by hand is closed again.
    ASSERT_EQ(::mkdir(tmp.store().c_str(), 0755), 0);
    // So are a WAL and its index that an earlier run left behind.
    for (const char* leftover : {"/sessions.db-wal", "/sessions.db-shm"}) {
      std::string path = tmp.store() + leftover;
      vqm::testsupport::WriteFileContents(path, "");
      ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    }
    auto store = OpenStore(tmp.store(), c.gid);
    ASSERT_TRUE(store);
    store->StageStart(NewSession("m"));
    std::string error;
    ASSERT_TRUE(store->Commit(&error));
    ASSERT_TRUE(store->WaitWritten(10s));
    auto check = [&](const std::string& path, mode_t mode) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 07777, mode) << path;
      EXPECT_EQ(st.st_uid, ::geteuid()) << path;
      if (c.gid != static_cast<gid_t>(-1)) {
        EXPECT_EQ(st.st_gid, c.gid) << path;
      }
    };
    check(tmp.store(), c.dirMode);
    for (const auto& entry : std::filesystem::directory_iterator(tmp.store()))
      check(entry.path(), c.fileMode);
  }
}

// SQLite keeps a WAL database's shared-memory index alive by a lock that
// every connection holds on it. A process that finds the index unlocked
// takes it for abandoned and truncates it, under the pages the daemon's
// writer has mapped: the writer's next commit dies of SIGBUS. A reviewer
// reading the store must find it locked for as long as the daemon has it
// open, whatever the daemon did to the files' modes.
TEST(Store, AReaderFindsTheIndexLockedWhileTheStoreIsOpen) {
  for (gid_t gid : {static_cast<gid_t>(-1), static_cast<gid_t>(4242)}) {
    if (gid != static_cast<gid_t>(-1) && ::geteuid() != 0) continue;  // chown needs root
    TempDir tmp;
    auto store = OpenStore(tmp.store(), gid);
    ASSERT_TRUE(store);
    store->StageStart(NewSession("g"));
    std::string error;
    ASSERT_TRUE(store->Commit(&error)) << error;
    ASSERT_TRUE(store->WaitWritten(10s));
    // Locks held by the process itself never conflict with its own, so the
    // look is taken from a child, as a reviewer's tool would.
    std::string index = tmp.store() + "/sessions.db-shm";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int fd = ::open(index.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) ::_exit(2);
      // The byte every connection read-locks while it uses the index.
      struct flock probe {};
      probe.l_type = F_WRLCK;
      probe.l_whence = SEEK_SET;
      probe.l_start = 128;
      probe.l_len = 1;
      if (::fcntl(fd, F_GETLK, &probe) != 0) ::_exit(3);
      ::_exit(probe.l_type == F_UNLCK ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a reader would find the index unlocked (child status " << status << ")";
    // And a real reader leaves the daemon's store working.
    EXPECT_EQ(ReadSession(tmp.store(), "g").guid, "g");
    store->StageStart(NewSession("h"));
    ASSERT_TRUE(store->Commit(&error)) << error;
    ASSERT_TRUE(store->WaitWritten(10s));
    EXPECT_EQ(ReadSession(tmp.store(), "h").guid, "h");
  }
}

}  // namespace
}  // namespace qmd::store
