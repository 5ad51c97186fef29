// Tests of the LRPC2 message codec. Expected frames are written out byte by
// byte here, not produced by the codec under test.
#include "lrpc2/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/lrpc2_testing.h"
#include "vqm/check.h"

namespace {

using lrpc2_testing::Bytes;
using lrpc2_testing::Cat;
using lrpc2_testing::kTable;
using lrpc2_testing::kTypeData;
using lrpc2_testing::kTypePing;
using lrpc2_testing::kTypeSecret;
using lrpc2_testing::U32;
using ::testing::ElementsAre;

// Head and the literal golden bytes write multi-byte values low byte first, for example int32 -2
// as FE FF FF FF. Checking the host byte order makes a big-endian build stop at compile time
// instead of failing every byte comparison.
static_assert(std::endian::native == std::endian::little,
              "the golden frames below are written for a little-endian host");

// Builds a length-prefixed text: a 4-byte length, then the raw bytes, with no terminating NUL.
// Text("ab") is U32(2) followed by 'a','b', six bytes in all. Because the length comes from the
// std::string, embedded NULs are kept, which the NUL-rejection cases rely on.
Bytes Text(const std::string& s) {
  return Cat({U32(uint32_t(s.size())), Bytes(s.begin(), s.end())});
}
// A length word of all 0xFF bits marks an absent string, blob or list item. It stands alone: no
// bytes follow it, unlike an empty value, which is U32(0).
const Bytes kAbsent = {0xFF, 0xFF, 0xFF, 0xFF};
// 8 zero header bytes and the type.
Bytes Head(uint16_t type) { return {0, 0, 0, 0, 0, 0, 0, 0, uint8_t(type), uint8_t(type >> 8)}; }

// Copies the completed frame into an owned vector, so comparisons and later parses do not depend
// on the message's own buffer. The memcpy is guarded because an empty span may carry a null data
// pointer.
Bytes FrameOf(const LRPC2Message* msg) {
  // Starts at -1 so that a call which never writes the code still fails the EXPECT below.
  int code = -1;
  const std::span<const std::byte> frame = LRPC2MsgGetFrame(msg, &code);
  EXPECT_EQ(code, 0);
  Bytes out(frame.size());
  if (!frame.empty()) std::memcpy(out.data(), frame.data(), frame.size());
  return out;
}

// Every message built here uses the shared table and an 8-byte header. The golden frames show that
// the default type, kTypeData, is written as 51.
LRPC2MessagePtr Make(uint32_t type = kTypeData) {
  int code = -1;
  LRPC2MessagePtr msg(LRPC2MsgCreate(type, &kTable, 8, &code));
  EXPECT_EQ(code, 0);
  EXPECT_NE(msg, nullptr);
  return msg;
}

// Flag 1 leaves the caller's vector owning its storage. Flag 0, used with malloc'd buffers in the
// adoption tests, hands the buffer to the message on success. The const_cast exists only because
// the parse call takes a non-const pointer.
LRPC2MessagePtr Parse(const Bytes& frame, int* code, size_t headerSize = 8) {
  return LRPC2MessagePtr(LRPC2MsgParse(const_cast<uint8_t*>(frame.data()), frame.size(), 1, &kTable,
                                       headerSize, code));
}

// Owned results, freed at scope end.
struct FreeString {
  // Lets StringPtr release getter results through the library's own free call, including when an
  // ASSERT returns early from a test.
  void operator()(char* s) const { LRPC2MsgFreeString(s, 1); }
};
using StringPtr = std::unique_ptr<char, FreeString>;

// Maps null to nullopt, so absent and empty strings compare as different values and a null never
// reaches the std::string constructor.
std::optional<std::string> Str(const char* s) {
  return s == nullptr ? std::nullopt : std::optional<std::string>(s);
}

// ---------------------------------------------------------------------------

TEST(LRPC2MsgBuild, MessageWithoutFieldsIsElevenBytes) {
  // A ping message gets Complete with no fields at all.
  LRPC2MessagePtr msg = Make(kTypePing);
  ASSERT_EQ(LRPC2MsgComplete(msg.get()), 0);
  // Eight zero header bytes, the type word (10 here) in two bytes, then the single end tag 0 give
  // 11 bytes.
  EXPECT_EQ(FrameOf(msg.get()), Cat({Head(10), {0}}));
  EXPECT_EQ(LRPC2MsgGetState(msg.get()), LRPC2MsgState::kComplete);
}

// One golden case: a name for SCOPED_TRACE, a callback that writes fields into a fresh message,
// and the exact bytes it must produce.
struct GoldenCase {
  const char* name;
  std::function<void(LRPC2Message*)> build;
  Bytes fields;  // between type and end tag
};

// Each case builds into its own data message. The expected frame is Head(51), then the case's
// field bytes, then end tag 0.
TEST(LRPC2MsgBuild, GoldenFrames) {
  // The null pointer terminates the array, so "a" and "" are two items and the count written is 2.
  static const char* const kList[] = {"a", "", nullptr};
  // Only the pair with both halves null ends the array. The two pairs with one null half are real
  // entries whose missing side is written as kAbsent, so the count is 3.
  static const LRPC2MsgPair kPairs[] = {
      {"k", "v"}, {nullptr, "w"}, {"x", nullptr}, {nullptr, nullptr}};
  const GoldenCase cases[] = {
      {"bool stores 0 or 1",
       [](LRPC2Message* m) {
         // A nonzero value of 5 is stored as the byte 1. The expected bytes {1,1,1,0} are tag 1
         // with value 1, then tag 1 with value 0.
         EXPECT_EQ(LRPC2MsgAddBool(m, 5), 0);
         EXPECT_EQ(LRPC2MsgAddBool(m, 0), 0);
       },
       {1, 1, 1, 0}},
      {"int32",
       [](LRPC2Message* m) { EXPECT_EQ(LRPC2MsgAddInt32(m, -2), 0); },
       {2, 0xFE, 0xFF, 0xFF, 0xFF}},
      {"uint32",
       [](LRPC2Message* m) { EXPECT_EQ(LRPC2MsgAddUInt32(m, 0x01020304), 0); },
       {3, 4, 3, 2, 1}},
      {"empty and absent string",
       [](LRPC2Message* m) {
         // An empty string is tag 4 with length 0 and no bytes. A null string is tag 4 with
         // kAbsent.
         EXPECT_EQ(LRPC2MsgAddString(m, ""), 0);
         EXPECT_EQ(LRPC2MsgAddString(m, nullptr), 0);
       },
       Cat({{4}, U32(0), {4}, kAbsent})},
      {"second string kind", [](LRPC2Message* m) { EXPECT_EQ(LRPC2MsgAddString2(m, "ab"), 0); },
       Cat({{5}, Text("ab")})},
      {"blobs: null whatever the length, empty, cut to length",
       [](LRPC2Message* m) {
         // A null pointer is written as absent whatever length is passed. Non-null data with
         // length 0 is present and empty. The third call writes only the first 2 bytes of "xyz".
         EXPECT_EQ(LRPC2MsgAddBlob(m, nullptr, 5), 0);
         EXPECT_EQ(LRPC2MsgAddBlob(m, "x", 0), 0);
         EXPECT_EQ(LRPC2MsgAddBlob(m, "xyz", 2), 0);
       },
       Cat({{6}, kAbsent, {6}, U32(0), {6}, Text("xy")})},
      {"string list", [](LRPC2Message* m) { EXPECT_EQ(LRPC2MsgAddStringList(m, kList), 0); },
       Cat({{7}, U32(2), Text("a"), Text("")})},
      {"pair list with absent halves",
       [](LRPC2Message* m) { EXPECT_EQ(LRPC2MsgAddPairList(m, kPairs), 0); },
       Cat({{8}, U32(3), Text("k"), Text("v"), kAbsent, Text("w"), Text("x"), kAbsent})},
      {"open list patched by the next Add",
       [](LRPC2Message* m) {
         // BeginList writes tag 7 and a count to be filled in later. The following Add (tag 2)
         // closes the list and writes its count, 3. A null string appended here becomes an empty
         // text, Text(""), not kAbsent.
         EXPECT_EQ(LRPC2MsgBeginList(m), 0);
         EXPECT_EQ(LRPC2MsgAppendListString(m, "a"), 0);
         EXPECT_EQ(LRPC2MsgAppendListString(m, "bc"), 0);
         EXPECT_EQ(LRPC2MsgAppendListString(m, nullptr), 0);
         EXPECT_EQ(LRPC2MsgAddInt32(m, 7), 0);
       },
       Cat({{7}, U32(3), Text("a"), Text("bc"), Text(""), {2}, U32(7)})},
      {"open blob list: null data or length 0 is absent",
       [](LRPC2Message* m) {
         // In an open list, a null pointer or a zero length is written as absent. AddBlob, by
         // contrast, keeps non-null data of length 0 as present and empty.
         EXPECT_EQ(LRPC2MsgBeginList(m), 0);
         EXPECT_EQ(LRPC2MsgAppendListBlob(m, "ab", 2), 0);
         EXPECT_EQ(LRPC2MsgAppendListBlob(m, nullptr, 3), 0);
         EXPECT_EQ(LRPC2MsgAppendListBlob(m, "z", 0), 0);
       },
       Cat({{7}, U32(3), Text("ab"), kAbsent, kAbsent})},
      {"open pair list patched by Complete",
       [](LRPC2Message* m) {
         // No Add follows, so Complete writes the count, 2. Pairs with one null half are accepted;
         // a pair of two nulls is rejected in the error cases.
         EXPECT_EQ(LRPC2MsgBeginPairList(m), 0);
         EXPECT_EQ(LRPC2MsgAppendPair(m, "k", nullptr), 0);
         EXPECT_EQ(LRPC2MsgAppendPair(m, nullptr, "v"), 0);
       },
       Cat({{8}, U32(2), Text("k"), kAbsent, kAbsent, Text("v")})},
      {"empty open lists patched by the next Begin",
       [](LRPC2Message* m) {
         // The second Begin closes the first list with count 0, and Complete closes the pair list
         // with count 0.
         EXPECT_EQ(LRPC2MsgBeginList(m), 0);
         EXPECT_EQ(LRPC2MsgBeginPairList(m), 0);
       },
       Cat({{7}, U32(0), {8}, U32(0)})},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh message per case keeps cursor, open-list and state from leaking between cases.
    LRPC2MessagePtr msg = Make(kTypeData);
    c.build(msg.get());
    ASSERT_EQ(LRPC2MsgComplete(msg.get()), 0);
    // The expected frame wraps the case's fields in Head(51) and end tag 0.
    EXPECT_EQ(FrameOf(msg.get()), Cat({Head(51), c.fields, {0}}));
  }
}

// ---------------------------------------------------------------------------

// Writes one field of every kind, with absent and empty values and lists.
void BuildEveryKind(LRPC2Message* m) {
  // The empty string in the middle is a real item, so this list has 3 entries.
  static const char* const kList[] = {"a", "", "ccc", nullptr};
  // Only the terminator, so the count is 0, yet it still reads back as a non-null array.
  static const char* const kEmptyList[] = {nullptr};
  // Pairs with one null half are kept. The all-null pair ends the array, so 3 pairs are written.
  static const LRPC2MsgPair kPairs[] = {
      {"k1", "v1"}, {nullptr, "v2"}, {"k3", nullptr}, {nullptr, nullptr}};
  // An empty pair list, count 0.
  static const LRPC2MsgPair kNoPairs[] = {{nullptr, nullptr}};
  // Holds a 0 and a 0xFF byte, so a blob must round-trip as raw bytes rather than as text.
  static const char kBlob[] = {0, 1, 2, char(0xFF)};
  // These ASSERTs return only from this helper. A failure leaves a partial message whose later
  // reads then fail too.
  ASSERT_EQ(LRPC2MsgAddBool(m, 1), 0);
  ASSERT_EQ(LRPC2MsgAddBool(m, 0), 0);
  // The extreme values check sign handling and all 32 bits.
  ASSERT_EQ(LRPC2MsgAddInt32(m, INT32_MIN), 0);
  ASSERT_EQ(LRPC2MsgAddUInt32(m, UINT32_MAX), 0);
  ASSERT_EQ(LRPC2MsgAddString(m, "hello"), 0);
  ASSERT_EQ(LRPC2MsgAddString(m, ""), 0);
  ASSERT_EQ(LRPC2MsgAddString(m, nullptr), 0);
  ASSERT_EQ(LRPC2MsgAddString2(m, "two"), 0);
  ASSERT_EQ(LRPC2MsgAddString2(m, nullptr), 0);
  ASSERT_EQ(LRPC2MsgAddBlob(m, kBlob, sizeof kBlob), 0);
  // Non-null data with length 0 gives a present but empty blob. The next call, with a null
  // pointer, gives an absent blob.
  ASSERT_EQ(LRPC2MsgAddBlob(m, kBlob, 0), 0);
  ASSERT_EQ(LRPC2MsgAddBlob(m, nullptr, 0), 0);
  ASSERT_EQ(LRPC2MsgAddStringList(m, kList), 0);
  ASSERT_EQ(LRPC2MsgAddStringList(m, kEmptyList), 0);
  // This open list gets one real blob and one absent item. AddPairList closes it with count 2.
  ASSERT_EQ(LRPC2MsgBeginList(m), 0);
  ASSERT_EQ(LRPC2MsgAppendListBlob(m, "ab", 2), 0);
  ASSERT_EQ(LRPC2MsgAppendListBlob(m, nullptr, 0), 0);
  ASSERT_EQ(LRPC2MsgAddPairList(m, kPairs), 0);
  ASSERT_EQ(LRPC2MsgAddPairList(m, kNoPairs), 0);
  // Three consecutive int32 fields and two bools are later read back in bulk with the array
  // getters.
  ASSERT_EQ(LRPC2MsgAddInt32(m, 1), 0);
  ASSERT_EQ(LRPC2MsgAddInt32(m, -2), 0);
  ASSERT_EQ(LRPC2MsgAddInt32(m, 3), 0);
  // A nonzero 9 must read back as 1.
  ASSERT_EQ(LRPC2MsgAddBool(m, 9), 0);
  ASSERT_EQ(LRPC2MsgAddBool(m, 0), 0);
}

// Reads fields in the exact order BuildEveryKind wrote them. Each getter advances the cursor, so
// any step out of order turns every later check into a type mismatch.
void ExpectEveryKind(LRPC2Message* m) {
  uint16_t type = 0;
  ASSERT_EQ(LRPC2MsgGetType(m, &type), 0);
  EXPECT_EQ(type, kTypeData);
  // Seeded with 7 so that a getter which never writes its output is caught.
  uint32_t b = 7;
  ASSERT_EQ(LRPC2MsgGetBool(m, &b), 0);
  EXPECT_EQ(b, 1u);
  ASSERT_EQ(LRPC2MsgGetBool(m, &b), 0);
  EXPECT_EQ(b, 0u);
  int32_t i = 0;
  ASSERT_EQ(LRPC2MsgGetInt32(m, &i), 0);
  EXPECT_EQ(i, INT32_MIN);
  uint32_t u = 0;
  ASSERT_EQ(LRPC2MsgGetUInt32(m, &u), 0);
  EXPECT_EQ(u, UINT32_MAX);

  // Absent strings are expected as a null output, which Str turns into nullopt.
  const char* const expectedStrings[] = {"hello", "", nullptr};
  for (const char* expected : expectedStrings) {
    // A non-null sentinel, so that reading the absent string must actively write null.
    char* raw = reinterpret_cast<char*>(1);
    ASSERT_EQ(LRPC2MsgGetString(m, &raw), 0);
    // Wrapped at once so every returned string is freed, including null ones.
    StringPtr s(raw);
    EXPECT_EQ(Str(s.get()), Str(expected));
  }
  char* raw = nullptr;
  ASSERT_EQ(LRPC2MsgGetString2(m, &raw), 0);
  EXPECT_EQ(Str(StringPtr(raw).get()), "two");
  // A null output pointer discards the value but still advances the cursor. The next getter reads
  // the blob, not this absent string.
  ASSERT_EQ(LRPC2MsgGetString2(m, nullptr), 0);  // absent, skipped

  void* data = nullptr;
  size_t length = 0;
  // The first blob is kBlob with its 4 bytes, NUL and 0xFF included.
  ASSERT_EQ(LRPC2MsgGetBlob(m, &data, &length), 0);
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + 4),
            (Bytes{0, 1, 2, 0xFF}));
  LRPC2MsgFreeBuffer(data, length, 1);
  ASSERT_EQ(LRPC2MsgGetBlob(m, &data, &length), 0);
  // A present, empty blob still yields a non-null pointer, which is how it differs from the absent
  // blob read next.
  EXPECT_NE(data, nullptr) << "present and empty";
  EXPECT_EQ(length, 0u);
  std::free(data);
  ASSERT_EQ(LRPC2MsgGetBlob(m, &data, &length), 0);
  EXPECT_EQ(data, nullptr) << "absent";
  EXPECT_EQ(length, 0u);

  // The string list comes back as a null-terminated array of owned strings, with the empty item
  // kept as "".
  char** list = nullptr;
  ASSERT_EQ(LRPC2MsgGetStringList(m, &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Str(list[0]), "a");
  EXPECT_EQ(Str(list[1]), "");
  EXPECT_EQ(Str(list[2]), "ccc");
  EXPECT_EQ(list[3], nullptr);
  LRPC2MsgFreeStringList(list);
  ASSERT_EQ(LRPC2MsgGetStringList(m, &list), 0);
  ASSERT_NE(list, nullptr);
  // The empty list yields an array holding only the terminator.
  EXPECT_EQ(list[0], nullptr);
  LRPC2MsgFreeStringList(list);

  LRPC2MsgBlob* blobs = nullptr;
  // The second item of the open blob list was appended absent, so it reads back with null data and
  // length 0.
  ASSERT_EQ(LRPC2MsgGetBlobList(m, &blobs), 0);
  ASSERT_NE(blobs, nullptr);
  EXPECT_EQ(blobs[0].length, 2u);
  EXPECT_EQ(std::memcmp(blobs[0].data, "ab", 2), 0);
  EXPECT_EQ(blobs[1].data, nullptr);
  EXPECT_EQ(blobs[1].length, 0u);
  LRPC2MsgFreeBlobList(blobs, 1);

  LRPC2MsgOwnedPair* pairs = nullptr;
  // Entries with one null half come back with that side null. The all-null entry at index 3 ends
  // the array.
  ASSERT_EQ(LRPC2MsgGetPairList(m, &pairs), 0);
  ASSERT_NE(pairs, nullptr);
  EXPECT_EQ(Str(pairs[0].key), "k1");
  EXPECT_EQ(Str(pairs[0].value), "v1");
  EXPECT_EQ(Str(pairs[1].key), std::nullopt);
  EXPECT_EQ(Str(pairs[1].value), "v2");
  EXPECT_EQ(Str(pairs[2].key), "k3");
  EXPECT_EQ(Str(pairs[2].value), std::nullopt);
  EXPECT_EQ(pairs[3].key, nullptr);
  EXPECT_EQ(pairs[3].value, nullptr);
  LRPC2MsgFreePairList(pairs, 1);
  // The empty pair list yields only the all-null terminating entry.
  ASSERT_EQ(LRPC2MsgGetPairList(m, &pairs), 0);
  EXPECT_EQ(pairs[0].key, nullptr);
  LRPC2MsgFreePairList(pairs, 0);

  uint32_t* values = nullptr;
  // Reads three separate int32 fields into one array. The values come back as uint32_t, so they
  // are cast back to check the sign.
  ASSERT_EQ(LRPC2MsgGetInt32Array(m, &values, 3), 0);
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(int32_t(values[0]), 1);
  EXPECT_EQ(int32_t(values[1]), -2);
  EXPECT_EQ(int32_t(values[2]), 3);
  std::free(values);
  // The two bools read back as 1 and 0; the 9 was stored as 1.
  ASSERT_EQ(LRPC2MsgGetBoolArray(m, &values, 2), 0);
  EXPECT_EQ(values[0], 1u);
  EXPECT_EQ(values[1], 0u);
  std::free(values);

  uint8_t tag = 99;
  // PeekTag reports the end tag without consuming it, and any getter then reports kLRPC2MsgAtEnd.
  ASSERT_EQ(LRPC2MsgPeekTag(m, &tag), 0);
  EXPECT_EQ(tag, kLRPC2TagEnd);
  EXPECT_EQ(LRPC2MsgGetInt32(m, &i), kLRPC2MsgAtEnd);
}

