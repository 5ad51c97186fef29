/*
 * Reads the client settings from configuration, falling back to fixed defaults, and turns codec
 * and transport result codes into the text a client shows. Client holds at most one connection:
 * Connect replaces whatever it held, Attach and Release move a connection in and out, and Transact
 * sends one request on it and waits for the reply. Transact refuses before sending when nothing is
 * held, and it hands back a reply only when the transport reported 0.
 */
#include "qmproto/client.h"

#include <climits>

#include "cproperties/cproperties.h"
#include "qmproto/identity.h"
#include "qmproto/message_table.h"

namespace qmproto {

namespace {
constexpr int kDefaultOpTimeout = 30;
constexpr unsigned kDefaultConnectTimeout = 5;
}  // namespace

ClientSettings ReadClientSettings(CProperties2* config) {
  ClientSettings s;
  s.socketPath = QmdSocketPath(config);
  // The operation timeout is read as an int and used as read, with no clamping; only the unsigned
  // connect timeout below needs narrowing.
  s.opTimeout =
      config ? config->getInt("lrpc2.timeout", kDefaultOpTimeout, nullptr) : kDefaultOpTimeout;
  unsigned connect = config
                         ? config->getUInt("lrpc.connect.timeout", kDefaultConnectTimeout, nullptr)
                         : kDefaultConnectTimeout;
  // The transport takes an int and treats values <= 0 as "no limit"; a huge
  // configured value must stay a long wait rather than wrap to no limit.
  s.connectTimeout = connect > INT_MAX ? INT_MAX : static_cast<int>(connect);
  return s;
}

// The codec table is tried first, so a code with codec text never reaches the transport table.
// When neither table has text, as for 417 in the tests, the result reads "Unable to send lrpc2
// message: 417 (unknown error)".
std::string FailureText(int code) {
  if (const char* text = LRPC2MsgErrorText(code)) {
    return std::string("LRPC2 Message error: ") + text;
  }
  const char* text = LRPC2ErrorText(code);
  return "Unable to send lrpc2 message: " + std::to_string(code) + " (" +
         (text ? text : "unknown error") + ")";
}

int Client::Connect(const std::string& path, int connectTimeout, int opTimeout) {
  // The old connection is closed before the new attempt, so a failed connect leaves the client
  // disconnected rather than still holding the previous connection.
  connection_.reset();
  int code = 0;
  connection_.reset(LRPC2Connect(path.c_str(), &kQmMessageTable, connectTimeout, opTimeout, &code));
  // The code is only meaningful on failure; a non-null connection means success and gives 0.
  return connection_ ? 0 : code;
}

LRPC2MessagePtr Client::Transact(LRPC2Message* request, int opTimeout, int* code) {
  *code = 0;
  if (!connection_) {
    *code = kLRPC2BadSession;
    return nullptr;
  }
  LRPC2MessagePtr reply(LRPC2Transact(connection_.get(), request, opTimeout, code));
  // A reply that arrives alongside a nonzero code is dropped, so callers never see a partial
  // reply.
  if (*code != 0) reply.reset();
  return reply;
}

}  // namespace qmproto
