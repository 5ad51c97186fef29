// The shared message catalogue: lookups through the codec, and the properties
// of the rows that the rest of the system relies on.
#include "qmproto/message_table.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const LRPC2MessageRow* Find(uint32_t id) { return LRPC2MessageTableFind(&kQmMessageTable, id); }

TEST(QmMessageTable, EveryRowIsFoundAndGapsAreNot) {
  EXPECT_EQ(Find(0), &kQmMessageRows[0]);
  EXPECT_EQ(Find(1501), &kQmMessageRows[59]);
  for (const LRPC2MessageRow& row : kQmMessageRows) EXPECT_EQ(Find(row.id), &row) << row.name;
  for (uint32_t id : {4u, 9u, 11u, 32u, 44u, 202u, 499u, 1502u, 9999u, 65535u, 0xFFFFFFFFu})
    EXPECT_EQ(Find(id), nullptr) << id;
}

TEST(QmMessageTable, RowsThatCarryRules) {
  const LRPC2MessageRow* start11 = Find(201);
  ASSERT_NE(start11, nullptr);
  EXPECT_STREQ(start11->name, "QMSessionStart11");
  // Ids 33..39 are the session-start revisions 4..10.
  for (uint32_t k = 0; k <= 6; ++k) {
    const LRPC2MessageRow* row = Find(33 + k);
    ASSERT_NE(row, nullptr) << 33 + k;
    EXPECT_EQ(row->name, "QMSessionStart" + std::to_string(k + 4));
  }
  // Every request gets a reply: a one-way row would make the shell skip
  // reading the daemon's answer and misread the next one.
  for (const LRPC2MessageRow& row : kQmMessageRows)
    EXPECT_EQ(row.flags & kLRPC2FlagOneWay, 0u) << row.name;
  // Password data is wiped when its messages are freed.
  for (uint32_t id : {500u, 501u, 1500u, 1501u}) {
    const LRPC2MessageRow* row = Find(id);
    ASSERT_NE(row, nullptr) << id;
    EXPECT_EQ(row->flags, kLRPC2FlagSensitive) << id;
  }
}

}  // namespace
