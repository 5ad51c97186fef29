// LRPC2Interface: the audit shell's one connection to the audit daemon and
// the session messages it sends over it.
//
// Each operation builds its request, performs one transaction and reads the
// reply. Every failure - a codec result, a transport code, an unusable reply -
// is thrown as LRPC2Exception (constructing it writes the error to the log);
// the backend catches it and decides on reconnection. After a failed
// transaction the connection stays open and timedOut() tells a time-out from
// other failures. One thread uses an object; it holds no locks.
//
// Session data, window sizes and the process group may also be pipelined:
// Post* sends a request without waiting, and TakeStatus reads the replies
// later, in the order of the requests (the daemon answers each connection
// in order). The replies are read through one buffer, so one read takes
// every reply that has arrived. Transact must not be used while posted
// replies are outstanding: its reply would be taken for theirs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lrpc2/connection.h"
#include "lrpc2/message.h"
#include "qmproto/client.h"
#include "vfw/error_util.h"

class CProperties2;

// Everything QMSessionStart11 carries that the caller knows; the interface
// adds the terminal type, the forwarded session id and the fixed fields.
struct LRPC2SessionStart {
  int32_t pid = 0;       // own process id
  int32_t ppid = 0;      // parent process id (its name decides the forwarded id)
  int32_t shellPid = 0;  // the process session id the backend was opened with
  int32_t pgid = 0;      // sent as given; the backend passes shellPid again
  std::string user;
  std::string tty;       // terminal name given to the backend
  std::string slaveTty;  // terminal name recorded for login accounting
  std::string remoteIp;
  std::string hostname;
  // The shell's own arguments; args[0] is replaced by "-veltraneqm" on the
  // wire, the rest go unchanged.
  std::vector<std::string> args;
};

class LRPC2Interface {
 public:
  // Reads the operation time-out "lrpc2.timeout" (default 30 seconds, also
  // when the configuration cannot be loaded). Starts disconnected.
  LRPC2Interface();
  ~LRPC2Interface();
  LRPC2Interface(const LRPC2Interface&) = delete;
  LRPC2Interface& operator=(const LRPC2Interface&) = delete;

  // --- Connection -----------------------------------------------------------

  // Closes any previous connection, then connects to the daemon socket named
  // by the configuration (qmproto::QmdSocketPath) with "lrpc.connect.timeout" (default
  // 5) and opTimeout, or the operation time-out when opTimeout is 0, for the
  // handshake. timedOut() becomes true exactly when the handshake timed out.
  // True when connected.
  bool Connect(int opTimeout);
  // Closes the connection; the session fields stay, so a later ResumeSession
  // on a new connection continues the same session.
  void Disconnect();
  bool connected() const { return client_.connected(); }
  // The transport code of the last Connect (0 after success), for reports.
  int lastConnectCode() const { return lastConnectCode_; }
  // Takes over a connection that is already open and past its handshake
  // (tools and tests that connect on their own), closing any previous one.
  void AttachConnection(LRPC2ConnectionPtr connection);
  // Hands the connection over (to serve other exchanges for a while);
  // disconnected afterwards. Null when there is none or replies are
  // outstanding on it.
  LRPC2ConnectionPtr DetachConnection();
  // The socket path of the last Connect.
  const std::string& socketPath() const { return socketPath_; }

  // Sends `request` (consumed) and returns the reply, which may be null only
  // for a one-way type. opTimeout 0 means the operation time-out. Throws
  // "Can't send an lrpc2 message yet, not connected" without a connection and
  // "Unable to send lrpc2 message: <code> (<text>)" on a transport failure,
  // setting timedOut() for code 408.
  LRPC2MessagePtr Transact(LRPC2MessagePtr request, int opTimeout = 0);
  // Transact, discarding the reply.
  void Send(LRPC2MessagePtr request, int opTimeout = 0);

  // Throws "LRPC2 Message error: <text>" for a nonzero codec result.
  static void CheckResult(int code) {
    if (code != 0) ThrowCodecError(code, __FILE__, __LINE__);
  }

  // --- Session operations ---------------------------------------------------
  // Each throws LRPC2Exception on any failure, with both messages freed.

  // QMPing; any reply counts.
  void Ping();
  // QMSessionStart11. Returns the daemon's audit decision and stores its
  // int32 status in *status. With audit true the first blob becomes the
  // session identifier and the second the resume token; a present but empty
  // resume token throws. Sets sessionStarted() on success.
  bool StartSession(const LRPC2SessionStart& start, int* status);
  // QMSessionResume4 on the current connection; returns the reply status.
  // Throws before sending anything when no resume token is known.
  int ResumeSession(const std::string& tty, int32_t sessionId, int32_t pid);
  // QMSessionData2 with the next sequence number; returns the reply status.
  // Null data goes out as an absent blob.
  int SendSessionData(std::span<const char> data, int32_t wireType);
  // QMSessionWSizeChange2 (columns first on the wire) with the next sequence
  // number, shared with SendSessionData; returns the reply status.
  int SendWindowSize(int32_t rows, int32_t columns, int32_t xPixels, int32_t yPixels);
  // The same with a given sequence number: a message sent again keeps the
  // number it was first sent with, so the daemon sees each piece under one
  // number and a gap only where a piece was really lost.
  int SendWindowSize(int32_t rows, int32_t columns, int32_t xPixels, int32_t yPixels,
                     uint64_t sequence);

