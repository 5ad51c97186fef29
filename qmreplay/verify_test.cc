// Tamper evidence: every kind of change an attacker with write access to the
// database can make without recomputing the chain is found and located.
#include "verify.h"

#include <gtest/gtest.h>

#include "testing/store_fixture.h"

namespace qmreplay {
namespace {

using testing::FixtureSession;
using testing::StoreFixture;

// Six events, where the first uses stream 4 with "80 24", events 3 and 6 use stream 2, and the
// rest use stream 1. Only an ended session gets an end offset.
FixtureSession SixEvents(const std::string& guid, bool ended = true) {
  FixtureSession s;
  s.guid = guid;
  for (int i = 1; i <= 6; ++i) {
    s.events.push_back({i == 1 ? 4u : (i % 3 == 0 ? 2u : 1u),
                        i == 1 ? "80 24" : "data-" + std::to_string(i), i * 1000});
  }
  if (ended) s.end_offset_us = 10'000;
  return s;
}

// `sql` runs with ":S" replaced by the session's id.
TEST(VerifyTest, FindsAndLocatesEachKindOfChange) {
  // Each case tampers with its own session through raw SQL that does not recompute the chain, and
  // it gives the finding that VerifySession must report.
  const struct {
    const char* what;
    const char* sql;  // null: untouched
    bool intact;
    const char* finding;
  } cases[] = {
      {"untouched", nullptr, true, ""},
      {"one byte changed",
       "UPDATE events SET data = CAST('daXa-3' AS BLOB) WHERE session_id = :S AND idx = 3", false,
       "event 3 was altered"},
      {"time changed", "UPDATE events SET t_us = t_us + 1 WHERE session_id = :S AND idx = 2", false,
       "event 2 was altered"},
      {"stream changed", "UPDATE events SET stream = 2 WHERE session_id = :S AND idx = 5", false,
       "event 5 was altered"},
      {"event removed", "DELETE FROM events WHERE session_id = :S AND idx = 4", false,
       "event 4 was removed"},
      {"events removed", "DELETE FROM events WHERE session_id = :S AND idx IN (2, 3)", false,
       "events 2 to 3 were removed"},
      {"event removed and the rest renumbered",
       "DELETE FROM events WHERE session_id = :S AND idx = 4;"
       "UPDATE events SET idx = -idx WHERE session_id = :S AND idx > 4;"
       "UPDATE events SET idx = -idx - 1 WHERE session_id = :S AND idx < 0",
       false, "event 4 was removed (the events after it were renumbered)"},
      {"event inserted and the rest renumbered",
       "UPDATE events SET idx = -idx WHERE session_id = :S AND idx >= 3;"
       "UPDATE events SET idx = -idx + 1 WHERE session_id = :S AND idx < 0;"
       "INSERT INTO events VALUES (:S, 3, 1700000000002500, 1, 0, CAST('rm -rf' AS BLOB), "
       "zeroblob(32))",
       false, "event 3 was inserted (the events after it were renumbered)"},
      {"event appended after the end",
       "INSERT INTO events VALUES (:S, 7, 1700000000009000, 1, 0, CAST('late' AS BLOB), "
       "zeroblob(32))",
       false, "event 7 was inserted after the session ended"},
      {"last event removed", "DELETE FROM events WHERE session_id = :S AND idx = 6", false,
       "event 6 was removed from the end"},
      {"last event changed",
       "UPDATE events SET data = CAST('X' AS BLOB) WHERE session_id = :S AND idx = 6", false,
       "event 6 was altered"},
      {"seal removed", "UPDATE sessions SET seal = NULL WHERE id = :S", false,
       "the session ended but its seal is missing"},
      {"end time changed", "UPDATE sessions SET end_us = end_us + 1 WHERE id = :S", false,
       "the seal does not match: events were removed from the end, or the end time was changed"},
  };
  StoreFixture f;
  std::vector<FixtureSession> sessions;
  // Each guid ends in its case's number padded to twelve digits, so every case gets a distinct
  // guid and its own chain start.
  for (size_t i = 0; i < std::size(cases); ++i) {
    char guid[64];
    std::snprintf(guid, sizeof guid, "00000000-0000-0000-0000-%012zu", i);
    sessions.push_back(SixEvents(guid));
  }
  f.Write(sessions);
  std::string error;
  auto reader = StoreReader::Open(f.db(), &error);
  ASSERT_TRUE(reader) << error;
  const auto stored = reader->Sessions({});
  // The test relies on the sessions coming back in the order they were written, so that stored[i]
  // belongs to cases[i].
  ASSERT_EQ(stored.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].sql) {
      std::string sql = cases[i].sql;
      // Each ":S" is replaced by the session's id, since some cases name it in more than one
      // statement.
      for (size_t at; (at = sql.find(":S")) != std::string::npos;) {
        sql.replace(at, 2, std::to_string(stored[i].id));
      }
      f.Tamper(sql);
    }
  }
  // A fresh reader is opened after the tampering, before verifying.
  reader = StoreReader::Open(f.db(), &error);
  ASSERT_TRUE(reader) << error;
  const auto after = reader->Sessions({});
  for (size_t i = 0; i < std::size(cases); ++i) {
    const VerifyResult r = VerifySession(*reader, after[i]);
    EXPECT_EQ(r.intact, cases[i].intact) << cases[i].what;
    EXPECT_EQ(r.finding, cases[i].finding) << cases[i].what;
  }
  // The untouched session reports all six events and its seal.
  EXPECT_EQ(VerifySession(*reader, after[0]).events, 6);
  EXPECT_TRUE(VerifySession(*reader, after[0]).sealed);
}

TEST(VerifyTest, OpenAndEmptySessions) {
  StoreFixture f;
  FixtureSession empty;
  empty.guid = "00000000-0000-0000-0000-00000000000e";
  empty.end_offset_us = 5;
  f.Write({SixEvents("00000000-0000-0000-0000-00000000000a", false), empty});
  std::string error;
  auto reader = StoreReader::Open(f.db(), &error);
  ASSERT_TRUE(reader) << error;
  const auto s = reader->Sessions({});
  // A session that never ended has no seal: it is intact, and the note names its state.
  VerifyResult open = VerifySession(*reader, s[0]);
  EXPECT_TRUE(open.intact);
  EXPECT_FALSE(open.sealed);
  EXPECT_EQ(open.finding, "not sealed: the session is in_progress");
  // An ended session with no events still has a seal, made over the chain start with a count of 0,
  // so it verifies as intact.
  VerifyResult none = VerifySession(*reader, s[1]);
  EXPECT_TRUE(none.intact) << none.finding;
  EXPECT_TRUE(none.sealed);
  EXPECT_EQ(none.events, 0);
}

}  // namespace
}  // namespace qmreplay
