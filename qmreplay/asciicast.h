// The asciicast v2 format: a JSON header line, then one JSON array per event
// [seconds, code, data] with code "o" (output), "i" (input) or "r" (resize,
// data "COLSxROWS"). Recorded bytes become valid UTF-8 JSON strings: bytes
// that are not UTF-8 become U+FFFD, and a character cut across two recorded
// events is joined into the later event instead of being mangled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "out_buffer.h"

namespace qmreplay {

struct AsciicastHeader {
  int width = 80;
  int height = 24;
  int64_t start_us = 0;  // the session's start, microseconds since the epoch
  std::string title;
};

// The header line, ending in "\n".
std::string AsciicastHeaderLine(const AsciicastHeader& header);

// `text` as a JSON string with its quotes, appended to `out`; bytes that are
// not UTF-8 become U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);
void AppendJsonString(OutBuffer& out, std::string_view text);

// "COLS ROWS" (a recorded window size) as {cols, rows}; null when malformed.
struct WindowSize {
  int cols = 0;
  int rows = 0;
};
std::optional<WindowSize> ParseWindowSize(std::string_view data);

class AsciicastEvents {
 public:
  // Appends the event line for `data` recorded `offset_us` after the start;
  // `code` is 'o', 'i' or 'r' (data "COLS ROWS" for 'r', skipped when
  // malformed). An event that holds only the beginning of a cut character
  // is written with the event that completes it.
  void Add(int64_t offset_us, char code, std::string_view data, OutBuffer& out);
  // Writes what is still held back (as U+FFFD).
  void Finish(OutBuffer& out);

 private:
  void Line(int64_t offset_us, char code, std::string_view data, OutBuffer& out);

  std::string held_[2];  // the cut-off tail of the last "o" / "i" event
  int64_t last_us_ = 0;
};

}  // namespace qmreplay

namespace qmreplay {

// The strings of a JSON array of strings (the stored argv), or null when
// `json` is anything else. Escapes, including \u pairs, are decoded.
std::optional<std::vector<std::string>> ParseJsonStringArray(std::string_view json);

}  // namespace qmreplay
