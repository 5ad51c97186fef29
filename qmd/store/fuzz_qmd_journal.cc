// libFuzzer target: arbitrary bytes as the body of a journal record, framed
// with its length and a checksum that matches (a file damaged on disk, or
// written by another version). Decoding must stay inside the bytes, never
// take a record cut short, and what decodes must encode to bytes that decode
// to the same record again: start-up replays what the loop encoded.
// (Decoding may be lenient where encoding is not: a parent text behind an
// absent-parent flag is dropped.)
#include <libdeflate.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "store/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string framed(8, '\0');
  const uint32_t length = static_cast<uint32_t>(size);
  const uint32_t crc = libdeflate_crc32(0, data, size);
  std::memcpy(framed.data(), &length, 4);
  std::memcpy(framed.data() + 4, &crc, 4);
  framed.append(reinterpret_cast<const char*>(data), size);
  // A torn copy: the same record cut short never decodes.
  for (size_t cut : {framed.size() / 2, framed.size() - 1}) {
    qmd::store::Record torn;
    std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(framed.data()),
                                         cut);
    if (qmd::store::DecodeRecord(bytes, &torn) != 0) std::abort();
  }
  qmd::store::Record record;
  std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(framed.data()),
                                       framed.size());
  const size_t used = qmd::store::DecodeRecord(bytes, &record);
  if (used == 0) return 0;
  if (used != framed.size()) std::abort();
  std::string again;
  qmd::store::EncodeRecord(record, &again);
  qmd::store::Record back;
  if (qmd::store::DecodeRecord(
          std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(again.data()),
                                         again.size()),
          &back) != again.size())
    std::abort();
  std::string twice;
  qmd::store::EncodeRecord(back, &twice);
  if (twice != again) std::abort();
  return 0;
}
