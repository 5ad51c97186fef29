// The shared protocol pieces: identifier and socket texts, client settings,
// the builder and reader with both ways of handling errors, and the client's
// refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "cproperties/cproperties.h"
#include "cproperties_testing/temp_config.h"
#include "qmproto/client.h"
#include "qmproto/fields.h"
#include "qmproto/identity.h"
#include "qmproto/message_table.h"
#include "qmproto/session_data.h"

namespace {

using cproperties_testing::TempConfig;
using qmproto::Builder;
using qmproto::Reader;

// Bytes 00 to FF in order: the first group shows bytes 3..0, giving 33221100, then 5544 and 7766,
// while the last two groups keep byte order.
TEST(SessionIdentifierText, FirstThreeGroupsAreLittleEndian) {
  const std::string full("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF", 16);
  struct Case {
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {full, "33221100-5544-7766-8899-aabbccddeeff"},
      // Only the first 16 bytes count.
      {full + "\x01\x02", "33221100-5544-7766-8899-aabbccddeeff"},
      // A short identifier is completed with zeros rather than read past.
      {"\x01\x02\x03", "00030201-0000-0000-0000-000000000000"},
      {"", ""},
  };
  // Each case's expected text serves as its failure label.
  for (const Case& c : cases) EXPECT_EQ(qmproto::SessionIdentifierText(c.bytes), c.text) << c.text;
}

TEST(IsValidGuidText, ShapeAndDigits) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"00112233-4455-6677-8899-aabbccddeeff", true},
      {"00112233-4455-6677-8899-AABBCCDDEEFF", true},
      {"0011223-4455-6677-8899-aabbccddeeff", false},    // 35 characters
      {"00112233-4455-6677-8899-aabbccddeeff0", false},  // 37
      {"00112233-4455-6677-8899_aabbccddeeff", false},   // no dash at 23
      {"0011223-34455-6677-8899-aabbccddeeff", false},   // dash moved
      {"0011223g-4455-6677-8899-aabbccddeeff", false},
      {"00112233-4455-6677-8899-aabbccddee-f", false},
      {"", false},
  };
  // Upper-case digits pass, as do lower-case ones; any single wrong length, missing dash or
  // non-hex character fails.
  for (const Case& c : cases) EXPECT_EQ(qmproto::IsValidGuidText(c.text), c.valid) << c.text;
}

TEST(ClientSettings, ConfiguredValuesAndDefaults) {
  // The custom file sets all three values; the expectations below show the socket name becoming
  // audit2, with the connect time 3 and the operation time 7.
  TempConfig custom("qmd.socket audit2\nlrpc2.timeout=7\nlrpc.connect.timeout=3\n");
  // Larger than INT_MAX: must stay a long wait, never wrap to "no limit".
  TempConfig huge("lrpc.connect.timeout=4294967295\n");
  struct Case {
    const char* name;
    CProperties2* config;
    qmproto::ClientSettings want;
  };
  // 4294967295 is beyond INT_MAX, so the connect timeout clamps to 2147483647 while the other
  // settings keep their defaults.
  const Case cases[] = {
      {"no configuration", nullptr, {"/var/veltraneqm/audit", 5, 30}},
      {"configured", custom.get(), {"/var/veltraneqm/audit2", 3, 7}},
      {"huge connect time-out", huge.get(), {"/var/veltraneqm/audit", 2147483647, 30}},
  };
  for (const Case& c : cases) {
    qmproto::ClientSettings got = qmproto::ReadClientSettings(c.config);
    EXPECT_EQ(got.socketPath, c.want.socketPath) << c.name;
    EXPECT_EQ(got.connectTimeout, c.want.connectTimeout) << c.name;
    EXPECT_EQ(got.opTimeout, c.want.opTimeout) << c.name;
  }
}

