// Helpers shared by the lrpc2 unit tests and fuzz targets: a small message
// table, byte-string builders for hand-written frames, and a walker that
// reads every field of a message with every getter that applies, the way a
// careless reader would.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "lrpc2/message.h"

namespace lrpc2_testing {

inline constexpr uint32_t kTypePing = 10;
inline constexpr uint32_t kTypeData = 51;
inline constexpr uint32_t kTypeSecret = 501;
inline constexpr uint32_t kTypeOneWay = 900;

inline constexpr LRPC2MessageRow kRows[] = {
    {0, "DISCONNECT", 0},
    {3, "_ProcessAuthChallenge2", 0},
    {kTypePing, "QMPing", 0},
    {kTypeData, "QMSessionData2", 0},
    {kTypeSecret, "NSSGetPasswdDataByUID", kLRPC2FlagSensitive},
    {kTypeOneWay, "OneWayForTest", kLRPC2FlagOneWay},
};
inline constexpr LRPC2MessageTable kTable{static_cast<uint32_t>(std::size(kRows)), kRows};

// Builders for frames written out byte by byte, independent of the codec
// under test. U32 is little-endian: the tests that use it assert a
// little-endian host.
using Bytes = std::vector<uint8_t>;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes U32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Result of a walk: the code that stopped it and how many fields were read.
struct WalkResult {
  int code = 0;
  int fields = 0;
};

// Reads fields until the end tag or an error. Before each field a getter of
// the wrong kind is tried (it must fail without moving the cursor). Lists
// are read as strings (as blobs when an item is not text), or as blobs with
// `blobLists`. Every result is freed.
inline WalkResult WalkAllFields(LRPC2Message* msg, bool blobLists) {
  WalkResult result;
  for (;;) {
    uint8_t tag = 0;
    if ((result.code = LRPC2MsgPeekTag(msg, &tag)) != 0) return result;
    if (tag == kLRPC2TagEnd) {
      // Every getter reports the end without consuming it.
      result.code = LRPC2MsgGetInt32(msg, nullptr);
      return result;
    }
    // A wrong-kind getter first.
    if (tag == kLRPC2TagBool) {
      char* text = nullptr;
      if (LRPC2MsgGetString(msg, &text) != kLRPC2MsgIncorrectType || text != nullptr) std::abort();
    } else {
      uint32_t value = 7;
      if (LRPC2MsgGetBool(msg, &value) != kLRPC2MsgIncorrectType || value != 0) std::abort();
    }
    int rc = 0;
    switch (static_cast<LRPC2Tag>(tag)) {
      case kLRPC2TagEnd: break;
      case kLRPC2TagBool: {
        uint32_t* values = nullptr;
        if (LRPC2MsgGetBoolArray(msg, &values, 2) == 0) {
          std::free(values);
          result.fields += 2;
          continue;
        }
        uint32_t v = 0;
        rc = LRPC2MsgGetBool(msg, &v);
        break;
      }
      case kLRPC2TagInt32: {
        uint32_t* values = nullptr;
        if (LRPC2MsgGetInt32Array(msg, &values, 2) == 0) {
          std::free(values);
          result.fields += 2;
          continue;
        }
        int32_t v = 0;
        rc = LRPC2MsgGetInt32(msg, &v);
        break;
      }
      case kLRPC2TagUInt32: {
        uint32_t v = 0;
        rc = LRPC2MsgGetUInt32(msg, &v);
        break;
      }
      case kLRPC2TagString: {
        char* text = nullptr;
        rc = LRPC2MsgGetString(msg, &text);
        LRPC2MsgFreeString(text, 1);
        break;
      }
      case kLRPC2TagString2: {
        char* text = nullptr;
        rc = LRPC2MsgGetString2(msg, &text);
        LRPC2MsgFreeString(text, 0);
        break;
      }
      case kLRPC2TagBlob: {
        void* data = nullptr;
        size_t length = 0;
        rc = LRPC2MsgGetBlob(msg, &data, &length);
        LRPC2MsgFreeBuffer(data, length, 1);
        break;
      }
      case kLRPC2TagList:
        if (blobLists) {
          LRPC2MsgBlob* list = nullptr;
          rc = LRPC2MsgGetBlobList(msg, &list);
          LRPC2MsgFreeBlobList(list, 1);
        } else {
          char** list = nullptr;
          rc = LRPC2MsgGetStringList(msg, &list);
          LRPC2MsgFreeStringList(list);
          // An item holding a NUL is not text; the list is still there to
          // be read as blobs.
          if (rc == kLRPC2MsgIncorrectType) {
            LRPC2MsgBlob* blobs = nullptr;
            rc = LRPC2MsgGetBlobList(msg, &blobs);
            LRPC2MsgFreeBlobList(blobs, 1);
          }
        }
        break;
      case kLRPC2TagPairList: {
        LRPC2MsgOwnedPair* list = nullptr;
        rc = LRPC2MsgGetPairList(msg, &list);
        LRPC2MsgFreePairList(list, 1);
        break;
      }
    }
    if (tag > kLRPC2TagPairList) rc = LRPC2MsgGetUInt32(msg, nullptr);
    if (rc != 0) {
      result.code = rc;
      return result;
    }
    ++result.fields;
  }
}

}  // namespace lrpc2_testing
