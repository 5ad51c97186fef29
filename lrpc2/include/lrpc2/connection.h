// LRPC2 transport: a local stream socket to the audit daemon, the opening
// handshake, and one request frame with its reply frame per transaction.
//
// Every wait has a time-out in whole seconds; 0 (or a negative value) waits
// without limit. Failures are result codes 400..418 (texts from
// LRPC2ErrorText) and never leave a descriptor or memory behind. Sends use
// MSG_NOSIGNAL, so a peer that went away gives 404 and never SIGPIPE.
// A connection is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "lrpc2/message.h"

enum LRPC2Code : int {
  kLRPC2Ok = 0,
  kLRPC2NoSocketPath = 400,      // "Socket path does not exist"
  kLRPC2CannotOpenSocket = 401,  // "Cannot open socket"
  kLRPC2WrongProtocol = 402,     // "Wrong protocol in handshake"
  kLRPC2TableMismatch = 403,     // "Message table version mismatch"
  kLRPC2SocketClosed = 404,      // "Socket closed"
  kLRPC2SocketError = 405,       // "Socket error"
  kLRPC2InvalidOperation = 406,  // "Invalid message handle or operation"
  kLRPC2OutOfMemory = 407,       // "Out of memory"
  kLRPC2Timeout = 408,           // "Timeout during operation"
  kLRPC2AuthFailed = 409,        // "Process authentication failed"
  kLRPC2IdentityUnknown = 410,   // "Process identity is not known at this point"
  kLRPC2BadSession = 411,        // "Bad or invalid session handle"
  kLRPC2TimeoutRequired = 412,   // "A timeout value is required"
  kLRPC2BadMagic = 413,          // "Bad magic number in communication, ..."
  kLRPC2TempStorageFull = 414,   // "Temporary storage is running out of space"
  kLRPC2CannotOpenFile = 415,    // "Cannot open file"
  kLRPC2FileError = 416,         // "File operation error"
  kLRPC2ConnectTimeout = 418,    // "Timeout while connecting"
};

// Text of a transport result code; null for any other code (also 0 and 417).
const char* LRPC2ErrorText(int code);

// Handshake words, one u32 each way.
inline constexpr uint32_t kLRPC2ProtocolVersion = 3;  // client -> daemon
inline constexpr uint32_t kLRPC2HandshakeAccept = 1;  // daemon -> client

// Type of the daemon's identity challenge; the client answers with an empty
// message of the same type.
inline constexpr uint32_t kLRPC2TypeProcessAuthChallenge2 = 3;

struct LRPC2Connection;  // opaque

// Connects to the AF_UNIX stream socket at `path` (absolute, at most 107
// bytes), waiting up to connectTimeout seconds for the connection, performs
// the handshake with opTimeout and enables SO_PASSCRED. The table is kept
// (not copied) to parse replies; it must outlive the connection.
// Codes: 400 bad path, 401 socket(), 405 connect or wait failure, 418 connect
// time-out, 406 handshake refused, 404/405/408 from sending or receiving.
// Returns null with *code set on failure. `code` may be null.
LRPC2Connection* LRPC2Connect(const char* path, const LRPC2MessageTable* table, int connectTimeout,
                              int opTimeout, int* code);

// Wraps an already connected stream socket (no handshake) and switches it to
// non-blocking mode, which the time-outs rely on. The connection owns `fd`
// from then on, also when this fails (407, or 405 when the mode cannot be
// set; the descriptor is closed). For test peers and tools that set up the
// socket themselves.
LRPC2Connection* LRPC2ConnectionFromFd(int fd, const LRPC2MessageTable* table, int* code);

// The socket of a connection, -1 for null. Still owned by the connection.
int LRPC2ConnectionFd(const LRPC2Connection* connection);

// Closes the socket and frees the record; null is ignored.
void LRPC2Close(LRPC2Connection* connection);

// Sends the Complete `request` (its header is written in place: magic and
// total length) and returns the reply, a Complete message the caller frees.
// The request stays owned by the caller. A one-way request returns null with
// code 0 and receives nothing. A reply of type 3 (identity challenge) is
// answered with an empty type-3 message and the next reply is returned.
// Codes: 411 null connection; 406 null, incomplete or unsendable request;
// 404 peer closed; 405 socket fault, wrong magic, bad length or unparsable
// reply; 407 out of memory; 408 time-out.
LRPC2Message* LRPC2Transact(LRPC2Connection* connection, LRPC2Message* request, int timeout,
                            int* code);

// ---------------------------------------------------------------------------
// Frame I/O on a raw descriptor: what LRPC2Transact does in each direction,
// available to peers that speak the daemon's side (test daemons, tools).

// Sends exactly bytes.size() bytes. 404 peer closed, 405 socket fault, 408
// time-out. A non-blocking descriptor is made blocking for a call with
// timeout 0 and restored afterwards.
int LRPC2SendBytes(int fd, std::span<const std::byte> bytes, int timeout);
// Receives exactly bytes.size() bytes; same codes (404 when the peer closes
// before all of them arrived).
int LRPC2ReceiveBytes(int fd, std::span<std::byte> bytes, int timeout);

// Writes magic and total length into the Complete message's header (its
// header size must be 8) and sends the frame. 406 for a null, incomplete or
// too large (past kLRPC2MaxFrameSize) message; otherwise as LRPC2SendBytes.
int LRPC2SendMessage(int fd, LRPC2Message* msg, int timeout);
// Receives one frame and parses it with header size 8 and `table` (may be
// null). 405 for a wrong magic, a total length below 8 or above
// kLRPC2MaxFrameSize (refused before any more is read) or an invalid frame,
// 407 out of memory; otherwise as LRPC2ReceiveBytes. `code` may be null.
LRPC2Message* LRPC2ReceiveMessage(int fd, const LRPC2MessageTable* table, int timeout, int* code);

// Owning handle for C++ callers.
struct LRPC2ConnectionDeleter {
  void operator()(LRPC2Connection* connection) const noexcept { LRPC2Close(connection); }
};
using LRPC2ConnectionPtr = std::unique_ptr<LRPC2Connection, LRPC2ConnectionDeleter>;