// The same checks run on three readers: the completed builder itself, a parse of a caller-owned
// copy, and a parse that takes over a malloc'd buffer.
TEST(LRPC2MsgRoundTrip, EveryFieldKindThroughEachWayOfReading) {
  LRPC2MessagePtr built = Make(kTypeData);
  BuildEveryKind(built.get());
  ASSERT_EQ(LRPC2MsgComplete(built.get()), 0);
  // Captured once and reused by both parses below.
  const Bytes frame = FrameOf(built.get());

  // This trace stays active to the end of the test, so failures in the later blocks show it as
  // well as their own.
  SCOPED_TRACE("the completed message itself");
  ExpectEveryKind(built.get());
  {
    SCOPED_TRACE("a parsed copy");
    int code = -1;
    LRPC2MessagePtr parsed = Parse(frame, &code);
    ASSERT_EQ(code, 0);
    ExpectEveryKind(parsed.get());
  }
  {
    SCOPED_TRACE("a parsed, adopted heap buffer");
    void* heap = std::malloc(frame.size());
    std::memcpy(heap, frame.data(), frame.size());
    int code = -1;
    // Flag 0 hands the buffer to the message. The test never frees it, because freeing the message
    // releases it.
    LRPC2MessagePtr parsed(LRPC2MsgParse(heap, frame.size(), 0, &kTable, 8, &code));
    ASSERT_EQ(code, 0);
    ExpectEveryKind(parsed.get());
  }
}

