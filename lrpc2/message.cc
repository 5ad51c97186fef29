// LRPC2 message codec.
//
// A message owns one malloc'd byte buffer (readers hand out malloc'd copies
// and a parsed frame may adopt the caller's malloc'd buffer, so the whole
// codec stays on the C allocator). Writing appends to the buffer; reading goes
// through a bounds-checked cursor over the finished frame. Buffers of
// sensitive message types never reach free() or realloc() without being
// zeroed first, including the old block when the buffer grows.
#include "lrpc2/message.h"

#include "frame_access.h"
#include "vqm/check.h"

#include <string.h>  // explicit_bzero
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace {

constexpr size_t kInitialCapacity = 512;

// Owning malloc'd byte buffer that zeroes its storage before giving it back
// when marked sensitive.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(std::byte* adopted, size_t size) : data_(adopted), size_(size), capacity_(size) {}
  ~ByteBuffer() { Reset(); }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
      Reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, kInitialCapacity);
      sensitive_ = other.sensitive_;
    }
    return *this;
  }

  void set_sensitive(bool sensitive) { sensitive_ = sensitive; }
  std::byte* data() { return data_; }
  const std::byte* data() const { return data_; }
  size_t size() const { return size_; }
  std::span<const std::byte> bytes() const { return {data_, size_}; }

  // Appends n bytes (zeros when `src` is null). False when memory runs out;
  // the buffer is unchanged then.
  bool Append(const void* src, size_t n) {
    if (!Reserve(n)) return false;
    if (src != nullptr) {
      if (n > 0) std::memcpy(data_ + size_, src, n);
    } else {
      std::memset(data_ + size_, 0, n);
    }
    size_ += n;
    return true;
  }

  // Shrinks the storage to the contents. A failed shrink keeps the larger
  // block, which is harmless.
  void Trim() {
    if (data_ == nullptr || size_ == capacity_ || size_ == 0) return;
    Resize(size_);
  }

 private:
  // Growth: when no more than n bytes are free, capacity + 2n (the first
  // allocation max(2n, initial capacity)), but never past the largest frame
  // once the bytes fit in it: a frame never grows beyond that.
  bool Reserve(size_t n) {
    VQM_CHECK(size_ <= capacity_);
    const size_t spare = data_ == nullptr ? 0 : capacity_ - size_;
    if (data_ != nullptr && spare > n) return true;
    if (n > (SIZE_MAX - capacity_) / 2) return false;
    size_t wanted = data_ == nullptr ? std::max(2 * n, capacity_) : capacity_ + 2 * n;
    if (size_ + n <= kLRPC2MaxFrameSize) wanted = std::min(wanted, kLRPC2MaxFrameSize);
    return Resize(wanted);
  }

  bool Resize(size_t capacity) {
    VQM_CHECK(capacity >= size_);
    std::byte* fresh = nullptr;
    if (sensitive_ || data_ == nullptr) {
      fresh = static_cast<std::byte*>(std::malloc(capacity));
      if (fresh == nullptr) return false;
      if (data_ != nullptr) {
        std::memcpy(fresh, data_, size_);
        explicit_bzero(data_, capacity_);
        std::free(data_);
      }
    } else {
      fresh = static_cast<std::byte*>(std::realloc(data_, capacity));
      if (fresh == nullptr) return false;
    }
    data_ = fresh;
    capacity_ = capacity;
    return true;
  }

  void Reset() {
    if (data_ != nullptr) {
      if (sensitive_) explicit_bzero(data_, capacity_);
      std::free(data_);
    }
    data_ = nullptr;
    size_ = 0;
    capacity_ = kInitialCapacity;
  }

  std::byte* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = kInitialCapacity;  // planned first capacity while data_ is null
  bool sensitive_ = false;
};

enum class OpenList { kNone, kList, kPairList };

// Bounds-checked reader over a frame. Every read checks what remains first;
// a failed read leaves the cursor where it was.
class Cursor {
 public:
  // Every cursor starts inside its frame (at most at its end) and only moves
  // by what remains, so a position past the end is a fault, not input.
  Cursor(std::span<const std::byte> bytes, size_t offset) : bytes_(bytes), offset_(offset) {
    VQM_CHECK(offset <= bytes.size());
  }

  size_t offset() const { return offset_; }
  size_t remaining() const { return bytes_.size() - offset_; }

