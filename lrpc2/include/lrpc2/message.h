// LRPC2 message codec: builds outgoing frames and decodes received ones.
//
// A frame is `header` bytes (8 on every connection of this program, filled
// in by the transport: magic and total length), the u16 message type, zero or
// more tagged fields and a final end tag 0. Integers are in host byte order.
// A field is a one-byte tag and its value; strings and blobs are "items": a
// u32 length (0xFFFFFFFF = absent) and that many bytes.
//
// Limits: no frame is longer than kLRPC2MaxFrameSize, on either side. A text
// (tags 4, 5, 8 and a list read as strings) never holds a NUL byte: readers
// hand texts out NUL-terminated, so a NUL inside would show the caller less
// than the sender wrote (a user name cut short, say). Writers cannot produce
// one; a received frame with one in a tag 4, 5 or 8 item is invalid, and a
// list item with one is refused by the string-list reader (a blob-list read
// still works: the list tag does not say which it is).
//
// The API is procedural: functions over an opaque `LRPC2Message` handle that
// return a result code (0 or 200..205, texts from LRPC2MsgErrorText). Every
// value a reader returns is a fresh malloc'd copy owned by the caller, freed
// with free() or the LRPC2MsgFree* functions below (which can also wipe it).
// A handle is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

// ---------------------------------------------------------------------------
// Message table: the catalogue of message types shared with the daemon. The
// rows themselves belong to the protocol layer above; the codec only looks
// up the flags of a type.

// Row flags.
inline constexpr uint32_t kLRPC2FlagSensitive = 1u << 0;  // wipe buffers before freeing
inline constexpr uint32_t kLRPC2FlagReserved = 1u << 1;   // carried, no effect in the client
inline constexpr uint32_t kLRPC2FlagOneWay = 1u << 2;     // no reply is awaited

struct LRPC2MessageRow {
  uint32_t id;       // the frame's type field
  const char* name;  // e.g. "QMSessionData2"
  uint32_t flags;    // kLRPC2Flag* bits
};

// `rows` holds `count` rows sorted by ascending id (lookup bisects).
struct LRPC2MessageTable {
  uint32_t count;
  const LRPC2MessageRow* rows;
};

// The row with `id`, or null (also for a null table or one with no rows).
const LRPC2MessageRow* LRPC2MessageTableFind(const LRPC2MessageTable* table, uint32_t id);

// ---------------------------------------------------------------------------
// Wire constants.

inline constexpr uint32_t kLRPC2Magic = 0xABCD8012u;
inline constexpr size_t kLRPC2HeaderSize = 8;          // magic + total length
inline constexpr uint32_t kLRPC2Absent = 0xFFFFFFFFu;  // item length of a null value
// The longest frame, header included, either side builds, parses, sends or
// receives. Far above anything the shell and the daemon exchange (session
// data travels in pieces of a few kilobytes) and low enough that a peer
// announcing a huge frame cannot make the other side allocate without bound.
inline constexpr size_t kLRPC2MaxFrameSize = size_t{16} << 20;
static_assert(kLRPC2MaxFrameSize < kLRPC2Absent, "a frame length travels as u32");

enum LRPC2Tag : uint8_t {
  kLRPC2TagEnd = 0,
  kLRPC2TagBool = 1,
  kLRPC2TagInt32 = 2,
  kLRPC2TagUInt32 = 3,
  kLRPC2TagString = 4,
  kLRPC2TagString2 = 5,
  kLRPC2TagBlob = 6,
  kLRPC2TagList = 7,
  kLRPC2TagPairList = 8,
};

// ---------------------------------------------------------------------------
// Result codes.

enum LRPC2MsgCode : int {
  kLRPC2MsgOk = 0,
  kLRPC2MsgOutOfMemory = 200,     // "Out of memory"
  kLRPC2MsgUnexpectedData = 201,  // "Unexpected data": append with no/wrong list open, null list
  kLRPC2MsgIncorrectType = 202,   // "Incorrect data type": other tag than asked, pair of two nulls
  kLRPC2MsgAtEnd = 203,           // "At end of message": nothing left, value past the end,
                                  // write to a Complete message
  kLRPC2MsgNotCompleted = 204,    // "Message not completed": frame of a Building message
  kLRPC2MsgInvalid = 205,         // "Message invalid": null/Broken handle, unknown type,
                                  // malformed frame, list count 0xFFFFFFFF
};

