// The shell's session conversation with the audit daemon over LRPC2.
//
// Requests are built field by field in the order the daemon parses them; a
// reordered or missing field is not detected by the daemon until it misreads
// the rest of the frame, so the layouts below are the protocol.
#include "lrpc2iface.h"

#include <algorithm>
#include <array>
#include <cctype>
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

constexpr const char kDefaultGuiParents[] =
    "gnome-terminal,kdeinit,konsole,dtterm,cmdtool,xterm,screen,aixterm,hpterm";
constexpr const char kFirstArgument[] = "-veltraneqm";

#define THROW_LRPC2(rc, ...)                                                                       \
  throw LRPC2Exception(vfw::detail::BaseName(__FILE__), __LINE__, vfw::FormatMessage(__VA_ARGS__), \
                       (rc))

// The configuration, read afresh at each use; null when it cannot be loaded,
// in which case every read takes its default.
CProperties2Ptr LoadConfig() {
  CProperties2Ptr props;
  if (newPropsFromFile(&props, vqm::paths::kConfigFile, 0, 0) != 0) props.reset();
  return props;
}

using Request = qmproto::Builder;

// A reply and its reader, which throws at the first field that cannot be
// read.
struct Reply {
  explicit Reply(LRPC2MessagePtr m)
      : msg(std::move(m)), in(msg.get(), LRPC2Interface::CheckResult) {}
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
  if (isStringInPropertyList(config, "qmsh.parent.gui.list", parentName.c_str(), kDefaultGuiParents,
                             nullptr))
    return {};
  if (authId && qmproto::IsValidGuidText(authId)) return authId;
  if (sessionId && qmproto::IsValidGuidText(sessionId)) return sessionId;
  return {};
}

// ---------------------------------------------------------------------------
// LRPC2Interface.

LRPC2Interface::LRPC2Interface() {
  CProperties2Ptr config = LoadConfig();
  timeout_ = qmproto::ReadClientSettings(config.get()).opTimeout;
}

LRPC2Interface::~LRPC2Interface() = default;

void LRPC2Interface::ThrowCodecError(int code, const char* file, int line) {
  const char* text = LRPC2MsgErrorText(code);
  throw LRPC2Exception(vfw::detail::BaseName(file), line,
                       vfw::FormatMessage("LRPC2 Message error: %s", text ? text : "unknown error"),
                       code);
}

bool LRPC2Interface::Connect(int opTimeout) {
  CProperties2Ptr config = LoadConfig();
  const qmproto::ClientSettings settings = qmproto::ReadClientSettings(config.get());
  int code = client_.Connect(settings.socketPath, settings.connectTimeout,
                             opTimeout ? opTimeout : timeout_);
  lastConnectCode_ = code;
  timedOut_ = code == kLRPC2Timeout;
  return client_.connected();
}

void LRPC2Interface::Disconnect() { client_.Close(); }

void LRPC2Interface::AttachConnection(LRPC2ConnectionPtr connection) {
  client_.Attach(std::move(connection));
}

LRPC2MessagePtr LRPC2Interface::Transact(LRPC2MessagePtr request, int opTimeout) {
  if (!client_.connected()) {
    THROW_LRPC2(0, "%s", "Can't send an lrpc2 message yet, not connected");
  }
  int code = 0;
  LRPC2MessagePtr reply = client_.Transact(request.get(), opTimeout ? opTimeout : timeout_, &code);
  if (code != 0) {
    if (code == kLRPC2Timeout) timedOut_ = true;
    THROW_LRPC2(code, "%s", qmproto::FailureText(code).c_str());
  }
  // A reply of another type (a daemon's refusal of an unknown request, or a
  // confused peer) carries other fields: reading them as this reply's would
  // turn a refusal into a status.
  uint16_t asked = 0;
  uint16_t answered = 0;
  if (reply && LRPC2MsgGetType(request.get(), &asked) == 0 &&
      LRPC2MsgGetType(reply.get(), &answered) == 0 && asked != answered) {
    THROW_LRPC2(kLRPC2MsgInvalid, "Unexpected reply of type %u to a request of type %u",
                static_cast<unsigned>(answered), static_cast<unsigned>(asked));
  }
  return reply;
}

void LRPC2Interface::Send(LRPC2MessagePtr request, int opTimeout) {
  Transact(std::move(request), opTimeout);
}

void LRPC2Interface::Ping() { Send(NewRequest(kMsgQMPing).Finish()); }

bool LRPC2Interface::StartSession(const LRPC2SessionStart& start, int* status) {
  CProperties2Ptr config = LoadConfig();
  std::string forwarded =
      ForwardedSessionId(config.get(), ProcessCommandName(static_cast<int>(start.ppid)),
                         std::getenv("QM_SESSION_ID_AUTH"), std::getenv("QM_SESSION_ID"));
  const char* term = std::getenv("TERM");

  Request req = NewRequest(kMsgQMSessionStart11);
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
  req.UInt64(0);

  Reply reply(Transact(req.Finish()));
  bool audit = reply.in.Bool();
  int32_t st = reply.in.Int32();
  if (status) *status = st;
  if (audit) {
    std::optional<std::string> id = reply.in.Blob();
    std::optional<std::string> body = reply.in.Blob();
    if (id) SetIdentifier(std::move(*id));
    if (body) {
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
  sessionStarted_ = true;
  return audit;
}

int LRPC2Interface::ResumeSession(const std::string& tty, int32_t sessionId, int32_t pid) {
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
  return Reply(Transact(req.Finish())).in.Int32();
}

int LRPC2Interface::SendSessionData(std::span<const char> data, int32_t wireType) {
  Request req = NewRequest(kMsgQMSessionData2);
  req.Int32(wireType).Blob(data.data(), data.size()).UInt64(sequence_++);
  return Reply(Transact(req.Finish())).in.Int32();
}

int LRPC2Interface::SendWindowSize(int32_t rows, int32_t columns, int32_t xPixels,
                                   int32_t yPixels) {
  Request req = NewRequest(kMsgQMSessionWSizeChange2);
  req.Int32(columns).Int32(rows).Int32(xPixels).Int32(yPixels).UInt64(sequence_++);
  return Reply(Transact(req.Finish())).in.Int32();
}

void LRPC2Interface::SendPgid(int32_t pgid) {
  Send(NewRequest(kMsgQMSessionPGID).Int32(pgid).Finish());
}

void LRPC2Interface::EndSession() { Send(NewRequest(kMsgQMSessionEnd).UInt64(0).Finish()); }

int LRPC2Interface::GetAuditLevel(const std::string& user) {
  return Reply(Transact(NewRequest(kMsgQMGetAuditLevel).String(user).Finish())).in.Int32();
}

bool LRPC2Interface::IsUserAlwaysPermittedLogin(const std::string& user) {
  return Reply(Transact(NewRequest(kMsgQMQueryIsUserAlwaysPermittedLogin).String(user).Finish()))
      .in.Bool();
}

std::optional<std::string> LRPC2Interface::GetSessionIdentifier() {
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
