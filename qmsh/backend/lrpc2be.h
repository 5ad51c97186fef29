// LRPC2Backend: the audit backend that records the session at the audit
// daemon over one LRPC2 connection.
//
// It opens the daemon session, turns every piece of relayed traffic into a
// daemon message (batching interactive traffic in two 256-byte buffers so a
// typed line costs one message, not one per keystroke), restores a dropped
// connection and resumes the session before the next send, and, when the
// daemon cannot take data, either holds the session with a prompt on the
// user's terminal or lets it go on unrecorded, by policy. Every piece of
// session data that does not reach the daemon is logged with its byte count.
//
// No LRPC2Exception escapes: each operation catches, logs and reports
// through its result. One thread (the relay's) uses the object.
#pragma once

#include <sys/ioctl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend.h"
#include "lrpc2iface.h"

// Reasons of the hold prompt: the daemon's reply status to data, window-size
// and resume messages, and the front end's mapping of the Open results 3/4.
enum HoldReason : int {
  HOLD_DISK_SPACE = 1,   // the daemon ran out of disk space for spooling
  HOLD_SPOOL_LIMIT = 2,  // the daemon's spool reached its size limit
  HOLD_NO_MEMORY = 3,    // the daemon ran out of internal memory
};

// Answers of ReadHoldKey / HoldPrompt.
enum HoldAnswer : int {
  HOLD_NO_DECISION = 0,
  HOLD_RESUME = 1,
  HOLD_TERMINATE = 2,
};

// The hold prompt with the reason's text, on standard output when standard
// input and output are terminals; returns ReadHoldKey().
int HoldPrompt(int reason);
// One decision from the user: 'r' resumes, 'q' then 'y' terminates, anything
// else decides nothing; a terminal that is gone terminates. Without a
// terminal it waits one second and answers resume, so a session without a
// user retries once per second.
int ReadHoldKey();
// Kills the session's real shell (when it still runs) and sets the
// subshell-killed flag, which ends every hold and lets the relay finish.
void KillSubshell();

struct ControlTexts;

class LRPC2Backend : public QmshBackend {
 public:
  // Connects once; a failure is only logged (Open tries again).
  LRPC2Backend();
  // Sends what is still queued and waits for its answers.
  ~LRPC2Backend() override;
  LRPC2Backend(const LRPC2Backend&) = delete;
  LRPC2Backend& operator=(const LRPC2Backend&) = delete;

  int Open(int sessionId, const std::string& tty, const std::string& loginTty,
           const std::string& shellName, int argc, char** argv, char** envp) override;
  int SendData(int streamId, const char* data, size_t length) override;
  int Ping() override;
  int EndSession() override;
  // Sends what the buffers hold and waits for every answer outstanding.
  int Flush() override;
  // Sends what the buffers hold; the answers are taken later.
  int PostBuffered() override;
  bool HasBufferedData() override;
  int GetAuditLevel(const std::string& user) override;
  bool IsUserAlwaysPermittedLogin(const std::string& user) override;
  std::optional<std::string> GetSessionIdentifier() override;
  int ReplyFd() override;
  int TakeReplies() override;
  bool HasQueuedData() override;
  int SendQueuedData() override;
  // Lending hands the connection to the client context's kept connection;
  // taking back adopts whatever that holds then (a connection the daemon
  // closed meanwhile may have been replaced), or none, which Open then
  // connects anew.
  void ShareConnection(bool share) override;

  // Connection attempts: with retries, "qmsh.reconnect.qmd.retry.count"
  // attempts "qmsh.reconnect.qmd.wait.time" seconds apart; without, one.
  // 0 connected, 1 not connected, 2 not connected and the last attempt timed
  // out.
  int Reconnect(bool withRetries);
  // After a nonzero reply status: true when the caller must send its message
  // again because the user asked to resume at the hold prompt; false when the
  // session need not (or no longer can) be held.
  bool HoldIfRequired(int status);

  bool connected() const { return connected_; }