// Text of a codec result code 200..205; null for any other code (also 0).
const char* LRPC2MsgErrorText(int code);

// ---------------------------------------------------------------------------
// Message handle.

struct LRPC2Message;  // opaque

// Building: fields may be added. Complete: the frame is final and can be read
// and sent. Broken: a write failed; the message can only be freed.
enum class LRPC2MsgState : int { kBuilding = 0, kComplete = 1, kBroken = 2 };

// State of a handle; kBroken for null.
LRPC2MsgState LRPC2MsgGetState(const LRPC2Message* msg);

// Input pair of LRPC2MsgAddPairList; an array ends with {nullptr, nullptr}.
struct LRPC2MsgPair {
  const char* key;
  const char* value;
};

// Output pair of LRPC2MsgGetPairList: heap strings, null for an absent item.
struct LRPC2MsgOwnedPair {
  char* key;
  char* value;
};

// Output entry of LRPC2MsgGetBlobList. An absent item is {0, nullptr}; a
// present empty item has length 0 and non-null data.
struct LRPC2MsgBlob {
  size_t length;
  void* data;
};

// ---------------------------------------------------------------------------
// Building. Every Add/Begin/Append/Complete call returns 205 for a null or
// Broken handle and 203 for a Complete one. Add and Begin close an open list
// first (its element count is patched into its placeholder). Any other
// failure (memory, wrong list kind, a pair of two nulls, 201 for a value that
// would take the frame past kLRPC2MaxFrameSize) marks the message Broken and
// returns the code.

// A Building message of `type`: headerSize zero bytes, then the type. Null
// with *code 205 when the table is null or has no row for `type` (or type
// does not fit in u16), 201 for a header beyond the frame limit, 200 when
// memory runs out. Flags come from the row.
// `code` may be null. Release with LRPC2MsgFree.
LRPC2Message* LRPC2MsgCreate(uint32_t type, const LRPC2MessageTable* table, size_t headerSize,
                             int* code);

int LRPC2MsgAddBool(LRPC2Message* msg, int value);  // stores 1 for any nonzero value
int LRPC2MsgAddInt32(LRPC2Message* msg, int32_t value);
int LRPC2MsgAddUInt32(LRPC2Message* msg, uint32_t value);
// Tag 4 / tag 5 (a reader of one kind rejects the other). Null is absent,
// "" is present and empty.
int LRPC2MsgAddString(LRPC2Message* msg, const char* text);
int LRPC2MsgAddString2(LRPC2Message* msg, const char* text);
// Null data is absent whatever the length; non-null data with length 0 is
// present and empty.
int LRPC2MsgAddBlob(LRPC2Message* msg, const void* data, size_t length);
// A null-terminated array of texts. A null array gives 201 and leaves the
// message intact.
int LRPC2MsgAddStringList(LRPC2Message* msg, const char* const* list);
// Pairs up to the terminating {nullptr, nullptr}; a single null half is
// absent. A null array gives 201 and leaves the message intact.
int LRPC2MsgAddPairList(LRPC2Message* msg, const LRPC2MsgPair* pairs);

// Incremental lists. Begin writes the tag and a placeholder count; the real
// count is patched in by the next Add/Begin call or by Complete.
int LRPC2MsgBeginList(LRPC2Message* msg);
int LRPC2MsgAppendListString(LRPC2Message* msg, const char* text);  // null is written as ""
// Null data or length 0 is written as absent.
int LRPC2MsgAppendListBlob(LRPC2Message* msg, const void* data, size_t length);
int LRPC2MsgBeginPairList(LRPC2Message* msg);
// A single null half is absent; both null gives 202 (Broken).
int LRPC2MsgAppendPair(LRPC2Message* msg, const char* key, const char* value);

// Closes any open list, appends the end tag, trims the buffer to the frame
// and makes the message Complete with the read cursor after the type.
int LRPC2MsgComplete(LRPC2Message* msg);

// ---------------------------------------------------------------------------
// Reading.

// Validates `length` bytes at `bytes` as a frame with `headerSize` header
// bytes (the header's contents are not examined) and returns a Complete
// handle. With copy nonzero the bytes are copied; with copy 0 the handle
// adopts `bytes`, which must come from malloc, and frees it later: ownership
// passes only on success, after a failure the caller still owns the buffer.
// Flags come from the table row of the frame's type (none without a row; the
// table may be null). Null with *code 205 for null bytes, zero length, a
// length beyond kLRPC2MaxFrameSize or an invalid frame (a NUL inside a text
// included), 200 when memory runs out. `code` may be null.
LRPC2Message* LRPC2MsgParse(void* bytes, size_t length, int copy, const LRPC2MessageTable* table,
                            size_t headerSize, int* code);

