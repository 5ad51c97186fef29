// The shell's session conversation with the audit daemon over LRPC2.
//
// Requests are built field by field in the order the daemon parses them; a
// reordered or missing field is not detected by the daemon until it misreads
// the rest of the frame, so the layouts below are the protocol.
#include "lrpc2iface.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "client/simple_log.h"
#include "cproperties/cproperties.h"
#include "qmproto/client.h"
#include "qmproto/fields.h"
#include "qmproto/identity.h"
#include "qmproto/message_table.h"
#include "vqm/paths.h"

namespace {

// Default for the qmsh.parent.gui.list setting in ForwardedSessionId: a parent process whose
// command name is in this list causes no forwarded session id to be sent.
constexpr const char kDefaultGuiParents[] =
    "gnome-terminal,kdeinit,konsole,dtterm,cmdtool,xterm,screen,aixterm,hpterm";
// Sent in place of the shell's own first argument in every start request, whatever args[0] holds;
// the remaining arguments go as given.
constexpr const char kFirstArgument[] = "-veltraneqm";

// Records the base name of the throwing file and its line; the code comes first so the format and
// its arguments can follow as a variadic tail.
#define THROW_LRPC2(rc, ...)                                                                       \
  throw LRPC2Exception(vfw::detail::BaseName(__FILE__), __LINE__, vfw::FormatMessage(__VA_ARGS__), \
                       (rc))

// The configuration, read afresh at each use; null when it cannot be loaded,
// in which case every read takes its default.
CProperties2Ptr LoadConfig() {
  CProperties2Ptr props;
  // A failed load yields null rather than a partly filled object, so every reader takes its
  // defaults.
  if (newPropsFromFile(&props, vqm::paths::kConfigFile, 0, 0) != 0) props.reset();
  return props;
}

using Request = qmproto::Builder;

// A reply and its reader, which throws at the first field that cannot be
// read.
struct Reply {
  explicit Reply(LRPC2MessagePtr m)
      : msg(std::move(m)), in(msg.get(), LRPC2Interface::CheckResult) {}
  // msg is declared before in, so it is initialised first and in reads from msg.get(); swapping
  // the two declarations would hand the reader a moved-from, null message.
  LRPC2MessagePtr msg;
  qmproto::Reader in;
};

// A request whose every codec failure throws.
Request NewRequest(uint32_t type) { return Request(type, LRPC2Interface::CheckResult); }

}  // namespace

// ---------------------------------------------------------------------------
// Stateless pieces.

std::string ForwardedSessionId(CProperties2* config, const std::string& parentName,
                               const char* authId, const char* sessionId) {
  // A listed parent wins over both environment ids: the result is empty even when a valid id is
  // present.
  if (isStringInPropertyList(config, "qmsh.parent.gui.list", parentName.c_str(), kDefaultGuiParents,
                             nullptr))
    return {};
  // The authenticated id is preferred; each candidate is used only if it is valid GUID text,
  // otherwise the next one is tried and finally the empty string.
  if (authId && qmproto::IsValidGuidText(authId)) return authId;
  if (sessionId && qmproto::IsValidGuidText(sessionId)) return sessionId;
  return {};
}

// ---------------------------------------------------------------------------
// LRPC2Interface.

LRPC2Interface::LRPC2Interface() {
  CProperties2Ptr config = LoadConfig();
  // Kept for the first Connect, so construction and the first connection share one read of the
  // configuration.
  firstSettings_ = qmproto::ReadClientSettings(config.get());
  timeout_ = firstSettings_->opTimeout;
}

LRPC2Interface::~LRPC2Interface() = default;

void LRPC2Interface::ThrowCodecError(int code, const char* file, int line) {
  // Falls back to "unknown error" when the codec has no text for the code.
  const char* text = LRPC2MsgErrorText(code);
  throw LRPC2Exception(vfw::detail::BaseName(file), line,
                       vfw::FormatMessage("LRPC2 Message error: %s", text ? text : "unknown error"),
                       code);
}

