// Reading the daemon's store: filters, identifiers, nesting, streams, and
// clear failures for files that are not a readable store, and stores of
// the earlier page size.
#include "store_reader.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "read_ahead.h"
#include "search.h"
#include "testing/store_fixture.h"
#include "verify.h"

namespace qmreplay {
namespace {

using testing::FixtureEvent;
using testing::FixtureSession;
using testing::StoreFixture;

constexpr int64_t kS = 1'000'000;
constexpr int64_t kT = 1'700'000'000 * kS;

std::vector<FixtureSession> Sessions() {
  FixtureSession a;
  a.guid = "aaaa0001-0000-0000-0000-000000000001";
  a.host = "db1";
  a.ip = "10.0.0.1";
  a.start_us = kT;
  a.events = {{4, "80 24", 0}, {1, "$ ls\r\n", 1000}, {2, "ls\r", 900}, {3, "err\r\n", 2000}};
  a.end_offset_us = 60 * kS;
  FixtureSession b;
  b.guid = "bbbb0002-0000-0000-0000-000000000002";
  b.user = "bob";
  b.uid = 1001;
  b.ip = "10.0.0.2";
  b.start_us = kT + 3600 * kS;
  FixtureSession c;
  c.guid = "aaaa0003-0000-0000-0000-000000000003";
  c.parent = a.guid;
  c.user = "carol";
  c.uid = 0;
  c.mismatch = true;
  c.host = "DB1";
  c.start_us = kT + 30 * kS;
  c.state = qmd::store::SessionState::kInterrupted;
  return {a, b, c};
}

class StoreReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.Write(Sessions());
    std::string error;
    reader_ = StoreReader::Open(fixture_.db(), &error);
    ASSERT_TRUE(reader_) << error;
  }
  std::vector<std::string> Ids(const SessionFilter& f) {
    std::vector<std::string> ids;
    for (const auto& s : reader_->Sessions(f)) ids.push_back(s.guid.substr(0, 8));
    return ids;
  }
  StoreFixture fixture_;
  std::unique_ptr<StoreReader> reader_;
};