  bool Skip(size_t n) {
    if (n > remaining()) return false;
    offset_ += n;
    return true;
  }
  bool PeekU8(uint8_t& out) const {
    if (remaining() < 1) return false;
    out = std::to_integer<uint8_t>(bytes_[offset_]);
    return true;
  }
  bool ReadU8(uint8_t& out) { return PeekU8(out) && Skip(1); }
  template <class T>
  bool ReadInt(T& out) {
    if (remaining() < sizeof(T)) return false;
    std::memcpy(&out, bytes_.data() + offset_, sizeof(T));
    offset_ += sizeof(T);
    return true;
  }
  bool ReadBytes(size_t n, std::span<const std::byte>& out) {
    if (n > remaining()) return false;
    out = bytes_.subspan(offset_, n);
    offset_ += n;
    return true;
  }

  // An item: u32 length (kLRPC2Absent: no bytes follow) and its bytes.
  struct Item {
    bool absent = true;
    std::span<const std::byte> bytes;
  };
  bool ReadItem(Item& out) {
    const size_t start = offset_;
    uint32_t length = 0;
    if (!ReadInt(length)) return false;
    if (length == kLRPC2Absent) {
      out = Item{};
      return true;
    }
    if (!ReadBytes(length, out.bytes)) {
      offset_ = start;
      return false;
    }
    out.absent = false;
    return true;
  }
  bool SkipItem() {
    Item item;
    return ReadItem(item);
  }
  // An item that is valid text: absent, or bytes without a NUL (a reader
  // hands texts out NUL-terminated, so a NUL inside would cut them short
  // and the reader would act on less than the sender wrote).
  bool SkipText() {
    Item item;
    return ReadItem(item) && IsText(item);
  }
  static bool IsText(const Item& item) {
    return item.absent || std::memchr(item.bytes.data(), 0, item.bytes.size()) == nullptr;
  }

 private:
  std::span<const std::byte> bytes_;
  size_t offset_;
};

// The structural walk of a received frame: header, type, fields, and the end
// tag as the very last byte.
bool ValidateFrame(std::span<const std::byte> frame, size_t headerSize) {
  if (frame.size() < headerSize) return false;
  Cursor c(frame, headerSize);
  if (!c.Skip(2)) return false;
  for (;;) {
    uint8_t tag = 0;
    if (!c.ReadU8(tag)) return false;
    if (tag > kLRPC2TagPairList) return false;
    switch (static_cast<LRPC2Tag>(tag)) {
      case kLRPC2TagEnd: return c.remaining() == 0;
      case kLRPC2TagBool:
        if (!c.Skip(1)) return false;
        break;
      case kLRPC2TagInt32:
      case kLRPC2TagUInt32:
        if (!c.Skip(4)) return false;
        break;
      case kLRPC2TagString:
      case kLRPC2TagString2:
        if (!c.SkipText()) return false;
        break;
      case kLRPC2TagBlob:
        if (!c.SkipItem()) return false;
        break;
      case kLRPC2TagList:
      case kLRPC2TagPairList: {
        uint32_t count = 0;
        if (!c.ReadInt(count)) return false;
        const bool pairs = tag == kLRPC2TagPairList;
        const uint64_t items = uint64_t{count} * (pairs ? 2u : 1u);
        // Every item takes at least its 4 length bytes; this bounds the
        // loop by the frame size.
        if (items > c.remaining() / 4) return false;
        // A pair list holds texts only; a plain list may hold blobs, so its
        // texts are checked by the string-list reader instead.
        for (uint64_t i = 0; i < items; ++i)
          if (!(pairs ? c.SkipText() : c.SkipItem())) return false;
        break;
      }
    }
  }
}

// Marker stored one slot past the terminator of a list returned by a reader.
// Absent items read as terminator-shaped entries, so only the marker tells
// the release functions where the array really ends.
constexpr char kListEndMarker = 0;
char* ListEndMarker() { return const_cast<char*>(&kListEndMarker); }

// malloc'd NUL-terminated copy of an item; null for an absent item. False
// when memory runs out.
bool CopyText(const Cursor::Item& item, char*& out) {
  out = nullptr;
  if (item.absent) return true;
  char* text = static_cast<char*>(std::malloc(item.bytes.size() + 1));
  if (text == nullptr) return false;
  if (!item.bytes.empty()) std::memcpy(text, item.bytes.data(), item.bytes.size());
  text[item.bytes.size()] = '\0';
  out = text;
  return true;
}

// malloc'd copy of an item's bytes; a present empty item gets a 1-byte block
// so that it stays distinguishable from an absent one.
bool CopyBlob(const Cursor::Item& item, void*& out) {
  out = nullptr;
  if (item.absent) return true;
  void* data = std::malloc(std::max<size_t>(item.bytes.size(), 1));
  if (data == nullptr) return false;
  if (!item.bytes.empty()) std::memcpy(data, item.bytes.data(), item.bytes.size());
  out = data;
  return true;
}

}  // namespace

