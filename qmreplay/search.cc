#include "search.h"

#include <algorithm>
#include <cstring>

namespace qmreplay {

namespace {

std::string_view Tail(std::string_view s, size_t n) {
  return s.size() > n ? s.substr(s.size() - n) : s;
}

// Where `needle` first occurs in `hay` at or after `from`, or npos. memmem
// is what makes a search over a whole store fast.
size_t Find(std::string_view hay, std::string_view needle, size_t from) {
  if (from >= hay.size()) return std::string_view::npos;
  const void* p = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p ? static_cast<size_t>(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
}

}  // namespace

StreamSearch::StreamSearch(std::string needle, size_t max_hits)
    : needle_(std::move(needle)), max_hits_(max_hits) {}

void StreamSearch::CompleteOrHold(std::string_view rest) {
  const size_t nl = rest.find('\n');
  const size_t take = std::min(std::min(nl, rest.size()), after_room_);
  done_.back().line.append(rest.substr(0, take));
  after_room_ -= take;
  holding_ = nl == std::string_view::npos;
}

void StreamSearch::Feed(std::string_view chunk, int64_t t_us) {
  if (chunk.empty()) return;
  size_t from = 0;
  if (holding_) {
    // The line of the last hit goes on in this chunk; it is not searched again.
    CompleteOrHold(chunk);
    const size_t nl = chunk.find('\n');
    from = nl == std::string_view::npos ? chunk.size() : nl + 1;
  } else if (!Full() && !carry_.empty()) {
    // A match that began in earlier events ends in the first needle-1 bytes.
    std::string seam = carry_;
    const size_t head = std::min(chunk.size(), needle_.size() - 1);
    seam.append(chunk.substr(0, head));
    const size_t at = Find(seam, needle_, 0);
    if (at != std::string_view::npos) {
      const size_t end_in_chunk = at + needle_.size() - carry_.size();
      std::string before = line_;
      before.append(chunk.substr(0, end_in_chunk));
      done_.push_back({t_us, std::string(Tail(before, kContext + needle_.size()))});
      after_room_ = kContext;
      CompleteOrHold(chunk.substr(end_in_chunk));
      const size_t nl = chunk.find('\n', end_in_chunk);
      from = nl == std::string_view::npos ? chunk.size() : nl + 1;
    }
  }
  while (!Full() && !holding_) {
    const size_t at = Find(chunk, needle_, from);
    if (at == std::string_view::npos) break;
    // The line's beginning: in this chunk after the last newline before the
    // match, or (when there is none) continued from earlier events.
    size_t begin = at == 0 ? std::string_view::npos : chunk.rfind('\n', at - 1);
    std::string line;
    if (begin == std::string_view::npos) {
      line = line_;
      begin = 0;
    } else {
      ++begin;
    }
    const size_t end_match = at + needle_.size();
    line.append(chunk.substr(begin, end_match - begin));
    done_.push_back({t_us, std::string(Tail(line, kContext + needle_.size()))});
    after_room_ = kContext;
    CompleteOrHold(chunk.substr(end_match));
    const size_t nl = chunk.find('\n', end_match);
    from = nl == std::string_view::npos ? chunk.size() : nl + 1;
  }
  // Keep the current line's tail and the stream's last bytes for the next chunk.
  const size_t last_nl = chunk.rfind('\n');
  if (last_nl == std::string_view::npos) {
    line_.append(Tail(chunk, kContext));
    if (line_.size() > kContext) line_.erase(0, line_.size() - kContext);
  } else {
    line_.assign(Tail(chunk.substr(last_nl + 1), kContext));
  }
  if (needle_.size() > 1) {
    carry_.append(Tail(chunk, needle_.size() - 1));
    if (carry_.size() > needle_.size() - 1) carry_.erase(0, carry_.size() - (needle_.size() - 1));
  }
}

void StreamSearch::Finish() { holding_ = false; }

}  // namespace qmreplay