// 203 has codec text, so it gets the message-error prefix; 408 has transport text; 417 has
// neither.
TEST(FailureText, CodecAndTransportCodes) {
  EXPECT_EQ(qmproto::FailureText(203), "LRPC2 Message error: At end of message");
  EXPECT_EQ(qmproto::FailureText(408),
            "Unable to send lrpc2 message: 408 (Timeout during operation)");
  EXPECT_EQ(qmproto::FailureText(417), "Unable to send lrpc2 message: 417 (unknown error)");
}

TEST(BuilderAndReader, EveryKindRoundTrips) {
  // One field of every kind, including an absent string, an empty blob, and a null blob with a
  // nonzero length, which must come back absent.
  LRPC2MessagePtr m = Builder(kMsgQMSessionData2)
                          .Bool(true)
                          .Int32(-5)
                          .UInt32(7)
                          .UInt64(0x0102030405060708ull)
                          .String("text")
                          .String(nullptr)
                          .Blob("a\0b", 3)
                          .Blob("", 0)
                          .Blob(nullptr, 4)
                          .Finish();
  ASSERT_NE(m, nullptr);
  Reader in(m.get());
  EXPECT_TRUE(in.Bool());
  EXPECT_EQ(in.Int32(), -5);
  EXPECT_EQ(in.UInt32(), 7u);
  // The 64-bit value travels as two uint32 fields and must reassemble exactly.
  EXPECT_EQ(in.UInt64(), 0x0102030405060708ull);
  EXPECT_EQ(in.String(), "text");
  EXPECT_EQ(in.String(), std::nullopt);
  EXPECT_EQ(in.Blob(), std::string("a\0b", 3));
  EXPECT_EQ(in.Blob(), "");
  EXPECT_EQ(in.Blob(), std::nullopt);
  EXPECT_TRUE(in.AtEnd());
  EXPECT_TRUE(in.ok());
}