struct LRPC2Message {
  LRPC2MsgState state = LRPC2MsgState::kBuilding;
  uint32_t flags = 0;
  size_t headerSize = 0;
  // While Building: the open list, its element count and where its count
  // placeholder sits.
  OpenList open = OpenList::kNone;
  uint32_t openCount = 0;
  size_t openCountPos = 0;
  // While Complete: the frame is buffer[0, size) and `cursor` the read
  // position.
  ByteBuffer buffer;
  size_t cursor = 0;

  bool sensitive() const { return (flags & kLRPC2FlagSensitive) != 0; }
  std::span<const std::byte> frame() const { return buffer.bytes(); }
};

namespace {

// ---- writing -------------------------------------------------------------

int WriteGate(const LRPC2Message* msg) {
  if (msg == nullptr || msg->state == LRPC2MsgState::kBroken) return kLRPC2MsgInvalid;
  if (msg->state == LRPC2MsgState::kComplete) return kLRPC2MsgAtEnd;
  return kLRPC2MsgOk;
}

int Broken(LRPC2Message& msg, int code) {
  if (code != kLRPC2MsgOk) msg.state = LRPC2MsgState::kBroken;
  return code;
}

void CloseList(LRPC2Message& msg) {
  if (msg.open == OpenList::kNone) return;
  VQM_CHECK(msg.openCountPos + sizeof msg.openCount <= msg.buffer.size());
  std::memcpy(msg.buffer.data() + msg.openCountPos, &msg.openCount, sizeof msg.openCount);
  msg.open = OpenList::kNone;
  msg.openCount = 0;
}

// Refuses, before the buffer grows, whatever would take the frame past
// kLRPC2MaxFrameSize: no receiver would accept it.
int PutBytes(LRPC2Message& msg, const void* data, size_t n) {
  if (n > kLRPC2MaxFrameSize - msg.buffer.size()) return kLRPC2MsgUnexpectedData;
  return msg.buffer.Append(data, n) ? kLRPC2MsgOk : kLRPC2MsgOutOfMemory;
}

template <class T>
int PutInt(LRPC2Message& msg, T value) {
  return PutBytes(msg, &value, sizeof value);
}

int PutTag(LRPC2Message& msg, LRPC2Tag tag) { return PutInt<uint8_t>(msg, tag); }

// One item; a null `data` is absent. A length that would collide with the
// absent marker (or not fit) cannot be encoded.
int PutItem(LRPC2Message& msg, const void* data, size_t length) {
  if (data == nullptr) return PutInt<uint32_t>(msg, kLRPC2Absent);
  if (length >= kLRPC2Absent) return kLRPC2MsgUnexpectedData;
  if (int rc = PutInt<uint32_t>(msg, static_cast<uint32_t>(length))) return rc;
  return PutBytes(msg, data, length);
}

int PutText(LRPC2Message& msg, const char* text) {
  return PutItem(msg, text, text == nullptr ? 0 : std::strlen(text));
}

// The common frame of every Add and Begin call: gate, close the open list,
// write, and break the message on failure.
template <class Body>
int AddField(LRPC2Message* msg, Body&& body) {
  if (int rc = WriteGate(msg)) return rc;
  CloseList(*msg);
  return Broken(*msg, body(*msg));
}

// The common frame of every Append call.
template <class Body>
int AppendElement(LRPC2Message* msg, OpenList kind, Body&& body) {
  if (int rc = WriteGate(msg)) return rc;
  if (msg->open != kind) return Broken(*msg, kLRPC2MsgUnexpectedData);
  // The count travels as u32 and 0xFFFFFFFF is not a valid count.
  if (msg->openCount >= kLRPC2Absent - 1) return Broken(*msg, kLRPC2MsgUnexpectedData);
  if (int rc = body(*msg)) return Broken(*msg, rc);
  ++msg->openCount;
  return kLRPC2MsgOk;
}

int BeginListOf(LRPC2Message* msg, OpenList kind, LRPC2Tag tag) {
  return AddField(msg, [&](LRPC2Message& m) {
    if (int rc = PutTag(m, tag)) return rc;
    const size_t countPos = m.buffer.size();
    if (int rc = PutInt<uint32_t>(m, 0)) return rc;
    m.open = kind;
    m.openCount = 0;
    m.openCountPos = countPos;
    return int{kLRPC2MsgOk};
  });
}

// ---- reading -------------------------------------------------------------

int ReadGate(const LRPC2Message* msg) {
  if (msg == nullptr || msg->state != LRPC2MsgState::kComplete) return kLRPC2MsgInvalid;
  return kLRPC2MsgOk;
}

// Positions a cursor after the next tag when it is `want`. A mismatch leaves
// the message's cursor untouched.
int TakeTag(LRPC2Tag want, Cursor& c) {
  uint8_t tag = 0;
  if (!c.PeekU8(tag)) return kLRPC2MsgAtEnd;
  if (tag != want) return tag == kLRPC2TagEnd ? kLRPC2MsgAtEnd : kLRPC2MsgIncorrectType;
  c.Skip(1);
  return kLRPC2MsgOk;
}

// Runs one getter: tag check, then `body` reads the value from the cursor.
// Success moves the message's cursor past the value; a value that does not
// fit leaves only the tag consumed.
// A body that finds the value is not of the requested kind (a list item
// that is not text) answers 202 and the cursor stays before the tag, as for
// a tag mismatch.
template <class Body>
int GetField(LRPC2Message* msg, LRPC2Tag tag, Body&& body) {
  if (int rc = ReadGate(msg)) return rc;
  Cursor c(msg->frame(), msg->cursor);
  if (int rc = TakeTag(tag, c)) return rc;
  const size_t afterTag = c.offset();
  const int rc = body(c);
  if (rc == kLRPC2MsgOk) {
    msg->cursor = c.offset();
  } else if (rc != kLRPC2MsgIncorrectType) {
    msg->cursor = afterTag;
  }
  return rc;
}

int GetTextField(LRPC2Message* msg, LRPC2Tag tag, char** text) {
  if (text != nullptr) *text = nullptr;
  return GetField(msg, tag, [&](Cursor& c) {
    Cursor::Item item;
    if (!c.ReadItem(item)) return int{kLRPC2MsgAtEnd};
    // Parsing refused frames with such texts; a built one cannot hold them.
    VQM_CHECK(Cursor::IsText(item));
    if (text == nullptr) return int{kLRPC2MsgOk};
    return CopyText(item, *text) ? int{kLRPC2MsgOk} : int{kLRPC2MsgOutOfMemory};
  });
}

// Reads a list count and checks that `perElement` items of at least 4 bytes
// each could follow, so the result array is sized by real data only.
int ReadCount(Cursor& c, size_t perElement, uint32_t& count) {
  if (!c.ReadInt(count)) return kLRPC2MsgAtEnd;
  if (count == kLRPC2Absent) return kLRPC2MsgInvalid;
  if (uint64_t{count} * perElement > c.remaining() / 4) return kLRPC2MsgAtEnd;
  return kLRPC2MsgOk;
}

// Reads a list field into a calloc'd array the caller frees: the `count`
// entries (`perEntry` items each, read by `readEntry`), a zeroed
// terminator and `endMarker`. On a failure `release` frees what was read
// and the list stays null.
template <class T, class ReadEntry, class Release>
int GetOwnedList(LRPC2Message* msg, LRPC2Tag tag, size_t perEntry, T endMarker, T** list,
                 ReadEntry&& readEntry, Release&& release) {
  if (list == nullptr) return kLRPC2MsgUnexpectedData;
  *list = nullptr;
  return GetField(msg, tag, [&](Cursor& c) {
    uint32_t count = 0;
    if (int rc = ReadCount(c, perEntry, count)) return rc;
    auto* out = static_cast<T*>(std::calloc(size_t{count} + 2, sizeof(T)));
    if (out == nullptr) return int{kLRPC2MsgOutOfMemory};
    out[count + 1] = endMarker;
    for (uint32_t i = 0; i < count; ++i) {
      if (int rc = readEntry(c, out[i])) {
        release(out);
        return rc;
      }
    }
    *list = out;
    return int{kLRPC2MsgOk};
  });
}

// Reads n scalar fields of one kind; all or nothing.
template <class T>
int GetScalarArray(LRPC2Message* msg, uint32_t** values, int n, int (*get)(LRPC2Message*, T*)) {
  if (values == nullptr) return kLRPC2MsgUnexpectedData;
  *values = nullptr;
  if (int rc = ReadGate(msg)) return rc;
  if (n < 1) return kLRPC2MsgOk;
  const size_t start = msg->cursor;
  std::vector<uint32_t> read;
  try {
    for (int i = 0; i < n; ++i) {
      T value{};
      if (int rc = get(msg, &value)) {
        msg->cursor = start;
        return rc;
      }
      read.push_back(static_cast<uint32_t>(value));
    }
  } catch (const std::bad_alloc&) {
    msg->cursor = start;
    return kLRPC2MsgOutOfMemory;
  }
  auto* out = static_cast<uint32_t*>(std::malloc(read.size() * sizeof(uint32_t)));
  if (out == nullptr) {
    msg->cursor = start;
    return kLRPC2MsgOutOfMemory;
  }
  std::memcpy(out, read.data(), read.size() * sizeof(uint32_t));
  *values = out;
  return kLRPC2MsgOk;
}

// A fresh message, or null with `rc` set when memory runs out.
std::unique_ptr<LRPC2Message> NewMessage(int& rc) {
  try {
    return std::make_unique<LRPC2Message>();
  } catch (const std::bad_alloc&) {
    rc = kLRPC2MsgOutOfMemory;
    return nullptr;
  }
}

}  // namespace