// Each type writes enough data to force the buffer to grow several times. Every byte must survive
// growth on both paths.
TEST(LRPC2MsgRoundTrip, LargeMessagesGrowTheBufferIntact) {
  // The sensitive type takes the copy-and-wipe growth path.
  for (uint32_t type : {kTypeData, kTypeSecret}) {
    SCOPED_TRACE(type);
    LRPC2MessagePtr msg = Make(type);
    // The NUL at 5000 shows that the blob length, not a string length, governs how much is stored.
    std::string big(10000, 'q');
    big[5000] = '\0';
    ASSERT_EQ(LRPC2MsgAddBlob(msg.get(), big.data(), big.size()), 0);
    for (int i = 0; i < 300; ++i)
      ASSERT_EQ(LRPC2MsgAddString(msg.get(), std::to_string(i).c_str()), 0);
    ASSERT_EQ(LRPC2MsgComplete(msg.get()), 0);
    // Header and type, the blob, 300 strings of 790 digits in all, end tag.
    EXPECT_EQ(FrameOf(msg.get()).size(), 10u + (5 + big.size()) + (300 * 5 + 790) + 1);
    // Fields are read back in write order: the blob first, then the 300 strings.
    void* data = nullptr;
    size_t length = 0;
    ASSERT_EQ(LRPC2MsgGetBlob(msg.get(), &data, &length), 0);
    ASSERT_EQ(length, big.size());
    EXPECT_EQ(std::memcmp(data, big.data(), length), 0);
    LRPC2MsgFreeBuffer(data, length, 1);
    for (int i = 0; i < 300; ++i) {
      char* raw = nullptr;
      ASSERT_EQ(LRPC2MsgGetString(msg.get(), &raw), 0);
      EXPECT_EQ(Str(StringPtr(raw).get()), std::to_string(i));
    }
  }
}

