// The daemon's journal: the acknowledged path of every recorded byte.
//
// A record is acknowledged to a client once it is appended here (and, when
// the store is set to sync, flushed to disk); the store's writer thread
// copies it into SQLite later and start-up replays whatever it had not. The
// journal is a series of segment files "journal.<16 hex digits>" in the store
// directory, each a run of framed records:
//   u32 body length | u32 CRC-32 of the body | body
// in host byte order (the file never leaves the machine). A record cut short
// by a crash, or one whose checksum does not match, ends the segment: it was
// never acknowledged, since a reply waits for the append to finish.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "store/records.h"
#include "vqm/unique_fd.h"

namespace qmd::store {

// Appends the framed encoding of `record` to `out`.
void EncodeRecord(const Record& record, std::string* out);
// The same bytes as EncodeRecord of that EventRecord, without copying the
// data into one first: the daemon's acknowledged path.
void EncodeEvent(int64_t session_id, uint64_t idx, int64_t t_us, uint32_t stream, uint64_t seq,
                 std::string_view data, std::string* out);

// Decodes the framed record at the front of `bytes`. Returns the number of
// bytes it took, or 0 when the front is not a whole, intact record (cut
// short, wrong checksum, unknown kind, fields that do not fit); *out is then
// unspecified.
size_t DecodeRecord(std::span<const unsigned char> bytes, Record* out);

// Segment numbers present in `dir`, ascending.
std::vector<uint64_t> ListJournalSegments(const std::string& dir);
std::string JournalSegmentPath(const std::string& dir, uint64_t segment);

// Where a record ends: a segment and the offset just after the record.
struct JournalPosition {
  uint64_t segment = 0;
  uint64_t offset = 0;
};

// Reads one segment's records in pieces of bounded size, so a long journal
// never has to fit in memory at once.
class JournalReader {
 public:
  // Opens `path` to read from `offset` on. False with *error.
  bool Open(const std::string& path, uint64_t offset, std::string* error);
  // Decodes the intact records that end at or before `limit` (a file
  // offset; -1 for the end of the file) and start in the next `chunk`
  // bytes (a longer record is read whole), appending them to `records`.
  // Nothing appended means there is no intact record before `limit`: see
  // torn(). False with *error when the file cannot be read.
  bool Read(uint64_t limit, size_t chunk, std::vector<Record>* records, std::string* error);
  // Just after the last record read.
  uint64_t offset() const { return offset_; }
  // Whether the last Read found bytes that are not an intact record (cut
  // short by a crash, or damaged) where the next record should start.
  bool torn() const { return torn_; }
  bool is_open() const { return static_cast<bool>(fd_); }
  void Close() { fd_.reset(); }

 private:
  vqm::UniqueFd fd_;
  uint64_t offset_ = 0;
  bool torn_ = false;
  std::vector<unsigned char> buf_;
};

// Reads the intact records of one segment from `offset` on. `*end` gets the
// offset after the last intact record, `*torn` whether bytes followed it.
// False with *error when the file cannot be read.
bool ReadJournalSegment(const std::string& path, uint64_t offset,
                        std::vector<std::pair<Record, uint64_t>>* records, uint64_t* end,
                        bool* torn, std::string* error);

// Appends to the current segment, moving to a new one past a size limit.
class JournalWriter {
 public:
  // Creates segment `segment` (which must not exist) in `dir` with `mode`
  // and, when gid is not -1, that group.
  static bool Create(const std::string& dir, uint64_t segment, mode_t mode, gid_t gid,
                     uint64_t segment_limit, JournalWriter* out, std::string* error);

  // Writes `bytes` whole at the end of the current segment and, with `sync`,
  // flushes it to disk. On failure the segment is cut back to where it was,
  // so nothing half-written stays behind, and *error says why.
  bool Append(std::string_view bytes, bool sync, std::string* error);
  // Starts the next segment when the current one has passed the size limit.
  // Call only between appends. False with *error; the current segment then
  // stays in use.
  bool RotateIfFull(std::string* error);

  JournalPosition position() const { return {segment_, offset_}; }

 private:
  std::string dir_;
  mode_t mode_ = 0600;
  gid_t gid_ = static_cast<gid_t>(-1);
  uint64_t limit_ = 0;
  uint64_t segment_ = 0;
  uint64_t offset_ = 0;
  bool broken_ = false;  // the segment's tail could not be cut back
  vqm::UniqueFd fd_;
};

}  // namespace qmd::store