// ---------------------------------------------------------------------------

const LRPC2MessageRow* LRPC2MessageTableFind(const LRPC2MessageTable* table, uint32_t id) {
  if (table == nullptr || table->rows == nullptr || table->count == 0) return nullptr;
  const std::span<const LRPC2MessageRow> rows(table->rows, table->count);
  const auto it =
      std::lower_bound(rows.begin(), rows.end(), id,
                       [](const LRPC2MessageRow& row, uint32_t v) { return row.id < v; });
  return it != rows.end() && it->id == id ? &*it : nullptr;
}

const char* LRPC2MsgErrorText(int code) {
  switch (static_cast<LRPC2MsgCode>(code)) {
    case kLRPC2MsgOk: return nullptr;
    case kLRPC2MsgOutOfMemory: return "Out of memory";
    case kLRPC2MsgUnexpectedData: return "Unexpected data";
    case kLRPC2MsgIncorrectType: return "Incorrect data type";
    case kLRPC2MsgAtEnd: return "At end of message";
    case kLRPC2MsgNotCompleted: return "Message not completed";
    case kLRPC2MsgInvalid: return "Message invalid";
  }
  return nullptr;
}

LRPC2MsgState LRPC2MsgGetState(const LRPC2Message* msg) {
  return msg == nullptr ? LRPC2MsgState::kBroken : msg->state;
}

