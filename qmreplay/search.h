// Finding a text in one recorded stream (output or input), which arrives cut
// into events at arbitrary places: a match may straddle two events. Each hit
// names the time of the event in which the match completed and the line
// around it (raw bytes from the previous newline to the next, shortened to
// kContext bytes on each side of the match). A line is reported once however
// often it matches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qmreplay {

struct SearchHit {
  int64_t t_us = 0;  // time of the event in which the match completed
  std::string line;  // the line around the match, raw recorded bytes
};

class StreamSearch {
 public:
  static constexpr size_t kContext = 160;

  // `needle` must not be empty. Stops looking after `max_hits` hits.
  explicit StreamSearch(std::string needle, size_t max_hits = SIZE_MAX);

  // The next event's data, recorded at `t_us`.
  void Feed(std::string_view chunk, int64_t t_us);
  // Ends the stream: a hit whose line had not ended yet is completed.
  void Finish();

  bool Full() const { return done_.size() >= max_hits_; }
  const std::vector<SearchHit>& hits() const { return done_; }

 private:
  // Adds the start of a line that ends (or not) in `rest`.
  void CompleteOrHold(std::string_view rest);

  std::string needle_;
  size_t max_hits_;
  std::string carry_;      // the stream's last needle-1 bytes
  std::string line_;       // the current line so far (its last kContext bytes)
  bool holding_ = false;   // the last hit waits for its line's end
  size_t after_room_ = 0;  // bytes the last hit's line may still take
  std::vector<SearchHit> done_;
};

}  // namespace qmreplay
