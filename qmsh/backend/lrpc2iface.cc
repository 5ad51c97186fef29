// The shell's session conversation with the audit daemon over LRPC2.
//
// Requests are built field by field in the order the daemon parses them; a
// reordered or missing field is not detected by the daemon until it misreads
// the rest of the frame, so the layouts below are the protocol.
#include "lrpc2iface.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "cproperties/cproperties.h"
#include "io_util.h"
#include "lrpc2_message_table.h"
#include "unique_fd.h"
#include "vqm/paths.h"

namespace {

constexpr const char kDefaultSocketName[] = "audit";
constexpr int kDefaultOpTimeout = 30;
constexpr unsigned kDefaultConnectTimeout = 5;
constexpr const char kDefaultGuiParents[] =
    "gnome-terminal,kdeinit,konsole,dtterm,cmdtool,xterm,screen,aixterm,hpterm";
constexpr const char kFirstArgument[] = "-veltraneqm";
constexpr size_t kMaxProcessName = 255;

#define THROW_LRPC2(rc, ...) \
  throw LRPC2Exception(vfw::detail::BaseName(__FILE__), __LINE__, vfw::FormatMessage(__VA_ARGS__), (rc))

// The configuration, read afresh at each use; null when it cannot be loaded,
// in which case every read takes its default.
CProperties2Ptr LoadConfig() {
  CProperties2Ptr props;
  if (newPropsFromFile(&props, vqm::paths::kConfigFile, 0, 0) != 0) props.reset();
  return props;
}

// One outgoing request; every codec result goes through CheckResult.
class Request {
 public:
  explicit Request(uint32_t type) {
    int code = 0;
    msg_.reset(LRPC2MsgCreate(type, &kQmMessageTable, kLRPC2HeaderSize, &code));
    // Create reports a nonzero code exactly when it returns null.
    LRPC2Interface::CheckResult(code);
  }
  Request& Bool(bool v) { return Check(LRPC2MsgAddBool(msg_.get(), v ? 1 : 0)); }
  Request& Int32(int32_t v) { return Check(LRPC2MsgAddInt32(msg_.get(), v)); }
  Request& UInt32(uint32_t v) { return Check(LRPC2MsgAddUInt32(msg_.get(), v)); }
  // Two uint32 fields, high half first: the protocol has no 64-bit kind.
  Request& UInt64(uint64_t v) {
    UInt32(static_cast<uint32_t>(v >> 32));
    return UInt32(static_cast<uint32_t>(v & 0xFFFFFFFFu));
  }
  Request& String(const std::string& v) { return Check(LRPC2MsgAddString(msg_.get(), v.c_str())); }
  Request& Blob(const void* data, size_t length) {
    return Check(LRPC2MsgAddBlob(msg_.get(), data, length));
  }
  LRPC2MessagePtr Finish() {
    Check(LRPC2MsgComplete(msg_.get()));
    return std::move(msg_);
  }

 private:
  Request& Check(int code) {
    LRPC2Interface::CheckResult(code);
    return *this;
  }
  LRPC2MessagePtr msg_;
};

// Reads a reply's fields in order.
class Reply {
 public:
  explicit Reply(LRPC2MessagePtr msg) : msg_(std::move(msg)) {}
  bool Bool() {
    uint32_t v = 0;
    LRPC2Interface::CheckResult(LRPC2MsgGetBool(msg_.get(), &v));
    return v != 0;
  }
  int32_t Int32() {
    int32_t v = 0;
    LRPC2Interface::CheckResult(LRPC2MsgGetInt32(msg_.get(), &v));
    return v;
  }
  // Absent is nullopt; present and empty is "".
  std::optional<std::string> Blob() {
    void* data = nullptr;
    size_t length = 0;
    LRPC2Interface::CheckResult(LRPC2MsgGetBlob(msg_.get(), &data, &length));
    if (!data) return std::nullopt;
    std::string out(static_cast<const char*>(data), length);
    LRPC2MsgFreeBuffer(data, length, 0);
    return out;
  }