LRPC2Message* LRPC2MsgCreate(uint32_t type, const LRPC2MessageTable* table, size_t headerSize,
                             int* code) {
  int ignored = 0;
  int& rc = code != nullptr ? *code : ignored;
  const LRPC2MessageRow* row = type <= 0xFFFF ? LRPC2MessageTableFind(table, type) : nullptr;
  if (row == nullptr) {
    rc = kLRPC2MsgInvalid;
    return nullptr;
  }
  std::unique_ptr<LRPC2Message> msg = NewMessage(rc);
  if (!msg) return nullptr;
  msg->flags = row->flags;
  msg->headerSize = headerSize;
  msg->buffer.set_sensitive(msg->sensitive());
  const auto wireType = static_cast<uint16_t>(type);
  if (int put = PutBytes(*msg, nullptr, headerSize); put != kLRPC2MsgOk) {
    rc = put;
    return nullptr;
  }
  if (int put = PutInt(*msg, wireType); put != kLRPC2MsgOk) {
    rc = put;
    return nullptr;
  }
  rc = kLRPC2MsgOk;
  return msg.release();
}

int LRPC2MsgAddBool(LRPC2Message* msg, int value) {
  return AddField(msg, [&](LRPC2Message& m) {
    if (int rc = PutTag(m, kLRPC2TagBool)) return rc;
    return PutInt<uint8_t>(m, value != 0 ? 1 : 0);
  });
}

int LRPC2MsgAddInt32(LRPC2Message* msg, int32_t value) {
  return AddField(msg, [&](LRPC2Message& m) {
    if (int rc = PutTag(m, kLRPC2TagInt32)) return rc;
    return PutInt(m, value);
  });
}

int LRPC2MsgAddUInt32(LRPC2Message* msg, uint32_t value) {
  return AddField(msg, [&](LRPC2Message& m) {
    if (int rc = PutTag(m, kLRPC2TagUInt32)) return rc;
    return PutInt(m, value);
  });
}

int LRPC2MsgAddString(LRPC2Message* msg, const char* text) {
  return AddField(msg, [&](LRPC2Message& m) {
    if (int rc = PutTag(m, kLRPC2TagString)) return rc;
    return PutText(m, text);
  });
}

int LRPC2MsgAddString2(LRPC2Message* msg, const char* text) {
  return AddField(msg, [&](LRPC2Message& m) {
    if (int rc = PutTag(m, kLRPC2TagString2)) return rc;
    return PutText(m, text);
  });
}

int LRPC2MsgAddBlob(LRPC2Message* msg, const void* data, size_t length) {
  return AddField(msg, [&](LRPC2Message& m) {
    if (int rc = PutTag(m, kLRPC2TagBlob)) return rc;
    return PutItem(m, data, length);
  });
}