void LRPC2Interface::ThrowTransportError(int code, const char* file, int line) {
  // Only a timeout sets the flag here; it is cleared again by the next Connect, so it tells
  // whether the latest failure was a time-out.
  if (code == kLRPC2Timeout) timedOut_ = true;
  throw LRPC2Exception(vfw::detail::BaseName(file), line, qmproto::FailureText(code), code);
}

// Called on every connect, disconnect, attach and detach, so bytes left from one connection are
// never parsed as a reply on another.
void LRPC2Interface::ResetReplies() {
  received_.clear();
  challenged_ = false;
}

bool LRPC2Interface::Connect(int opTimeout) {
  ResetReplies();
  qmproto::ClientSettings settings;
  // The first connection uses the settings read by the constructor; every later one reloads the
  // configuration, so a changed socket path or time-out applies on reconnect.
  if (firstSettings_) {
    settings = std::move(*firstSettings_);
    firstSettings_.reset();
  } else {
    CProperties2Ptr config = LoadConfig();
    settings = qmproto::ReadClientSettings(config.get());
  }
  socketPath_ = settings.socketPath;
  // An opTimeout of 0 means the configured operation time-out.
  int code = client_.Connect(settings.socketPath, settings.connectTimeout,
                             opTimeout ? opTimeout : timeout_);
  lastConnectCode_ = code;
  timedOut_ = code == kLRPC2Timeout;
  // Reports the connection state; the code is kept in lastConnectCode_ for callers that need the
  // reason.
  return client_.connected();
}

void LRPC2Interface::Disconnect() {
  client_.Close();
  ResetReplies();
}

void LRPC2Interface::AttachConnection(LRPC2ConnectionPtr connection) {
  client_.Attach(std::move(connection));
  ResetReplies();
}

LRPC2ConnectionPtr LRPC2Interface::DetachConnection() {
  // Refuses, leaving the connection attached, while unread reply bytes are buffered, since they
  // belong to this connection and would otherwise be dropped.
  if (!received_.empty()) return nullptr;
  LRPC2ConnectionPtr connection = client_.Release();
  ResetReplies();
  return connection;
}

LRPC2MessagePtr LRPC2Interface::Transact(LRPC2MessagePtr request, int opTimeout) {
  const int timeout = opTimeout ? opTimeout : timeout_;
  Post(request.get(), timeout);
  int oneWay = 0;
  // One-way requests get no answer, so nothing is read; any other request waits for a reply of its
  // own type.
  LRPC2MsgIsOneWay(request.get(), &oneWay);
  if (oneWay != 0) return nullptr;
  uint16_t asked = 0;
  LRPC2MsgGetType(request.get(), &asked);
  return NextAnswer(asked, true, timeout);
}

void LRPC2Interface::Send(LRPC2MessagePtr request, int opTimeout) {
  Transact(std::move(request), opTimeout);
}

// The ping's answer is read and discarded; a failure surfaces as an LRPC2Exception.
void LRPC2Interface::Ping() { Send(NewRequest(kMsgQMPing).Finish()); }

