// The shared message catalogue: lookups, and the properties of the rows that
// the rest of the system relies on.
#include "lrpc2_message_table.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The lookups are constexpr, so the table's shape is checked at build time.
static_assert(QmMessageRow(0) == &kQmMessageRows[0]);
static_assert(QmMessageRow(1501) == &kQmMessageRows[59]);
static_assert(QmMessageRow(32) == nullptr);
static_assert(QmMessageName(201) == "QMSessionStart11");
static_assert(QmMessageName(9999) == "unknown");

TEST(QmMessageTable, EveryRowIsFoundByBothLookupsAndGapsAreNot) {
  for (const LRPC2MessageRow& row : kQmMessageRows) {
    EXPECT_EQ(QmMessageRow(row.id), &row) << row.name;
    // The codec's own search over the same table must agree.
    EXPECT_EQ(LRPC2MessageTableFind(&kQmMessageTable, row.id), &row) << row.name;
  }
  for (uint32_t id : {4u, 9u, 11u, 32u, 44u, 202u, 499u, 1502u, 65535u, 0xFFFFFFFFu}) {
    EXPECT_EQ(QmMessageRow(id), nullptr) << id;
    EXPECT_EQ(LRPC2MessageTableFind(&kQmMessageTable, id), nullptr) << id;
  }
}

TEST(QmMessageTable, RowsThatCarryRules) {
  // Ids 33..39 are the session-start revisions 4..10.
  for (uint32_t k = 0; k <= 6; ++k)
    EXPECT_EQ(QmMessageName(33 + k), "QMSessionStart" + std::to_string(k + 4));
  // Every request gets a reply: a one-way row would make the shell skip
  // reading the daemon's answer and misread the next one.
  for (const LRPC2MessageRow& row : kQmMessageRows)
    EXPECT_EQ(row.flags & kLRPC2FlagOneWay, 0u) << row.name;
  // Password data is wiped when its messages are freed.
  for (uint32_t id : {500u, 501u, 1500u, 1501u})
    EXPECT_EQ(QmMessageRow(id)->flags, kLRPC2FlagSensitive) << id;
}

}  // namespace
