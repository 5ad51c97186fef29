// The client context and the one-shot exchanges with the audit daemon.
#include "client/client_context.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "qmproto/fields.h"
#include "qmproto/identity.h"
#include "qmproto/message_table.h"
#include "vfw/properties.h"
#include "vqm/paths.h"

namespace {

// Default for "lrpc.timeout", used as the exchange time-out in seconds, the unit OneShot's
// one-second rule below assumes.
constexpr int kDefaultOpTimeout = 300;
constexpr int kDefaultConnectTimeout = 5;
// The process name kept in the context and used as the log identity is cut to this many
// characters.
constexpr size_t kProcessNameMax = 63;

// Loads the main configuration; null when that fails.
CProperties2Ptr LoadConfig() {
  CProperties2Ptr props;
  // A failed load resets the pointer, so callers test only for null and never get a partly filled
  // object.
  if (newPropsFromFile(&props, vqm::paths::kConfigFile, 0, 0) != 0) props.reset();
  return props;
}

// The value of `name` copied out of the object's cache, nullopt when unset.
std::optional<std::string> RawProperty(CProperties2* props, const char* name, int* code) {
  // `code` may be null; HierarchicalProperty passes null, so its misses are never logged as read
  // errors. The value is handed back with releaseValue once copied.
  const char* v = props->getProperty(name, code);
  if (!v) return std::nullopt;
  std::string s = v;
  props->releaseValue(v);
  return s;
}

void LogReadError(ClientContext* context, const char* name, int code) {
  CLIENT_LOG(context, SL_ERROR, "%s", vfw::PropertyErrorText(name, code).c_str());
  // A generic read error also gets the line that carries the code.
  if (code == -5)
    CLIENT_LOG(context, SL_ERROR, "%s", vfw::ParameterValueErrorText(name, code).c_str());
}

// The level name for `key`: the key itself, then each shorter prefix at a
// ".", so "a.b.c" falls back to "a.b" and "a".
std::optional<std::string> HierarchicalProperty(CProperties2* props, std::string key) {
  for (;;) {
    // Example: for "auditlevel.log.level" the lookups are "auditlevel.log.level",
    // "auditlevel.log", then "auditlevel". So "auditlevel.log: error" wins over "auditlevel:
    // trace" because the longer key is tried first.
    if (auto v = RawProperty(props, key.c_str(), nullptr)) return v;
    size_t dot = key.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    key.resize(dot);
  }
}

int NonNegative(ClientContext* context, const char* name, int def, int* illegal) {
  // *illegal gets the raw value so the caller can report it once the log exists. For -3 the result
  // is the default 300 and *illegal is -3. A read error makes ClientGetPropertyInt return 0, which
  // passes through as 0, not as the default.
  int v = ClientGetPropertyInt(context, name, def);
  *illegal = v;
  return v < 0 ? def : v;
}

// Restores the saved SIGPIPE action when it goes out of scope.
class SigpipeIgnored {
 public:
  SigpipeIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // saved_ is true only when the handler was really replaced, so the destructor restores nothing
    // it did not change; copying is deleted so the old action is restored once.
    saved_ = ::sigaction(SIGPIPE, &ignore, &old_) == 0;
  }
  ~SigpipeIgnored() {
    if (saved_) ::sigaction(SIGPIPE, &old_, nullptr);
  }
  SigpipeIgnored(const SigpipeIgnored&) = delete;
  SigpipeIgnored& operator=(const SigpipeIgnored&) = delete;

 private:
  struct sigaction old_ {};
  bool saved_ = false;
};

// The connection kept between exchanges, when the process asked for it.
struct KeptConnection {
  // Set by KeepDaemonConnection; while false, ReturnDaemonConnection drops every connection handed
  // back.
  bool keep = false;
  std::string path;
  LRPC2ConnectionPtr connection;
};

KeptConnection& Kept() {
  // One slot per process, shared by every exchange through Take/ReturnDaemonConnection.
  static KeptConnection kept;
  return kept;
}