bool LRPC2Interface::StartSession(const LRPC2SessionStart& start, int* status) {
  CProperties2Ptr config = LoadConfig();
  // The parent's command name is looked up from the start's ppid, and QM_SESSION_ID_AUTH takes
  // precedence over QM_SESSION_ID.
  std::string forwarded =
      ForwardedSessionId(config.get(), ProcessCommandName(static_cast<int>(start.ppid)),
                         std::getenv("QM_SESSION_ID_AUTH"), std::getenv("QM_SESSION_ID"));
  const char* term = std::getenv("TERM");

  Request req = NewRequest(kMsgQMSessionStart11);
  // The daemon reads these fields positionally: pids, names, TERM (or "unknown"), a false flag,
  // the forwarded id, an empty reserved string, then argc and the arguments.
  req.Int32(start.pid)
      .Int32(start.ppid)
      .Int32(start.shellPid)
      .Int32(start.pgid)
      .String(start.user)
      .String(start.tty)
      .String(start.slaveTty)
      .String(start.remoteIp)
      .String(start.hostname)
      .String(term ? term : "unknown")
      .Bool(false)
      .String(forwarded)
      .String("")
      .Int32(static_cast<int32_t>(start.args.size()));
  for (size_t i = 0; i < start.args.size(); ++i)
    req.String(i == 0 ? kFirstArgument : start.args[i]);
  // Trailing zero closes the request after the arguments.
  req.UInt64(0);

  Reply reply(Transact(req.Finish()));
  // Audit flag and status are always read; the identifier and continue body only follow when
  // auditing.
  bool audit = reply.in.Bool();
  int32_t st = reply.in.Int32();
  // The status is reported even when the daemon declines to audit.
  if (status) *status = st;
  if (audit) {
    std::optional<std::string> id = reply.in.Blob();
    std::optional<std::string> body = reply.in.Blob();
    if (id) SetIdentifier(std::move(*id));
    if (body) {
      // An empty body is refused here because ResumeSession could not later send one; the
      // identifier has already been stored by then.
      if (body->empty()) {
        THROW_LRPC2(0,
                    "Qmd's reply for start session message has zero size body. (Qmsh pid=%d, "
                    "ppid=%d, shellPid=%d, pgid=%d, tty=%s, slaveTty=%s, remoteIp=%s, "
                    "hostname=%s, Identifier=%s)",
                    start.pid, start.ppid, start.shellPid, start.pgid, start.tty.c_str(),
                    start.slaveTty.c_str(), start.remoteIp.c_str(), start.hostname.c_str(),
                    qmproto::SessionIdentifierText(identifier_).c_str());
      }
      continueBody_ = std::move(*body);
    }
  }
  // Reached only if every read succeeded, as each reply read throws on failure.
  sessionStarted_ = true;
  return audit;
}

int LRPC2Interface::ResumeSession(const std::string& tty, int32_t sessionId, int32_t pid) {
  // Without a continue body from an audited StartSession the resume is refused before anything is
  // sent.
  if (continueBody_.empty()) {
    THROW_LRPC2(0, "Qmsh is trying to send an empty continue messsage body to daemon (GUID=%s).",
                qmproto::SessionIdentifierText(identifier_).c_str());
  }
  Request req = NewRequest(kMsgQMSessionResume4);
  req.Blob(identifier_.data(), identifier_.size())
      .String(tty)
      .Int32(sessionId)
      .Blob(continueBody_.data(), continueBody_.size())
      .Int32(pid);
  // Returns the daemon's status for the resume.
  return Reply(Transact(req.Finish())).in.Int32();
}

int LRPC2Interface::SendSessionData(std::span<const char> data, int32_t wireType) {
  // The sequence is taken before posting, so each piece gets the next number even if the post then
  // throws.
  PostSessionData(data, wireType, TakeSequence());
  return *TakeStatus(kMsgQMSessionData2, true);
}

int LRPC2Interface::SendWindowSize(int32_t rows, int32_t columns, int32_t xPixels,
                                   int32_t yPixels) {
  // Takes a fresh number; the overload below lets a resend reuse the number a size was first sent
  // with.
  return SendWindowSize(rows, columns, xPixels, yPixels, TakeSequence());
}

int LRPC2Interface::SendWindowSize(int32_t rows, int32_t columns, int32_t xPixels, int32_t yPixels,
                                   uint64_t sequence) {
  PostWindowSize(rows, columns, xPixels, yPixels, sequence);
  return *TakeStatus(kMsgQMSessionWSizeChange2, true);
}

void LRPC2Interface::PostWindowSize(int32_t rows, int32_t columns, int32_t xPixels, int32_t yPixels,
                                    uint64_t sequence) {
  Request req = NewRequest(kMsgQMSessionWSizeChange2);
  // Columns go before rows on the wire, although the parameters list rows first.
  req.Int32(columns).Int32(rows).Int32(xPixels).Int32(yPixels).UInt64(sequence);
  Post(req.Finish().get(), timeout_);
}

