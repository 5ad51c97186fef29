// The server's per-connection state, shared by the loop (server.cc) and the
// request handlers (requests.cc).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "daemon/server.h"

namespace qmd {

// The one row the daemon serves beyond what the shell sends: qmctl status.
inline constexpr uint16_t kMsgQMQueryQmdParameters = 93;

// A reply waiting for the turn's journal append: its content may depend on
// whether the append succeeded.
struct QmdServer::Pending {
  enum class Kind {
    kReady,   // `reply` as it is
    kStatus,  // int32 `status`, or 1 when the append failed
    kStart,   // a session-start reply for a session staged this turn
  };
  Kind kind = Kind::kReady;
  uint16_t type = 0;
  LRPC2MessagePtr reply;
  int32_t status = 0;
  std::string identifier, token;  // kStart
  // kReady: the request staged records. Its answer carries no status, so
  // when they could not be journalled the connection is closed instead of
  // answering: the client must not take them for recorded.
  bool journaled = false;

  static Pending Ready(uint16_t type, LRPC2MessagePtr reply, bool journaled = false) {
    Pending p;
    p.type = type;
    p.reply = std::move(reply);
    p.journaled = journaled;
    return p;
  }
  static Pending Status(uint16_t type, int32_t status) {
    Pending p;
    p.kind = Kind::kStatus;
    p.type = type;
    p.status = status;
    return p;
  }
};

struct QmdServer::Connection {
  uint64_t id = 0;
  vqm::UniqueFd fd;
  ucred peer{};
  bool handshaken = false;
  std::chrono::steady_clock::time_point deadline;  // for the handshake
  std::vector<unsigned char> in;                   // received, not yet handled: in[0, inLen)
  size_t inLen = 0;
  std::string out;  // replies not yet sent: out[outSent, size)
  size_t outSent = 0;
  uint32_t events = 0;  // the epoll mask registered
  int64_t session = 0;  // the store session this connection writes into
  std::vector<Pending> pending;
  bool inTurn = false;
  bool waiting = false;  // a request is with the policy worker
  bool dead = false;
};

// Microseconds since the epoch.
int64_t NowMicros();

}  // namespace qmd
