// Journal records: every kind survives the round trip, and a record that a
// crash cut short or that the disk changed is never taken for data.
#include "store/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "testsupport/scratch.h"

namespace qmd::store {
namespace {

std::vector<Record> Samples() {
  SessionStartRecord start;
  start.id = 7;
  start.guid = "33221100-5544-7766-8899-aabbccddeeff";
  start.parent_guid = "";  // present but empty differs from absent
  start.peer_uid = 1000;
  start.peer_gid = 100;
  start.peer_pid = 4242;
  start.claimed_user = "alice";
  start.user_mismatch = true;
  start.tty = "/dev/pts/3";
  start.login_tty = "pts/3";
  start.host = "h";
  start.ip = "10.0.0.1";
  start.argv = {"-veltraneqm", "", std::string("a\0b", 3)};
  start.start_us = 1'700'000'000'000'000;
  start.token_hash.fill(0xAB);
  SessionStartRecord bare;
  bare.id = 8;
  bare.guid = "g";
  EventRecord event{7, 3, 123456, 2, 99, std::string("\0\xff\r\n", 4)};
  EventRecord empty{7, 4, 1, 1, 0, ""};
  LogRecord log{5, 7, 1000, 42, 17, "vqmsh", 42, 4, "a.cc", 12, "F", "text"};
  return {start,
          bare,
          event,
          empty,
          SessionEndRecord{7, 99},
          SessionStateRecord{7, SessionState::kResumed},
          log};
}

TEST(Journal, EveryKindRoundTrips) {
  for (const Record& r : Samples()) {
    std::string bytes;
    EncodeRecord(r, &bytes);
    Record back;
    ASSERT_EQ(
        DecodeRecord({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}, &back),
        bytes.size());
    std::string again;
    EncodeRecord(back, &again);
    EXPECT_EQ(again, bytes) << "kind " << r.index();
    EXPECT_EQ(back.index(), r.index());
  }
}

TEST(Journal, CutOrChangedRecordIsRejected) {
  std::string bytes;
  EncodeRecord(Samples()[0], &bytes);
  auto span = [&](size_t n) {
    return std::span(reinterpret_cast<const unsigned char*>(bytes.data()), n);
  };
  Record r;
  for (size_t n = 0; n < bytes.size(); ++n)
    EXPECT_EQ(DecodeRecord(span(n), &r), 0u) << "cut at " << n;
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] ^= 0x01;
    EXPECT_EQ(DecodeRecord(span(bytes.size()), &r), 0u) << "flipped byte " << i;
    bytes[i] ^= 0x01;
  }
}

// The checksum is the standard CRC-32 (reflected, polynomial 0xEDB88320), so
// a journal left by an earlier daemon replays after an upgrade. The frame's
// length and checksum fields are checked against a bit-by-bit reference.
TEST(Journal, RecordChecksumIsTheStandardCrc32) {
  auto reference = [](const unsigned char* p, size_t n) {
    uint32_t crc = ~0u;
    for (size_t i = 0; i < n; ++i) {
      crc ^= p[i];
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
  };
  const unsigned char check[] = "123456789";
  ASSERT_EQ(reference(check, 9), 0xCBF43926u);
  std::string data(5000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  std::string bytes;
  EncodeEvent(3, 4, 5, 1, 6, data, &bytes);
  uint32_t size = 0, crc = 0;
  std::memcpy(&size, bytes.data(), 4);
  std::memcpy(&crc, bytes.data() + 4, 4);
  ASSERT_EQ(size, bytes.size() - 8);
  EXPECT_EQ(crc, reference(reinterpret_cast<const unsigned char*>(bytes.data()) + 8, size));
  // And the view encoder writes what the record encoder writes.
  std::string same;
  EncodeRecord(EventRecord{3, 4, 5, 1, 6, data}, &same);
  EXPECT_EQ(bytes, same);
}

TEST(Journal, SegmentReadStopsAtTornTail) {
  const vqm::testsupport::TempDir tmp("qmdjournal");
  const std::string& dir = tmp.path();
  JournalWriter w;
  std::string error;
  ASSERT_TRUE(JournalWriter::Create(dir, 5, 0600, static_cast<gid_t>(-1), 1 << 20, &w, &error))
      << error;
  std::string two;
  EncodeRecord(Samples()[2], &two);
  EncodeRecord(Samples()[3], &two);
  ASSERT_TRUE(w.Append(two, true, &error)) << error;
  EXPECT_EQ(w.position().offset, two.size());
  // A crash in the middle of the next append leaves part of a record.
  std::string third;
  EncodeRecord(Samples()[4], &third);
  {
    int fd = ::open(JournalSegmentPath(dir, 5).c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(::write(fd, third.data(), third.size() - 1), static_cast<ssize_t>(third.size() - 1));
    ::close(fd);
  }
  EXPECT_EQ(ListJournalSegments(dir), std::vector<uint64_t>{5});
  std::vector<std::pair<Record, uint64_t>> records;
  uint64_t end = 0;
  bool torn = false;
  ASSERT_TRUE(ReadJournalSegment(JournalSegmentPath(dir, 5), 0, &records, &end, &torn, &error));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(std::get<EventRecord>(records[0].first).data, std::string("\0\xff\r\n", 4));
  EXPECT_EQ(records[1].second, two.size());
  EXPECT_EQ(end, two.size());
  EXPECT_TRUE(torn);
  // Reading from the first record's end yields only the second.
  uint64_t firstEnd = records[0].second;
  records.clear();
  ASSERT_TRUE(
      ReadJournalSegment(JournalSegmentPath(dir, 5), firstEnd, &records, &end, &torn, &error));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(std::get<EventRecord>(records[0].first).idx, 4u);
}

}  // namespace
}  // namespace qmd::store