// The shell writes session data frames around bytes already in its send
// buffer; the daemon must read them exactly as the builder's.
TEST(SessionDataFrame, SameBytesAsTheBuilderAndReadsBack) {
  // A 32 KiB pattern of i*7+3, truncated to char, so a shifted or misplaced byte changes the
  // comparison.
  std::string big(32 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  struct Case {
    int32_t wire;
    std::string data;
    uint64_t seq;
  };
  // The cases cover empty data, data with an embedded NUL, a 32 KiB payload, and the extreme
  // sequence numbers.
  const Case cases[] = {{0, "", 1},
                        {1, "ls\r", 2},
                        {2, std::string("a\0b", 3), 0x0102030405060708ull},
                        {0, big, UINT64_MAX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.size());
    // The frame is zero bytes of head size, then the data, then zero bytes of tail size, and the
    // writers fill head and tail in place, as the shell does.
    std::string frame(qmproto::kSessionDataHead, '\0');
    frame += c.data;
    frame.append(qmproto::kSessionDataTail, '\0');
    qmproto::WriteSessionDataHead(
        std::span<char, qmproto::kSessionDataHead>(frame.data(), qmproto::kSessionDataHead), c.wire,
        static_cast<uint32_t>(c.data.size()));
    qmproto::WriteSessionDataTail(
        std::span<char, qmproto::kSessionDataTail>(
            frame.data() + frame.size() - qmproto::kSessionDataTail, qmproto::kSessionDataTail),
        c.seq);

    LRPC2MessagePtr built = Builder(kMsgQMSessionData2)
                                .Int32(c.wire)
                                .Blob(c.data.data(), c.data.size())
                                .UInt64(c.seq)
                                .Finish();
    ASSERT_NE(built, nullptr);
    std::span<const std::byte> expected = LRPC2MsgGetFrame(built.get(), nullptr);
    ASSERT_EQ(frame.size(), expected.size());
    // The builder leaves the magic and length to the send.
    EXPECT_EQ(std::memcmp(frame.data() + kLRPC2HeaderSize, expected.data() + kLRPC2HeaderSize,
                          frame.size() - kLRPC2HeaderSize),
              0);

    int code = 0;
    LRPC2MessagePtr parsed(LRPC2MsgParse(reinterpret_cast<unsigned char*>(frame.data()),
                                         frame.size(), 1, &kQmMessageTable, kLRPC2HeaderSize,
                                         &code));
    ASSERT_NE(parsed, nullptr) << code;
    // The first two uint32 values are the magic and the total frame length, both written by
    // WriteSessionDataHead.
    uint32_t header[2];
    std::memcpy(header, frame.data(), sizeof header);
    EXPECT_EQ(header[0], kLRPC2Magic);
    EXPECT_EQ(header[1], frame.size());
    Reader in(parsed.get());
    EXPECT_EQ(in.Int32(), c.wire);
    EXPECT_EQ(in.Blob(), c.data);
    EXPECT_EQ(in.UInt64(), c.seq);
    EXPECT_TRUE(in.AtEnd());
    EXPECT_TRUE(in.ok());
  }
}

TEST(BuilderAndReader, FirstErrorIsKeptWithoutAHook) {
  // No row 32 in the catalogue: the builder fails at creation and gives null.
  Builder bad(32);
  // A call after the creation failure is still made, but the kept code stays the one from
  // creation.
  bad.Int32(1);
  EXPECT_EQ(bad.code(), kLRPC2MsgInvalid);
  EXPECT_EQ(bad.Finish(), nullptr);

  LRPC2MessagePtr m = Builder(kMsgQMPing).Int32(4).Finish();
  Reader in(m.get());
  EXPECT_EQ(in.String(), std::nullopt);  // wrong kind: 202, cursor stays
  EXPECT_EQ(in.Int32(), 4);              // still read
  EXPECT_EQ(in.Int32(), 0);              // past the end: 203
  // The first failure, the wrong kind, is kept; the later at-end failure is not.
  EXPECT_EQ(in.code(), kLRPC2MsgIncorrectType);
  EXPECT_TRUE(in.AtEnd());
}

// ErrorHook is a plain function pointer with no capture, so the recorded codes live in a global
// that each test clears.
std::vector<int> seen;
void Record(int code) { seen.push_back(code); }
[[noreturn]] void Throw(int code) { throw std::runtime_error(std::to_string(code)); }

TEST(BuilderAndReader, TheHookSeesEachFailureWhereItHappens) {
  seen.clear();
  // A build with no failure never calls the hook.
  LRPC2MessagePtr m = Builder(kMsgQMPing, Record).Int32(4).Finish();
  EXPECT_TRUE(seen.empty());
  Reader in(m.get(), Record);
  // Bool fails on an Int32 field without moving the cursor, the first Int32 then reads 4, and the
  // second Int32 runs past the end.
  in.Bool();
  in.Int32();
  in.Int32();
  EXPECT_EQ(seen, (std::vector<int>{kLRPC2MsgIncorrectType, kLRPC2MsgAtEnd}));

  // Check already runs inside the constructor, so the throwing hook escapes from the constructor
  // itself.
  EXPECT_THROW(Builder(32, Throw), std::runtime_error);
  Reader throwing(m.get(), Throw);
  EXPECT_THROW(throwing.Int32(), std::runtime_error);  // the cursor is already at the end
}

TEST(Client, RefusesBeforeSending) {
  qmproto::Client client;
  LRPC2MessagePtr ping = Builder(kMsgQMPing).Finish();
  int code = 0;
  // With no connection, the request is refused with the bad-session code before anything is sent.
  EXPECT_EQ(client.Transact(ping.get(), 1, &code), nullptr);
  EXPECT_EQ(code, kLRPC2BadSession);
  // The failed connect returns the socket error and leaves the client disconnected.
  EXPECT_EQ(client.Connect("/nonexistent/qmproto/socket", 1, 1), kLRPC2SocketError);
  EXPECT_FALSE(client.connected());
}

}  // namespace
