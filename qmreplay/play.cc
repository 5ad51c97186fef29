// The player's loop: it asks playback.h what is due and how long to wait,
// waits for that long or for a key or a signal, and writes what it is told.
// The reviewer's terminal gets the recording through the safety filter and
// a status line (pause, speed, a window size that differs from the
// recorded one, a session started from this one) drawn on its last row.
#include "play.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "asciicast.h"
#include "commands.h"
#include "playback.h"
#include "term_filter.h"
#include "time_text.h"
#include "vqm/unique_fd.h"

namespace qmreplay {

namespace {

// The write end of the self-pipe: the one thing the signal handler must reach.
int g_signal_write_fd = -1;

void OnSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_signal_write_fd, &b, 1);
  errno = saved;
}

// Routes the signals the player handles into a pipe for the lifetime of the
// object, and restores the previous dispositions.
class SignalPipe {
 public:
  SignalPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_.reset(fds[0]);
    write_.reset(fds[1]);
    g_signal_write_fd = write_.get();
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &old_[i]);
  }
  ~SignalPipe() {
    if (!read_) return;
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &old_[i], nullptr);
    g_signal_write_fd = -1;
  }
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;
  int fd() const { return read_.get(); }

 private:
  static constexpr int kSignals[] = {SIGWINCH, SIGINT, SIGTERM, SIGHUP};
  vqm::UniqueFd read_, write_;
  struct sigaction old_[std::size(kSignals)]{};
};

