// The replay's timing as pure functions of the event times, the playback
// state and the current time, so every decision of the player (what is due,
// how long to wait, where a jump lands, what a pause or a speed change does)
// is tested without a terminal or a clock. The player loop only reads keys,
// sleeps for the returned wait and writes the events it is told to.
//
// Times are offsets in microseconds since the session's start, one per
// replayed event, non-decreasing. "Playback time" is a position on that
// scale after long pauses were capped (IdleCappedTimes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vt_scan.h"

namespace qmreplay {

// The event times with every gap longer than `max_idle_us` shortened to it
// (0: unchanged).
std::vector<int64_t> IdleCappedTimes(std::span<const int64_t> times, int64_t max_idle_us);

struct Playback {
  size_t next = 0;         // the first event not shown yet
  size_t end = 0;          // one past the last event to show
  int64_t anchor_v = 0;    // playback time at anchor_now
  int64_t anchor_now = 0;  // the clock when anchor_v held
  double speed = 1.0;
  bool paused = false;
};

inline constexpr double kMinSpeed = 1.0 / 16;
inline constexpr double kMaxSpeed = 64;
// How far the left and right keys jump, in playback time.
inline constexpr int64_t kJumpStep = 5'000'000;

// Where playback stands at `now`.
int64_t PlaybackTime(const Playback& p, int64_t now);

// Playback of events [first, end) starting at `now`: the events before
// `first` are to be shown at once, and the first one follows without delay.
Playback StartPlayback(std::span<const int64_t> times, size_t first, size_t end, double speed,
                       int64_t now);

struct Due {
  size_t until = 0;      // events [next, until) are due now
  int64_t wait_us = -1;  // then wait this long for the next; -1: no next (paused or at the end)
};
Due DueEvents(std::span<const int64_t> times, const Playback& p, int64_t now);

// After the player wrote events [p.next, until).
Playback Shown(Playback p, size_t until);
bool Finished(const Playback& p);

Playback TogglePause(Playback p, int64_t now);
// Multiplies the speed by `factor`, within [kMinSpeed, kMaxSpeed]; the
// playback time does not jump.
Playback ChangeSpeed(Playback p, int64_t now, double factor);

// A move of the position. Going back needs the screen rebuilt: clear it and
// show events [0, emit_to) at once; going forward shows [emit_from, emit_to)
// at once. `state` is the playback after the move (it keeps its pause).
struct Jump {
  Playback state;
  bool redraw = false;
  size_t emit_from = 0;
  size_t emit_to = 0;
};
// Moves the playback time by `delta_us` (negative: back), within the
// recording and the shown range's end; the events up to the new time are
// shown.
Jump JumpBy(std::span<const int64_t> times, const Playback& p, int64_t now, int64_t delta_us);
// Pauses and shows exactly the next event (nothing at the end).
Jump StepOne(std::span<const int64_t> times, const Playback& p, int64_t now);

// Where a redraw of the screen up to event `to` may begin: after a full
// clear of the main screen the events before it no longer show, so the
// redraw starts at the last event holding one (ScreenRestarts) before `to`,
// or at the first event when there is none.
size_t RedrawFrom(std::span<const size_t> restarts, size_t to);

// Finds the events from which a replay can begin instead of from the first
// one: those that clear the whole main screen and home the cursor (a full
// reset, or cursor home and erase display next to each other), while the
// alternate screen is off, with no sequence left open by the event before.
// Fed each output event in order.
class ScreenRestarts {
 public:
  void Feed(size_t index, std::string_view data);
  const std::vector<size_t>& indices() const { return indices_; }

 private:
  class Sink;
  VtScanner scanner_;
  bool alternate_ = false;
  std::vector<size_t> indices_;
};

// The index of the first event at or after offset `t`.
size_t FirstAtOrAfter(std::span<const int64_t> times, int64_t t);
// One past the last event at or before offset `t`.
size_t EndAt(std::span<const int64_t> times, int64_t t);

// Keys the player understands.
enum class Key {
  kPause,    // space
  kFaster,   // '+' or '='
  kSlower,   // '-'
  kStep,     // '.'
  kBack,     // left arrow
  kForward,  // right arrow
  kFollow,   // 'f': follow into the child session just announced
  kQuit,     // 'q' or Ctrl-C
};

// Turns the reviewer's keystrokes into keys; an arrow key's escape sequence
// may arrive cut across reads. Unknown keys are ignored.
class KeyReader {
 public:
  std::vector<Key> Feed(std::span<const char> bytes);

 private:
  int esc_state_ = 0;  // 0 none, 1 after ESC, 2 after ESC [ or ESC O
};

}  // namespace qmreplay
