// The audit daemon's server: one event loop over the listening socket, every
// client connection and a signal descriptor.
//
// Each turn of the loop reads what every ready client sent, handles every
// whole request (staging what it records in the store), makes the turn's
// records durable with one journal append, and only then queues the replies,
// in request order per connection. A client is identified by its socket's
// peer credentials; it may write only into the session it started or
// resumed on that connection. Requests that break the protocol (a frame that
// does not parse, a bad magic, a length past the limit, data without a
// session, a resume that is not the session owner's) close the connection
// and are logged; other sessions are not disturbed.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "daemon/policy.h"
#include "daemon/settings.h"
#include "lrpc2/message.h"
#include "store/store.h"
#include "vqm/unique_fd.h"

namespace qmd {

// Syslog lines at or above a threshold, from the daemon and its store.
// They go out from a thread of their own: syslog(3) blocks while the log
// socket is full (a stalled or slow syslog daemon), and the loop that
// acknowledges recordings must never wait for it. Lines past a bound are
// counted, and the count is logged once syslog takes lines again. Copies
// share one queue; any thread may log.
class DaemonLog {
 public:
  explicit DaemonLog(int threshold);
  void operator()(int priority, const std::string& text) const;
  int threshold() const { return threshold_; }
  // Waits up to `timeout` for the queued lines to go out, then lets the
  // thread end (a thread still blocked in syslog is left to the exit).
  // Lines logged afterwards are dropped.
  void Finish(std::chrono::milliseconds timeout) const;

  struct Sink;

 private:
  int threshold_;
  std::shared_ptr<Sink> sink_;
};

// What qmctl status and a listing show of the daemon.
struct ServerCounters {
  uint64_t connectionsAccepted = 0;
  uint64_t connectionsRefused = 0;  // over a limit
  uint64_t protocolErrors = 0;      // connections closed for bad input
  uint64_t requests = 0;
};

class QmdServer {
 public:
  QmdServer(QmdSettings settings, std::unique_ptr<store::Store> store,
            std::unique_ptr<QmdPolicy> policy, DaemonLog log);
  ~QmdServer();
  QmdServer(const QmdServer&) = delete;
  QmdServer& operator=(const QmdServer&) = delete;

  // Creates the socket at the configured path (mode 0666: every user's
  // shell connects; the peer credentials say who it is). A stale socket
  // file is replaced, a live daemon's socket or any other file is not.
  bool Listen(std::string* error);
  // Serves until `signalFd` (a signalfd for the stop signals) is readable,
  // then marks the open sessions interrupted, finishes the store's writes
  // and removes the socket. Returns the exit status: 0, or 1 when the store
  // failed at the end.
  int Run(int signalFd);

  struct Connection;

 private:
  struct Pending;
  // A question for the policy worker: `work` runs on the worker thread and
  // must touch nothing of the loop's; `then` runs on the loop afterwards.
  struct Job {
    uint64_t connection;
    std::function<void()> work;
    std::function<void(Connection&)> then;
  };

  void Accept();
  void PauseAccepting();
  void ResumeAccepting();
  void NoisyLog(const std::string& text);
  LRPC2MessagePtr BuildReply(Pending& p, bool committed);
  void ReadFrom(Connection& c);
  void ProcessInput(Connection& c);
  void JoinTurn(Connection& c);
  void Defer(Connection& c, std::function<void()> work, std::function<void(Connection&)> then);
  void RunWorker();
  void FinishJobs();
  void WriteTo(Connection& c);
  void Close(Connection& c, const std::string& why);
  bool HandleFrame(Connection& c, const unsigned char* frame, size_t size);
  void AppendStatusReply(Connection& c, uint16_t type, int32_t status);
  void Handle(Connection& c, uint16_t type, LRPC2Message* request);
  void FinishTurn();
  void QueueReply(Connection& c, LRPC2MessagePtr reply);
  void UpdateEvents(Connection& c);
  void ExpireHandshakes();
  int32_t SpoolStatus();
  std::chrono::milliseconds NextTimeout() const;

  // Request handlers; each stages what it records and queues a Pending.
  void StartSession(Connection& c, LRPC2Message* request);
  void StartSessionDecided(Connection& c, store::SessionStartRecord rec, int32_t level);
  void ResumeSession(Connection& c, LRPC2Message* request);
  void SessionData(Connection& c, LRPC2Message* request);
  void StageData(Connection& c, int32_t wire, std::string_view data, uint64_t seq);
  int32_t StagePiece(Connection& c, uint32_t stream, uint64_t seq, std::string_view data);
  void WindowSize(Connection& c, LRPC2Message* request);
  void ProcessGroup(Connection& c, LRPC2Message* request);
  void EndSession(Connection& c, LRPC2Message* request);
  void ClientLog(Connection& c, LRPC2Message* request);
  void PasswdByUid(Connection& c, LRPC2Message* request);
  void Parameters(Connection& c);
  void Refuse(Connection& c, uint16_t type);
  void Violation(Connection& c, const std::string& what);
  void Detach(Connection& c, store::SessionState state);

  QmdSettings settings_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<QmdPolicy> policy_;
  DaemonLog log_;
  vqm::UniqueFd spare_;  // given up to accept (and drop) a connection when out of descriptors
  vqm::UniqueFd listen_;
  bool acceptPaused_ = false;  // out of descriptors: the listener is not polled until
  std::chrono::steady_clock::time_point resumeAccepting_{};
  vqm::UniqueFd epoll_;
  bool ownsSocket_ = false;
  uint64_t nextConnection_ = 1;
  std::map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::vector<uint64_t> closed_;  // connections to drop at the end of the turn
  // Connections still owing their handshake, by deadline (accept order).
  std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> handshakes_;
  // Status replies built once: (type << 32 | status) -> whole frame.
  std::unordered_map<uint64_t, std::string> statusReplies_;
  std::map<uint32_t, int> perUser_;     // open connections per peer uid
  std::vector<Connection*> turn_;       // connections with replies waiting on this turn's commit
  std::map<int64_t, uint64_t> owners_;  // session id -> connection id writing into it
  ServerCounters counters_;
  std::chrono::steady_clock::time_point spoolChecked_{};
  int32_t spoolStatus_ = 0;
  std::thread worker_;
  std::mutex jobsMu_;
  std::condition_variable jobsCv_;
  std::deque<Job> jobs_, done_;
  bool workerStop_ = false;
  vqm::UniqueFd jobsDone_;  // eventfd: the worker finished a job
  std::chrono::steady_clock::time_point noisyWindow_{};
  int noisyCount_ = 0;
  int noisySuppressed_ = 0;
};

}  // namespace qmd
