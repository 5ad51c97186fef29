// libFuzzer target: arbitrary bytes as the body of a frame a client sent (the
// header is made to match, as the daemon's framing has checked it by then).
// Whatever the in-place reader of session data accepts, the general parser
// must accept too and read the same fields, ending where the frame ends: a
// hostile client must not find a frame the two read differently.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "daemon/data_frame.h"
#include "lrpc2/message.h"
#include "qmproto/fields.h"
#include "qmproto/message_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> frame(kLRPC2HeaderSize + size);
  const uint32_t header[2] = {kLRPC2Magic, static_cast<uint32_t>(frame.size())};
  static_assert(sizeof header <= kLRPC2HeaderSize);
  std::memcpy(frame.data(), header, sizeof header);
  if (size > 0) std::memcpy(frame.data() + kLRPC2HeaderSize, data, size);

  qmd::SessionDataFields f;
  if (!qmd::ReadSessionDataFrame(std::span<const unsigned char>(frame), &f)) return 0;
  int code = 0;
  LRPC2MessagePtr parsed(
      LRPC2MsgParse(frame.data(), frame.size(), 1, &kQmMessageTable, kLRPC2HeaderSize, &code));
  if (!parsed) std::abort();
  uint16_t type = 0;
  if (LRPC2MsgGetType(parsed.get(), &type) != 0 || type != kMsgQMSessionData2) std::abort();
  qmproto::Reader r(parsed.get());
  if (r.Int32() != f.wire || r.Blob() != f.data || r.UInt64() != f.seq) std::abort();
  if (!r.ok() || !r.AtEnd()) std::abort();
  return 0;
}