// Keys arrive one by one and unechoed while the player runs; the terminal's
// mode is restored however the player ends. Output processing stays on, so
// the recording is drawn as the user's terminal drew it.
class KeyMode {
 public:
  explicit KeyMode(int fd) : fd_(fd) {
    if (tcgetattr(fd, &saved_) != 0) return;
    termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    active_ = tcsetattr(fd, TCSAFLUSH, &t) == 0;
  }
  ~KeyMode() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  KeyMode(const KeyMode&) = delete;
  KeyMode& operator=(const KeyMode&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Leaves an alternate screen the recording may have entered, resets colours
// and margins, and clears the screen: the state before a replay from the start.
constexpr std::string_view kClearScreen = "\x1b[?1049l\x1b[0m\x1b[r\x1b[H\x1b[2J";

struct PlayEvent {
  int64_t offset = 0;  // since the session's start
  uint32_t stream = 0;
  std::string data;
};

struct Child {
  int64_t offset = 0;  // when it started, since this session's start
  int64_t end_offset = 0;
  std::string guid;
  std::string user;
  bool announced = false;
};

class Player {
 public:
  Player(StoreReader& store, const SessionInfo& session, const PlayOptions& options, int signal_fd)
      : store_(store), session_(session), options_(options), signal_fd_(signal_fd) {
    keys_ = isatty(STDIN_FILENO) == 1;
    tty_out_ = isatty(STDOUT_FILENO) == 1;
  }

  // Returns -1 when the reviewer quit, the signal number when one ended the
  // replay, 0 at the end of the recording.
  int Run();

 private:
  void Load();
  void Emit(size_t from, size_t to);
  void Apply(const Jump& j);
  size_t RedrawStart(size_t to);
  void Status(const std::string& text);
  void CheckSize();
  bool HandleKey(Key key);
  void Follow();
  void Flush() {
    if (!WriteAll(STDOUT_FILENO, pending_)) failed_ = true;
    pending_.clear();
  }

  StoreReader& store_;
  const SessionInfo& session_;
  PlayOptions options_;
  int signal_fd_;
  bool keys_ = false, tty_out_ = false, failed_ = false;
  std::vector<PlayEvent> events_;
  std::vector<int64_t> times_;  // playback times (pauses capped)
  std::vector<Child> children_;
  ScreenRestarts restarts_;        // where a redraw may begin
  std::optional<size_t> offered_;  // the child announced last
  std::optional<WindowSize> recorded_;
  TerminalFilter filter_;
  std::string pending_;
  Playback p_;
  KeyReader reader_;
  int result_ = 0;
  bool done_ = false;
};

void Player::Load() {
  store_.ForEachEvent(
      session_.id, kOutputStreams | StreamBit(kStreamWinsize), [&](const StoredEvent& e) {
        events_.push_back(
            {std::max<int64_t>(0, e.t_us - session_.start_us), e.stream, std::string(e.data)});
        return true;
      });
  // Events come in the session's order; a clock stepped back must not
  // reorder them.
  std::vector<int64_t> raw;
  raw.reserve(events_.size());
  for (const auto& e : events_)
    raw.push_back(raw.empty() ? e.offset : std::max(raw.back(), e.offset));
  for (size_t i = 0; i < events_.size(); ++i) {
    events_[i].offset = raw[i];
    if (events_[i].stream != kStreamWinsize) restarts_.Feed(i, events_[i].data);
  }
  times_ = IdleCappedTimes(raw, options_.max_idle_us);
  for (const SessionInfo& c : store_.Children(session_.guid)) {
    const int64_t end = c.end_us.value_or(c.start_us);
    children_.push_back({std::max<int64_t>(0, c.start_us - session_.start_us),
                         std::max<int64_t>(0, end - session_.start_us), c.guid,
                         Printable(c.claimed_user)});
  }
}

void Player::Status(const std::string& text) {
  if (!tty_out_) return;
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0) return;
  pending_ +=
      "\x1b"
      "7\x1b[" +
      std::to_string(ws.ws_row) + ";1H\x1b[0m\x1b[7m " + text +
      " \x1b[0m\x1b[K\x1b"
      "8";
}

void Player::CheckSize() {
  if (!tty_out_ || !recorded_) return;
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return;
  if (ws.ws_col != recorded_->cols || ws.ws_row != recorded_->rows) {
    Status("recorded at " + std::to_string(recorded_->cols) + "x" +
           std::to_string(recorded_->rows) + ", this terminal is " + std::to_string(ws.ws_col) +
           "x" + std::to_string(ws.ws_row));
  }
}

void Player::Emit(size_t from, size_t to) {
  for (size_t i = from; i < to && i < events_.size(); ++i) {
    const PlayEvent& e = events_[i];
    if (e.stream == kStreamWinsize) {
      recorded_ = ParseWindowSize(e.data);
      CheckSize();
    } else if (options_.raw) {
      pending_ += e.data;
    } else {
      filter_.Feed(e.data, pending_);
    }
    for (size_t c = 0; c < children_.size(); ++c) {
      Child& child = children_[c];
      if (!child.announced && child.offset <= e.offset) {
        child.announced = true;
        offered_ = c;
        if (keys_) {
          Status("session " + child.guid + " (" + child.user + ") started here: f follows it");
        }
      }
    }
    if (pending_.size() > (1 << 16)) Flush();
  }
  Flush();
}

// Where showing the events before `to` at once begins: at the last screen
// clear, so jumping back in a long session does not replay all of it. The
// window size recorded before that point is taken as it stood.
size_t Player::RedrawStart(size_t to) {
  const size_t from = RedrawFrom(restarts_.indices(), to);
  for (size_t i = from; i-- > 0;) {
    if (events_[i].stream == kStreamWinsize) {
      recorded_ = ParseWindowSize(events_[i].data);
      CheckSize();
      break;
    }
  }
  return from;
}

void Player::Apply(const Jump& j) {
  size_t from = j.emit_from;
  if (j.redraw) {
    pending_ += kClearScreen;
    filter_ = TerminalFilter();
    const int64_t upto = j.emit_to > 0 ? events_[j.emit_to - 1].offset : -1;
    for (Child& c : children_) c.announced = c.offset <= upto;
    from = RedrawStart(j.emit_to);
  }
  Emit(from, j.emit_to);
  p_ = j.state;
}

void Player::Follow() {
  if (!offered_) return;
  const Child child = children_[*offered_];
  std::string error;
  const auto info = store_.Find(child.guid, &error);
  if (!info) return;
  PlayOptions o = options_;
  o.from_us.reset();
  o.to_us.reset();
  o.speed = p_.speed;
  pending_ += kClearScreen;
  Flush();
  Player nested(store_, *info, o, signal_fd_);
  const int r = nested.Run();
  if (r > 0) {
    result_ = r;
    done_ = true;
    return;
  }
  // Back in this session where the child ended: its screen is rebuilt.
  const int64_t now = SteadyMicros();
  size_t idx = 0;
  while (idx < p_.end && events_[idx].offset <= child.end_offset) ++idx;
  const int64_t target = idx > 0 ? times_[idx - 1] : 0;
  Jump j = JumpBy(times_, p_, now, target - PlaybackTime(p_, now));
  j.redraw = true;
  j.emit_from = 0;
  Apply(j);
  offered_.reset();
}

bool Player::HandleKey(Key key) {
  const int64_t now = SteadyMicros();
  switch (key) {
    case Key::kPause:
      p_ = TogglePause(p_, now);
      Status(p_.paused ? "paused: space resumes, . steps" : "playing");
      break;
    case Key::kFaster:
    case Key::kSlower: {
      p_ = ChangeSpeed(p_, now, key == Key::kFaster ? 2.0 : 0.5);
      char buf[32];
      std::snprintf(buf, sizeof buf, "speed %gx", p_.speed);
      Status(buf);
      break;
    }
    case Key::kStep:
      Apply(StepOne(times_, p_, now));
      Status("paused at " + FormatOffset(p_.next > 0 ? events_[p_.next - 1].offset : 0));
      break;
    case Key::kBack:
    case Key::kForward:
      Apply(JumpBy(times_, p_, now, key == Key::kBack ? -kJumpStep : kJumpStep));
      Status(FormatOffset(p_.next > 0 ? events_[p_.next - 1].offset : 0));
      break;
    case Key::kFollow: Follow(); break;
    case Key::kQuit: result_ = -1; return false;
  }
  Flush();
  return !done_;
}

int Player::Run() {
  Load();
  if (events_.empty()) return 0;
  std::vector<int64_t> raw;
  for (const auto& e : events_) raw.push_back(e.offset);
  const size_t first = options_.from_us ? FirstAtOrAfter(raw, *options_.from_us) : 0;
  const size_t end = options_.to_us ? EndAt(raw, *options_.to_us) : raw.size();
  p_ = StartPlayback(times_, first, end, options_.speed, SteadyMicros());
  Emit(RedrawStart(p_.next), p_.next);  // what --from skips is drawn at once

  while (!done_ && !failed_) {
    const int64_t now = SteadyMicros();
    const Due d = DueEvents(times_, p_, now);
    if (d.until > p_.next) {
      Emit(p_.next, d.until);
      p_ = Shown(p_, d.until);
    }
    if (Finished(p_) && !p_.paused) break;
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {keys_ ? STDIN_FILENO : -1, POLLIN, 0}};
    const int timeout =
        d.wait_us < 0 ? -1 : static_cast<int>(std::min<int64_t>((d.wait_us + 999) / 1000, 1 << 30));
    if (d.wait_us < 0 && !keys_ && signal_fd_ < 0) break;  // paused with nobody to resume
    const int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[0].revents & POLLIN) {
      unsigned char sig[16];
      const ssize_t got = ::read(signal_fd_, sig, sizeof sig);
      for (ssize_t i = 0; i < got; ++i) {
        if (sig[i] == SIGWINCH) {
          CheckSize();
          Flush();
        } else {
          result_ = sig[i];
          done_ = true;
        }
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[64];
      const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
      if (got <= 0) {
        keys_ = false;  // no more keys: play to the end
        if (p_.paused) p_ = TogglePause(p_, SteadyMicros());
        continue;
      }
      for (Key k : reader_.Feed(std::span<const char>(buf, static_cast<size_t>(got)))) {
        if (!HandleKey(k)) {
          done_ = true;
          break;
        }
      }
    }
  }
  if (!options_.raw) filter_.Finish(pending_);
  Flush();
  return result_;
}

}  // namespace

int PlaySession(StoreReader& store, const SessionInfo& session, const PlayOptions& options) {
  SignalPipe signals;
  std::optional<KeyMode> mode;
  if (isatty(STDIN_FILENO) == 1) mode.emplace(STDIN_FILENO);
  Player player(store, session, options, signals.fd());
  const int r = player.Run();
  mode.reset();
  if (isatty(STDOUT_FILENO) == 1) WriteAll(STDOUT_FILENO, "\x1b[0m\r\n");
  std::fprintf(stderr, "qmreplay: %s of session %s\n", r < 0 ? "stopped replay" : "end",
               session.guid.c_str());
  for (const SessionInfo& c : store.Children(session.guid)) {
    std::fprintf(stderr, "qmreplay: session %s (%s) was started from it at %s: qmreplay play %s\n",
                 c.guid.c_str(), Printable(c.claimed_user).c_str(),
                 FormatOffset(c.start_us - session.start_us).c_str(), c.guid.c_str());
  }
  return r > 0 ? 128 + r : 0;
}

}  // namespace qmreplay
