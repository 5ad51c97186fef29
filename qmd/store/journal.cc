// Journal record encoding and segment files. See journal.h for the format.
#include "store/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>

namespace qmd::store {
namespace {

// Every frame starts with the body length and then its CRC-32, four bytes each. Both are copied
// with memcpy, so they are in the host's byte order.
constexpr size_t kFrameHeader = 8;
// A record bigger than this is corruption, not data: the daemon refuses
// frames far smaller than this long before they reach the journal.
constexpr uint32_t kMaxBody = 256u << 20;

// The first byte of each body is one of these values. DecodeBody rejects any other value, so a new
// kind needs its own case there.
enum Kind : uint8_t { kStart = 1, kEvent = 2, kEnd = 3, kState = 4, kLog = 5 };

uint32_t Crc(const unsigned char* data, size_t size) {
  // The standard CRC-32 (zlib's), computed with the processor's carry-less
  // multiply where it has one: the loop checksums every acknowledged byte.
  return libdeflate_crc32(0, data, size);
}

// Put appends integers in host byte order at their full size. Strings are a uint32 length followed
// by the raw bytes, with no terminator, which is exactly the layout Get reads back.
class Put {
 public:
  explicit Put(std::string* out) : out_(out) {}
  template <typename T>
  void Int(T value) {
    static_assert(std::is_integral_v<T>);
    char buf[sizeof(T)];
    std::memcpy(buf, &value, sizeof(T));
    out_->append(buf, sizeof(T));
  }
  void Str(std::string_view s) {
    Int(static_cast<uint32_t>(s.size()));
    out_->append(s);
  }

