#include "qmproto/session_data.h"

#include <cstring>

#include "lrpc2/message.h"
#include "qmproto/message_table.h"

namespace qmproto {
namespace {

template <typename T>
char* Put(char* at, T value) {
  std::memcpy(at, &value, sizeof value);
  return at + sizeof value;
}

}  // namespace

void WriteSessionDataHead(std::span<char, kSessionDataHead> out, int32_t wireType,
                          uint32_t length) {
  char* p = out.data();
  p = Put<uint32_t>(p, kLRPC2Magic);
  p = Put<uint32_t>(p, static_cast<uint32_t>(kSessionDataHead + length + kSessionDataTail));
  p = Put<uint16_t>(p, static_cast<uint16_t>(kMsgQMSessionData2));
  p = Put<uint8_t>(p, kLRPC2TagInt32);
  p = Put<int32_t>(p, wireType);
  p = Put<uint8_t>(p, kLRPC2TagBlob);
  Put<uint32_t>(p, length);
}

void WriteSessionDataTail(std::span<char, kSessionDataTail> out, uint64_t sequence) {
  char* p = out.data();
  p = Put<uint8_t>(p, kLRPC2TagUInt32);
  p = Put<uint32_t>(p, static_cast<uint32_t>(sequence >> 32));
  p = Put<uint8_t>(p, kLRPC2TagUInt32);
  p = Put<uint32_t>(p, static_cast<uint32_t>(sequence & 0xFFFFFFFFu));
  Put<uint8_t>(p, kLRPC2TagEnd);
}

}  // namespace qmproto