void LRPC2Interface::PostSessionData(std::span<const char> data, int32_t wireType,
                                     uint64_t sequence) {
  Request req = NewRequest(kMsgQMSessionData2);
  // Wire type, bytes, then sequence; readers of this request parse it in the same order.
  req.Int32(wireType).Blob(data.data(), data.size()).UInt64(sequence);
  Post(req.Finish().get(), timeout_);
}

// Sends bytes that already form a complete frame, with the configured operation time-out.
void LRPC2Interface::PostFrame(std::span<const char> frame) {
  if (!client_.connected()) {
    THROW_LRPC2(0, "%s", "Can't send an lrpc2 message yet, not connected");
  }
  int code = LRPC2SendBytes(client_.fd(), std::as_bytes(frame), timeout_);
  if (code != 0) ThrowTransportError(code, __FILE__, __LINE__);
}

void LRPC2Interface::Post(LRPC2Message* request, int timeout) {
  if (!client_.connected()) {
    THROW_LRPC2(0, "%s", "Can't send an lrpc2 message yet, not connected");
  }
  // One system call for the whole frame while the socket has room.
  int code = LRPC2SendMessage(client_.fd(), request, timeout);
  if (code != 0) ThrowTransportError(code, __FILE__, __LINE__);
}

LRPC2MessagePtr LRPC2Interface::NextReply(bool wait, int timeout) {
  if (!client_.connected()) {
    THROW_LRPC2(0, "%s", "Can't send an lrpc2 message yet, not connected");
  }
  using Clock = std::chrono::steady_clock;
  // One deadline for the whole call, so partial reads and interrupted polls do not extend the wait
  // past timeout seconds.
  const auto deadline = Clock::now() + std::chrono::seconds(timeout);
  constexpr size_t kReadSize = 4096;
  for (;;) {
    // The header starts with the magic and then the total frame length, header included; a frame
    // is parsed only once all total bytes have arrived, and any excess stays buffered for the next
    // call.
    if (received_.size() >= kLRPC2HeaderSize) {
      uint32_t magic = 0;
      uint32_t total = 0;
      std::memcpy(&magic, received_.data(), sizeof magic);
      std::memcpy(&total, received_.data() + sizeof magic, sizeof total);
      // A length no sender may use is refused before anything is sized by it.
      if (magic != kLRPC2Magic || total < kLRPC2HeaderSize || total > kLRPC2MaxFrameSize)
        ThrowTransportError(kLRPC2SocketError, __FILE__, __LINE__);
      if (received_.size() >= total) {
        int code = 0;
        LRPC2MessagePtr reply(
            LRPC2MsgParse(received_.data(), total, 1, &kQmMessageTable, kLRPC2HeaderSize, &code));
        // Erased before the parse result is checked, so a frame that fails to parse is not parsed
        // again.
        received_.erase(0, total);
        if (!reply)
          ThrowTransportError(code == kLRPC2MsgOutOfMemory ? kLRPC2OutOfMemory : kLRPC2SocketError,
                              __FILE__, __LINE__);
        return reply;
      }
    }
    const size_t had = received_.size();
    // Grows the buffer for the read, then shrinks it to what recv actually delivered.
    received_.resize(had + kReadSize);
    const ssize_t n = ::recv(client_.fd(), received_.data() + had, kReadSize, MSG_DONTWAIT);
    received_.resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n > 0) continue;
    // A zero-byte read is an orderly close by the daemon.
    if (n == 0) ThrowTransportError(kLRPC2SocketClosed, __FILE__, __LINE__);
    if (errno == EINTR) continue;
    if (errno == ECONNRESET || errno == EPIPE)
      ThrowTransportError(kLRPC2SocketClosed, __FILE__, __LINE__);
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      ThrowTransportError(kLRPC2SocketError, __FILE__, __LINE__);
    // In non-waiting mode a partial frame stays buffered and null means no complete reply yet.
    if (!wait) return nullptr;
    // A hang-up or error shows up in the next recv.
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // A timeout of 0 or less waits without limit (poll with -1); otherwise the remaining
      // milliseconds are clamped to INT_MAX for poll.
      if (timeout > 0 && left <= 0) ThrowTransportError(kLRPC2Timeout, __FILE__, __LINE__);
      pollfd p{client_.fd(), POLLIN, 0};
      const int ready =
          ::poll(&p, 1, timeout > 0 ? static_cast<int>(std::min<long long>(left, INT_MAX)) : -1);
      if (ready > 0) break;
      if (ready == 0) ThrowTransportError(kLRPC2Timeout, __FILE__, __LINE__);
      if (errno != EINTR) ThrowTransportError(kLRPC2SocketError, __FILE__, __LINE__);
    }
  }
}

