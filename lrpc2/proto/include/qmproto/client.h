// The client end of the daemon socket: the settings every client reads, and
// a small blocking client (connect with handshake, then one request and one
// reply at a time) for tools and one-shot requests.
#pragma once

#include <string>

#include "lrpc2/connection.h"
#include "lrpc2/message.h"

class CProperties2;

namespace qmproto {

// The settings a client of the daemon reads.
struct ClientSettings {
  std::string socketPath;  // QmdSocketPath
  int connectTimeout = 5;  // "lrpc.connect.timeout", seconds
  int opTimeout = 30;      // "lrpc2.timeout", seconds, for each operation
};

// The settings from `config`; the defaults for what it lacks, and for all
// of them when `config` is null.
ClientSettings ReadClientSettings(CProperties2* config);

// The text a client shows for a failed request: "LRPC2 Message error: TEXT"
// for a codec result (200..205), "Unable to send lrpc2 message: CODE (TEXT)"
// for a transport result.
std::string FailureText(int code);

class Client {
 public:
  Client() = default;

  // Closes any previous connection, then connects to `path` and performs the
  // handshake. Returns 0 or the transport code; timeouts in seconds as
  // LRPC2Connect takes them.
  int Connect(const std::string& path, int connectTimeout, int opTimeout);
  // Takes over a connection that is already past its handshake.
  void Attach(LRPC2ConnectionPtr connection) { connection_ = std::move(connection); }
  void Close() { connection_.reset(); }
  // Hands the connection over to the caller; disconnected afterwards.
  LRPC2ConnectionPtr Release() { return std::move(connection_); }
  bool connected() const { return connection_ != nullptr; }
  // The connection's socket (-1 without one), for clients that send
  // requests without waiting for each reply and read the replies later.
  int fd() const { return LRPC2ConnectionFd(connection_.get()); }

  // Sends the Complete `request` (still the caller's) and returns the reply.
  // *code is 0 or the transport code: 411 when not connected, 406 for a null
  // or unfinished request, as LRPC2Transact otherwise. The reply is null
  // whenever *code is not 0, and may be null for a one-way type.
  LRPC2MessagePtr Transact(LRPC2Message* request, int opTimeout, int* code);

 private:
  LRPC2ConnectionPtr connection_;
};

}  // namespace qmproto