int LRPC2MsgAddStringList(LRPC2Message* msg, const char* const* list) {
  if (int rc = WriteGate(msg)) return rc;
  if (list == nullptr) return kLRPC2MsgUnexpectedData;
  return AddField(msg, [&](LRPC2Message& m) {
    size_t count = 0;
    while (list[count] != nullptr) ++count;
    if (count >= kLRPC2Absent) return int{kLRPC2MsgUnexpectedData};
    if (int rc = PutTag(m, kLRPC2TagList)) return rc;
    if (int rc = PutInt(m, static_cast<uint32_t>(count))) return rc;
    for (size_t i = 0; i < count; ++i)
      if (int rc = PutText(m, list[i])) return rc;
    return int{kLRPC2MsgOk};
  });
}

int LRPC2MsgAddPairList(LRPC2Message* msg, const LRPC2MsgPair* pairs) {
  if (int rc = WriteGate(msg)) return rc;
  if (pairs == nullptr) return kLRPC2MsgUnexpectedData;
  return AddField(msg, [&](LRPC2Message& m) {
    size_t count = 0;
    while (pairs[count].key != nullptr || pairs[count].value != nullptr) ++count;
    if (count >= kLRPC2Absent) return int{kLRPC2MsgUnexpectedData};
    if (int rc = PutTag(m, kLRPC2TagPairList)) return rc;
    if (int rc = PutInt(m, static_cast<uint32_t>(count))) return rc;
    for (size_t i = 0; i < count; ++i) {
      if (int rc = PutText(m, pairs[i].key)) return rc;
      if (int rc = PutText(m, pairs[i].value)) return rc;
    }
    return int{kLRPC2MsgOk};
  });
}

int LRPC2MsgBeginList(LRPC2Message* msg) {
  return BeginListOf(msg, OpenList::kList, kLRPC2TagList);
}

int LRPC2MsgAppendListString(LRPC2Message* msg, const char* text) {
  return AppendElement(msg, OpenList::kList,
                       [&](LRPC2Message& m) { return PutText(m, text != nullptr ? text : ""); });
}

int LRPC2MsgAppendListBlob(LRPC2Message* msg, const void* data, size_t length) {
  return AppendElement(msg, OpenList::kList, [&](LRPC2Message& m) {
    return PutItem(m, length == 0 ? nullptr : data, length);
  });
}

int LRPC2MsgBeginPairList(LRPC2Message* msg) {
  return BeginListOf(msg, OpenList::kPairList, kLRPC2TagPairList);
}

int LRPC2MsgAppendPair(LRPC2Message* msg, const char* key, const char* value) {
  if (int rc = WriteGate(msg)) return rc;
  if (key == nullptr && value == nullptr) return Broken(*msg, kLRPC2MsgIncorrectType);
  return AppendElement(msg, OpenList::kPairList, [&](LRPC2Message& m) {
    if (int rc = PutText(m, key)) return rc;
    return PutText(m, value);
  });
}

int LRPC2MsgComplete(LRPC2Message* msg) {
  if (int rc = WriteGate(msg)) return rc;
  CloseList(*msg);
  if (int rc = PutTag(*msg, kLRPC2TagEnd)) return Broken(*msg, rc);
  msg->buffer.Trim();
  msg->state = LRPC2MsgState::kComplete;
  msg->cursor = msg->headerSize + 2;
  return kLRPC2MsgOk;
}

LRPC2Message* LRPC2MsgParse(void* bytes, size_t length, int copy, const LRPC2MessageTable* table,
                            size_t headerSize, int* code) {
  int ignored = 0;
  int& rc = code != nullptr ? *code : ignored;
  if (bytes == nullptr || length == 0 || length > kLRPC2MaxFrameSize ||
      !ValidateFrame({static_cast<const std::byte*>(bytes), length}, headerSize)) {
    rc = kLRPC2MsgInvalid;
    return nullptr;
  }
  std::unique_ptr<LRPC2Message> msg = NewMessage(rc);
  if (!msg) return nullptr;
  uint16_t type = 0;
  std::memcpy(&type, static_cast<const std::byte*>(bytes) + headerSize, sizeof type);
  if (const LRPC2MessageRow* row = LRPC2MessageTableFind(table, type)) msg->flags = row->flags;
  msg->headerSize = headerSize;
  if (copy != 0) {
    auto* own = static_cast<std::byte*>(std::malloc(length));
    if (own == nullptr) {
      rc = kLRPC2MsgOutOfMemory;
      return nullptr;
    }
    std::memcpy(own, bytes, length);
    msg->buffer = ByteBuffer(own, length);
  } else {
    msg->buffer = ByteBuffer(static_cast<std::byte*>(bytes), length);
  }
  msg->buffer.set_sensitive(msg->sensitive());
  msg->state = LRPC2MsgState::kComplete;
  msg->cursor = headerSize + 2;
  rc = kLRPC2MsgOk;
  return msg.release();
}

