// The player's timing decisions, as functions of the events and the clock.
#include "playback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmreplay {
namespace {

constexpr int64_t kS = 1'000'000;
const std::vector<int64_t> kTimes = {0, 1 * kS, 2 * kS, 10 * kS, 11 * kS};
constexpr int64_t kT0 = 1'000 * kS;  // an arbitrary clock reading at the start

TEST(PlaybackTest, IdleCapShortensOnlyLongGaps) {
  EXPECT_EQ(IdleCappedTimes(kTimes, 2 * kS), (std::vector<int64_t>{0, kS, 2 * kS, 4 * kS, 5 * kS}));
  EXPECT_EQ(IdleCappedTimes(kTimes, 0), kTimes);
  EXPECT_EQ(IdleCappedTimes(std::vector<int64_t>{}, kS), std::vector<int64_t>{});
}

TEST(PlaybackTest, DueEventsAndWaitsFollowTheClockAndSpeed) {
  const struct {
    double speed;
    int64_t elapsed;
    size_t until;
    int64_t wait;
  } cases[] = {
      {1, 0, 1, kS},  // the first event at once, the next a second later
      {1, 1'500'000, 2, 500'000},
      {1, 11 * kS, 5, -1},       // all shown: nothing left to wait for
      {2, 500'000, 2, 500'000},  // twice as fast: a second of recording in half a second
      {0.5, 3 * kS, 2, kS},
  };
  for (const auto& c : cases) {
    const Playback p = StartPlayback(kTimes, 0, kTimes.size(), c.speed, kT0);
    const Due d = DueEvents(kTimes, p, kT0 + c.elapsed);
    EXPECT_EQ(d.until, c.until) << c.speed << " " << c.elapsed;
    EXPECT_EQ(d.wait_us, c.wait) << c.speed << " " << c.elapsed;
  }
}

TEST(PlaybackTest, StartAndEndLimitTheShownRange) {
  // --from 5s: the events before are shown at once, the event at 10 s follows without delay
  Playback p =
      StartPlayback(kTimes, FirstAtOrAfter(kTimes, 5 * kS), EndAt(kTimes, 10 * kS), 1, kT0);
  EXPECT_EQ(p.next, 3u);
  EXPECT_EQ(p.end, 4u);
  Due d = DueEvents(kTimes, p, kT0);
  EXPECT_EQ(d.until, 4u);
  EXPECT_EQ(d.wait_us, -1);
  p = Shown(p, d.until);
  EXPECT_TRUE(Finished(p));
}

TEST(PlaybackTest, PauseFreezesAndResumeContinuesWhereItStopped) {
  Playback p = StartPlayback(kTimes, 0, kTimes.size(), 1, kT0);
  p = Shown(p, 1);
  p = TogglePause(p, kT0 + 1'500'000);
  EXPECT_TRUE(p.paused);
  Due d = DueEvents(kTimes, p, kT0 + 100 * kS);
  EXPECT_EQ(d.until, 1u);
  EXPECT_EQ(d.wait_us, -1);
  p = TogglePause(p, kT0 + 100 * kS);
  EXPECT_EQ(PlaybackTime(p, kT0 + 100 * kS), 1'500'000);
  d = DueEvents(kTimes, p, kT0 + 100 * kS + 500'000);
  EXPECT_EQ(d.until, 3u);
}

TEST(PlaybackTest, SpeedChangesKeepThePositionAndStayInRange) {
  Playback p = StartPlayback(kTimes, 0, kTimes.size(), 1, kT0);
  const int64_t now = kT0 + 3 * kS;
  const int64_t before = PlaybackTime(p, now);
  p = ChangeSpeed(p, now, 2);
  EXPECT_EQ(PlaybackTime(p, now), before);
  EXPECT_EQ(PlaybackTime(p, now + kS), before + 2 * kS);
  for (int i = 0; i < 20; ++i) p = ChangeSpeed(p, now, 2);
  EXPECT_EQ(p.speed, kMaxSpeed);
  for (int i = 0; i < 40; ++i) p = ChangeSpeed(p, now, 0.5);
  EXPECT_EQ(p.speed, kMinSpeed);
}

TEST(PlaybackTest, JumpsForwardShowTheSkippedEventsAndBackRedraws) {
  const struct {
    int64_t elapsed;  // clock since the start, at speed 1
    size_t shown;     // events shown before the jump
    size_t end;
    int64_t delta;
    bool redraw;
    size_t from, to;
    int64_t landed;
  } cases[] = {
      {1'500'000, 2, 5, 5 * kS, false, 2, 3, 6'500'000},
      {10'500'000, 4, 5, -5 * kS, true, 0, 3, 5'500'000},
      {kS, 2, 5, -5 * kS, true, 0, 1, 0},                     // not before the start
      {kS, 2, 5, 100 * kS, false, 2, 5, 11 * kS},             // not past the end
      {kS, 2, 3, 100 * kS, false, 2, 3, 2 * kS},              // nor past --to
      {10'800'000, 4, 5, -500'000, false, 4, 4, 10'300'000},  // back within a gap: no redraw
  };
  for (const auto& c : cases) {
    Playback p = StartPlayback(kTimes, 0, c.end, 1, kT0);
    p = Shown(p, c.shown);
    const Jump j = JumpBy(kTimes, p, kT0 + c.elapsed, c.delta);
    EXPECT_EQ(j.redraw, c.redraw) << c.elapsed << " " << c.delta;
    EXPECT_EQ(j.emit_from, c.from) << c.elapsed << " " << c.delta;
    EXPECT_EQ(j.emit_to, c.to) << c.elapsed << " " << c.delta;
    EXPECT_EQ(j.state.next, c.to);
    EXPECT_EQ(PlaybackTime(j.state, kT0 + c.elapsed), c.landed) << c.elapsed << " " << c.delta;
  }
}

// A redraw begins at the last event that clears the whole main screen
// itself; clears in the alternate screen, half clears and sequences begun in
// an earlier event do not count.
TEST(PlaybackTest, RedrawBeginsAtTheLastFullClear) {
  using V = std::vector<size_t>;
  const struct {
    const char* what;
    std::vector<std::string> events;
    V restarts;
  } cases[] = {
      {"clear", {"a", "$ clear\r\n\x1b[H\x1b[2J\x1b[3J$ ", "b"}, {1}},
      {"erase then home", {"a", "\x1b[2J\x1b[1;1H"}, {1}},
      {"home, erase below", {"\x1b[H\x1b[J"}, {0}},
      {"full reset",
       {"a\x1b"
        "c",
        "b"},
       {0}},
      {"erase without home", {"a", "\x1b[2J", "b"}, {}},
      {"home in one event, erase in the next", {"\x1b[H", "\x1b[2J"}, {}},
      {"a sequence cut across events", {"a\x1b[", "H\x1b[2J"}, {}},
      {"in the alternate screen", {"\x1b[?1049h\x1b[H\x1b[2J", "x", "\x1b[?1049l"}, {}},
      {"after leaving it", {"\x1b[?1049h", "\x1b[?1049l\x1b[H\x1b[2J"}, {1}},
      {"several",
       {"\x1b[H\x1b[2J", "a",
        "\x1b"
        "c",
        "b"},
       {0, 2}},
  };
  for (const auto& c : cases) {
    ScreenRestarts r;
    for (size_t i = 0; i < c.events.size(); ++i) r.Feed(i, c.events[i]);
    EXPECT_EQ(r.indices(), c.restarts) << c.what;
  }
  const V restarts = {2, 5};
  const struct { size_t to, from; } from_cases[] = {{0, 0}, {2, 0}, {3, 2}, {5, 2}, {6, 5}, {9, 5}};
  for (const auto& c : from_cases) EXPECT_EQ(RedrawFrom(restarts, c.to), c.from) << c.to;
}

TEST(PlaybackTest, StepShowsOneEventAndPauses) {
  Playback p = StartPlayback(kTimes, 0, kTimes.size(), 1, kT0);
  p = Shown(p, 3);
  Jump j = StepOne(kTimes, p, kT0 + 2 * kS);
  EXPECT_TRUE(j.state.paused);
  EXPECT_EQ(j.emit_from, 3u);
  EXPECT_EQ(j.emit_to, 4u);
  EXPECT_EQ(PlaybackTime(j.state, kT0 + 50 * kS), 10 * kS);
  j = StepOne(kTimes, Shown(j.state, 5), kT0 + 3 * kS);
  EXPECT_EQ(j.emit_from, j.emit_to);
}

TEST(PlaybackTest, KeysIncludingArrowsCutAcrossReads) {
  KeyReader r;
  const std::string a = " +=-.fq\x03x\x1b[";
  EXPECT_EQ(r.Feed(a), (std::vector<Key>{Key::kPause, Key::kFaster, Key::kFaster, Key::kSlower,
                                         Key::kStep, Key::kFollow, Key::kQuit, Key::kQuit}));
  const std::string b = "D\x1bOC\x1b";
  EXPECT_EQ(r.Feed(b), (std::vector<Key>{Key::kBack, Key::kForward}));
  const std::string c = "q";
  EXPECT_EQ(r.Feed(c), (std::vector<Key>{Key::kQuit}));
}

}  // namespace
}  // namespace qmreplay