TEST(LRPC2MsgRoundTrip, AbsentItemsInsideListsAreReadAndReleased) {
  // An absent item looks like the terminator; the entries after it must
  // still be read and freed (the leak checker of the sanitizer build
  // watches the latter).
  const Bytes frame = Cat({Head(51),
                           {7},
                           U32(3),
                           Text("a"),
                           kAbsent,
                           Text("c"),  //
                           {7},
                           U32(3),
                           Text("x"),
                           kAbsent,
                           Text("yz"),  //
                           {8},
                           U32(2),
                           kAbsent,
                           kAbsent,
                           Text("k"),
                           Text("v"),
                           {0}});
  // The frame holds, in order, a tag-7 string list with an absent middle item, a second tag-7 list
  // read as blobs, and a pair list whose first pair is absent on both sides.
  int code = -1;
  LRPC2MessagePtr msg = Parse(frame, &code);
  ASSERT_EQ(code, 0);

  char** list = nullptr;
  // The null at index 1 is an absent item, not the end. Entries after it are still filled, and the
  // terminator is at index 3.
  ASSERT_EQ(LRPC2MsgGetStringList(msg.get(), &list), 0);
  EXPECT_EQ(Str(list[0]), "a");
  EXPECT_EQ(list[1], nullptr);
  EXPECT_EQ(Str(list[2]), "c");
  EXPECT_EQ(list[3], nullptr);
  LRPC2MsgFreeStringList(list);

  LRPC2MsgBlob* blobs = nullptr;
  // Tag 7 serves both string lists and blob lists; which one it becomes depends on the getter
  // used.
  ASSERT_EQ(LRPC2MsgGetBlobList(msg.get(), &blobs), 0);
  EXPECT_EQ(blobs[0].length, 1u);
  EXPECT_EQ(blobs[1].data, nullptr);
  EXPECT_EQ(blobs[2].length, 2u);
  EXPECT_EQ(std::memcmp(blobs[2].data, "yz", 2), 0);
  EXPECT_EQ(blobs[3].data, nullptr);
  LRPC2MsgFreeBlobList(blobs, 1);

  LRPC2MsgOwnedPair* pairs = nullptr;
  ASSERT_EQ(LRPC2MsgGetPairList(msg.get(), &pairs), 0);
  // A parsed pair list may contain an all-null entry, even though AppendPair refuses one when
  // building.
  EXPECT_EQ(pairs[0].key, nullptr);
  EXPECT_EQ(pairs[0].value, nullptr);
  EXPECT_EQ(Str(pairs[1].key), "k");
  EXPECT_EQ(Str(pairs[1].value), "v");
  LRPC2MsgFreePairList(pairs, 1);
}

// ---------------------------------------------------------------------------

struct WriterCase {
  // call returns the code under test. code and after are the expected result and the expected
  // state afterwards.
  const char* name;
  std::function<int(LRPC2Message*)> call;
  int code;
  LRPC2MsgState after;
};