 private:
  std::string* out_;
};

// A cursor over one record's body; every read checks what remains first.
class Get {
 public:
  explicit Get(std::span<const unsigned char> bytes) : bytes_(bytes) {}
  template <typename T>
  bool Int(T* value) {
    // pos_ never passes bytes_.size(), so this subtraction cannot wrap. A failed read leaves pos_
    // where it was.
    if (bytes_.size() - pos_ < sizeof(T)) return false;
    std::memcpy(value, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }
  bool Str(std::string* s) {
    uint32_t size = 0;
    // The length prefix is checked against what remains before anything is copied. A damaged, huge
    // length therefore fails instead of reading past the body.
    if (!Int(&size) || bytes_.size() - pos_ < size) return false;
    s->assign(reinterpret_cast<const char*>(bytes_.data() + pos_), size);
    pos_ += size;
    return true;
  }
  bool Fixed(unsigned char* out, size_t size) {
    if (bytes_.size() - pos_ < size) return false;
    std::memcpy(out, bytes_.data() + pos_, size);
    pos_ += size;
    return true;
  }
  // The decoders require AtEnd, so extra bytes after a well-formed body make the whole record
  // invalid.
  bool AtEnd() const { return pos_ == bytes_.size(); }

 private:
  std::span<const unsigned char> bytes_;
  size_t pos_ = 0;
};

// The field order here must match DecodeStart exactly. parent_guid is always written as a flag
// byte plus a string (empty when absent), so the layout never varies.
void EncodeBody(const SessionStartRecord& r, std::string* out) {
  Put p(out);
  p.Int<uint8_t>(kStart);
  p.Int(r.id);
  p.Str(r.guid);
  p.Int<uint8_t>(r.parent_guid ? 1 : 0);
  p.Str(r.parent_guid.value_or(""));
  p.Int(r.peer_uid);
  p.Int(r.peer_gid);
  p.Int(r.peer_pid);
  p.Str(r.claimed_user);
  p.Int<uint8_t>(r.user_mismatch ? 1 : 0);
  p.Str(r.tty);
  p.Str(r.login_tty);
  p.Str(r.host);
  p.Str(r.ip);
  p.Int(static_cast<uint32_t>(r.argv.size()));
  for (const auto& a : r.argv) p.Str(a);
  p.Int(r.start_us);
  // token_hash is appended raw, with no length prefix. DecodeStart reads it back with Fixed at the
  // array's size.
  out->append(reinterpret_cast<const char*>(r.token_hash.data()), r.token_hash.size());
}

// Both EncodeBody(EventRecord) and EncodeEvent use this, so they produce identical bytes.
// EncodeEvent can frame an event from its fields without building an EventRecord.
void EncodeEventBody(int64_t session_id, uint64_t idx, int64_t t_us, uint32_t stream, uint64_t seq,
                     std::string_view data, std::string* out) {
  Put p(out);
  p.Int<uint8_t>(kEvent);
  p.Int(session_id);
  p.Int(idx);
  p.Int(t_us);
  p.Int(stream);
  p.Int(seq);
  p.Str(data);
}

void EncodeBody(const EventRecord& r, std::string* out) {
  EncodeEventBody(r.session_id, r.idx, r.t_us, r.stream, r.seq, r.data, out);
}

void EncodeBody(const SessionEndRecord& r, std::string* out) {
  Put p(out);
  p.Int<uint8_t>(kEnd);
  p.Int(r.session_id);
  p.Int(r.end_us);
}

void EncodeBody(const SessionStateRecord& r, std::string* out) {
  Put p(out);
  p.Int<uint8_t>(kState);
  p.Int(r.session_id);
  // The state is stored as one byte. DecodeBody accepts it only when SessionStateText knows the
  // value.
  p.Int(static_cast<uint8_t>(r.state));
}

void EncodeBody(const LogRecord& r, std::string* out) {
  Put p(out);
  p.Int<uint8_t>(kLog);
  p.Int(r.t_us);
  p.Int(r.session_id);
  p.Int(r.peer_uid);
  p.Int(r.peer_pid);
  p.Int(r.client_time);
  p.Str(r.process);
  p.Int(r.pid);
  p.Int(r.level);
  p.Str(r.file);
  p.Int(r.line);
  p.Str(r.function);
  p.Str(r.message);
}

// The flag bytes are range-checked only after all the fields before argv have been read. Values
// other than 0 or 1 are refused, so a decoded record always re-encodes to the same bytes.
bool DecodeStart(Get& g, Record* out) {
  SessionStartRecord r;
  uint8_t hasParent = 0, mismatch = 0;
  std::string parent;
  uint32_t argc = 0;
  if (!g.Int(&r.id) || !g.Str(&r.guid) || !g.Int(&hasParent) || !g.Str(&parent) ||
      !g.Int(&r.peer_uid) || !g.Int(&r.peer_gid) || !g.Int(&r.peer_pid) ||
      !g.Str(&r.claimed_user) || !g.Int(&mismatch) || !g.Str(&r.tty) || !g.Str(&r.login_tty) ||
      !g.Str(&r.host) || !g.Str(&r.ip) || !g.Int(&argc))
    return false;
  if (hasParent > 1 || mismatch > 1) return false;
  // argc comes from the file, so arguments are read only while bytes remain. A huge count with few
  // bytes fails at the first missing string.
  for (uint32_t i = 0; i < argc; ++i) {
    std::string a;
    if (!g.Str(&a)) return false;
    r.argv.push_back(std::move(a));
  }
  if (!g.Int(&r.start_us) || !g.Fixed(r.token_hash.data(), r.token_hash.size())) return false;
  // The parent text is kept only when the flag is 1, and *out is assigned only once the whole body
  // has been read.
  if (hasParent) r.parent_guid = std::move(parent);
  r.user_mismatch = mismatch != 0;
  *out = std::move(r);
  return true;
}

bool DecodeBody(std::span<const unsigned char> body, Record* out) {
  Get g(body);
  uint8_t kind = 0;
  if (!g.Int(&kind)) return false;
  bool ok = false;
  // In each case ok is true only when every field was read. A kind that has no case fails at once.
  switch (kind) {
    case kStart: ok = DecodeStart(g, out); break;
    case kEvent: {
      EventRecord r;
      ok = g.Int(&r.session_id) && g.Int(&r.idx) && g.Int(&r.t_us) && g.Int(&r.stream) &&
           g.Int(&r.seq) && g.Str(&r.data);
      if (ok) *out = std::move(r);
      break;
    }
    case kEnd: {
      SessionEndRecord r;
      ok = g.Int(&r.session_id) && g.Int(&r.end_us);
      if (ok) *out = r;
      break;
    }
    case kState: {
      SessionStateRecord r;
      uint8_t state = 0;
      // A nullptr from SessionStateText marks a byte that names no state, which makes the record
      // invalid.
      ok = g.Int(&r.session_id) && g.Int(&state) &&
           SessionStateText(static_cast<SessionState>(state)) != nullptr;
      r.state = static_cast<SessionState>(state);
      if (ok) *out = r;
      break;
    }
    case kLog: {
      LogRecord r;
      ok = g.Int(&r.t_us) && g.Int(&r.session_id) && g.Int(&r.peer_uid) && g.Int(&r.peer_pid) &&
           g.Int(&r.client_time) && g.Str(&r.process) && g.Int(&r.pid) && g.Int(&r.level) &&
           g.Str(&r.file) && g.Int(&r.line) && g.Str(&r.function) && g.Str(&r.message);
      if (ok) *out = std::move(r);
      break;
    }
    default: return false;
  }
  return ok && g.AtEnd();
}

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

namespace {

// Frames what `body` appends to `out`: its length and checksum go first.
template <typename EncodeFn>
void Frame(std::string* out, EncodeFn body) {
  // start lets several frames share one buffer. The header is reserved at this frame's own offset
  // and patched once the body is appended, and the size counts body bytes only. For example, with
  // 30 bytes already present and a 12-byte body, the header fills bytes 30 to 37 and the CRC
  // covers 38 to 49.
  size_t start = out->size();
  out->append(kFrameHeader, '\0');
  body();
  uint32_t size = static_cast<uint32_t>(out->size() - start - kFrameHeader);
  uint32_t crc =
      Crc(reinterpret_cast<const unsigned char*>(out->data()) + start + kFrameHeader, size);
  std::memcpy(out->data() + start, &size, 4);
  std::memcpy(out->data() + start + 4, &crc, 4);
}

}  // namespace

void EncodeRecord(const Record& record, std::string* out) {
  // std::visit picks the EncodeBody overload for whichever record type the variant holds.
  Frame(out, [&] { std::visit([out](const auto& r) { EncodeBody(r, out); }, record); });
}

void EncodeEvent(int64_t session_id, uint64_t idx, int64_t t_us, uint32_t stream, uint64_t seq,
                 std::string_view data, std::string* out) {
  Frame(out, [&] { EncodeEventBody(session_id, idx, t_us, stream, seq, data, out); });
}

size_t DecodeRecord(std::span<const unsigned char> bytes, Record* out) {
  // Returns 0 for anything that is not a complete, checksummed, fully decodable frame. Callers
  // treat 0 as "stop here" whether the bytes are short or damaged.
  if (bytes.size() < kFrameHeader) return 0;
  uint32_t size = 0, crc = 0;
  std::memcpy(&size, bytes.data(), 4);
  std::memcpy(&crc, bytes.data() + 4, 4);
  // The length is bounded by kMaxBody before it is used. The subtraction is safe because the size
  // was already checked against the header.
  if (size > kMaxBody || bytes.size() - kFrameHeader < size) return 0;
  auto body = bytes.subspan(kFrameHeader, size);
  if (Crc(body.data(), body.size()) != crc || !DecodeBody(body, out)) return 0;
  // The result is the number of bytes consumed; a 10-byte body gives 18. Callers add it to their
  // position to reach the next frame.
  return kFrameHeader + size;
}

std::string JournalSegmentPath(const std::string& dir, uint64_t segment) {
  char name[32];
  // Sixteen lowercase hex digits keep the names fixed-width; segment 26 becomes
  // journal.000000000000001a.
  std::snprintf(name, sizeof name, "journal.%016" PRIx64, segment);
  return dir + "/" + name;
}

std::vector<uint64_t> ListJournalSegments(const std::string& dir) {
  std::vector<uint64_t> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return out;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    // Only names of exactly 24 characters, "journal." plus 16 digits, are considered. Uppercase
    // hex or any other character sets ok to false and the entry is skipped.
    if (name.size() != 24 || name.substr(0, 8) != "journal.") continue;
    uint64_t n = 0;
    bool ok = true;
    for (char c : name.substr(8)) {
      int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (v < 0) ok = false;
      n = n * 16 + static_cast<uint64_t>(v < 0 ? 0 : v);
    }
    if (ok) out.push_back(n);
  }
  // readdir returns entries in no particular order, so the segment numbers are sorted ascending.
  std::sort(out.begin(), out.end());
  return out;
}

bool JournalReader::Open(const std::string& path, uint64_t offset, std::string* error) {
  // O_NOFOLLOW makes opening fail when the segment path is a symbolic link.
  fd_ = vqm::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd_) {
    int saved = errno;  // the caller tells a missing segment from others
    *error = ErrnoText("cannot open " + path);
    errno = saved;
    return false;
  }
  // Opening resets the position and the torn flag, so one reader can be moved from segment to
  // segment.
  offset_ = offset;
  torn_ = false;
  return true;
}

bool JournalReader::Read(uint64_t limit, size_t chunk, std::vector<Record>* records,
                         std::string* error) {
  torn_ = false;
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) {
    *error = ErrnoText("cannot stat a journal segment");
    return false;
  }
  // Reading stops at limit or at the file size seen by fstat, whichever is smaller. Bytes appended
  // after the fstat are left for the next call.
  uint64_t end = std::min<uint64_t>(limit, static_cast<uint64_t>(st.st_size));
  if (offset_ >= end) return true;
  uint64_t available = end - offset_;
  size_t want = static_cast<size_t>(std::min<uint64_t>(available, chunk));
  // A record longer than the chunk is read whole.
  uint32_t first = 0;
  // The first frame's length is peeked so that want covers that whole frame even when chunk is
  // smaller. With chunk 1 and a 100-byte body, want becomes min(available, 108). A length above
  // kMaxBody is not trusted, and the chunk size stands.
  if (available >= kFrameHeader &&
      ::pread(fd_.get(), &first, sizeof first, static_cast<off_t>(offset_)) == sizeof first &&
      first <= kMaxBody)
    want = static_cast<size_t>(
        std::max<uint64_t>(want, std::min<uint64_t>(available, kFrameHeader + first)));
  buf_.resize(want);
  size_t got = 0;
  while (got < want) {
    ssize_t n =
        ::pread(fd_.get(), buf_.data() + got, want - got, static_cast<off_t>(offset_ + got));
    // An interrupted read is retried. A zero read ends the loop early, and decoding works with
    // whatever was read.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = ErrnoText("cannot read a journal segment");
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  size_t pos = 0;
  // Records decode until the first one that fails. offset_ advances only past whole records, so
  // the rest is read again on the next call.
  while (pos < got) {
    Record r;
    size_t used = DecodeRecord(std::span(buf_.data() + pos, got - pos), &r);
    if (used == 0) break;
    pos += used;
    records->push_back(std::move(r));
  }
  offset_ += pos;
  // torn_ is set only when bytes were there but not even one record decoded, such as a partial
  // frame at the end of the file.
  torn_ = pos == 0;
  // Only a reader of old segments keeps a large buffer for long.
  if (buf_.capacity() > chunk + (1u << 20)) {
    // The buffer is released once its capacity is more than a MiB beyond the chunk, which happens
    // after reading one large record.
    buf_.clear();
    buf_.shrink_to_fit();
  }
  return true;
}

// Reading with chunk 1 fetches exactly one frame per call, so each record is paired with the
// offset just past it. The loop ends at the first call that yields nothing, and end and torn
// report where it stopped and whether it stopped at undecodable bytes.
bool ReadJournalSegment(const std::string& path, uint64_t offset,
                        std::vector<std::pair<Record, uint64_t>>* records, uint64_t* end,
                        bool* torn, std::string* error) {
  JournalReader reader;
  if (!reader.Open(path, offset, error)) return false;
  std::vector<Record> one;
  for (;;) {
    // One record at a time, to learn where each one ends.
    one.clear();
    // A limit of ~0ull means reading up to the file's size.
    if (!reader.Read(~0ull, 1, &one, error)) return false;
    if (one.empty()) break;
    records->emplace_back(std::move(one.front()), reader.offset());
  }
  *end = reader.offset();
  *torn = reader.torn();
  return true;
}

bool JournalWriter::Create(const std::string& dir, uint64_t segment, mode_t mode, gid_t gid,
                           uint64_t segment_limit, JournalWriter* out, std::string* error) {
  std::string path = JournalSegmentPath(dir, segment);
  // O_EXCL makes creation fail when the segment already exists, so an existing segment is never
  // reopened for writing. O_APPEND keeps every write at the end of the file.
  vqm::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, mode));
  if (!fd) {
    *error = ErrnoText("cannot create " + path);
    return false;
  }
  // Exact mode and group whatever the umask; fchown with -1 leaves the owner.
  if (::fchmod(fd.get(), mode) != 0 ||
      (gid != static_cast<gid_t>(-1) && ::fchown(fd.get(), static_cast<uid_t>(-1), gid) != 0)) {
    *error = ErrnoText("cannot set the mode of " + path);
    ::unlink(path.c_str());
    return false;
  }
  // out is filled only after the mode and group were set, so a failed Create leaves the caller's
  // writer untouched.
  out->dir_ = dir;
  out->mode_ = mode;
  out->gid_ = gid;
  out->limit_ = segment_limit;
  out->segment_ = segment;
  out->offset_ = 0;
  out->fd_ = std::move(fd);
  return true;
}