// Every getter: 205 for a null handle or one that is not Complete; 203 at the
// frame end. The next tag must be the requested one: otherwise 202 when it is
// a data tag, 203 when it is the end tag, and the cursor does not move. A
// value running past the frame end gives 203 with the tag consumed. On
// failure out-values are cleared (null / 0).

int LRPC2MsgGetType(const LRPC2Message* msg, uint16_t* type);
int LRPC2MsgPeekTag(const LRPC2Message* msg, uint8_t* tag);  // does not consume

// A null output discards the value (the field is still consumed).
int LRPC2MsgGetBool(LRPC2Message* msg, uint32_t* value);  // 0 or 1
int LRPC2MsgGetInt32(LRPC2Message* msg, int32_t* value);
int LRPC2MsgGetUInt32(LRPC2Message* msg, uint32_t* value);

// Tag 4 / tag 5: a NUL-terminated heap copy (length + 1 bytes), null when
// absent. A null output skips the value.
int LRPC2MsgGetString(LRPC2Message* msg, char** text);
int LRPC2MsgGetString2(LRPC2Message* msg, char** text);

// A heap copy of the bytes. Absent: null and 0. Present and empty: non-null
// data (a 1-byte allocation) and 0. Either output may be null.
int LRPC2MsgGetBlob(LRPC2Message* msg, void** data, size_t* length);

// Tag 7 as a null-terminated array of heap strings. An absent item is a null
// entry, which ends the array early for a reader that walks to the first
// null; LRPC2MsgFreeStringList still frees every entry. A count of
// 0xFFFFFFFF gives 205. An item holding a NUL byte is not text: 202, and
// the cursor stays before the list so it can be read as blobs.
int LRPC2MsgGetStringList(LRPC2Message* msg, char*** list);
// Tag 7 as an array of blobs ended by {0, nullptr}; an absent item reads as
// {0, nullptr} too (see LRPC2MsgFreeBlobList).
int LRPC2MsgGetBlobList(LRPC2Message* msg, LRPC2MsgBlob** list);
// Tag 8 as an array of heap string pairs ended by {nullptr, nullptr}; a pair
// of two absent items reads as {nullptr, nullptr} too (see
// LRPC2MsgFreePairList).
int LRPC2MsgGetPairList(LRPC2Message* msg, LRPC2MsgOwnedPair** list);

// n consecutive int32 (or bool) fields into a new array of n values. n < 1
// succeeds with a null array. On failure no array is returned.
int LRPC2MsgGetInt32Array(LRPC2Message* msg, uint32_t** values, int n);
int LRPC2MsgGetBoolArray(LRPC2Message* msg, uint32_t** values, int n);

// The whole frame, header included. Empty span with *code 204 while
// Building, 205 for a null or Broken handle. `code` may be null.
std::span<const std::byte> LRPC2MsgGetFrame(const LRPC2Message* msg, int* code);

// *oneWay = 1 when the type's row has kLRPC2FlagOneWay; 205 unless Complete.
int LRPC2MsgIsOneWay(const LRPC2Message* msg, int* oneWay);

// ---------------------------------------------------------------------------
// Release.

// Frees the handle and its buffer, wiping the buffer first when the type is
// sensitive. Null is ignored.
void LRPC2MsgFree(LRPC2Message* msg);

// Free what the readers returned; null is ignored. With `wipe` nonzero the
// bytes are zeroed first (a string's length from strlen).
void LRPC2MsgFreeString(char* text, int wipe);
void LRPC2MsgFreeStringList(char** list);
void LRPC2MsgFreeBlobList(LRPC2MsgBlob* list, int wipe);
void LRPC2MsgFreePairList(LRPC2MsgOwnedPair* list, int wipe);
void LRPC2MsgFreeBuffer(void* data, size_t length, int wipe);

// Owning handle for C++ callers.
struct LRPC2MessageDeleter {
  void operator()(LRPC2Message* msg) const noexcept { LRPC2MsgFree(msg); }
};
using LRPC2MessagePtr = std::unique_ptr<LRPC2Message, LRPC2MessageDeleter>;