// Each case starts from a fresh data message. A case that breaks the message must leave it
// accepting nothing but freeing. A case that keeps it Building must still let it complete into an
// empty frame.
TEST(LRPC2MsgErrors, WriterFailuresAndTheStateTheyLeave) {
  static const char* const kList[] = {"a", nullptr};
  const WriterCase cases[] = {
      {"append with no list open", [](LRPC2Message* m) { return LRPC2MsgAppendListString(m, "a"); },
       kLRPC2MsgUnexpectedData, LRPC2MsgState::kBroken},
      {"blob append with no list open",
       [](LRPC2Message* m) { return LRPC2MsgAppendListBlob(m, "a", 1); }, kLRPC2MsgUnexpectedData,
       LRPC2MsgState::kBroken},
      {"string into a pair list",
       [](LRPC2Message* m) {
         // The Begin result is ignored; only the mismatched append's code and state are checked.
         LRPC2MsgBeginPairList(m);
         return LRPC2MsgAppendListString(m, "a");
       },
       kLRPC2MsgUnexpectedData, LRPC2MsgState::kBroken},
      {"pair into a list",
       [](LRPC2Message* m) {
         LRPC2MsgBeginList(m);
         return LRPC2MsgAppendPair(m, "k", "v");
       },
       kLRPC2MsgUnexpectedData, LRPC2MsgState::kBroken},
      {"append after the list was closed by an Add",
       [](LRPC2Message* m) {
         LRPC2MsgBeginList(m);
         // The Add closes the open list, so the append that follows has no list to join.
         LRPC2MsgAddInt32(m, 1);
         return LRPC2MsgAppendListString(m, "a");
       },
       kLRPC2MsgUnexpectedData, LRPC2MsgState::kBroken},
      {"pair of two nulls",
       [](LRPC2Message* m) {
         LRPC2MsgBeginPairList(m);
         // Two nulls return 202 and break the message, even though the same pair ends a static
         // pair array.
         return LRPC2MsgAppendPair(m, nullptr, nullptr);
       },
       kLRPC2MsgIncorrectType, LRPC2MsgState::kBroken},
      {"null string list leaves the message intact",
       [](LRPC2Message* m) { return LRPC2MsgAddStringList(m, nullptr); }, kLRPC2MsgUnexpectedData,
       LRPC2MsgState::kBuilding},
      {"null pair list leaves the message intact",
       [](LRPC2Message* m) { return LRPC2MsgAddPairList(m, nullptr); }, kLRPC2MsgUnexpectedData,
       LRPC2MsgState::kBuilding},
      {"write to a Complete message",
       [](LRPC2Message* m) {
         // Once Complete, a write returns kLRPC2MsgAtEnd and the message stays Complete.
         LRPC2MsgComplete(m);
         return LRPC2MsgAddInt32(m, 1);
       },
       kLRPC2MsgAtEnd, LRPC2MsgState::kComplete},
      {"Complete twice",
       [](LRPC2Message* m) {
         LRPC2MsgComplete(m);
         return LRPC2MsgComplete(m);
       },
       kLRPC2MsgAtEnd, LRPC2MsgState::kComplete},
      {"list to a Complete message",
       [](LRPC2Message* m) {
         LRPC2MsgComplete(m);
         return LRPC2MsgAddStringList(m, kList);
       },
       kLRPC2MsgAtEnd, LRPC2MsgState::kComplete},
      {"read from a Building message", [](LRPC2Message* m) { return LRPC2MsgGetInt32(m, nullptr); },
       kLRPC2MsgInvalid, LRPC2MsgState::kBuilding},
      {"type of a Building message",
       [](LRPC2Message* m) {
         // Reading the type of a message still being built returns kLRPC2MsgInvalid.
         uint16_t t;
         return LRPC2MsgGetType(m, &t);
       },
       kLRPC2MsgInvalid, LRPC2MsgState::kBuilding},
      {"one-way flag of a Building message",
       [](LRPC2Message* m) {
         int f;
         return LRPC2MsgIsOneWay(m, &f);
       },
       kLRPC2MsgInvalid, LRPC2MsgState::kBuilding},
      {"frame of a Building message",
       [](LRPC2Message* m) {
         // GetFrame reports 204 through its code and hands back an empty span.
         int code = 0;
         EXPECT_TRUE(LRPC2MsgGetFrame(m, &code).empty());
         return code;
       },
       kLRPC2MsgNotCompleted, LRPC2MsgState::kBuilding},
  };
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.name);
    LRPC2MessagePtr msg = Make();
    EXPECT_EQ(c.call(msg.get()), c.code);
    EXPECT_EQ(LRPC2MsgGetState(msg.get()), c.after);
    // In the Broken state, writes, Begin, appends, Complete and GetFrame all return
    // kLRPC2MsgInvalid.
    if (c.after == LRPC2MsgState::kBroken) {
      // A Broken message can only be freed.
      EXPECT_EQ(LRPC2MsgAddInt32(msg.get(), 1), kLRPC2MsgInvalid);
      EXPECT_EQ(LRPC2MsgBeginList(msg.get()), kLRPC2MsgInvalid);
      EXPECT_EQ(LRPC2MsgAppendListString(msg.get(), "a"), kLRPC2MsgInvalid);
      EXPECT_EQ(LRPC2MsgComplete(msg.get()), kLRPC2MsgInvalid);
      int code = 0;
      EXPECT_TRUE(LRPC2MsgGetFrame(msg.get(), &code).empty());
      EXPECT_EQ(code, kLRPC2MsgInvalid);
    }
    // A rejected null list and the refused reads must not have written anything: the frame is just
    // Head(51) and the end tag.
    if (c.after == LRPC2MsgState::kBuilding) {
      // Still usable.
      ASSERT_EQ(LRPC2MsgComplete(msg.get()), 0);
      EXPECT_EQ(FrameOf(msg.get()), Cat({Head(51), {0}}));
    }
  }
}

