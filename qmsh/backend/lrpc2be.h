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

#include <array>
#include <cstddef>
#include <optional>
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
  ~LRPC2Backend() override;
  LRPC2Backend(const LRPC2Backend&) = delete;
  LRPC2Backend& operator=(const LRPC2Backend&) = delete;

  int Open(int sessionId, const std::string& tty, const std::string& loginTty,
           const std::string& shellName, int argc, char** argv, char** envp) override;
  int SendData(int streamId, const char* data, size_t length) override;
  int Ping() override;
  int EndSession() override;
  int Flush() override;
  bool HasBufferedData() override;
  int GetAuditLevel(const std::string& user) override;
  bool IsUserAlwaysPermittedLogin(const std::string& user) override;
  std::optional<std::string> GetSessionIdentifier() override;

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

  // Connects when not connected and resumes a started session.
  void EnsureConnected();
  // Window size and process group: one reconnect and one more try on a
  // failure, with the texts of the message.
  template <typename Send>
  int SendControl(Send send, const ControlTexts& texts);
  int SendWindowSize(const char* data, size_t length);
  int SendPgid(size_t pgid);
  int SendStreamData(int streamId, const char* data, size_t length);
  // Sends a non-empty buffer and empties it; `failure` is logged when the
  // send failed.
  int SendBuffer(Buffer& buffer, int wireType, const std::string& failure);
  int SendFragmented(const char* data, size_t length, int wireType);
  int SendRecord(const char* data, size_t length, int wireType);
  // The daemon could not take a piece of data: reconnect, hold, or drop it,
  // by policy. `timedOut` tells a daemon that stopped answering.
  int SendOutage(const char* data, size_t length, int wireType, const std::string& error,
                 bool timedOut);
  int LoseData(const std::string& error, size_t length);
  int PingOutage(const std::string& error);
  // Drops the connection and marks the backend disconnected.
  void DropConnection();

  LRPC2Interface iface_;
  bool connected_ = false;
  bool lossAtError_ = true;
  bool noDaemonAtInfo_ = true;
  int sessionId_ = 0;
  bool bufferingEnabled_ = false;
  Buffer input_;
  Buffer output_;
  std::vector<std::string> environment_;
};
