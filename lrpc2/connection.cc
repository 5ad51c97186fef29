// LRPC2 transport over an AF_UNIX stream socket.
//
// The socket stays non-blocking for its whole life; every send and receive
// waits with poll() first, so a daemon that stops reading or answering costs
// the caller a time-out, never a hang. A time-out of 0 means "no limit": the
// descriptor is then switched to blocking mode for the duration of the call.
#include "lrpc2/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string.h>  // explicit_bzero
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "frame_access.h"
#include "vqm/check.h"
#include "vqm/unique_fd.h"

namespace {

using vqm::UniqueFd;

// Longest path that fits sun_path with its terminating NUL.
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

// Replies are read in pieces of at most this size, growing the buffer as the
// bytes arrive, so that a header announcing gigabytes costs memory only when
// the peer really sends them.
constexpr size_t kReceiveChunk = 64 * 1024;

enum class Wait { kReady, kTimeout, kError };

// poll() for `events` on one descriptor for up to `seconds` (no limit when
// <= 0), restarted after EINTR with what is left of the time. An event set
// holding an error or hang-up condition, or lacking the awaited event, is an
// error with errno 0.
Wait WaitFor(int fd, short events, int seconds) {
  using Clock = std::chrono::steady_clock;
  const bool unlimited = seconds <= 0;
  const auto deadline = Clock::now() + std::chrono::seconds(unlimited ? 0 : seconds);
  for (;;) {
    int ms = -1;
    if (!unlimited) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      ms = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::kError;
    }
    if (n == 0) return Wait::kTimeout;
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 || (p.revents & events) == 0) {
      errno = 0;
      return Wait::kError;
    }
    return Wait::kReady;
  }
}

// Clears O_NONBLOCK for a call without time-out limit and restores the
// descriptor's flags when the call ends, however it ends.
class BlockingForCall {
 public:
  BlockingForCall(int fd, int timeout) : fd_(fd) {
    if (timeout > 0) return;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK) == 0) return;
    if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) saved_ = flags;
  }
  ~BlockingForCall() {
    if (saved_ < 0) return;
    const int err = errno;
    ::fcntl(fd_, F_SETFL, saved_);
    errno = err;
  }
  BlockingForCall(const BlockingForCall&) = delete;
  BlockingForCall& operator=(const BlockingForCall&) = delete;

 private:
  int fd_;
  int saved_ = -1;
};

enum class Direction { kSend, kReceive };

// Moves exactly `bytes` in one direction, mapping every outcome to a code.
int Transfer(int fd, std::span<std::byte> bytes, int timeout, Direction dir) {
  const BlockingForCall blocking(fd, timeout);
  const short event = dir == Direction::kSend ? POLLOUT : POLLIN;
  size_t done = 0;
  // The call is tried first: on a ready socket a wait beforehand would only
  // cost a system call per piece. When it would block, a first wait is only
  // a readiness hint whose outcome is not examined, so that the call itself
  // reports what really happened (a closed peer shows up as end of file or
  // EPIPE there); a second would-block after it waits for real.
  bool hinted = false;
  Wait hint = Wait::kReady;
  while (done < bytes.size()) {
    iovec iov{bytes.data() + done, bytes.size() - done};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    const ssize_t n = dir == Direction::kSend ? ::sendmsg(fd, &mh, MSG_NOSIGNAL)
                                              : ::recvmsg(fd, &mh, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      hinted = false;
      continue;
    }
    if (n == 0) return kLRPC2SocketClosed;
    switch (errno) {
      case EINTR: continue;
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
        if (!hinted) {
          hint = WaitFor(fd, event, timeout);
          hinted = true;
          continue;
        }
        // The hint already waited the whole time-out for this piece: waiting
        // once more would let a stalled daemon hold the caller for twice the
        // configured time.
        if (hint == Wait::kTimeout) return kLRPC2Timeout;
        switch (WaitFor(fd, event, timeout)) {
          case Wait::kReady: continue;
          case Wait::kTimeout: return kLRPC2Timeout;
          case Wait::kError: return kLRPC2SocketError;
        }
        return kLRPC2SocketError;
      case EPIPE:
      // A local stream peer that closes with our data unread resets the
      // connection instead of giving end of file; it is the same event.
      case ECONNRESET: return kLRPC2SocketClosed;
      default: return kLRPC2SocketError;
    }
  }
  errno = 0;
  return kLRPC2Ok;
}

