// The in-place reader of session data against the general parser: whatever
// it accepts, the general parser reads the same way; everything else it
// leaves to the general parser.
#include "daemon/data_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lrpc2/message.h"
#include "qmproto/fields.h"
#include "qmproto/message_table.h"

namespace qmd {
namespace {

std::vector<unsigned char> Frame(const LRPC2MessagePtr& msg) {
  std::span<const std::byte> f = LRPC2MsgGetFrame(msg.get(), nullptr);
  std::vector<unsigned char> out(f.size());
  std::memcpy(out.data(), f.data(), f.size());
  uint32_t header[2] = {kLRPC2Magic, static_cast<uint32_t>(out.size())};
  std::memcpy(out.data(), header, sizeof header);
  return out;
}

LRPC2MessagePtr Data(int32_t wire, const void* data, size_t size, uint64_t seq) {
  return qmproto::Builder(kMsgQMSessionData2).Int32(wire).Blob(data, size).UInt64(seq).Finish();
}

TEST(SessionDataFrame, ReadsWhatTheGeneralParserReads) {
  std::string big(70000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  struct Case {
    int32_t wire;
    std::string data;
    uint64_t seq;
  };
  // Values are not the reader's business: a bad wire type is refused later.
  const Case cases[] = {{0, "$ ", 1},
                        {1, std::string("\0\r\n", 3), 0},
                        {2, "", 0xffffffffull},
                        {0, big, 0x0102030405060708ull},
                        {7, "x", 5},
                        {-1, "y", 6}};
  for (const Case& c : cases) {
    std::vector<unsigned char> frame = Frame(Data(c.wire, c.data.data(), c.data.size(), c.seq));
    SessionDataFields f;
    ASSERT_TRUE(ReadSessionDataFrame(frame, &f)) << c.data.size();
    EXPECT_EQ(f.wire, c.wire);
    EXPECT_EQ(f.data, c.data);
    EXPECT_EQ(f.seq, c.seq);
    int code = 0;
    LRPC2MessagePtr parsed(
        LRPC2MsgParse(frame.data(), frame.size(), 1, &kQmMessageTable, kLRPC2HeaderSize, &code));
    ASSERT_TRUE(parsed) << code;
    qmproto::Reader r(parsed.get());
    EXPECT_EQ(r.Int32(), c.wire);
    EXPECT_EQ(r.Blob(), c.data);
    EXPECT_EQ(r.UInt64(), c.seq);
    EXPECT_TRUE(r.ok() && r.AtEnd());
  }
}

TEST(SessionDataFrame, LeavesEveryOtherFrameToTheGeneralParser) {
  auto mutate = [](size_t at, unsigned char value) {
    std::vector<unsigned char> f = Frame(Data(0, "abcd", 4, 9));
    f[at] = value;
    return f;
  };
  std::vector<unsigned char> truncated = Frame(Data(0, "abcd", 4, 9));
  truncated.pop_back();
  std::vector<unsigned char> longer = Frame(
      qmproto::Builder(kMsgQMSessionData2).Int32(0).Blob("abcd", 4).UInt64(9).Int32(1).Finish());
  const std::vector<std::vector<unsigned char>> frames = {
      Frame(Data(0, nullptr, 0, 1)),  // absent blob
      Frame(qmproto::Builder(kMsgQMSessionWSizeChange2).Int32(1).Blob("ab", 2).UInt64(1).Finish()),
      Frame(qmproto::Builder(kMsgQMSessionData2).Int32(0).String("abcd").UInt64(9).Finish()),
      Frame(qmproto::Builder(kMsgQMSessionData2).Int32(0).Blob("abcd", 4).Finish()),
      longer,
      truncated,
      mutate(16, 5),  // blob length says more than the frame holds
      mutate(16, 3),  // ... or less
      mutate(15, 4),  // a string where the blob is
      mutate(24, 2),  // sequence high half is not a uint32
      mutate(34, 1),  // the last byte is not the end tag
      std::vector<unsigned char>(10, 0),
  };
  for (size_t i = 0; i < frames.size(); ++i) {
    SessionDataFields f;
    EXPECT_FALSE(ReadSessionDataFrame(frames[i], &f)) << "frame " << i;
  }
}

}  // namespace
}  // namespace qmd