TEST_F(StoreReaderTest, FiltersSelectSessions) {
  using V = std::vector<std::string>;
  const struct {
    const char* what;
    SessionFilter filter;
    V ids;
  } cases[] = {
      {"all, by start", {}, {"aaaa0001", "aaaa0003", "bbbb0002"}},
      {"claimed user", {.user = "alice"}, {"aaaa0001"}},
      {"the peer uid's user", {.user = "root"}, {"aaaa0003"}},
      {"unknown user", {.user = "nobody-such"}, {}},
      {"host in any case", {.host = "db1"}, {"aaaa0001", "aaaa0003"}},
      {"address", {.host = "10.0.0.2"}, {"bbbb0002"}},
      {"state", {.state = "interrupted"}, {"aaaa0003"}},
      {"still running at", {.since_us = kT + 61 * kS}, {"aaaa0003", "bbbb0002"}},
      {"started by", {.until_us = kT + 30 * kS}, {"aaaa0001", "aaaa0003"}},
      {"a window", {.since_us = kT + 60 * kS, .until_us = kT + 20 * kS}, {"aaaa0001"}},
      {"quotes stay data", {.user = "x' OR '1'='1"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Ids(c.filter), c.ids) << c.what;
}

TEST_F(StoreReaderTest, SessionFieldsReadBack) {
  const auto all = reader_->Sessions({});
  const SessionInfo& a = all[0];
  EXPECT_EQ(a.claimed_user, "alice");
  EXPECT_EQ(a.state, "ended");
  EXPECT_EQ(a.end_us, kT + 60 * kS);
  EXPECT_EQ(a.bytes_out, 6 + 5);
  EXPECT_EQ(a.bytes_in, 3);
  EXPECT_EQ(a.event_count, 4);
  ASSERT_TRUE(a.seal);
  EXPECT_EQ(a.seal->size(), 32u);
  EXPECT_FALSE(all[2].end_us);
  EXPECT_EQ(all[1].state, "interrupted");
  EXPECT_TRUE(all[1].user_mismatch);
  EXPECT_EQ(all[1].parent_guid, a.guid);
}

TEST_F(StoreReaderTest, FindsByIdentifierOrUnambiguousBeginning) {
  const struct {
    const char* id;
    const char* found;  // null: an error
    const char* error;
  } cases[] = {
      {"aaaa0001-0000-0000-0000-000000000001", "aaaa0001-0000-0000-0000-000000000001", ""},
      {"bbbb", "bbbb0002-0000-0000-0000-000000000002", ""},
      {"AAAA0003", "aaaa0003-0000-0000-0000-000000000003", ""},
      {"aaaa", nullptr, "'aaaa' names more than one session; give more of the identifier"},
      {"cccc", nullptr, "no session cccc"},
      {"", nullptr, "empty session identifier"},
      {"%", nullptr, "no session %"},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto s = reader_->Find(c.id, &error);
    if (c.found) {
      ASSERT_TRUE(s) << c.id << ": " << error;
      EXPECT_EQ(s->guid, c.found);
    } else {
      EXPECT_FALSE(s) << c.id;
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST_F(StoreReaderTest, ChildrenAndStreams) {
  const auto kids = reader_->Children("aaaa0001-0000-0000-0000-000000000001");
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0].claimed_user, "carol");
  EXPECT_TRUE(reader_->Children("bbbb0002-0000-0000-0000-000000000002").empty());

  const int64_t id = reader_->Sessions({.user = "alice"})[0].id;
  const auto collect = [&](unsigned mask, int64_t from = 1) {
    std::string seen;
    reader_->ForEachEvent(
        id, mask,
        [&](const StoredEvent& e) {
          seen += std::to_string(e.idx) + ":" + std::string(e.data) + "|";
          return true;
        },
        from);
    return seen;
  };
  EXPECT_EQ(collect(kOutputStreams), "2:$ ls\r\n|4:err\r\n|");
  EXPECT_EQ(collect(StreamBit(kStreamIn)), "3:ls\r|");
  EXPECT_EQ(collect(kAllStreams), "1:80 24|2:$ ls\r\n|3:ls\r|4:err\r\n|");
  EXPECT_EQ(collect(kAllStreams, 3), "3:ls\r|4:err\r\n|");
}

// The first column of the first row `sql` gives on the database file
// `path`; -1 when there is none.
int64_t QueryInt(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  int64_t v = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return v;
}

// Writes `s` alone into `fixture` and opens it: the reader and the
// session's id (a null reader, reported, when it cannot be opened).
std::pair<std::unique_ptr<StoreReader>, int64_t> WriteAndOpen(StoreFixture& fixture,
                                                              const FixtureSession& s) {
  fixture.Write({s});
  std::string error;
  auto reader = StoreReader::Open(fixture.db(), &error);
  EXPECT_TRUE(reader) << error;
  const int64_t id = reader ? reader->Sessions({})[0].id : 0;
  return {std::move(reader), id};
}

// An export's pump hands over the same events in the same order as reading
// in place, across the ends of its chunks (more events than a chunk holds,
// an event larger than a chunk), writes every piece handed to it in order
// while it reads, and stops cleanly when the caller stops or throws.
TEST(EventPumpTest, SameEventsAsReadingInPlace) {
  FixtureSession s;
  s.guid = "cccc0001-0000-0000-0000-000000000001";
  for (int i = 0; i < 9000; ++i) {
    const uint32_t stream = i % 7 == 0 ? 2 : i % 5 == 0 ? 3 : 1;
    s.events.push_back({stream, std::string(static_cast<size_t>(i % 13), char('a' + i % 26)), i});
  }
  s.events[4321].data = std::string(300 * 1024, 'x');
  s.events[4322].data = std::string(200 * 1024, 'y');
  s.events[4323].data.clear();
  StoreFixture fixture;
  auto opened = WriteAndOpen(fixture, s);
  std::unique_ptr<StoreReader>& reader = opened.first;
  const int64_t id = opened.second;
  ASSERT_TRUE(reader);
  struct Seen {
    int64_t idx, t_us;
    uint32_t stream;
    uint64_t seq;
    std::string data;
    bool operator==(const Seen&) const = default;
  };
  for (const unsigned mask : {kAllStreams, kOutputStreams, StreamBit(kStreamIn)}) {
    for (const size_t stop_after : {size_t{5}, size_t{4400}, SIZE_MAX}) {
      std::vector<Seen> in_place, pumped;
      reader->ForEachEvent(id, mask, [&](const StoredEvent& e) {
        in_place.push_back({e.idx, e.t_us, e.stream, e.seq, std::string(e.data)});
        return in_place.size() < stop_after;
      });
      // Each event's index goes out as a piece of its own.
      std::string written, expected;
      {
        EventPump pump(*reader, id, mask, [&](std::string_view piece) { written += piece; });
        OutBuffer piece;
        pump.ForEach([&](const StoredEvent& e) {
          pumped.push_back({e.idx, e.t_us, e.stream, e.seq, std::string(e.data)});
          const std::string line = std::to_string(e.idx) + "\n";
          expected += line;
          piece.Append(line);
          pump.Write(piece);
          return pumped.size() < stop_after;
        });
      }
      ASSERT_FALSE(in_place.empty());
      EXPECT_TRUE(pumped == in_place)
          << "mask " << mask << ", stop after " << stop_after << ": " << pumped.size()
          << " events, " << in_place.size() << " read in place";
      EXPECT_EQ(written, expected);
    }
  }
  size_t calls = 0;
  EXPECT_THROW(
      {
        EventPump pump(*reader, id, kAllStreams, [](std::string_view) {});
        pump.ForEach([&](const StoredEvent&) -> bool {
          if (++calls == 6000) throw std::runtime_error("stop");
          return true;
        });
      },
      std::runtime_error);
  // The reader is free again afterwards.
  calls = 0;
  reader->ForEachEvent(id, kAllStreams, [&](const StoredEvent&) { return ++calls > 0; });
  EXPECT_EQ(calls, s.events.size());
}

// Pieces are stored as they arrived; one the daemon refused and stored when
// the shell sent it again comes after pieces sent later, and the daemon marks
// the session. Read for playing, such a piece comes back in its place (by
// sequence number), never later than what follows it; verification still
// walks the stored order, and sessions without the mark are read as stored.
TEST(StoreReaderEventsTest, ALatePieceIsPlayedInItsPlace) {
  FixtureSession s;
  s.guid = "cccc0001-0000-0000-0000-000000000001";
  s.start_us = kT;
  // Sequence numbers as stored: 1 2 4 5 3 6, then 8 stored before 7, and an
  // input piece (10) stored before the output piece 9.
  s.events = {{1, "a", 10, 1},   {1, "b", 20, 2}, {1, "d", 40, 4}, {1, "e", 50, 5},
              {1, "c", 55, 3},   {1, "f", 60, 6}, {1, "h", 80, 8}, {1, "g", 85, 7},
              {2, "in", 90, 10}, {1, "i", 95, 9}};
  StoreFixture fixture;
  auto opened = WriteAndOpen(fixture, s);
  std::unique_ptr<StoreReader>& reader = opened.first;
  const int64_t id = opened.second;
  ASSERT_TRUE(reader);
  auto read = [&](unsigned mask, bool with_hash, int64_t from = 1) {
    std::string order;
    int64_t last = 0;
    bool monotonic = true;
    reader->ForEachEvent(
        id, mask,
        [&](const StoredEvent& e) {
          order += std::string(e.data) + " ";
          monotonic = monotonic && e.t_us >= last;
          last = e.t_us;
          return true;
        },
        from, with_hash);
    return std::make_pair(order, monotonic);
  };
  EXPECT_EQ(read(kAllStreams, false), std::make_pair(std::string("a b c d e f g h i in "), true));
  EXPECT_EQ(read(kOutputStreams, false), std::make_pair(std::string("a b c d e f g h i "), true));
  EXPECT_EQ(read(kAllStreams, true).first, "a b d e c f h g in i ");
  // From the sixth stored event on: nothing before it comes back.
  EXPECT_EQ(read(kAllStreams, false, 6).first, "f g h i in ");

  // The same events in order leave the session unmarked.
  FixtureSession ordered = s;
  for (auto& e : ordered.events) e.seq = 0;
  StoreFixture second;
  auto plain = WriteAndOpen(second, ordered);
  ASSERT_TRUE(plain.first);
  EXPECT_EQ(QueryInt(second.db(), "SELECT late FROM sessions"), 0);
  EXPECT_EQ(QueryInt(fixture.db(), "SELECT late FROM sessions"), 1);
}

TEST(StoreReaderOpenTest, UnreadableFilesGiveClearErrors) {
  StoreFixture f;
  std::string error;
  EXPECT_FALSE(StoreReader::Open(f.db(), &error));
  EXPECT_EQ(error, "cannot read " + f.db() + ": No such file or directory");

  std::filesystem::create_directories(f.dir());
  vqm::testsupport::WriteFileContents(f.db(),
                                      "this is not a database, just some text that is long enough");
  EXPECT_FALSE(StoreReader::Open(f.db(), &error));
  EXPECT_EQ(error, "cannot read " + f.db() + ": file is not a database");

  std::filesystem::remove(f.db());
  f.Tamper("CREATE TABLE other(x)");
  EXPECT_FALSE(StoreReader::Open(f.db(), &error));
  EXPECT_EQ(error,
            "cannot read " + f.db() + ": not a session store (no sessions and events tables)");
}

// Stores are made with 32 KiB pages; those of the earlier daemon have 4 KiB
// pages, where most events spill to overflow pages. Both read, search and
// verify the same, for events that fit a page and events that do not.
TEST(StoreLayoutTest, OldAndNewPageSizesReadTheSame) {
  std::vector<FixtureEvent> events;
  std::string recorded;
  int64_t t = 0;
  for (size_t size : {100, 3000, 4095, 9000, 40000}) {
    std::string data(size, 'x');
    for (size_t i = 0; i < size; i += 61) data[i] = static_cast<char>('a' + i % 26);
    events.push_back({1, data, t += 1000});
    recorded += data;
  }
  events[1].data.replace(events[1].data.size() - 4, 4, "NEED");  // a match across two events
  events[2].data.replace(0, 2, "LE");
  recorded = "";
  for (const auto& e : events) recorded += e.data;
  const struct {
    const char* what;
    int made_with;  // 0: the store library's own choice
    int page_size;
  } cases[] = {{"a new store", 0, 32768}, {"a store of the earlier daemon", 4096, 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoreFixture f;
    if (c.made_with) {
      std::filesystem::create_directories(f.dir());
      f.Tamper("PRAGMA page_size=" + std::to_string(c.made_with) +
               "; PRAGMA journal_mode=WAL; CREATE TABLE made_before(x)");
    }
    FixtureSession s;
    s.guid = "cccc0001-0000-0000-0000-000000000001";
    s.events = events;
    s.end_offset_us = 10 * kS;
    f.Write({s});

    EXPECT_EQ(QueryInt(f.db(), "PRAGMA page_size"), c.page_size);

    std::string error;
    auto reader = StoreReader::Open(f.db(), &error);
    ASSERT_TRUE(reader) << error;
    const auto sessions = reader->Sessions({});
    ASSERT_EQ(sessions.size(), 1u);
    std::string read;
    StreamSearch search("NEEDLE");
    reader->ForEachEvent(sessions[0].id, kOutputStreams, [&](const StoredEvent& e) {
      read.append(e.data);
      search.Feed(e.data, e.t_us);
      return true;
    });
    EXPECT_EQ(read, recorded);
    ASSERT_EQ(search.hits().size(), 1u);
    EXPECT_EQ(search.hits()[0].t_us, sessions[0].start_us + 3000);
    const VerifyResult v = VerifySession(*reader, sessions[0]);
    EXPECT_TRUE(v.intact) << v.finding;
    EXPECT_TRUE(v.sealed);
  }
}

}  // namespace
}  // namespace qmreplay
