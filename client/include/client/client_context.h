// The procedural client of the audit daemon: a client context (the
// configuration and a client log for the audit-policy code) and short,
// self-contained exchanges with `qmd` -- a ping, the password-database
// entry of a uid, the run level. Each exchange opens its own connection,
// sends one request, reads the reply and closes (unless the caller keeps
// one connection for a row of them, below). Nothing here throws; results
// are integer codes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/log_buffer.h"
#include "cproperties/cproperties.h"
#include "lrpc2/connection.h"
#include "lrpc2/message.h"

struct ClientContext {
  // The configuration: borrowed from the caller, or loaded here and owned
  // (then `ownedProperties` holds it). Null when loading failed.
  CProperties2* properties = nullptr;
  CProperties2Ptr ownedProperties;
  std::unique_ptr<LogBuffer> log;
  std::string processName;  // from /proc/self/stat, at most 63 characters
  int connectTimeout = 5;   // seconds
  int opTimeout = 300;      // seconds
  const LRPC2MessageTable* table = nullptr;
  LRPC2ConnectionPtr connection;  // unused by the one-shot requests
};

// Logs through a context's client log with the caller's source location.
#define CLIENT_LOG(context, lvl, ...)                                       \
  do {                                                                      \
    LogBuffer* client_log_b_ = (context) ? (context)->log.get() : nullptr;  \
    if (client_log_b_ && client_log_b_->IsEnabled(lvl))                     \
      client_log_b_->Log((lvl), __FILE__, __LINE__, __func__, __VA_ARGS__); \
  } while (0)

// Sets up `context`: the configuration (`properties`, or loaded from the
// main configuration file), the time-outs ("lrpc.timeout" default 300,
// "lrpc.connect.timeout" default 5; negative values get the default) and the
// client log, whose emergency destination is the property
// `logDestinationKey` (default `defaultLogDestination`) and whose level is
// the property `logLevelKey`, looked up hierarchically ("a.b.c", then
// "a.b", then "a"; `defaultLogLevel` when none is set). Returns 0; -22 for
// a null context or table.
int InitClientContext(ClientContext* context, const LRPC2MessageTable* table,
                      uint32_t logMessageType, CProperties2* properties, int reserved,
                      const char* logDestinationKey, const char* defaultLogDestination,
                      const char* logLevelKey, const char* defaultLogLevel);

// Sends the records the client log still holds, then releases the log, the
// connection and (unless keepProperties) an owned configuration. Returns
// the result of that send, 0 when nothing was pending.
int ReleaseClientContext(ClientContext* context, bool keepProperties);

// Configuration getters with logging on the client log. A read error gives
// nullopt (or 0), not the default, and an ERROR line naming the property.
std::optional<std::string> ClientGetProperty(ClientContext* context, const char* name,
                                             const char* def);
int ClientGetPropertyInt(ClientContext* context, const char* name, int def);

// The daemon socket of the one-shot requests into `buffer`: the state
// directory, "/", then "qmd.socket" (default "audit"). 1 when it fits
// (falling back to the default name once), else 0.
int BuildDaemonSocketPath(char* buffer, size_t size);

// LRPC2Transact with SIGPIPE ignored for its duration; a time-out of 0
// becomes 1 second. 411 for a null connection. On failure *reply is null.
int TransactIgnoringSigpipe(LRPC2Connection* connection, const LRPC2MessageTable* table,
                            LRPC2Message* request, LRPC2MessagePtr* reply, int timeout);

// Connects to `path`, sends an empty request of `type` and keeps the reply.
// 1 on success, 0 on any failure.
int SendSimpleRequest(const char* path, uint32_t type, LRPC2MessagePtr* reply, int timeout);

// NSSGetPasswdDataByUID for `uid` over a connection of its own. 0 on
// success, -1 when the request cannot be built, else the transport code.
int QueryPasswdByUid(const char* path, LRPC2MessagePtr* reply, uid_t uid, int connectTimeout,
                     int timeout);

// QMQueryRunlevel over a connection of its own; the connect time-out is
// "lrpc.connect.timeout" of the framework properties. 0 on success, -1 when
// the request cannot be built, else the transport code.
int QueryRunlevel(const char* path, LRPC2MessagePtr* reply, int timeout);

// A process that makes several short exchanges in a row (the shell at
// start-up: the ping, the password entry, the run level, the client log) may
// keep the connection of one open for the next, instead of connecting and
// shaking hands for each. While keeping is on, an exchange with the same
// socket path reuses the kept connection; one that finds it closed by the
// daemon connects once more. Turning keeping off closes the connection. Off
// by default; for a single-threaded caller.
void KeepDaemonConnection(bool keep);
bool KeepingDaemonConnection();

// With keeping on: the kept connection to `path`, or a new one; null with
// *code set when connecting fails. *reused tells whether it was kept from
// an earlier exchange. Off: always a new connection, owned by the caller
// (as is a kept one handed out here until it is given back).
LRPC2ConnectionPtr TakeDaemonConnection(const std::string& path, int connectTimeout, int timeout,
                                        bool* reused, int* code);
// Gives a connection that just served an exchange back for the next one;
// closed at once when keeping is off.
void ReturnDaemonConnection(const std::string& path, LRPC2ConnectionPtr connection);
// The kept connection to `path`, taken out of keeping, or null when there
// is none (keeping off, or the connection was lost).
LRPC2ConnectionPtr TakeKeptDaemonConnection(const std::string& path);
// Whether a failed exchange on a kept connection means the daemon closed it
// while it was idle, so that a fresh connection should be tried.
bool IsStaleConnectionCode(int code);

enum DaemonOnlineState : int {
  kDaemonOnline = 0,
  kDaemonStoppedByAdministrator = 1,  // the "noautostart" marker exists
  kDaemonOffline = 2,
};

// Whether `qmd` answers a ping: up to retries + 1 attempts one second apart
// (none for a negative count). The administrator's marker skips the ping.
int IsDaemonOnline(int retries);

// A password-database entry as the daemon answers it.
struct DaemonPasswd {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string gecos;
  std::string home;
  std::string shell;
};

// Reads an NSSGetPasswdDataByUID reply: 0 with the entry, -2 when the
// daemon found none, -5 when the reply does not read as one. The password
// field is wiped and not kept.
int ReadPasswdReply(LRPC2Message* reply, DaemonPasswd* out);