 private:
  LRPC2MessagePtr msg_;
};

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// ---------------------------------------------------------------------------
// Stateless pieces.

std::string QmdSocketPath(CProperties2* config) {
  const char* name = kDefaultSocketName;
  if (config) {
    const char* v = config->getPropertyWithDefault("qmd.socket", kDefaultSocketName, nullptr);
    if (v) name = v;
  }
  return std::string(vqm::paths::kStateDirSlash) + name;
}

bool IsValidGuidText(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !IsHex(text[i])) return false;
  }
  return true;
}

std::string SessionIdentifierText(std::string_view identifier) {
  if (identifier.empty()) return {};
  std::array<unsigned char, 16> b{};
  std::memcpy(b.data(), identifier.data(), std::min(identifier.size(), b.size()));
  // The first three groups are little-endian integers in the daemon's GUID
  // structure, so their bytes are shown reversed.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

std::string ProcessNameOf(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, vqm::paths::kProcStat, static_cast<int>(pid));
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return "unknown";
  // "pid (name) state ..."; the name is at most 16 bytes on Linux, but other
  // systems allow longer ones, hence the 255-character cap.
  char buf[kMaxProcessName + 64];
  const IoResult got = read_some(fd.get(), buf);
  if (got.status != IoStatus::kOk) return "unknown";
  std::string_view stat(buf, got.bytes);
  size_t open = stat.find('(');
  if (open == std::string_view::npos) return "unknown";
  size_t close = stat.find(')', open + 1);
  std::string_view name = stat.substr(open + 1, close == std::string_view::npos
                                                    ? std::string_view::npos
                                                    : close - open - 1);
  return std::string(name.substr(0, kMaxProcessName));
}

std::string ForwardedSessionId(CProperties2* config, const std::string& parentName,
                               const char* authId, const char* sessionId) {
  if (isStringInPropertyList(config, "qmsh.parent.gui.list", parentName.c_str(),
                             kDefaultGuiParents, nullptr))
    return {};
  if (authId && IsValidGuidText(authId)) return authId;
  if (sessionId && IsValidGuidText(sessionId)) return sessionId;
  return {};
}

// ---------------------------------------------------------------------------
// LRPC2Interface.

LRPC2Interface::LRPC2Interface() {
  CProperties2Ptr config = LoadConfig();
  timeout_ = config ? config->getInt("lrpc2.timeout", kDefaultOpTimeout, nullptr)
                    : kDefaultOpTimeout;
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
  std::string path = QmdSocketPath(config.get());
  unsigned connectTimeout = config
                                ? config->getUInt("lrpc.connect.timeout", kDefaultConnectTimeout,
                                                  nullptr)
                                : kDefaultConnectTimeout;
  // The transport takes an int and treats values <= 0 as "no limit"; a huge
  // configured value must stay a long wait rather than wrap to no limit.
  int connectSeconds = connectTimeout > INT_MAX ? INT_MAX : static_cast<int>(connectTimeout);

  connection_.reset();
  int code = 0;
  connection_.reset(LRPC2Connect(path.c_str(), &kQmMessageTable, connectSeconds,
                                 opTimeout ? opTimeout : timeout_, &code));
  lastConnectCode_ = connection_ ? 0 : code;
  timedOut_ = code == kLRPC2Timeout;
  return connection_ != nullptr;
}

void LRPC2Interface::Disconnect() { connection_.reset(); }

void LRPC2Interface::AttachConnection(LRPC2ConnectionPtr connection) {
  connection_ = std::move(connection);
}

LRPC2MessagePtr LRPC2Interface::Transact(LRPC2MessagePtr request, int opTimeout) {
  if (!connection_) THROW_LRPC2(0, "%s", "Can't send an lrpc2 message yet, not connected");
  int code = 0;
  LRPC2MessagePtr reply(
      LRPC2Transact(connection_.get(), request.get(), opTimeout ? opTimeout : timeout_, &code));
  if (code != 0) {
    if (code == kLRPC2Timeout) timedOut_ = true;
    const char* text = LRPC2ErrorText(code);
    THROW_LRPC2(code, "Unable to send lrpc2 message: %d (%s)", code, text ? text : "unknown error");
  }
  return reply;
}