LRPC2MessagePtr LRPC2Interface::NextAnswer(uint16_t type, bool wait, int timeout) {
  for (;;) {
    LRPC2MessagePtr reply = NextReply(wait, timeout);
    if (!reply) return nullptr;
    uint16_t answered = 0;
    LRPC2MsgGetType(reply.get(), &answered);
    // The challenge is answered and the loop reads on, so the caller sees only the real reply;
    // challenged_ records that it happened.
    if (answered == kLRPC2TypeProcessAuthChallenge2) {
      // Answered with an empty message of the same type; the reply follows.
      challenged_ = true;
      Post(NewRequest(kLRPC2TypeProcessAuthChallenge2).Finish().get(), timeout);
      continue;
    }
    // A reply of another type (a daemon's refusal of an unknown request, or
    // a confused peer) carries other fields: reading them as this reply's
    // would turn a refusal into a status.
    if (answered != type) {
      THROW_LRPC2(kLRPC2MsgInvalid, "Unexpected reply of type %u to a request of type %u",
                  static_cast<unsigned>(answered), static_cast<unsigned>(type));
    }
    return reply;
  }
}

std::optional<int32_t> LRPC2Interface::TakeStatus(uint16_t type, bool wait) {
  // With wait false this returns nullopt while no answer is complete, letting several posts be
  // answered later.
  LRPC2MessagePtr reply = NextAnswer(type, wait, timeout_);
  if (!reply) return std::nullopt;
  // The process group's answer carries nothing: it never refuses.
  if (type == kMsgQMSessionPGID) return 0;
  return Reply(std::move(reply)).in.Int32();
}

void LRPC2Interface::SendPgid(int32_t pgid) {
  Send(NewRequest(kMsgQMSessionPGID).Int32(pgid).Finish());
}

void LRPC2Interface::PostPgid(int32_t pgid) {
  Post(NewRequest(kMsgQMSessionPGID).Int32(pgid).Finish().get(), timeout_);
}

// The end request carries a single zero after its type.
void LRPC2Interface::EndSession() { Send(NewRequest(kMsgQMSessionEnd).UInt64(0).Finish()); }

void LRPC2Interface::PostEnd() {
  Post(NewRequest(kMsgQMSessionEnd).UInt64(0).Finish().get(), timeout_);
}

int LRPC2Interface::GetAuditLevel(const std::string& user) {
  return Reply(Transact(NewRequest(kMsgQMGetAuditLevel).String(user).Finish())).in.Int32();
}

bool LRPC2Interface::IsUserAlwaysPermittedLogin(const std::string& user) {
  return Reply(Transact(NewRequest(kMsgQMQueryIsUserAlwaysPermittedLogin).String(user).Finish()))
      .in.Bool();
}

std::optional<std::string> LRPC2Interface::GetSessionIdentifier() {
  // The text form is computed once and cached until SetIdentifier stores different bytes.
  if (!identifierText_.empty()) return identifierText_;
  if (identifier_.empty()) return std::nullopt;
  identifierText_ = qmproto::SessionIdentifierText(identifier_);
  return identifierText_;
}

void LRPC2Interface::SetIdentifier(std::string bytes) {
  // A new identifier invalidates the cached text of the previous one.
  if (bytes != identifier_) identifierText_.clear();
  identifier_ = std::move(bytes);
}