// malloc'd receive buffer, zeroed before it is freed: the type (and with it
// whether the contents are sensitive) is known only after parsing.
class ReceiveBuffer {
 public:
  ReceiveBuffer() = default;
  ~ReceiveBuffer() {
    if (data_ == nullptr) return;
    explicit_bzero(data_, capacity_);
    std::free(data_);
  }
  ReceiveBuffer(const ReceiveBuffer&) = delete;
  ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

  std::byte* data() { return data_; }
  size_t capacity() const { return capacity_; }
  // Grows to `capacity` bytes keeping the first `used`; false without memory.
  bool Grow(size_t capacity, size_t used) {
    auto* fresh = static_cast<std::byte*>(std::malloc(capacity));
    if (fresh == nullptr) return false;
    if (data_ != nullptr) {
      std::memcpy(fresh, data_, used);
      explicit_bzero(data_, capacity_);
      std::free(data_);
    }
    data_ = fresh;
    capacity_ = capacity;
    return true;
  }
  std::byte* release() {
    capacity_ = 0;
    return std::exchange(data_, nullptr);
  }

 private:
  std::byte* data_ = nullptr;
  size_t capacity_ = 0;
};

template <class T>
int SendWord(int fd, T value, int timeout) {
  std::array<std::byte, sizeof(T)> bytes;
  std::memcpy(bytes.data(), &value, sizeof value);
  return LRPC2SendBytes(fd, bytes, timeout);
}

}  // namespace

struct LRPC2Connection {
  UniqueFd fd;
  const LRPC2MessageTable* table = nullptr;
};

const char* LRPC2ErrorText(int code) {
  switch (static_cast<LRPC2Code>(code)) {
    case kLRPC2Ok: return nullptr;
    case kLRPC2NoSocketPath: return "Socket path does not exist";
    case kLRPC2CannotOpenSocket: return "Cannot open socket";
    case kLRPC2WrongProtocol: return "Wrong protocol in handshake";
    case kLRPC2TableMismatch: return "Message table version mismatch";
    case kLRPC2SocketClosed: return "Socket closed";
    case kLRPC2SocketError: return "Socket error";
    case kLRPC2InvalidOperation: return "Invalid message handle or operation";
    case kLRPC2OutOfMemory: return "Out of memory";
    case kLRPC2Timeout: return "Timeout during operation";
    case kLRPC2AuthFailed: return "Process authentication failed";
    case kLRPC2IdentityUnknown: return "Process identity is not known at this point";
    case kLRPC2BadSession: return "Bad or invalid session handle";
    case kLRPC2TimeoutRequired: return "A timeout value is required";
    case kLRPC2BadMagic:
      return "Bad magic number in communication, potential network or byte order issue";
    case kLRPC2TempStorageFull: return "Temporary storage is running out of space";
    case kLRPC2CannotOpenFile: return "Cannot open file";
    case kLRPC2FileError: return "File operation error";
    case kLRPC2ConnectTimeout: return "Timeout while connecting";
  }
  return nullptr;
}

int LRPC2SendBytes(int fd, std::span<const std::byte> bytes, int timeout) {
  // sendmsg() takes a non-const iovec but never writes through it.
  return Transfer(fd, {const_cast<std::byte*>(bytes.data()), bytes.size()}, timeout,
                  Direction::kSend);
}

int LRPC2ReceiveBytes(int fd, std::span<std::byte> bytes, int timeout) {
  return Transfer(fd, bytes, timeout, Direction::kReceive);
}

int LRPC2SendMessage(int fd, LRPC2Message* msg, int timeout) {
  const std::span<std::byte> frame = lrpc2_internal::MutableFrame(msg);
  if (frame.empty() || lrpc2_internal::HeaderSize(msg) != kLRPC2HeaderSize ||
      frame.size() > kLRPC2MaxFrameSize)
    return kLRPC2InvalidOperation;
  const uint32_t magic = kLRPC2Magic;
  const auto total = static_cast<uint32_t>(frame.size());
  std::memcpy(frame.data(), &magic, sizeof magic);
  std::memcpy(frame.data() + sizeof magic, &total, sizeof total);
  return LRPC2SendBytes(fd, frame, timeout);
}