// The one-shot exchange: connect, one request, one reply, close (or keep the
// connection for the next exchange). A zero time-out waits one second, also
// for the handshake, so a daemon that never answers cannot hold the caller.
int OneShot(const char* path, LRPC2Message* request, LRPC2MessagePtr* reply, int connectTimeout,
            int timeout) {
  reply->reset();
  // Only the exchange time-out is raised to one second; the connect time-out is passed on as
  // given.
  if (timeout <= 0) timeout = 1;
  for (;;) {
    int code = 0;
    bool reused = false;
    // Taking a kept connection empties the slot, so a retry after a stale kept connection finds
    // nothing kept and connects fresh with reused false. The loop therefore runs at most twice.
    LRPC2ConnectionPtr connection =
        TakeDaemonConnection(path, connectTimeout, timeout, &reused, &code);
    if (!connection) return code;
    code = TransactIgnoringSigpipe(connection.get(), &kQmMessageTable, request, reply, timeout);
    if (code == 0) {
      // A failed connection is not handed back; it is destroyed at the end of the loop body.
      ReturnDaemonConnection(path, std::move(connection));
      return 0;
    }
    // Only a kept connection the daemon has closed since is worth another
    // try; a daemon that fails a fresh connection has answered.
    if (!reused || !IsStaleConnectionCode(code)) return code;
  }
}

}  // namespace

int InitClientContext(ClientContext* context, const LRPC2MessageTable* table,
                      uint32_t logMessageType, CProperties2* properties, int /*reserved*/,
                      const char* logDestinationKey, const char* defaultLogDestination,
                      const char* logLevelKey, const char* defaultLogLevel) {
  // -22 for a null context or table, before the context is touched.
  if (!context || !table) return -22;
  *context = ClientContext{};
  context->table = table;
  context->processName = ProcessName().substr(0, kProcessNameMax);
  if (properties) {
    context->properties = properties;
  } else {
    // A configuration that cannot be loaded leaves every setting at its
    // default, which an empty object answers.
    context->ownedProperties = LoadConfig();
    // If creating the empty object also fails, properties stays null and the reads below fall back
    // to their defaults.
    if (!context->ownedProperties) newProps(&context->ownedProperties, 0, 0);
    context->properties = context->ownedProperties.get();
  }

  std::optional<std::string> destination;
  if (defaultLogDestination) destination = defaultLogDestination;
  std::string levelName = defaultLogLevel ? defaultLogLevel : "INFO";
  if (context->properties) {
    if (logDestinationKey)
      destination = ClientGetProperty(context, logDestinationKey, defaultLogDestination);
    if (logLevelKey) {
      if (auto v = HierarchicalProperty(context->properties, logLevelKey)) levelName = *v;
    }
  }

  std::string socketPath = vqm::paths::kDefaultSocket;
  // The configured text is kept as it is (a bare "audit2" stays "audit2"); only
  // BuildDaemonSocketPath turns it into a full path.
  if (auto v = ClientGetProperty(context, "qmd.socket", vqm::paths::kDefaultSocket))
    socketPath = *v;
  int illegalOp = 0;
  int illegalConnect = 0;
  context->opTimeout = NonNegative(context, "lrpc.timeout", kDefaultOpTimeout, &illegalOp);
  context->connectTimeout =
      NonNegative(context, "lrpc.connect.timeout", kDefaultConnectTimeout, &illegalConnect);

  LogBufferConfig log;
  log.identity = context->processName;
  log.destination = std::move(destination);
  log.level = LogLevelFromName(levelName);
  log.socketPath = std::move(socketPath);
  log.connectTimeout = context->connectTimeout;
  log.sendTimeout = context->opTimeout;
  log.table = table;
  log.messageType = logMessageType;
  // The time-outs go into the log settings, so they must be read before the LogBuffer is built.
  context->log = std::make_unique<LogBuffer>(std::move(log));

  // Reported once the log exists, so the line is not lost.
  static constexpr const char kIllegal[] =
      "Illegal value for property %s: %d -- value must be non-negative. Using %d";
  // Logged at debug level, so the line appears only when the configured level lets debug records
  // through.
  if (illegalOp < 0)
    CLIENT_LOG(context, SL_DEBUG, kIllegal, "lrpc.timeout", illegalOp, kDefaultOpTimeout);
  if (illegalConnect < 0)
    CLIENT_LOG(context, SL_DEBUG, kIllegal, "lrpc.connect.timeout", illegalConnect,
               kDefaultConnectTimeout);
  return 0;
}