int LRPC2MsgGetType(const LRPC2Message* msg, uint16_t* type) {
  if (type != nullptr) *type = 0;
  if (int rc = ReadGate(msg)) return rc;
  Cursor c(msg->frame(), msg->headerSize);
  uint16_t value = 0;
  // Both ways to a Complete message (building, validating) put the type in.
  const bool haveType = c.ReadInt(value);
  VQM_CHECK(haveType);
  if (type != nullptr) *type = value;
  return kLRPC2MsgOk;
}

int LRPC2MsgPeekTag(const LRPC2Message* msg, uint8_t* tag) {
  if (tag != nullptr) *tag = 0;
  if (int rc = ReadGate(msg)) return rc;
  uint8_t value = 0;
  if (!Cursor(msg->frame(), msg->cursor).PeekU8(value)) return kLRPC2MsgAtEnd;
  if (tag != nullptr) *tag = value;
  return kLRPC2MsgOk;
}

int LRPC2MsgGetBool(LRPC2Message* msg, uint32_t* value) {
  if (value != nullptr) *value = 0;
  return GetField(msg, kLRPC2TagBool, [&](Cursor& c) {
    uint8_t byte = 0;
    if (!c.ReadU8(byte)) return int{kLRPC2MsgAtEnd};
    if (value != nullptr) *value = byte != 0 ? 1 : 0;
    return int{kLRPC2MsgOk};
  });
}

namespace {
// One 32-bit integer field of either signedness.
template <typename T>
int GetIntField(LRPC2Message* msg, LRPC2Tag tag, T* value) {
  if (value != nullptr) *value = 0;
  return GetField(msg, tag, [&](Cursor& c) {
    T v = 0;
    if (!c.ReadInt(v)) return int{kLRPC2MsgAtEnd};
    if (value != nullptr) *value = v;
    return int{kLRPC2MsgOk};
  });
}
}  // namespace

int LRPC2MsgGetInt32(LRPC2Message* msg, int32_t* value) {
  return GetIntField(msg, kLRPC2TagInt32, value);
}

int LRPC2MsgGetUInt32(LRPC2Message* msg, uint32_t* value) {
  return GetIntField(msg, kLRPC2TagUInt32, value);
}

int LRPC2MsgGetString(LRPC2Message* msg, char** text) {
  return GetTextField(msg, kLRPC2TagString, text);
}

int LRPC2MsgGetString2(LRPC2Message* msg, char** text) {
  return GetTextField(msg, kLRPC2TagString2, text);
}

int LRPC2MsgGetBlob(LRPC2Message* msg, void** data, size_t* length) {
  if (data != nullptr) *data = nullptr;
  if (length != nullptr) *length = 0;
  return GetField(msg, kLRPC2TagBlob, [&](Cursor& c) {
    Cursor::Item item;
    if (!c.ReadItem(item)) return int{kLRPC2MsgAtEnd};
    if (data != nullptr && !CopyBlob(item, *data)) return int{kLRPC2MsgOutOfMemory};
    if (length != nullptr) *length = item.bytes.size();
    return int{kLRPC2MsgOk};
  });
}

int LRPC2MsgGetStringList(LRPC2Message* msg, char*** list) {
  return GetOwnedList(
      msg, kLRPC2TagList, 1, ListEndMarker(), list,
      [](Cursor& c, char*& entry) {
        Cursor::Item item;
        if (!c.ReadItem(item)) return int{kLRPC2MsgAtEnd};
        if (!Cursor::IsText(item)) return int{kLRPC2MsgIncorrectType};
        return CopyText(item, entry) ? int{kLRPC2MsgOk} : int{kLRPC2MsgOutOfMemory};
      },
      [](char** out) { LRPC2MsgFreeStringList(out); });
}

int LRPC2MsgGetBlobList(LRPC2Message* msg, LRPC2MsgBlob** list) {
  return GetOwnedList(
      msg, kLRPC2TagList, 1, LRPC2MsgBlob{SIZE_MAX, ListEndMarker()}, list,
      [](Cursor& c, LRPC2MsgBlob& entry) {
        Cursor::Item item;
        if (!c.ReadItem(item)) return int{kLRPC2MsgAtEnd};
        if (!CopyBlob(item, entry.data)) return int{kLRPC2MsgOutOfMemory};
        entry.length = item.bytes.size();
        return int{kLRPC2MsgOk};
      },
      [](LRPC2MsgBlob* out) { LRPC2MsgFreeBlobList(out, 0); });
}