TEST(LRPC2MsgErrors, NullHandleIsInvalidEverywhere) {
  static const char* const kList[] = {nullptr};
  static const LRPC2MsgPair kPairs[] = {{nullptr, nullptr}};
  uint32_t u = 0;
  int32_t i = 0;
  uint8_t t = 0;
  uint16_t type = 0;
  int flag = 0;
  char* s = nullptr;
  void* d = nullptr;
  size_t n = 0;
  char** sl = nullptr;
  LRPC2MsgBlob* bl = nullptr;
  LRPC2MsgOwnedPair* pl = nullptr;
  uint32_t* arr = nullptr;
  // Every call is evaluated into one array. The loop reports the failing index, which identifies
  // the call in this list.
  const int codes[] = {LRPC2MsgAddBool(nullptr, 1),
                       LRPC2MsgAddInt32(nullptr, 1),
                       LRPC2MsgAddUInt32(nullptr, 1),
                       LRPC2MsgAddString(nullptr, "a"),
                       LRPC2MsgAddString2(nullptr, "a"),
                       LRPC2MsgAddBlob(nullptr, "a", 1),
                       LRPC2MsgAddStringList(nullptr, kList),
                       LRPC2MsgAddPairList(nullptr, kPairs),
                       LRPC2MsgBeginList(nullptr),
                       LRPC2MsgAppendListString(nullptr, "a"),
                       LRPC2MsgAppendListBlob(nullptr, "a", 1),
                       LRPC2MsgBeginPairList(nullptr),
                       LRPC2MsgAppendPair(nullptr, "a", "b"),
                       LRPC2MsgComplete(nullptr),
                       LRPC2MsgGetType(nullptr, &type),
                       LRPC2MsgPeekTag(nullptr, &t),
                       LRPC2MsgGetBool(nullptr, &u),
                       LRPC2MsgGetInt32(nullptr, &i),
                       LRPC2MsgGetUInt32(nullptr, &u),
                       LRPC2MsgGetString(nullptr, &s),
                       LRPC2MsgGetString2(nullptr, &s),
                       LRPC2MsgGetBlob(nullptr, &d, &n),
                       LRPC2MsgGetStringList(nullptr, &sl),
                       LRPC2MsgGetBlobList(nullptr, &bl),
                       LRPC2MsgGetPairList(nullptr, &pl),
                       LRPC2MsgGetInt32Array(nullptr, &arr, 2),
                       LRPC2MsgGetBoolArray(nullptr, &arr, 2),
                       LRPC2MsgIsOneWay(nullptr, &flag)};
  for (size_t k = 0; k < std::size(codes); ++k) EXPECT_EQ(codes[k], kLRPC2MsgInvalid) << k;
  int code = 0;
  EXPECT_TRUE(LRPC2MsgGetFrame(nullptr, &code).empty());
  EXPECT_EQ(code, kLRPC2MsgInvalid);
  // A null handle reports the Broken state rather than an error code.
  EXPECT_EQ(LRPC2MsgGetState(nullptr), LRPC2MsgState::kBroken);
  // Each free call must accept null, including FreeBuffer with a nonzero length.
  LRPC2MsgFree(nullptr);
  LRPC2MsgFreeString(nullptr, 1);
  LRPC2MsgFreeStringList(nullptr);
  LRPC2MsgFreeBlobList(nullptr, 1);
  LRPC2MsgFreePairList(nullptr, 1);
  LRPC2MsgFreeBuffer(nullptr, 5, 1);
}

// Create returns null with kLRPC2MsgInvalid for an id with no row, for a type above 0xFFFF (which
// would otherwise match kTypeData's row in its low 16 bits), for a null table, and for an empty
// table.
TEST(LRPC2MsgErrors, CreateNeedsATableRow) {
  const LRPC2MessageTable empty{0, nullptr};
  const struct {
    uint32_t type;
    const LRPC2MessageTable* table;
  } cases[] = {{32, &kTable}, {kTypeData + 0x10000, &kTable}, {kTypeData, nullptr}, {0, &empty}};
  for (const auto& c : cases) {
    int code = 0;
    EXPECT_EQ(LRPC2MsgCreate(c.type, c.table, 8, &code), nullptr) << c.type;
    EXPECT_EQ(code, kLRPC2MsgInvalid) << c.type;
  }
}

TEST(LRPC2MsgErrors, ReaderMismatchAndEnd) {
  // In order: a tag-4 string, a tag-5 string, int32 4, int32 5, end.
  const Bytes frame =
      Cat({Head(51), {4}, Text("s"), {5}, Text("t"), {2}, U32(4), {2}, U32(5), {0}});
  int code = -1;
  LRPC2MessagePtr m = Parse(frame, &code);
  ASSERT_EQ(code, 0);
  // Both outputs are seeded with non-zero sentinels, to show that a mismatch clears them.
  int32_t i = 99;
  char* s = reinterpret_cast<char*>(1);
  // Wrong kinds report 202 and leave the cursor and clear the output.
  EXPECT_EQ(LRPC2MsgGetInt32(m.get(), &i), kLRPC2MsgIncorrectType);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(LRPC2MsgGetString2(m.get(), &s), kLRPC2MsgIncorrectType);
  EXPECT_EQ(s, nullptr);
  ASSERT_EQ(LRPC2MsgGetString(m.get(), &s), 0);
  EXPECT_EQ(Str(StringPtr(s).get()), "s");
  // Tag 5 does not satisfy GetString: the two string kinds are not interchangeable.
  EXPECT_EQ(LRPC2MsgGetString(m.get(), &s), kLRPC2MsgIncorrectType);
  ASSERT_EQ(LRPC2MsgGetString2(m.get(), &s), 0);
  EXPECT_EQ(Str(StringPtr(s).get()), "t");
  // An array that fails part-way returns nothing and leaves the cursor.
  uint32_t* arr = reinterpret_cast<uint32_t*>(1);
  // Only two int32 fields remain, so asking for three returns kLRPC2MsgAtEnd with a null array.
  // GetInt32 below still reads 4, so the cursor did not move.
  EXPECT_EQ(LRPC2MsgGetInt32Array(m.get(), &arr, 3), kLRPC2MsgAtEnd);
  EXPECT_EQ(arr, nullptr);
  EXPECT_EQ(LRPC2MsgGetBoolArray(m.get(), &arr, 1), kLRPC2MsgIncorrectType);
  // A count of 0 succeeds without allocating and leaves the output null.
  EXPECT_EQ(LRPC2MsgGetInt32Array(m.get(), &arr, 0), 0);
  EXPECT_EQ(arr, nullptr);
  ASSERT_EQ(LRPC2MsgGetInt32(m.get(), &i), 0);
  EXPECT_EQ(i, 4);
  // A null output discards the 5 while still consuming it.
  ASSERT_EQ(LRPC2MsgGetInt32(m.get(), nullptr), 0);  // discarded
  // At the end every getter says so, repeatedly.
  for (int k = 0; k < 2; ++k) {
    // Reaching the end does not change state, so a second round of getters gets the same code.
    EXPECT_EQ(LRPC2MsgGetInt32(m.get(), &i), kLRPC2MsgAtEnd);
    EXPECT_EQ(LRPC2MsgGetString(m.get(), &s), kLRPC2MsgAtEnd);
    EXPECT_EQ(LRPC2MsgGetBool(m.get(), nullptr), kLRPC2MsgAtEnd);
  }
}

// ---------------------------------------------------------------------------