int ReleaseClientContext(ClientContext* context, bool keepProperties) {
  if (!context) return -22;
  // Records still held are sent before the log is destroyed; that send's result is what the
  // function returns.
  context->connection.reset();
  int rc = context->log ? context->log->Send() : 0;
  context->log.reset();
  if (keepProperties) {
    // The caller keeps an object it handed over or takes the one loaded here.
    (void)context->ownedProperties.release();
  } else {
    context->ownedProperties.reset();
  }
  context->properties = nullptr;
  context->processName.clear();
  return rc;
}

std::optional<std::string> ClientGetProperty(ClientContext* context, const char* name,
                                             const char* def) {
  CProperties2* props = context ? context->properties : nullptr;
  // Without a properties object the default is returned as is and nothing is logged.
  if (!props) return def ? std::optional<std::string>(def) : std::nullopt;
  int code = 0;
  const char* v = props->getPropertyWithDefault(name, def, &code);
  std::optional<std::string> result;
  // A value read with a non-zero code is released but not returned, so any read error gives
  // nullopt.
  if (v && code == 0) result = v;
  if (v) props->releaseValue(v);
  CLIENT_LOG(context, SL_TRACE, "GetProperty('%s', %s%s%s) => %d, %s%s%s", name, def ? "\"" : "",
             def ? def : "0", def ? "\"" : "", code, result ? "\"" : "",
             result ? result->c_str() : "0", result ? "\"" : "");
  if (code != 0) LogReadError(context, name, code);
  return result;
}

int ClientGetPropertyInt(ClientContext* context, const char* name, int def) {
  CProperties2* props = context ? context->properties : nullptr;
  if (!props) return def;
  int code = 0;
  int v = props->getInt(name, def, &code);
  // On a read error the result is 0, not `def`.
  if (code != 0) v = 0;
  CLIENT_LOG(context, SL_TRACE, "GetPropertyInt('%s', %d) => status=%d, value=%d", name, def, code,
             v);
  if (code != 0) LogReadError(context, name, code);
  return v;
}

int BuildDaemonSocketPath(char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  CProperties2Ptr config = LoadConfig();
  for (const std::string& path :
       {qmproto::QmdSocketPath(config.get()), qmproto::QmdSocketPath(nullptr)}) {
    // A path fits only with room for its terminator: an 8-byte buffer cannot take the 22-character
    // "/var/veltraneqm/audit2". The configured path is tried first, then the one derived without
    // configuration; 0 when neither fits.
    if (path.size() < size) {
      std::memcpy(buffer, path.c_str(), path.size() + 1);
      return 1;
    }
  }
  return 0;
}

int TransactIgnoringSigpipe(LRPC2Connection* connection, const LRPC2MessageTable* /*table*/,
                            LRPC2Message* request, LRPC2MessagePtr* reply, int timeout) {
  reply->reset();
  if (!connection) return kLRPC2BadSession;
  int code = 0;
  {
    SigpipeIgnored ignored;
    // With SIGPIPE ignored, a write to a socket the daemon closed returns an error code instead of
    // ending the process; OneShot reads that code to decide on a retry. A zero time-out becomes
    // one second.
    reply->reset(LRPC2Transact(connection, request, timeout == 0 ? 1 : timeout, &code));
  }
  if (code != 0) reply->reset();
  return code;
}

int SendSimpleRequest(const char* path, uint32_t type, LRPC2MessagePtr* reply, int timeout) {
  CProperties2Ptr config = LoadConfig();
  // The configured value is capped at 3600 before the conversion to int below.
  unsigned connectTimeout =
      config ? config->getUInt("lrpc.connect.timeout", kDefaultConnectTimeout, nullptr)
             : kDefaultConnectTimeout;
  LRPC2MessagePtr request = qmproto::Builder(type).Finish();
  if (!request) return 0;
  // Unlike the other requests this returns 1 for success and 0 for any failure, including a
  // request that could not be built.
  return OneShot(path, request.get(), reply, static_cast<int>(std::min(connectTimeout, 3600u)),
                 timeout) == 0;
}

