/*
 * Computes the player's timing and key decisions as pure functions: the player keeps one Playback
 * and replaces it with whatever these return. Position is kept as an anchor pair, so PlaybackTime
 * extrapolates linearly from (anchor_now, anchor_v). Each pause, speed change and jump re-anchors
 * at `now` first, so the position does not jump. ScreenRestarts runs one VtScanner across all
 * events, with a short-lived Sink per event sharing the alternate-screen flag. KeyReader likewise
 * carries its escape state between Feed calls.
 */
#include "playback.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace qmreplay {

std::vector<int64_t> IdleCappedTimes(std::span<const int64_t> times, int64_t max_idle_us) {
  std::vector<int64_t> out(times.begin(), times.end());
  if (max_idle_us <= 0) return out;
  int64_t shift = 0;
  // The shift accumulates, so later times keep every earlier cut: times 0, 10, 100 with max 20
  // give 0, 10, 30.
  for (size_t i = 1; i < times.size(); ++i) {
    const int64_t gap = times[i] - times[i - 1];
    if (gap > max_idle_us) shift += gap - max_idle_us;
    out[i] = times[i] - shift;
  }
  return out;
}

int64_t PlaybackTime(const Playback& p, int64_t now) {
  if (p.paused) return p.anchor_v;
  // Elapsed wall time is scaled by speed: anchor_v 1000 with 500 µs elapsed at speed 2 gives 2000.
  return p.anchor_v + static_cast<int64_t>(static_cast<double>(now - p.anchor_now) * p.speed);
}

size_t FirstAtOrAfter(std::span<const int64_t> times, int64_t t) {
  return static_cast<size_t>(std::lower_bound(times.begin(), times.end(), t) - times.begin());
}

size_t EndAt(std::span<const int64_t> times, int64_t t) {
  // upper_bound counts events equal to `t`: times 0, 5, 5, 9 and t = 5 give 3.
  return static_cast<size_t>(std::upper_bound(times.begin(), times.end(), t) - times.begin());
}

Playback StartPlayback(std::span<const int64_t> times, size_t first, size_t end, double speed,
                       int64_t now) {
  Playback p;
  p.end = std::min(end, times.size());
  p.next = std::min(first, p.end);
  // With an empty range, the anchor falls back to the last time, or to 0 when there are no times.
  p.anchor_v = p.next < times.size() ? times[p.next] : (times.empty() ? 0 : times.back());
  p.anchor_now = now;
  p.speed = std::clamp(speed, kMinSpeed, kMaxSpeed);
  return p;
}

Due DueEvents(std::span<const int64_t> times, const Playback& p, int64_t now) {
  Due d;
  d.until = p.next;
  // Paused or finished leaves wait_us at -1, which the player treats as waiting without a timeout.
  if (p.paused || p.next >= p.end) return d;
  const int64_t v = PlaybackTime(p, now);
  const auto first = times.begin() + static_cast<std::ptrdiff_t>(p.next);
  const auto last = times.begin() + static_cast<std::ptrdiff_t>(p.end);
  d.until = static_cast<size_t>(std::upper_bound(first, last, v) - times.begin());
  if (d.until < p.end) {
    // The remaining playback gap is turned back into wall time and rounded up, so the wake-up is
    // never early: a gap of 3 µs at speed 2 waits 2 µs.
    d.wait_us = static_cast<int64_t>(std::ceil(static_cast<double>(times[d.until] - v) / p.speed));
  }
  return d;
}

Playback Shown(Playback p, size_t until) {
  // The position never moves backward and never passes end.
  p.next = std::max(p.next, std::min(until, p.end));
  return p;
}

bool Finished(const Playback& p) { return p.next >= p.end; }

Playback TogglePause(Playback p, int64_t now) {
  // Anchoring before flipping freezes the position exactly where it stood.
  p.anchor_v = PlaybackTime(p, now);
  p.anchor_now = now;
  p.paused = !p.paused;
  return p;
}

Playback ChangeSpeed(Playback p, int64_t now, double factor) {
  p.anchor_v = PlaybackTime(p, now);
  p.anchor_now = now;
  p.speed = std::clamp(p.speed * factor, kMinSpeed, kMaxSpeed);
  return p;
}

Jump JumpBy(std::span<const int64_t> times, const Playback& p, int64_t now, int64_t delta_us) {
  Jump j;
  j.state = p;
  const int64_t last = p.end > 0 ? times[p.end - 1] : 0;
  const int64_t v = std::clamp(PlaybackTime(p, now) + delta_us, int64_t{0}, last);
  const size_t target = std::min(EndAt(times, v), p.end);
  // Output already written cannot be taken back, so moving behind next rebuilds the screen from
  // event 0.
  if (target < p.next) {
    j.redraw = true;
    j.emit_from = 0;
  } else {
    j.emit_from = p.next;
  }
  j.emit_to = target;
  j.state.next = target;
  j.state.anchor_v = v;
  j.state.anchor_now = now;
  return j;
}

