// One request builder and one reply reader over the LRPC2 codec, used by
// both ends of the protocol.
//
// Fields go out and come back in the order the other side expects; the codec
// checks tags, not meaning, so a reordered or missing field is noticed only
// as a misread of what follows. Every codec result passes through the
// caller's choice of error handling: with an `ErrorHook` (for instance one
// that throws) the hook sees each failure where it happens; without one the
// first failure is kept and read from code() once the fields are done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "lrpc2/message.h"

namespace qmproto {

// Called with every nonzero codec result. It may throw; when it returns, the
// builder or reader carries on and keeps the first code.
using ErrorHook = void (*)(int code);

// A message of one catalogue type, built field by field.
class Builder {
 public:
  explicit Builder(uint32_t type, ErrorHook onError = nullptr);
  Builder(Builder&&) noexcept = default;
  Builder& operator=(Builder&&) noexcept = default;

  Builder& Bool(bool v);
  Builder& Int32(int32_t v);
  Builder& UInt32(uint32_t v);
  // Two uint32 fields, high half first: the protocol has no 64-bit kind.
  Builder& UInt64(uint64_t v);
  // Null is an absent string, "" a present empty one.
  Builder& String(const char* v);
  Builder& String(const std::string& v) { return String(v.c_str()); }
  // Null data is an absent blob whatever the length.
  Builder& Blob(const void* data, size_t length);

  // The Complete message, or null when any step failed.
  LRPC2MessagePtr Finish();
  // 0, or the first codec result that failed.
  int code() const { return code_; }

 private:
  Builder& Check(int code);

  LRPC2MessagePtr msg_;
  ErrorHook onError_;
  int code_ = 0;
};

// Reads a Complete message's fields in order. A failed read gives the zero
// value (or nullopt) and the reader goes on with the next field.
class Reader {
 public:
  explicit Reader(LRPC2Message* msg, ErrorHook onError = nullptr) : msg_(msg), onError_(onError) {}

  bool Bool();
  int32_t Int32();
  uint32_t UInt32();
  uint64_t UInt64();  // two uint32 fields, high half first
  // Absent is nullopt; present and empty is "".
  std::optional<std::string> String();
  std::optional<std::string> Blob();
  // True when no field is left (also for a message that cannot be read).
  bool AtEnd() const;

  int code() const { return code_; }
  bool ok() const { return code_ == 0; }

 private:
  void Check(int code);

  LRPC2Message* msg_;
  ErrorHook onError_;
  int code_ = 0;
};

}  // namespace qmproto