LRPC2Message* LRPC2ReceiveMessage(int fd, const LRPC2MessageTable* table, int timeout, int* code) {
  int ignored = 0;
  int& rc = code != nullptr ? *code : ignored;
  std::array<std::byte, kLRPC2HeaderSize> header;
  if ((rc = LRPC2ReceiveBytes(fd, header, timeout)) != kLRPC2Ok) return nullptr;
  uint32_t magic = 0;
  uint32_t total = 0;
  std::memcpy(&magic, header.data(), sizeof magic);
  std::memcpy(&total, header.data() + sizeof magic, sizeof total);
  // A length that does not even cover the header, or that no sender may
  // use, is a framing fault like a wrong magic; nothing more is read for it
  // and no buffer is sized by it.
  if (magic != kLRPC2Magic || total < kLRPC2HeaderSize || total > kLRPC2MaxFrameSize) {
    rc = kLRPC2SocketError;
    return nullptr;
  }
  ReceiveBuffer buffer;
  size_t used = header.size();
  if (!buffer.Grow(std::min<size_t>(total, kReceiveChunk), 0)) {
    rc = kLRPC2OutOfMemory;
    return nullptr;
  }
  std::memcpy(buffer.data(), header.data(), header.size());
  while (used < total) {
    VQM_CHECK(used <= buffer.capacity() && buffer.capacity() <= total);
    if (used == buffer.capacity() &&
        !buffer.Grow(std::min<size_t>(total, buffer.capacity() * 2), used)) {
      rc = kLRPC2OutOfMemory;
      return nullptr;
    }
    if ((rc = LRPC2ReceiveBytes(fd, {buffer.data() + used, buffer.capacity() - used}, timeout)) !=
        kLRPC2Ok)
      return nullptr;
    used = buffer.capacity();
  }
  int parseCode = 0;
  LRPC2Message* reply = LRPC2MsgParse(buffer.data(), total, 0, table, kLRPC2HeaderSize, &parseCode);
  if (reply == nullptr) {
    rc = parseCode == kLRPC2MsgOutOfMemory ? kLRPC2OutOfMemory : kLRPC2SocketError;
    return nullptr;
  }
  buffer.release();  // adopted by the reply
  rc = kLRPC2Ok;
  return reply;
}

namespace {
// A fresh record for `table`, or null with 407 when memory runs out.
std::unique_ptr<LRPC2Connection> NewConnection(const LRPC2MessageTable* table, int& rc) {
  std::unique_ptr<LRPC2Connection> conn;
  try {
    conn = std::make_unique<LRPC2Connection>();
  } catch (const std::bad_alloc&) {
    rc = kLRPC2OutOfMemory;
    return nullptr;
  }
  conn->table = table;
  return conn;
}
}  // namespace

LRPC2Connection* LRPC2Connect(const char* path, const LRPC2MessageTable* table, int connectTimeout,
                              int opTimeout, int* code) {
  int ignored = 0;
  int& rc = code != nullptr ? *code : ignored;
  // A longer path would be cut to fit sun_path and name another socket.
  const size_t pathLength = path == nullptr ? 0 : std::strlen(path);
  if (path == nullptr || path[0] != '/' || pathLength > kMaxSocketPath) {
    rc = kLRPC2NoSocketPath;
    return nullptr;
  }
  std::unique_ptr<LRPC2Connection> conn = NewConnection(table, rc);
  if (!conn) return nullptr;
  // Close-on-exec: the relay later executes the user's shell, which must
  // not inherit the daemon connection. Non-blocking from the start: the
  // connect and every later call wait with poll() under a time-out.
  conn->fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int fd = conn->fd.get();
  if (fd < 0) {
    rc = kLRPC2CannotOpenSocket;
    return nullptr;
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path, pathLength);
  const auto addrLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + pathLength);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), addrLength) != 0) {
    if (errno != EINPROGRESS) {
      rc = kLRPC2SocketError;
      return nullptr;
    }
    // Writable counts as connected; a connection that failed meanwhile
    // shows up in the handshake.
    switch (WaitFor(fd, POLLOUT, connectTimeout)) {
      case Wait::kReady: break;
      case Wait::kTimeout: rc = kLRPC2ConnectTimeout; return nullptr;
      case Wait::kError: rc = kLRPC2SocketError; return nullptr;
    }
  }

  if ((rc = SendWord(fd, kLRPC2ProtocolVersion, opTimeout)) != kLRPC2Ok) return nullptr;
  std::array<std::byte, sizeof(uint32_t)> answerBytes;
  if ((rc = LRPC2ReceiveBytes(fd, answerBytes, opTimeout)) != kLRPC2Ok) return nullptr;
  uint32_t answer = 0;
  std::memcpy(&answer, answerBytes.data(), sizeof answer);
  if (answer != kLRPC2HandshakeAccept) {
    rc = kLRPC2InvalidOperation;
    return nullptr;
  }

  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    rc = kLRPC2SocketError;
    return nullptr;
  }
  rc = kLRPC2Ok;
  return conn.release();
}