 private:
  struct Buffer {
    std::array<char, 256> bytes{};
    size_t length = 0;
  };
  // A session message on its way: sent and not yet answered, or waiting
  // behind a full window. Window sizes and the process group travel in the
  // same queue as the data, so the real shell need not wait for their
  // answers. Data is gathered into `frame` between room for the frame's head
  // and, once the message is sent for the first time, its tail; from then on
  // the frame is final and goes out again as it is (after a refusal or a
  // reconnect, under the same number).
  enum class Kind { kData, kWindowSize, kPgid };
  struct Outgoing {
    Kind kind = Kind::kData;
    uint64_t sequence = 0;
    int wireType = 0;
    bool absent = false;  // null data: an absent blob
    bool bulk = false;    // output too large for the buffer: may grow
    bool framed = false;  // head and tail written
    std::string frame;
    winsize window{};  // kWindowSize
    int32_t pgid = 0;  // kPgid
    // The data's length.
    size_t size() const;
    std::span<const char> data() const;
  };
  // Data messages sent before the oldest answer is read: the relay and the
  // daemon work at the same time instead of taking turns.
  static constexpr size_t kWindow = 4;
  // Output read in one burst joins into messages of up to this size; more
  // than this waiting behind a full window makes the sender wait for an
  // answer. 32 KiB: eight of the relay's reads, few enough messages that
  // the relay's and the daemon's cost per message hardly counts; small
  // enough that the daemon's store keeps each on its leaf page plus one
  // overflow page with little slack (at its 32 KiB pages, as at 4 KiB), and
  // that no buffer for it grows past the allocator's heap into mmap.
  static constexpr size_t kMergeLimit = 32 * 1024;
  // TakeOldest without waiting: the answer has not arrived.
  static constexpr int kNotYet = -1;

  // Connects when not connected and resumes a started session.
  void EnsureConnected();
  // After a failure `error`: log it, reconnect (with resume) and try
  // `again` once; the texts are the message's.
  template <typename Again>
  int ReconnectAndRetry(const LRPC2Exception& error, const ControlTexts& texts, Again again);
  // The try after a reconnection made by the caller.
  template <typename Again>
  int RetryAfterReconnect(const std::string& error, const ControlTexts& texts, Again again);
  int SendWindowSize(const char* data, size_t length);
  int SendPgid(size_t pgid);
  int SendStreamData(int streamId, const char* data, size_t length);
  // Sends a non-empty buffer and empties it; `failure` is logged when the
  // send failed.
  int SendBuffer(Buffer& buffer, int wireType, const char* failure);
  int FlushBuffers();
  int SendFragmented(const char* data, size_t length, int wireType);
  // Queues one data message and sends what the window allows.
  int SendRecord(const char* data, size_t length, int wireType);
  // Queues a window size or the process group behind what is on its way.
  int SendQueuedControl(Outgoing m);
  size_t UnpostedBytes() const;
  // Removes the oldest message, keeping its buffer when it is a burst's.
  Outgoing PopOldest();
  void Recycle(Outgoing& m);
  enum class Post {
    kReady,           // all but output that may still grow
    kAll,             // everything
    kAfterReconnect,  // everything, on a fresh connection: a failure now
                      // loses it instead of starting the outage handling again
  };
  // Sends queued messages while the window has room.
  int PostQueued(Post which);
  // The answer to the oldest message sent: 0, 2 when data was lost, or
  // kNotYet when it has not arrived and `wait` is false.
  int TakeOldest(bool wait);
  // Waits for every answer outstanding.
  int DrainReplies();
  // The daemon refused the oldest message with `status`: hold, or drop it.
  int Refused(int32_t status);
  // The daemon could not take what is queued: reconnect and send it again,
  // hold, or drop it, by policy. `timedOut` tells a daemon that stopped
  // answering.
  int Outage(const std::string& error, bool timedOut);
  int LoseData(const std::string& error, size_t length);
  // The failure texts of a window size or process group; null for data,
  // whose losses are counted in bytes.
  static const ControlTexts* TextsOf(Kind kind);
  static uint16_t RequestTypeOf(Kind kind);
  // One queued message lost, with the texts of its kind.
  void LoseOne(const std::string& error, const Outgoing& m);
  // Every queued message is lost (each logged with its byte count).
  int LoseQueued(const std::string& error);
  int PingOutage(const std::string& error);
  // Drops the connection and marks the backend disconnected.
  void DropConnection();

  LRPC2Interface iface_;
  bool connected_ = false;
  bool lent_ = false;
  bool lossAtError_ = true;
  bool noDaemonAtInfo_ = true;
  int sessionId_ = 0;
  bool bufferingEnabled_ = false;
  Buffer input_;
  Buffer output_;
  // Messages sent and not yet answered (the first posted_ of them, on the
  // current connection), then those waiting for room in the window.
  std::deque<Outgoing> queue_;
  size_t posted_ = 0;
  // Buffers of answered bursts, kept for the next ones: a burst's buffer is
  // taken and given back at the pace of the output, and allocating each
  // afresh made the C library shrink and grow the heap all the time.
  std::vector<std::string> spareFrames_;
  std::vector<std::string> environment_;
};
