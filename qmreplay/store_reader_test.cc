// Reading the daemon's store: filters, identifiers, nesting, streams, and
// clear failures for files that are not a readable store.
#include "store_reader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/store_fixture.h"

namespace qmreplay {
namespace {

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

}  // namespace
}  // namespace qmreplay
