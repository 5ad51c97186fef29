/*
 * Builder and Reader wrap the LRPC2 codec calls one field at a time. Each call's result goes
 * through Check, which keeps the first nonzero code and passes every nonzero code to the optional
 * hook. Builder owns the message it creates until Finish moves it out. Reader only borrows the
 * message it walks, so the message must outlive the reader. Both encode a 64-bit value as two
 * 32-bit fields, high half first.
 */
#include "qmproto/fields.h"

#include <utility>

#include "qmproto/message_table.h"

namespace qmproto {

Builder::Builder(uint32_t type, ErrorHook onError) : onError_(onError) {
  int code = 0;
  msg_.reset(LRPC2MsgCreate(type, &kQmMessageTable, kLRPC2HeaderSize, &code));
  // Create reports a nonzero code exactly when it returns null; the adds
  // that follow then fail on the null handle and Finish gives null.
  Check(code);
}

// The first failure stays in code_ even when later calls fail too. code_ is set before the hook
// runs, so a hook that throws still leaves the code recorded.
Builder& Builder::Check(int code) {
  if (code == 0) return *this;
  if (code_ == 0) code_ = code;
  if (onError_) onError_(code);
  return *this;
}

Builder& Builder::Bool(bool v) { return Check(LRPC2MsgAddBool(msg_.get(), v ? 1 : 0)); }
Builder& Builder::Int32(int32_t v) { return Check(LRPC2MsgAddInt32(msg_.get(), v)); }
Builder& Builder::UInt32(uint32_t v) { return Check(LRPC2MsgAddUInt32(msg_.get(), v)); }

Builder& Builder::UInt64(uint64_t v) {
  // For 0x0102030405060708, 0x01020304 is added first and 0x05060708 second.
  UInt32(static_cast<uint32_t>(v >> 32));
  return UInt32(static_cast<uint32_t>(v & 0xFFFFFFFFu));
}

Builder& Builder::String(const char* v) { return Check(LRPC2MsgAddString(msg_.get(), v)); }

Builder& Builder::Blob(const void* data, size_t length) {
  return Check(LRPC2MsgAddBlob(msg_.get(), data, length));
}

LRPC2MessagePtr Builder::Finish() {
  Check(LRPC2MsgComplete(msg_.get()));
  // Any earlier failure, including one at creation, drops the message even when Complete itself
  // succeeded.
  if (code_ != 0) msg_.reset();
  return std::move(msg_);
}

void Reader::Check(int code) {
  if (code == 0) return;
  if (code_ == 0) code_ = code;
  if (onError_) onError_(code);
}

bool Reader::Bool() {
  uint32_t v = 0;
  Check(LRPC2MsgGetBool(msg_, &v));
  return v != 0;
}

int32_t Reader::Int32() {
  int32_t v = 0;
  Check(LRPC2MsgGetInt32(msg_, &v));
  return v;
}

uint32_t Reader::UInt32() {
  uint32_t v = 0;
  Check(LRPC2MsgGetUInt32(msg_, &v));
  return v;
}

uint64_t Reader::UInt64() {
  uint64_t hi = UInt32();
  // The high half is read in its own statement because the evaluation order of the two operands of
  // | is unspecified. That keeps the high field first on the wire.
  return hi << 32 | UInt32();
}

std::optional<std::string> Reader::String() {
  char* s = nullptr;
  Check(LRPC2MsgGetString(msg_, &s));
  // A read that fails also leaves s null, so a wrong-kind field and an absent string both give
  // nullopt; code() tells the two apart.
  if (!s) return std::nullopt;
  std::string out(s);
  // The copy is taken before the codec's buffer is handed back to its own free routine.
  LRPC2MsgFreeString(s, 0);
  return out;
}

std::optional<std::string> Reader::Blob() {
  void* data = nullptr;
  size_t length = 0;
  Check(LRPC2MsgGetBlob(msg_, &data, &length));
  if (!data) return std::nullopt;
  // The blob is built from its length, so embedded NUL bytes survive, for example "a\0b" of length
  // 3.
  std::string out(static_cast<const char*>(data), length);
  LRPC2MsgFreeBuffer(data, length, 0);
  return out;
}

bool Reader::AtEnd() const {
  uint8_t tag = 0xFF;
  // When the peek itself fails, the reader reports the end, so a loop on AtEnd stops on an
  // unreadable message.
  return LRPC2MsgPeekTag(msg_, &tag) != 0 || tag == kLRPC2TagEnd;
}

}  // namespace qmproto