TEST(LRPC2MsgParse, RejectsMalformedFrames) {
  // Each frame must make Parse return null with 205. "type only" lacks an end tag. In "end tag
  // inside a value", the trailing 0 is the third of four int32 bytes, not a terminator. The list
  // count 0xFFFFFFFF is the absent marker, which is not a valid count.
  const struct {
    const char* name;
    Bytes frame;
  } cases[] = {
      {"end tag followed by one more byte", Cat({Head(51), {0, 0}})},
      {"no end tag", Cat({Head(51), {2}, U32(1)})},
      {"type only", Head(51)},
      {"tag 9", Cat({Head(51), {9, 0}})},
      {"shorter than the header and type", {0, 0, 0, 0, 0, 0, 0, 0, 51}},
      {"shorter than the header", {0, 0, 0}},
      {"bool without its byte", Cat({Head(51), {1}})},
      {"int32 cut", Cat({Head(51), {2, 1, 2, 0}})},
      {"string longer than the frame", Cat({Head(51), {4}, U32(5), {'a', 'b', 0}})},
      {"blob length cut", Cat({Head(51), {6, 1, 0, 0}})},
      {"list with fewer items than counted", Cat({Head(51), {7}, U32(2), Text("a"), {0}})},
      {"list count 0xFFFFFFFF", Cat({Head(51), {7}, kAbsent, {0}})},
      {"pair list with half a pair", Cat({Head(51), {8}, U32(1), Text("k"), {0}})},
      {"end tag inside a value is not the end", Cat({Head(51), {2, 0, 0, 0}})},
      // Texts are handed out NUL-terminated: a NUL inside would cut them.
      {"string with a NUL inside", Cat({Head(51), {4}, Text(std::string("ro\0ot", 5)), {0}})},
      {"second-kind string with a NUL inside",
       Cat({Head(51), {5}, Text(std::string("\0", 1)), {0}})},
      {"pair-list key with a NUL inside",
       Cat({Head(51), {8}, U32(1), Text(std::string("k\0", 2)), Text("v"), {0}})},
      {"pair-list value with a NUL inside",
       Cat({Head(51), {8}, U32(1), Text("k"), Text(std::string("v\0w", 3)), {0}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int code = 0;
    EXPECT_EQ(Parse(c.frame, &code), nullptr);
    EXPECT_EQ(code, kLRPC2MsgInvalid);
  }
  int code = 0;
  // A null buffer is rejected even when the size is nonzero, and a zero size is rejected even with
  // a valid buffer.
  EXPECT_EQ(LRPC2MsgParse(nullptr, 11, 1, &kTable, 8, &code), nullptr);
  EXPECT_EQ(code, kLRPC2MsgInvalid);
  Bytes valid = Cat({Head(51), {0}});
  EXPECT_EQ(LRPC2MsgParse(valid.data(), 0, 1, &kTable, 8, &code), nullptr);
  EXPECT_EQ(code, kLRPC2MsgInvalid);
}

// The one-way flag comes from the table row of the parsed type. Parse, unlike Create, accepts a
// type with no row (4242) or no table at all, and reports one-way 0.
TEST(LRPC2MsgParse, FlagsComeFromTheTableAndHeaderSizeIsHonoured) {
  const struct {
    Bytes frame;
    size_t headerSize;
    const LRPC2MessageTable* table;
    uint16_t type;
    int oneWay;
  } cases[] = {
      {Cat({Head(900), {0}}), 8, &kTable, 900, 1},
      {Cat({Head(51), {0}}), 8, &kTable, 51, 0},
      {Cat({Head(4242), {0}}), 8, &kTable, 4242, 0},  // no row: no flags
      {Cat({Head(900), {0}}), 8, nullptr, 900, 0},
      {{0x84, 0x03, 3, 9, 0, 0, 0, 0}, 0, &kTable, 900, 1},
  };
  // With header size 0 the type word comes first: 0x84,0x03 low byte first is 900. A uint32 field
  // of 9 and the end tag follow.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    int code = -1;
    LRPC2MessagePtr m(LRPC2MsgParse(const_cast<uint8_t*>(c.frame.data()), c.frame.size(), 1,
                                    c.table, c.headerSize, &code));
    ASSERT_EQ(code, 0);
    uint16_t type = 0;
    ASSERT_EQ(LRPC2MsgGetType(m.get(), &type), 0);
    EXPECT_EQ(type, c.type);
    int oneWay = -1;
    ASSERT_EQ(LRPC2MsgIsOneWay(m.get(), &oneWay), 0);
    EXPECT_EQ(oneWay, c.oneWay);
  }
}

// Ownership passes only when Parse succeeds. After the tag-9 rejection the test must free the
// buffer itself. After success, LRPC2MsgFree releases it, so the test does not.
TEST(LRPC2MsgParse, AdoptedBufferChangesHandsOnlyOnSuccess) {
  // Under the sanitizer build a double free or a leak here fails the test.
  const Bytes bad = Cat({Head(51), {9}});
  void* heap = std::malloc(bad.size());
  std::memcpy(heap, bad.data(), bad.size());
  int code = 0;
  EXPECT_EQ(LRPC2MsgParse(heap, bad.size(), 0, &kTable, 8, &code), nullptr);
  EXPECT_EQ(code, kLRPC2MsgInvalid);
  std::free(heap);  // still ours

  const Bytes good = Cat({Head(501), {4}, Text("pw"), {0}});
  heap = std::malloc(good.size());
  std::memcpy(heap, good.data(), good.size());
  LRPC2MsgFree(LRPC2MsgParse(heap, good.size(), 0, &kTable, 8, &code));
  EXPECT_EQ(code, 0);
}

// A frame holding every kind of field, for the corruption tests.
Bytes RichFrame() {
  LRPC2MessagePtr msg = Make(kTypeData);
  BuildEveryKind(msg.get());
  // Ends the frame with a non-empty pair list, so the corruption tests also cut and flip bytes
  // inside a pair list.
  EXPECT_EQ(LRPC2MsgBeginPairList(msg.get()), 0);
  EXPECT_EQ(LRPC2MsgAppendPair(msg.get(), "a", "b"), 0);
  EXPECT_EQ(LRPC2MsgComplete(msg.get()), 0);
  return FrameOf(msg.get());
}

// Every proper prefix, from 1 byte to one byte short, either lacks the end tag or stops inside a
// value, and must be rejected with 205.
TEST(LRPC2MsgCorruption, EveryTruncationIsRejected) {
  const Bytes frame = RichFrame();
  for (size_t cut = 1; cut < frame.size(); ++cut) {
    const Bytes part(frame.begin(), frame.begin() + cut);
    int code = 0;
    EXPECT_EQ(Parse(part, &code), nullptr) << cut;
    EXPECT_EQ(code, kLRPC2MsgInvalid) << cut;
  }
}

// Each byte is flipped with four masks: the lowest bit, a middle bit, the top bit and all bits. A
// parse either fails with 205 or yields a message that walks cleanly to its end.
TEST(LRPC2MsgCorruption, FlippedBytesParseFullyOrNotAtAll) {
  // A frame that survives validation must read to its end tag with the
  // getter its tags ask for; one that does not is rejected with 205.
  const Bytes frame = RichFrame();
  for (size_t pos = 0; pos < frame.size(); ++pos) {
    for (uint8_t mask : {0x01, 0x08, 0x80, 0xFF}) {
      Bytes bad = frame;
      bad[pos] ^= mask;
      int code = -1;
      LRPC2MessagePtr m = Parse(bad, &code);
      if (m == nullptr) {
        EXPECT_EQ(code, kLRPC2MsgInvalid) << pos;
        continue;
      }
      for (bool blobLists : {false, true}) {
        // A fresh parse for each walk, because walking moves the cursor. The walk is run once for
        // each value of its flag.
        LRPC2MessagePtr again = Parse(bad, &code);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(lrpc2_testing::WalkAllFields(again.get(), blobLists).code, kLRPC2MsgAtEnd)
            << "byte " << pos << " mask " << int(mask);
      }
    }
  }
}

// A NUL inside a list item makes the list unreadable as text, but not invalid, unlike a NUL in a
// top-level string.
TEST(LRPC2MsgParse, ListItemWithANulIsNotTextButStillABlob) {
  const Bytes frame =
      Cat({Head(51), {7}, U32(2), Text("a"), Text(std::string("b\0c", 3)), {2}, U32(7), {0}});
  int code = -1;
  LRPC2MessagePtr msg = Parse(frame, &code);
  ASSERT_NE(msg, nullptr);
  char** strings = nullptr;
  // The failure returns 202, leaves the output null and does not move the cursor.
  EXPECT_EQ(LRPC2MsgGetStringList(msg.get(), &strings), kLRPC2MsgIncorrectType);
  EXPECT_EQ(strings, nullptr);
  // The cursor stayed before the list.
  LRPC2MsgBlob* blobs = nullptr;
  ASSERT_EQ(LRPC2MsgGetBlobList(msg.get(), &blobs), 0);
  EXPECT_EQ(std::string(static_cast<char*>(blobs[1].data), blobs[1].length),
            std::string("b\0c", 3));
  LRPC2MsgFreeBlobList(blobs, 0);
  int32_t after = 0;
  // The int32 after the list is reached, so the blob-list read consumed exactly the list.
  EXPECT_EQ(LRPC2MsgGetInt32(msg.get(), &after), 0);
  EXPECT_EQ(after, 7);
}

// ---------------------------------------------------------------------------

TEST(LRPC2MsgLimits, NoFrameGoesPastTheMaximumEitherWay) {
  // Header and type (10 bytes), blob tag and length (5), end tag (1).
  constexpr size_t kOverhead = 10 + 5 + 1;
  // Sized so that header and type, blob tag and length, the blob itself and the end tag total
  // exactly kLRPC2MaxFrameSize.
  const std::string fill(kLRPC2MaxFrameSize - kOverhead, 'x');
  const struct {
    // Each case is the number of bytes beyond the blob that just fits, with the expected results
    // of Add and of Complete.
    size_t extra;   // bytes past the blob that just fits
    int added;      // result of adding the blob
    int completed;  // result of completing the message after it
  } cases[] = {
      {0, 0, 0},
      {1, 0, kLRPC2MsgUnexpectedData},  // the end tag no longer fits
      {2, kLRPC2MsgUnexpectedData, kLRPC2MsgInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    std::string blob = fill + std::string(c.extra, 'y');
    LRPC2MessagePtr msg = Make();
    EXPECT_EQ(LRPC2MsgAddBlob(msg.get(), blob.data(), blob.size()), c.added);
    EXPECT_EQ(LRPC2MsgComplete(msg.get()), c.completed);
    // With extra 0 the frame is exactly at the limit. With extra 1, Add succeeds but Complete
    // breaks the message. With extra 2, Add breaks it and Complete then reports kLRPC2MsgInvalid.
    if (c.completed == 0) {
      EXPECT_EQ(FrameOf(msg.get()).size(), kLRPC2MaxFrameSize);
    } else {
      EXPECT_EQ(LRPC2MsgGetState(msg.get()), LRPC2MsgState::kBroken);
    }
  }

  // The same sizes on the receiving side.
  Bytes frame =
      Cat({Head(51), {6}, U32(uint32_t(fill.size())), Bytes(fill.begin(), fill.end()), {0}});
  // The received frame, built by hand, is exactly at the limit and must parse.
  ASSERT_EQ(frame.size(), kLRPC2MaxFrameSize);
  int code = -1;
  EXPECT_NE(Parse(frame, &code), nullptr);
  // Adds a byte before the end tag, making the frame one byte over the limit.
  frame.insert(frame.end() - 1, 'y');
  // The blob length starts at offset 11, after 8 header bytes, the 2 type bytes and tag 6. Raising
  // its lowest byte keeps the length consistent with the content, so only the total size is at
  // fault.
  frame[11] += 1;  // the blob's length, so that only the size is wrong
  EXPECT_EQ(Parse(frame, &code), nullptr);
  EXPECT_EQ(code, kLRPC2MsgInvalid);

  // A header that alone would pass the limit.
  EXPECT_EQ(LRPC2MsgCreate(kTypeData, &kTable, kLRPC2MaxFrameSize, &code), nullptr);
  // A header as large as the maximum leaves no room for the type and end tag. Create reports 201
  // here rather than 205.
  EXPECT_EQ(code, kLRPC2MsgUnexpectedData);
}

// VQM_CHECK must abort and print its failed expression even when assert() is compiled out. The
// parentheses are escaped because the death-test pattern is a regular expression.
TEST(LRPC2Invariants, ABrokenInvariantAbortsInReleaseBuildsToo) {
  // The tests build with NDEBUG (assert() is off) unless configured Debug.
  EXPECT_DEATH(VQM_CHECK(sizeof(int) == 1), "internal check failed: sizeof\\(int\\) == 1");
}

// ---------------------------------------------------------------------------

TEST(LRPC2MessageTable, BisectionFindsEveryRowAndNothingElse) {
  // Each row must be found by its own id, and the returned pointer must be that very row, not a
  // copy.
  for (const LRPC2MessageRow& row : lrpc2_testing::kRows)
    EXPECT_EQ(LRPC2MessageTableFind(&kTable, row.id), &row) << row.id;
  // Ids that fall between and around the rows, including 50 and 52 on either side of 51, must find
  // nothing.
  for (uint32_t id : {1u, 4u, 50u, 52u, 899u, 901u, UINT32_MAX})
    EXPECT_EQ(LRPC2MessageTableFind(&kTable, id), nullptr) << id;
  // An empty table and a null table both return null.
  const LRPC2MessageTable empty{0, nullptr};
  EXPECT_EQ(LRPC2MessageTableFind(&empty, 0), nullptr);
  EXPECT_EQ(LRPC2MessageTableFind(nullptr, 0), nullptr);
}

// Only codes 200 to 205 have texts. Success (0), the neighbours 199 and 206, negative codes and
// others return null.
TEST(LRPC2MsgErrorText, TextsOfEveryCode) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {200, "Out of memory"},
      {201, "Unexpected data"},
      {202, "Incorrect data type"},
      {203, "At end of message"},
      {204, "Message not completed"},
      {205, "Message invalid"},
      {0, nullptr},
      {199, nullptr},
      {206, nullptr},
      {-1, nullptr},
      {405, nullptr},
  };
  // Str lets a null text compare equal to an expected null.
  for (const auto& c : cases) EXPECT_EQ(Str(LRPC2MsgErrorText(c.code)), Str(c.text)) << c.code;
}

}  // namespace