int QueryPasswdByUid(const char* path, LRPC2MessagePtr* reply, uid_t uid, int connectTimeout,
                     int timeout) {
  reply->reset();
  LRPC2MessagePtr request =
      qmproto::Builder(kMsgNSSGetPasswdDataByUID).UInt32(static_cast<uint32_t>(uid)).Finish();
  if (!request) return -1;
  return OneShot(path, request.get(), reply, connectTimeout, timeout);
}

int QueryRunlevel(const char* path, LRPC2MessagePtr* reply, int timeout) {
  reply->reset();
  std::string text = vfw::Properties::Instance().Get("lrpc.connect.timeout", "");
  // A non-numeric setting gives atoi's 0 here, not the default.
  int connectTimeout = text.empty() ? kDefaultConnectTimeout : std::atoi(text.c_str());
  LRPC2MessagePtr request = qmproto::Builder(kMsgQMQueryRunlevel).Finish();
  if (!request) return -1;
  return OneShot(path, request.get(), reply, connectTimeout, timeout);
}

void KeepDaemonConnection(bool keep) {
  KeptConnection& kept = Kept();
  kept.keep = keep;
  // Turning keeping off also closes any connection already kept.
  if (!keep) {
    kept.connection.reset();
    kept.path.clear();
  }
}

bool KeepingDaemonConnection() { return Kept().keep; }

LRPC2ConnectionPtr TakeDaemonConnection(const std::string& path, int connectTimeout, int timeout,
                                        bool* reused, int* code) {
  *code = 0;
  *reused = false;
  KeptConnection& kept = Kept();
  if (kept.connection && kept.path == path) {
    *reused = true;
    // The kept connection is moved out, so the slot stays empty while it is in use and a failed
    // exchange cannot leave a dead connection behind.
    return std::move(kept.connection);
  }
  return LRPC2ConnectionPtr(
      LRPC2Connect(path.c_str(), &kQmMessageTable, connectTimeout, timeout, code));
}

void ReturnDaemonConnection(const std::string& path, LRPC2ConnectionPtr connection) {
  KeptConnection& kept = Kept();
  if (!kept.keep) return;
  kept.path = path;
  // Replaces any connection kept before, even one for another path.
  kept.connection = std::move(connection);
}

LRPC2ConnectionPtr TakeKeptDaemonConnection(const std::string& path) {
  KeptConnection& kept = Kept();
  // Never connects; null when nothing is kept for this path.
  if (!kept.connection || kept.path != path) return nullptr;
  return std::move(kept.connection);
}

bool IsStaleConnectionCode(int code) {
  return code == kLRPC2SocketClosed || code == kLRPC2SocketError;
}

int IsDaemonOnline(int retries) {
  struct stat st;
  // The administrator's stop file decides at once, without any ping.
  if (::stat(vqm::paths::kNoAutostart, &st) == 0) return kDaemonStoppedByAdministrator;
  char path[4096];
  // A negative retry count means no attempt at all.
  if (!BuildDaemonSocketPath(path, sizeof path) || retries < 0) return kDaemonOffline;
  for (int attempt = 0; attempt <= retries; ++attempt) {
    // One second between attempts; none after the last, which decides.
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    LRPC2MessagePtr reply;
    // A zero time-out waits one second per ping. With retries 2 and a silent daemon that makes 3
    // pings and 2 pauses, at least 4 seconds.
    if (SendSimpleRequest(path, kMsgQMPing, &reply, 0)) return kDaemonOnline;
  }
  return kDaemonOffline;
}

int ReadPasswdReply(LRPC2Message* reply, DaemonPasswd* out) {
  *out = DaemonPasswd{};
  if (!reply) return -5;
  qmproto::Reader in(reply);
  bool found = in.Bool();
  if (!in.ok()) return -5;
  if (!found) return -2;
  DaemonPasswd p;
  p.name = in.String().value_or("");
  {
    std::optional<std::string> password = in.String();
    // The password field is read only to move past it and is wiped before the string is freed; it
    // is never stored.
    if (password) explicit_bzero(password->data(), password->size());
  }
  p.uid = in.UInt32();
  p.gid = in.UInt32();
  p.gecos = in.String().value_or("");
  p.home = in.String().value_or("");
  p.shell = in.String().value_or("");
  // Missing strings default to "" as they are read, but any short read fails the whole reply here,
  // and *out is written only after this check.
  if (!in.ok()) return -5;
  *out = std::move(p);
  return 0;
}
