// The chain against values computed independently (Python's hashlib over the
// byte layout written out by hand), so a slip in field order, width or
// endianness shows here rather than in a reviewer's verification.
#include "store/chain.h"

#include <gtest/gtest.h>

#include <string>

namespace qmd::store {
namespace {

std::string Hex(const ChainHash& h) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : h) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::span<const unsigned char> Bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(Chain, MatchesIndependentVector) {
  const std::string guid = "00112233-4455-6677-8899-aabbccddeeff";
  ChainHash h0 = ChainStart(guid);
  EXPECT_EQ(Hex(h0), "ffdcbcc499b225570743f03501c25d73c0a1aaa38afbe77cd96f0765635646c0");
  ChainHash h1 = ChainNext(h0, 1, 1000, 1, 1, Bytes("hi"));
  EXPECT_EQ(Hex(h1), "fed441eaed68a2fea302d9f0d97d5c5904180cd558d85fa98714abb0ad7bd4c4");
  ChainHash h2 = ChainNext(h1, 2, 2000, 2, 0, Bytes(""));
  EXPECT_EQ(Hex(h2), "fde256f2080c4fb221a48073e56039fbb75ba26a20b68da52279a43f2776fd61");
  EXPECT_EQ(Hex(ChainSeal(h2, 3000, 2)),
            "6d30fd5168423bb59d75993afe106f3806a393da799ae5267a6e363f0d23352e");
  // A session without events is sealed over its start hash.
  EXPECT_EQ(Hex(ChainSeal(h0, 5, 0)),
            "14ce019e71fabcea4ecb5c3ef92d588bf559b97fe9539dc415f4563a4edd4a0d");
}

}  // namespace
}  // namespace qmd::store