int LRPC2MsgGetPairList(LRPC2Message* msg, LRPC2MsgOwnedPair** list) {
  return GetOwnedList(
      msg, kLRPC2TagPairList, 2, LRPC2MsgOwnedPair{ListEndMarker(), ListEndMarker()}, list,
      [](Cursor& c, LRPC2MsgOwnedPair& entry) {
        Cursor::Item key;
        Cursor::Item value;
        if (!c.ReadItem(key) || !c.ReadItem(value)) return int{kLRPC2MsgAtEnd};
        VQM_CHECK(Cursor::IsText(key) && Cursor::IsText(value));
        if (!CopyText(key, entry.key) || !CopyText(value, entry.value))
          return int{kLRPC2MsgOutOfMemory};
        return int{kLRPC2MsgOk};
      },
      [](LRPC2MsgOwnedPair* out) { LRPC2MsgFreePairList(out, 0); });
}

int LRPC2MsgGetInt32Array(LRPC2Message* msg, uint32_t** values, int n) {
  return GetScalarArray<int32_t>(msg, values, n, &LRPC2MsgGetInt32);
}

int LRPC2MsgGetBoolArray(LRPC2Message* msg, uint32_t** values, int n) {
  return GetScalarArray<uint32_t>(msg, values, n, &LRPC2MsgGetBool);
}

std::span<const std::byte> LRPC2MsgGetFrame(const LRPC2Message* msg, int* code) {
  int ignored = 0;
  int& rc = code != nullptr ? *code : ignored;
  if (msg == nullptr || msg->state == LRPC2MsgState::kBroken) {
    rc = kLRPC2MsgInvalid;
    return {};
  }
  if (msg->state != LRPC2MsgState::kComplete) {
    rc = kLRPC2MsgNotCompleted;
    return {};
  }
  rc = kLRPC2MsgOk;
  return msg->frame();
}

int LRPC2MsgIsOneWay(const LRPC2Message* msg, int* oneWay) {
  if (oneWay != nullptr) *oneWay = 0;
  if (int rc = ReadGate(msg)) return rc;
  if (oneWay != nullptr) *oneWay = (msg->flags & kLRPC2FlagOneWay) != 0 ? 1 : 0;
  return kLRPC2MsgOk;
}

void LRPC2MsgFree(LRPC2Message* msg) {
  // The buffer wipes itself when sensitive.
  const std::unique_ptr<LRPC2Message> owned(msg);
}

void LRPC2MsgFreeString(char* text, int wipe) {
  if (text == nullptr) return;
  if (wipe != 0) explicit_bzero(text, std::strlen(text));
  std::free(text);
}

void LRPC2MsgFreeStringList(char** list) {
  if (list == nullptr) return;
  // Absent items are null entries; only the marker after the terminator
  // ends the array.
  for (size_t i = 0; !(list[i] == nullptr && list[i + 1] == ListEndMarker()); ++i)
    std::free(list[i]);
  std::free(list);
}

void LRPC2MsgFreeBlobList(LRPC2MsgBlob* list, int wipe) {
  if (list == nullptr) return;
  for (size_t i = 0; !(list[i].data == nullptr && list[i + 1].data == ListEndMarker()); ++i)
    LRPC2MsgFreeBuffer(list[i].data, list[i].length, wipe);
  std::free(list);
}

void LRPC2MsgFreePairList(LRPC2MsgOwnedPair* list, int wipe) {
  if (list == nullptr) return;
  for (size_t i = 0;
       !(list[i].key == nullptr && list[i].value == nullptr && list[i + 1].key == ListEndMarker());
       ++i) {
    LRPC2MsgFreeString(list[i].key, wipe);
    LRPC2MsgFreeString(list[i].value, wipe);
  }
  std::free(list);
}

void LRPC2MsgFreeBuffer(void* data, size_t length, int wipe) {
  if (data == nullptr) return;
  if (wipe != 0 && length > 0) explicit_bzero(data, length);
  std::free(data);
}

namespace lrpc2_internal {

std::span<std::byte> MutableFrame(LRPC2Message* msg) {
  if (msg == nullptr || msg->state != LRPC2MsgState::kComplete) return {};
  return {msg->buffer.data(), msg->buffer.size()};
}

size_t HeaderSize(const LRPC2Message* msg) { return msg == nullptr ? 0 : msg->headerSize; }

}  // namespace lrpc2_internal
