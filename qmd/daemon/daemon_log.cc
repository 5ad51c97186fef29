// The daemon's syslog lines, sent from a thread of their own (see server.h).
#include <pthread.h>
#include <signal.h>
#include <syslog.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "daemon/server.h"

namespace qmd {

struct DaemonLog::Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<int, std::string>> lines;
  size_t dropped = 0;
  bool sending = false;  // a line is with syslog(3) right now
  bool stop = false;
};

namespace {

// Enough for any burst of ordinary lines; the noisy ones (refused clients)
// are limited before they get here.
constexpr size_t kMaxQueued = 10000;

void Send(const std::shared_ptr<DaemonLog::Sink>& sink) {
  std::unique_lock lock(sink->mu);
  for (;;) {
    sink->cv.wait(lock, [&] { return sink->stop || !sink->lines.empty(); });
    if (sink->lines.empty()) return;
    std::pair<int, std::string> line = std::move(sink->lines.front());
    sink->lines.pop_front();
    size_t dropped = std::exchange(sink->dropped, 0);
    sink->sending = true;
    lock.unlock();
    if (dropped > 0)
      ::syslog(LOG_WARNING, "%zu log lines dropped: syslog did not take them in time", dropped);
    ::syslog(line.first, "%s", line.second.c_str());
    lock.lock();
    sink->sending = false;
    sink->cv.notify_all();
  }
}

}  // namespace

DaemonLog::DaemonLog(int threshold) : threshold_(threshold), sink_(std::make_shared<Sink>()) {
  // The thread shares the queue, so neither outlives what it uses; it is
  // never joined, since syslog may block it for good. It takes no signals:
  // the stop signals are the loop's.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::thread(Send, sink_).detach();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void DaemonLog::operator()(int priority, const std::string& text) const {
  if (priority > threshold_) return;
  {
    std::lock_guard lock(sink_->mu);
    if (sink_->stop) return;
    if (sink_->lines.size() >= kMaxQueued) {
      ++sink_->dropped;
      return;
    }
    sink_->lines.emplace_back(priority, text);
  }
  sink_->cv.notify_one();
}

void DaemonLog::Finish(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(sink_->mu);
  sink_->cv.wait_for(lock, timeout, [&] { return sink_->lines.empty() && !sink_->sending; });
  sink_->stop = true;
  sink_->lines.clear();
  sink_->cv.notify_all();
}

}  // namespace qmd