Jump StepOne(std::span<const int64_t> times, const Playback& p, int64_t now) {
  Jump j;
  j.state = p;
  j.state.paused = true;
  j.state.anchor_now = now;
  j.emit_from = j.emit_to = p.next;
  // At the end nothing is shown, but the position still freezes at the current time.
  if (p.next >= p.end) {
    j.state.anchor_v = PlaybackTime(p, now);
    return j;
  }
  j.emit_to = p.next + 1;
  j.state.next = p.next + 1;
  // Anchoring at the stepped event's time makes a resume continue from that event.
  j.state.anchor_v = times[p.next];
  return j;
}

std::vector<Key> KeyReader::Feed(std::span<const char> bytes) {
  std::vector<Key> keys;
  for (char c : bytes) {
    if (esc_state_ == 1) {
      // An ESC followed by anything else falls through to the switch, so ESC then 'q' still quits.
      esc_state_ = (c == '[' || c == 'O') ? 2 : 0;
      if (esc_state_ == 2) continue;
    } else if (esc_state_ == 2) {
      esc_state_ = 0;
      if (c == 'D') keys.push_back(Key::kBack);
      if (c == 'C') keys.push_back(Key::kForward);
      continue;
    }
    switch (c) {
      case '\x1b': esc_state_ = 1; break;
      case ' ': keys.push_back(Key::kPause); break;
      case '+':
      case '=': keys.push_back(Key::kFaster); break;
      case '-': keys.push_back(Key::kSlower); break;
      case '.': keys.push_back(Key::kStep); break;
      case 'f': keys.push_back(Key::kFollow); break;
      case 'q':
      case '\x03': keys.push_back(Key::kQuit); break;
      default: break;
    }
  }
  return keys;
}

size_t RedrawFrom(std::span<const size_t> restarts, size_t to) {
  const auto it = std::lower_bound(restarts.begin(), restarts.end(), to);
  // lower_bound skips a restart equal to `to`: restarts {3, 8} give 3 for to = 8 and 8 for to = 9.
  return it == restarts.begin() ? 0 : *std::prev(it);
}

// Watches one event's tokens. Home and erase must be next to each other in
// the same event: a replay that begins at the event must clear the screen.
class ScreenRestarts::Sink : public TokenSink {
 public:
  explicit Sink(bool& alternate) : alternate_(alternate) {}
  bool cleared = false;  // a full clear in the main screen was seen

  void OnToken(const Token& t) override {
    Last kind = Last::kOther;
    if (t.kind == TokenKind::kEscape && t.final_byte == 'c' && t.intermediates.empty()) {
      alternate_ = false;  // a full reset
      cleared = true;
    } else if (t.kind == TokenKind::kCsi && t.intermediates.empty() && t.private_marker == 0) {
      const std::string_view p = t.params;
      if ((t.final_byte == 'H' || t.final_byte == 'f') &&
          (p.empty() || p == "1" || p == "1;1" || p == ";")) {
        kind = Last::kHome;
        // Erase-all followed by home also counts as a clear.
        if (last_ == Last::kEraseAll && !alternate_) cleared = true;
      } else if (t.final_byte == 'J' && (p.empty() || p == "0" || p == "2")) {
        // From home, erasing below the cursor clears all of it.
        kind = p == "2" ? Last::kEraseAll : Last::kOther;
        // A bare or 0 J counts only after home; as kOther it does not pair with a later home.
        if (last_ == Last::kHome && !alternate_) cleared = true;
      }
    } else if (t.kind == TokenKind::kCsi && t.private_marker == '?' &&
               (t.final_byte == 'h' || t.final_byte == 'l')) {
      for (std::string_view mode : {"1049", "1047", "47"}) {
        if (t.params == mode) alternate_ = t.final_byte == 'h';
      }
    }
    // Any other token resets last_, so home and erase must be adjacent tokens.
    last_ = kind;
  }

 private:
  enum class Last { kOther, kHome, kEraseAll };
  bool& alternate_;
  Last last_ = Last::kOther;
};

void ScreenRestarts::Feed(size_t index, std::string_view data) {
  // This is read before Feed, because Feed moves the scanner past this event.
  const bool whole = scanner_.AtGround();  // no sequence began in an earlier event
  Sink sink(alternate_);
  scanner_.Feed(data, sink);
  if (whole && sink.cleared) indices_.push_back(index);
}

}  // namespace qmreplay