LRPC2Connection* LRPC2ConnectionFromFd(int fd, const LRPC2MessageTable* table, int* code) {
  int ignored = 0;
  int& rc = code != nullptr ? *code : ignored;
  UniqueFd owned(fd);
  if (fd < 0) {
    rc = kLRPC2InvalidOperation;
    return nullptr;
  }
  std::unique_ptr<LRPC2Connection> conn = NewConnection(table, rc);
  if (!conn) return nullptr;
  // Time-outs rely on calls that report "would block" instead of blocking.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    rc = kLRPC2SocketError;
    return nullptr;
  }
  conn->fd = std::move(owned);
  rc = kLRPC2Ok;
  return conn.release();
}

int LRPC2ConnectionFd(const LRPC2Connection* connection) {
  return connection == nullptr ? -1 : connection->fd.get();
}

void LRPC2Close(LRPC2Connection* connection) {
  const std::unique_ptr<LRPC2Connection> owned(connection);
}

LRPC2Message* LRPC2Transact(LRPC2Connection* connection, LRPC2Message* request, int timeout,
                            int* code) {
  int ignored = 0;
  int& rc = code != nullptr ? *code : ignored;
  if (connection == nullptr) {
    rc = kLRPC2BadSession;
    return nullptr;
  }
  const int fd = connection->fd.get();

  // The request and, after each identity challenge, our empty answer to it.
  LRPC2MessagePtr answer;
  LRPC2Message* outgoing = request;
  // A loop rather than a nested transaction per challenge: a daemon that
  // keeps challenging costs round trips (each bounded by the time-out), not
  // stack.
  for (;;) {
    // A null or incomplete request is refused here with 406 before any byte
    // goes out.
    if ((rc = LRPC2SendMessage(fd, outgoing, timeout)) != kLRPC2Ok) return nullptr;
    int oneWay = 0;
    LRPC2MsgIsOneWay(outgoing, &oneWay);
    if (oneWay != 0) {
      rc = kLRPC2Ok;
      return nullptr;
    }
    LRPC2MessagePtr reply(LRPC2ReceiveMessage(fd, connection->table, timeout, &rc));
    if (!reply) return nullptr;
    uint16_t type = 0;
    LRPC2MsgGetType(reply.get(), &type);
    if (type != kLRPC2TypeProcessAuthChallenge2) {
      rc = kLRPC2Ok;
      return reply.release();
    }
    reply.reset();
    int msgCode = 0;
    answer.reset(LRPC2MsgCreate(kLRPC2TypeProcessAuthChallenge2, connection->table,
                                kLRPC2HeaderSize, &msgCode));
    if (msgCode == kLRPC2MsgOk) msgCode = LRPC2MsgComplete(answer.get());
    if (msgCode != kLRPC2MsgOk) {
      // No memory for the answer, or a table without the challenge's row.
      rc = msgCode == kLRPC2MsgOutOfMemory ? kLRPC2OutOfMemory : kLRPC2InvalidOperation;
      return nullptr;
    }
    outgoing = answer.get();
  }
}