  // --- Pipelined session data -----------------------------------------------

  // The next sequence number, used up.
  uint64_t TakeSequence() { return sequence_++; }
  // Sends QMSessionData2 with `sequence` without reading its reply.
  void PostSessionData(std::span<const char> data, int32_t wireType, uint64_t sequence);
  // Sends QMSessionWSizeChange2 with `sequence` without reading its reply.
  void PostWindowSize(int32_t rows, int32_t columns, int32_t xPixels, int32_t yPixels,
                      uint64_t sequence);
  // Sends QMSessionPGID without reading its reply.
  void PostPgid(int32_t pgid);
  // Sends a whole request frame already laid out by the caller (see
  // qmproto/session_data.h) without reading its reply.
  void PostFrame(std::span<const char> frame);
  // The int32 status of the oldest reply not taken yet, which must answer a
  // request of `type` (0 for QMSessionPGID, whose reply has no status).
  // With `wait` it waits up to the operation time-out; without, none
  // (nullopt) when that reply has not wholly arrived. An identity challenge
  // in its place is answered, and from then on the connection counts as
  // challenged().
  std::optional<int32_t> TakeStatus(uint16_t type, bool wait);
  // The connection's socket, readable when replies arrive; -1 without one.
  int fd() const { return client_.fd(); }
  // The daemon asked this connection to prove its identity: its answer
  // would be ambiguous with requests already on the way, so such a
  // connection is used one request at a time.
  bool challenged() const { return challenged_; }
  // QMSessionPGID; the reply is discarded.
  void SendPgid(int32_t pgid);
  // QMSessionEnd; the reply is discarded.
  void EndSession();
  // QMSessionEnd without waiting for the reply.
  void PostEnd();
  // QMGetAuditLevel: the daemon's int32 audit level for `user`.
  int GetAuditLevel(const std::string& user);
  // QMQueryIsUserAlwaysPermittedLogin.
  bool IsUserAlwaysPermittedLogin(const std::string& user);
  // The session identifier as GUID text, or none before a session start
  // gave one.
  std::optional<std::string> GetSessionIdentifier();

  // --- State ------------------------------------------------------------------

  bool timedOut() const { return timedOut_; }
  void ClearTimedOut() { timedOut_ = false; }
  bool sessionStarted() const { return sessionStarted_; }
  int timeout() const { return timeout_; }
  uint64_t sequence() const { return sequence_; }
  const std::string& identifier() const { return identifier_; }
  const std::string& continueBody() const { return continueBody_; }

 private:
  [[noreturn]] static void ThrowCodecError(int code, const char* file, int line);
  [[noreturn]] void ThrowTransportError(int code, const char* file, int line);
  void SetIdentifier(std::string bytes);
  // Sends a finished request without reading anything.
  void Post(LRPC2Message* request, int timeout);
  // The next whole reply frame read from the connection, or null when none
  // has wholly arrived and `wait` is false; waits at most `timeout` seconds.
  LRPC2MessagePtr NextReply(bool wait, int timeout);
  // The next reply, which must be of `type`, after answering any identity
  // challenge before it.
  LRPC2MessagePtr NextAnswer(uint16_t type, bool wait, int timeout);
  void ResetReplies();

  std::string received_;  // reply bytes read and not yet taken
  // The settings read at construction serve the first Connect, which
  // follows at once; later ones read the configuration afresh.
  std::optional<qmproto::ClientSettings> firstSettings_;
  std::string socketPath_;
  bool challenged_ = false;

  bool timedOut_ = false;
  qmproto::Client client_;
  std::string identifier_;  // raw bytes from the daemon
  int timeout_ = 30;
  uint64_t sequence_ = 1;
  std::string continueBody_;  // raw bytes from the daemon
  std::string identifierText_;
  bool sessionStarted_ = false;
  int lastConnectCode_ = 0;
};

// --- Pieces of the protocol with no state (exposed for their tests) --------

// The session id forwarded to the daemon at session start: empty when the
// parent's name is in "qmsh.parent.gui.list" (terminal emulators and
// multiplexers start unrelated sessions); otherwise `authId` when it is valid
// GUID text, else `sessionId` when valid, else empty. Null ids count as unset.
std::string ForwardedSessionId(CProperties2* config, const std::string& parentName,
                               const char* authId, const char* sessionId);
