#include "daemon/data_frame.h"

#include <cstring>

#include "lrpc2/message.h"
#include "qmproto/message_table.h"

namespace qmd {
namespace {

// Field tags of the codec.
constexpr unsigned char kTagEnd = 0, kTagInt32 = 2, kTagUInt32 = 3, kTagBlob = 6;

uint32_t Word(const unsigned char* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

bool ReadSessionDataFrame(std::span<const unsigned char> frame, SessionDataFields* out) {
  // type, tag + int32, tag + length, (data), tag + uint32 twice, end tag
  constexpr size_t kFixed = kLRPC2HeaderSize + 2 + 5 + 5 + 10 + 1;
  if (frame.size() < kFixed) return false;
  const unsigned char* p = frame.data() + kLRPC2HeaderSize;
  uint16_t type = 0;
  std::memcpy(&type, p, sizeof type);
  if (type != kMsgQMSessionData2 || p[2] != kTagInt32 || p[7] != kTagBlob) return false;
  uint32_t length = Word(p + 8);
  // A null blob (length all ones) is rare: the general parser takes it.
  if (length != frame.size() - kFixed) return false;
  const unsigned char* tail = p + 12 + length;
  if (tail[0] != kTagUInt32 || tail[5] != kTagUInt32 || tail[10] != kTagEnd) return false;
  int32_t wire = 0;
  std::memcpy(&wire, p + 3, sizeof wire);
  out->wire = wire;
  out->data = std::string_view(reinterpret_cast<const char*>(p + 12), length);
  out->seq = static_cast<uint64_t>(Word(tail + 1)) << 32 | Word(tail + 6);
  return true;
}

}  // namespace qmd
