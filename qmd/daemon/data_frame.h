// QMSessionData2 read in place: the one request a recording session sends
// in bulk, so the daemon reads its fields where they arrived instead of
// copying the frame and then the data out of it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qmd {

struct SessionDataFields {
  int32_t wire = 0;       // 0 output, 1 input, 2 error output
  std::string_view data;  // points into the frame
  uint64_t seq = 0;
};

// Reads a whole frame (header included) that is a QMSessionData2 laid out
// as every client builds it: an int32, a present blob, two uint32 (the
// sequence number, high half first) and the end tag, nothing else. False
// for any other frame: the general parser then decides, so a frame this
// refuses is never refused for that alone. Only the layout is checked here,
// not the values.
bool ReadSessionDataFrame(std::span<const unsigned char> frame, SessionDataFields* out);

}  // namespace qmd