bool JournalWriter::Append(std::string_view bytes, bool sync, std::string* error) {
  // After a failed cut-back the segment may end in a partial record, which
  // would hide every record behind it from replay: go on in a fresh segment.
  if (broken_) {
    JournalWriter next;
    if (!Create(dir_, segment_ + 1, mode_, gid_, limit_, &next, error)) return false;
    *this = std::move(next);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // Short writes loop until every byte is out and an interrupted write is retried. A write of 0
    // or an error stops the loop with done short.
    ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = ErrnoText("cannot append to the journal");
      break;
    }
    done += static_cast<size_t>(n);
  }
  // With sync, fdatasync must succeed before the append counts.
  if (done == bytes.size() && sync && ::fdatasync(fd_.get()) != 0) {
    *error = ErrnoText("cannot flush the journal");
  } else if (done == bytes.size()) {
    // offset_ moves only for a fully written and, if asked, synced append, so it always marks the
    // end of the last acknowledged bytes.
    offset_ += done;
    return true;
  }
  // Nothing of this append is acknowledged: cut it off, so that the next
  // append does not land behind a half-written record.
  if (::ftruncate(fd_.get(), static_cast<off_t>(offset_)) != 0) {
    *error += "; " + ErrnoText("cannot cut the journal back");
    // The truncate back to offset_ drops everything this call wrote, synced or not. Only a failed
    // truncate marks the writer broken, and the next Append then starts segment_ + 1 instead of
    // writing here.
    broken_ = true;
  }
  return false;
}

bool JournalWriter::RotateIfFull(std::string* error) {
  // Rotation happens only once offset_ reaches limit_, so a segment can end beyond the limit by up
  // to one append.
  if (offset_ < limit_) return true;
  JournalWriter next;
  // The next segment keeps the directory, mode, group and limit. If it cannot be created, the
  // current writer stays as it was.
  if (!Create(dir_, segment_ + 1, mode_, gid_, limit_, &next, error)) return false;
  *this = std::move(next);
  return true;
}

}  // namespace qmd::store