void LRPC2Interface::Send(LRPC2MessagePtr request, int opTimeout) {
  Transact(std::move(request), opTimeout);
}

void LRPC2Interface::Ping() { Send(Request(kMsgQMPing).Finish()); }

bool LRPC2Interface::StartSession(const LRPC2SessionStart& start, int* status) {
  CProperties2Ptr config = LoadConfig();
  std::string forwarded = ForwardedSessionId(config.get(), ProcessNameOf(start.ppid),
                                             std::getenv("QM_SESSION_ID_AUTH"),
                                             std::getenv("QM_SESSION_ID"));
  const char* term = std::getenv("TERM");

  Request req(kMsgQMSessionStart11);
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
  for (size_t i = 0; i < start.args.size(); ++i) req.String(i == 0 ? kFirstArgument : start.args[i]);
  req.UInt64(0);

  Reply reply(Transact(req.Finish()));
  bool audit = reply.Bool();
  int32_t st = reply.Int32();
  if (status) *status = st;
  if (audit) {
    std::optional<std::string> id = reply.Blob();
    std::optional<std::string> body = reply.Blob();
    if (id) SetIdentifier(std::move(*id));
    if (body) {
      if (body->empty()) {
        THROW_LRPC2(0,
                    "Qmd's reply for start session message has zero size body. (Qmsh pid=%d, "
                    "ppid=%d, shellPid=%d, pgid=%d, tty=%s, slaveTty=%s, remoteIp=%s, "
                    "hostname=%s, Identifier=%s)",
                    start.pid, start.ppid, start.shellPid, start.pgid, start.tty.c_str(),
                    start.slaveTty.c_str(), start.remoteIp.c_str(), start.hostname.c_str(),
                    SessionIdentifierText(identifier_).c_str());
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
                SessionIdentifierText(identifier_).c_str());
  }
  Request req(kMsgQMSessionResume4);
  req.Blob(identifier_.data(), identifier_.size())
      .String(tty)
      .Int32(sessionId)
      .Blob(continueBody_.data(), continueBody_.size())
      .Int32(pid);
  return Reply(Transact(req.Finish())).Int32();
}

int LRPC2Interface::SendSessionData(std::span<const char> data, int32_t wireType) {
  Request req(kMsgQMSessionData2);
  req.Int32(wireType).Blob(data.data(), data.size()).UInt64(sequence_++);
  return Reply(Transact(req.Finish())).Int32();
}

int LRPC2Interface::SendWindowSize(int32_t rows, int32_t columns, int32_t xPixels,
                                   int32_t yPixels) {
  Request req(kMsgQMSessionWSizeChange2);
  req.Int32(columns).Int32(rows).Int32(xPixels).Int32(yPixels).UInt64(sequence_++);
  return Reply(Transact(req.Finish())).Int32();
}

void LRPC2Interface::SendPgid(int32_t pgid) { Send(Request(kMsgQMSessionPGID).Int32(pgid).Finish()); }

void LRPC2Interface::EndSession() { Send(Request(kMsgQMSessionEnd).UInt64(0).Finish()); }

int LRPC2Interface::GetAuditLevel(const std::string& user) {
  return Reply(Transact(Request(kMsgQMGetAuditLevel).String(user).Finish())).Int32();
}

bool LRPC2Interface::IsUserAlwaysPermittedLogin(const std::string& user) {
  return Reply(Transact(Request(kMsgQMQueryIsUserAlwaysPermittedLogin).String(user).Finish()))
      .Bool();
}

std::optional<std::string> LRPC2Interface::GetSessionIdentifier() {
  if (!identifierText_.empty()) return identifierText_;
  if (identifier_.empty()) return std::nullopt;
  identifierText_ = SessionIdentifierText(identifier_);
  return identifierText_;
}

void LRPC2Interface::SetIdentifier(std::string bytes) {
  // A new identifier invalidates the cached text of the previous one.
  if (bytes != identifier_) identifierText_.clear();
  identifier_ = std::move(bytes);
}
