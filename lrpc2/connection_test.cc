// Tests of the LRPC2 transport against a scripted peer on a socket in a
// private temporary directory. The peer speaks with plain read/write and
// hand-written frames, independent of the code under test.
#include "lrpc2/connection.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/lrpc2_testing.h"
#include "testsupport/scratch.h"
#include "vqm/unique_fd.h"

namespace {

using lrpc2_testing::Bytes;
using lrpc2_testing::Cat;
using lrpc2_testing::kTable;
using lrpc2_testing::U32;
using Clock = std::chrono::steady_clock;
using vqm::UniqueFd;

// The byte lists below are compared byte for byte with what the transport writes from native
// integers, so on another byte order every frame test would fail for reasons unrelated to the code
// under test.
static_assert(std::endian::native == std::endian::little,
              "the frames below are written for a little-endian host");

// Every hand-written frame starts with these four bytes, which the transport must accept unchanged
// as the magic word.
const Bytes kMagic = {0x12, 0x80, 0xCD, 0xAB};

// A complete frame as the daemon sends it.
Bytes Frame(uint16_t type, const Bytes& fields) {
  // The total counts 8 header bytes, the 2 type bytes, the fields and one trailing zero byte; for
  // example Frame(10, {}) is 11 bytes long and Frame(51, Cat({{2}, U32(0)})) is 8 + 2 + 5 + 1 =
  // 16.
  const uint32_t total = uint32_t(8 + 2 + fields.size() + 1);
  return Cat({kMagic, U32(total), {uint8_t(type), uint8_t(type >> 8)}, fields, {0}});
}

// The count includes ".", ".." and the descriptor the listing itself holds; that offset is the
// same on every call, so only a before-and-after comparison is meaningful. It returns -1 if the
// listing cannot be opened.
int CountOpenFds() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n;
}

// ---- the peer's side: blocking, plain system calls ------------------------

bool ReadExact(int fd, void* out, size_t n) {
  // Returns false on end of file or on any error other than EINTR, so a caller can tell that the
  // client closed the connection mid-read.
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

void WriteAll(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a client that already closed fail this assertion instead of raising
    // SIGPIPE in the test process. The ASSERT leaves only WriteAll itself, not the calling script.
    const ssize_t r = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    ASSERT_GT(r, 0) << std::strerror(errno);
    done += size_t(r);
  }
}

uint32_t ReadU32(int fd) {
  // When the read fails, the EXPECT records the failure and this preset value is returned, so the
  // caller's own comparison fails as well.
  uint32_t v = 0xDEADBEEF;
  EXPECT_TRUE(ReadExact(fd, &v, sizeof v));
  return v;
}

// One whole frame as the client sent it, header included.
Bytes ReadFrame(int fd) {
  // Returns an empty vector if the 8-byte header does not arrive, so a comparison with any
  // Frame(...) then fails. The length is taken from header bytes 4 to 7, and 11 is the size of the
  // smallest frame Frame() can build.
  Bytes frame(8);
  if (!ReadExact(fd, frame.data(), 8)) return {};
  uint32_t total = 0;
  std::memcpy(&total, frame.data() + 4, 4);
  EXPECT_GE(total, 11u);
  frame.resize(total);
  EXPECT_TRUE(ReadExact(fd, frame.data() + 8, total - 8));
  return frame;
}

// Blocks until the client has closed its end: the marker that the client
// gave up, without guessing how long that takes.
void WaitForClientClose(int fd) {
  // read() returns 0 once the client closes its end, or -1 on error; any data arriving before that
  // is discarded.
  char sink[4096];
  while (::read(fd, sink, sizeof sink) > 0) {
  }
}

void AcceptHandshake(int fd) {
  // The client sends its protocol word first and waits for the accept word before the connection
  // is usable.
  EXPECT_EQ(ReadU32(fd), kLRPC2ProtocolVersion);
  WriteAll(fd, U32(kLRPC2HandshakeAccept));
}

// A daemon stand-in: listens on "<tmp>/audit" and runs `script` on the first
// connection it accepts, on its own thread.
class FakeDaemon {
 public:
  using Script = std::function<void(int fd)>;

  // The listening socket stays blocking, so accept4 on the script thread sleeps until a client
  // connects or the destructor's shutdown wakes it.
  explicit FakeDaemon(Script script, int backlog = 4) {
    listen_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_.get(), backlog), 0);
    if (script) {
      thread_ = std::thread([this, script = std::move(script)] {
        const int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;  // woken by the destructor: nobody came
        script(fd);
        ::close(fd);
      });
    }
  }
  // The thread is joined before listen_ is reset so that it never calls accept on a descriptor
  // that is already closed; it also captures `this`, so it has to end before the members are
  // destroyed.
  ~FakeDaemon() {
    ::shutdown(listen_.get(), SHUT_RDWR);  // wakes a pending accept
    if (thread_.joinable()) thread_.join();
    listen_.reset();
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  const char* path() const { return path_.c_str(); }
  // Waits for the script to end.
  void Join() {
    // A script ending in WaitForClientClose returns only after the client has closed its socket,
    // so callers close or drop the connection first, or this join blocks.
    if (thread_.joinable()) thread_.join();
  }

 private:
  // dir_ is declared before path_, which is built from it, so the directory exists when the socket
  // path is formed.
  vqm::testsupport::TempDir dir_{"lrpc2-test"};
  std::string path_ = dir_.Path("audit");
  UniqueFd listen_;
  std::thread thread_;
};

LRPC2MessagePtr Request(uint32_t type, std::function<void(LRPC2Message*)> fill = {}) {
  int code = -1;
  // Eight header bytes are reserved for the magic and total length that LRPC2SendMessage writes
  // in; a message created with 0 is refused.
  LRPC2MessagePtr msg(LRPC2MsgCreate(type, &kTable, 8, &code));
  EXPECT_EQ(code, 0);
  if (fill) fill(msg.get());
  // A message must be completed before the transport will send it; a message still being built is
  // refused with kLRPC2InvalidOperation.
  EXPECT_EQ(LRPC2MsgComplete(msg.get()), 0);
  return msg;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------

TEST(LRPC2Connect, BadPathsFailBeforeAnySocketExists) {
  const int fds = CountOpenFds();
  // sun_path holds 108 bytes including its NUL, so 107 characters is the limit and this
  // 108-character path is refused before a socket is opened.
  const std::string tooLong = "/" + std::string(107, 'a');  // 108 bytes: would be cut
  for (const char* path :
       {static_cast<const char*>(nullptr), "audit", "", "./audit", tooLong.c_str()}) {
    int code = 0;
    EXPECT_EQ(LRPC2Connect(path, &kTable, 1, 1, &code), nullptr);
    EXPECT_EQ(code, kLRPC2NoSocketPath) << (path ? path : "(null)");
  }
  // Every refused path returned before socket() was called, so the descriptor count is unchanged.
  EXPECT_EQ(CountOpenFds(), fds);
  // The longest path that fits is tried (and not found).
  const std::string longest = "/" + std::string(106, 'a');
  int code = 0;
  EXPECT_EQ(LRPC2Connect(longest.c_str(), &kTable, 1, 1, &code), nullptr);
  // This 107-character path fits, so connect() really runs and fails with an error other than
  // EINPROGRESS, which the transport reports as kLRPC2SocketError.
  EXPECT_EQ(code, kLRPC2SocketError);
}

TEST(LRPC2Connect, HandshakeAndSocketOptions) {
  FakeDaemon daemon([](int fd) {
    AcceptHandshake(fd);
    WaitForClientClose(fd);
  });
  int code = -1;
  LRPC2ConnectionPtr conn(LRPC2Connect(daemon.path(), &kTable, 5, 5, &code));
  ASSERT_EQ(code, 0);
  ASSERT_NE(conn, nullptr);
  const int fd = LRPC2ConnectionFd(conn.get());
  int passcred = 0;
  socklen_t len = sizeof passcred;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_PASSCRED, &passcred, &len), 0);
  EXPECT_EQ(passcred, 1);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

struct ConnectCase {
  const char* name;
  FakeDaemon::Script script;
  int code;
};

// Each case checks the code and that the failed connect left no descriptor open, which shows that
// the connection record and its socket are released on every early return.
TEST(LRPC2Connect, EveryFailureHasItsCodeAndLeavesNothingBehind) {
  const ConnectCase cases[] = {
      {"handshake answered with 2",
       [](int fd) {
         EXPECT_EQ(ReadU32(fd), 3u);
         WriteAll(fd, U32(2));
         WaitForClientClose(fd);
       },
       kLRPC2InvalidOperation},
      {"daemon closes before answering", [](int fd) { EXPECT_EQ(ReadU32(fd), 3u); },
       kLRPC2SocketClosed},
      {"daemon closes after half a word",
       [](int fd) {
         EXPECT_EQ(ReadU32(fd), 3u);
         WriteAll(fd, {1, 0});
       },
       kLRPC2SocketClosed},
      {"daemon never answers",
       [](int fd) {
         EXPECT_EQ(ReadU32(fd), 3u);
         WaitForClientClose(fd);
       },
       kLRPC2Timeout},
  };
  for (const ConnectCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int fds = CountOpenFds();
    {
      FakeDaemon daemon(c.script);
      const auto start = Clock::now();
      int code = 0;
      EXPECT_EQ(LRPC2Connect(daemon.path(), &kTable, 1, 1, &code), nullptr);
      EXPECT_EQ(code, c.code);
      EXPECT_LT(SecondsSince(start), 10.0);
      // The script's WaitForClientClose returns only once the client
      // closed its socket.
      daemon.Join();
    }
    EXPECT_EQ(CountOpenFds(), fds);
  }
}

TEST(LRPC2Connect, NoListenerOrFullAcceptQueueIsASocketError) {
  const int fds = CountOpenFds();
  {
    // With a null script no thread is started and nobody ever accepts.
    FakeDaemon daemon(nullptr, 0);
    int code = 0;
    // Nobody accepts; with a backlog of 0 one connection fits the queue and
    // the next is refused at once (EAGAIN, not "in progress", on Linux).
    const UniqueFd first(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, daemon.path());
    // This connection fills the queue, so the connect inside LRPC2Connect fails at once with an
    // errno other than EINPROGRESS.
    ASSERT_EQ(::connect(first.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(LRPC2Connect(daemon.path(), &kTable, 1, 1, &code), nullptr);
    EXPECT_EQ(code, kLRPC2SocketError);
  }
  int code = 0;
  EXPECT_EQ(LRPC2Connect("/nonexistent/lrpc2/audit", &kTable, 1, 1, &code), nullptr);
  EXPECT_EQ(code, kLRPC2SocketError);
  EXPECT_EQ(CountOpenFds(), fds);
}

// The daemon reads the protocol word but never answers, so only the receive of the handshake
// answer times out.
TEST(LRPC2Connect, HandshakeTimeoutFiresInBoundedTime) {
  FakeDaemon daemon([](int fd) { WaitForClientClose(fd); });
  const auto start = Clock::now();
  int code = 0;
  EXPECT_EQ(LRPC2Connect(daemon.path(), &kTable, 1, 1, &code), nullptr);
  EXPECT_EQ(code, kLRPC2Timeout);
  const double elapsed = SecondsSince(start);
  // Trace with a 1-second time-out: recvmsg would block, the first wait waits out the full second,
  // the second recvmsg would block again, and because the first wait timed out the transfer
  // returns kLRPC2Timeout without waiting a second time.
  EXPECT_GE(elapsed, 0.9);
  // One time-out, not one per wait: a stalled daemon must not hold the
  // caller for twice the configured time.
  EXPECT_LT(elapsed, 1.9);
}

// ---------------------------------------------------------------------------

TEST(LRPC2Transact, RequestFrameAndReply) {
  FakeDaemon daemon([](int fd) {
    AcceptHandshake(fd);
    // Magic and total length filled in by the transport.
    EXPECT_EQ(ReadFrame(fd), Frame(51, Cat({{2}, U32(2), {6}, U32(3), {'a', 'b', 'c'}})));
    WriteAll(fd, Frame(51, Cat({{2}, U32(0)})));
    EXPECT_EQ(ReadFrame(fd), Frame(10, {}));
    WriteAll(fd, Frame(10, {}));
    WaitForClientClose(fd);
  });
  int code = -1;
  LRPC2ConnectionPtr conn(LRPC2Connect(daemon.path(), &kTable, 5, 5, &code));
  ASSERT_NE(conn, nullptr);

  LRPC2MessagePtr data = Request(51, [](LRPC2Message* m) {
    LRPC2MsgAddInt32(m, 2);
    LRPC2MsgAddBlob(m, "abc", 3);
  });
  LRPC2MessagePtr reply(LRPC2Transact(conn.get(), data.get(), 5, &code));
  ASSERT_EQ(code, 0);
  ASSERT_NE(reply, nullptr);
  uint16_t type = 0;
  ASSERT_EQ(LRPC2MsgGetType(reply.get(), &type), 0);
  EXPECT_EQ(type, 51);
  int32_t status = -1;
  ASSERT_EQ(LRPC2MsgGetInt32(reply.get(), &status), 0);
  EXPECT_EQ(status, 0);

  // A second transaction on the same connection shows that it stays usable once a reply has been
  // read whole.
  LRPC2MessagePtr ping = Request(10);
  reply.reset(LRPC2Transact(conn.get(), ping.get(), 5, &code));
  EXPECT_EQ(code, 0);
  EXPECT_NE(reply, nullptr);
}

struct ReplyCase {
  const char* name;
  FakeDaemon::Script afterRequest;  // runs after the request was read
  int code;
};

TEST(LRPC2Transact, EveryReplyFailureHasItsCode) {
  const ReplyCase cases[] = {
      {"wrong magic",
       [](int fd) {
         Bytes reply = Frame(10, {});
         // Flipping one byte of the magic makes the header invalid, so the client reads nothing
         // beyond the header.
         reply[0] ^= 0xFF;
         WriteAll(fd, reply);
         WaitForClientClose(fd);
       },
       kLRPC2SocketError},
      {"byte-swapped magic",
       [](int fd) {
         Bytes reply = Frame(10, {});
         // Reversing all four bytes gives the magic as a host of the other byte order would send
         // it, which is rejected the same way.
         std::swap(reply[0], reply[3]);
         std::swap(reply[1], reply[2]);
         WriteAll(fd, reply);
         WaitForClientClose(fd);
       },
       kLRPC2SocketError},
      {"unparsable body",
       [](int fd) {
         // The frame is well formed but its single field byte cannot be parsed with the table; a
         // parse failure other than running out of memory is reported as kLRPC2SocketError.
         Bytes reply = Frame(10, {9});
         WriteAll(fd, reply);
         WaitForClientClose(fd);
       },
       kLRPC2SocketError},
      {"closed before the reply", [](int) {}, kLRPC2SocketClosed},
      {"closed mid-header", [](int fd) { WriteAll(fd, Bytes(kMagic)); }, kLRPC2SocketClosed},
      {"closed mid-body",
       [](int fd) {
         Bytes reply = Frame(51, Cat({{2}, U32(0)}));
         // Dropping the last two bytes leaves the body short when the peer closes, so the receive
         // sees end of file partway through.
         reply.resize(reply.size() - 2);
         WriteAll(fd, reply);
       },
       kLRPC2SocketClosed},
      {"a frame of the largest size, cut short",
       [](int fd) {
         // Only the first receive piece, at most 64 KiB, is allocated; the buffer grows only as
         // bytes arrive, so a peer that announces the largest frame and sends 3 bytes costs no
         // frame-sized allocation.
         WriteAll(fd, Cat({kMagic, U32(uint32_t(kLRPC2MaxFrameSize)), {10, 0, 0}}));
       },
       kLRPC2SocketClosed},
      {"stalls", [](int fd) { WaitForClientClose(fd); }, kLRPC2Timeout},
      {"stalls mid-body",
       [](int fd) {
         // The header promises 20 bytes but only 10 arrive; the remaining 10 never come, so the
         // body receive runs into the 1-second time-out.
         WriteAll(fd, Cat({kMagic, U32(20), {10, 0}}));
         WaitForClientClose(fd);
       },
       kLRPC2Timeout},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int fds = CountOpenFds();
    {
      FakeDaemon daemon([&c](int fd) {
        AcceptHandshake(fd);
        EXPECT_EQ(ReadFrame(fd), Frame(10, {}));
        c.afterRequest(fd);
      });
      int code = -1;
      LRPC2ConnectionPtr conn(LRPC2Connect(daemon.path(), &kTable, 5, 5, &code));
      ASSERT_NE(conn, nullptr);
      LRPC2MessagePtr ping = Request(10);
      const auto start = Clock::now();
      EXPECT_EQ(LRPC2Transact(conn.get(), ping.get(), 1, &code), nullptr);
      EXPECT_EQ(code, c.code);
      EXPECT_LT(SecondsSince(start), 10.0);
      // Closing the client lets the script's WaitForClientClose return, without which Join would
      // wait forever.
      conn.reset();
      daemon.Join();
    }
    EXPECT_EQ(CountOpenFds(), fds);
  }
}

TEST(LRPC2Transact, ImpossibleLengthsAreRejectedBeforeReadingOn) {
  // Below the header, and one past the largest frame (a buffer of that size
  // is never allocated for it).
  for (uint64_t total : {uint64_t{4}, uint64_t{kLRPC2MaxFrameSize} + 1, uint64_t{0xFFFFFFF0u}}) {
    SCOPED_TRACE(total);
    FakeDaemon daemon([total](int fd) {
      AcceptHandshake(fd);
      ReadFrame(fd);
      WriteAll(fd, Cat({kMagic, U32(uint32_t(total)), {'X', 'Y', 'Z'}}));
      WaitForClientClose(fd);
    });
    int code = -1;
    LRPC2ConnectionPtr conn(LRPC2Connect(daemon.path(), &kTable, 5, 5, &code));
    ASSERT_NE(conn, nullptr);
    LRPC2MessagePtr ping = Request(10);
    EXPECT_EQ(LRPC2Transact(conn.get(), ping.get(), 5, &code), nullptr);
    EXPECT_EQ(code, kLRPC2SocketError);
    // The bytes after the header are still waiting on the socket.
    char rest[8] = {};
    // MSG_DONTWAIT makes this return at once: exactly the 3 bytes after the rejected header are
    // still queued, so the client read nothing past the header.
    EXPECT_EQ(::recv(LRPC2ConnectionFd(conn.get()), rest, sizeof rest, MSG_DONTWAIT), 3);
    EXPECT_EQ(std::string(rest, 3), "XYZ");
    conn.reset();
    daemon.Join();
  }
}

TEST(LRPC2Transact, IdentityChallengesAreAnsweredWithAnEmptyChallenge) {
  FakeDaemon daemon([](int fd) {
    AcceptHandshake(fd);
    EXPECT_EQ(ReadFrame(fd), Frame(10, {}));
    // Challenged three times in a row: each answer is an empty type 3.
    for (int i = 0; i < 3; ++i) {
      // Each type-3 reply is a challenge; the client answers with an empty type-3 message and
      // waits again instead of returning the challenge to the caller.
      WriteAll(fd, Frame(3, {}));
      EXPECT_EQ(ReadFrame(fd), Frame(3, {})) << i;
    }
    // Only this first reply of another type ends the transaction and is handed back.
    WriteAll(fd, Frame(10, Cat({{3}, U32(77)})));
    WaitForClientClose(fd);
  });
  int code = -1;
  LRPC2ConnectionPtr conn(LRPC2Connect(daemon.path(), &kTable, 5, 5, &code));
  ASSERT_NE(conn, nullptr);
  LRPC2MessagePtr ping = Request(10);
  LRPC2MessagePtr reply(LRPC2Transact(conn.get(), ping.get(), 5, &code));
  ASSERT_EQ(code, 0);
  ASSERT_NE(reply, nullptr);
  uint32_t value = 0;
  ASSERT_EQ(LRPC2MsgGetUInt32(reply.get(), &value), 0);
  EXPECT_EQ(value, 77u);
}

TEST(LRPC2Transact, OneWayRequestReceivesNothing) {
  FakeDaemon daemon([](int fd) {
    AcceptHandshake(fd);
    EXPECT_EQ(ReadFrame(fd), Frame(900, {}));
    WriteAll(fd, {'Z', 'Z'});
    WaitForClientClose(fd);
  });
  int code = -1;
  LRPC2ConnectionPtr conn(LRPC2Connect(daemon.path(), &kTable, 5, 5, &code));
  ASSERT_NE(conn, nullptr);
  // Type 900 is marked one-way in kTable, so the transaction ends right after the send, returning
  // null with code 0.
  LRPC2MessagePtr oneWay = Request(900);
  EXPECT_EQ(LRPC2Transact(conn.get(), oneWay.get(), 5, &code), nullptr);
  EXPECT_EQ(code, 0);
  // What the peer sent afterwards was left for the next reader.
  std::byte rest[2];
  // The 2 bytes the peer sent are still unread, showing that the one-way transaction did not try
  // to receive a reply.
  ASSERT_EQ(LRPC2ReceiveBytes(LRPC2ConnectionFd(conn.get()), rest, 5), 0);
  EXPECT_EQ(rest[0], std::byte{'Z'});
}

TEST(LRPC2Transact, ArgumentsAreChecked) {
  int code = 0;
  LRPC2MessagePtr ping = Request(10);
  // A null connection is reported as kLRPC2BadSession, which is checked before any message.
  EXPECT_EQ(LRPC2Transact(nullptr, ping.get(), 1, &code), nullptr);
  EXPECT_EQ(code, kLRPC2BadSession);

  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const UniqueFd peer(sv[1]);
  LRPC2ConnectionPtr conn(LRPC2ConnectionFromFd(sv[0], &kTable, &code));
  ASSERT_EQ(code, 0);
  // A null request yields an empty frame, which LRPC2SendMessage refuses with
  // kLRPC2InvalidOperation.
  EXPECT_EQ(LRPC2Transact(conn.get(), nullptr, 1, &code), nullptr);
  EXPECT_EQ(code, kLRPC2InvalidOperation);
  LRPC2MessagePtr building(LRPC2MsgCreate(10, &kTable, 8, &code));
  EXPECT_EQ(LRPC2Transact(conn.get(), building.get(), 1, &code), nullptr);
  EXPECT_EQ(code, kLRPC2InvalidOperation);
  LRPC2MessagePtr noHeader(LRPC2MsgCreate(10, &kTable, 0, &code));
  ASSERT_EQ(LRPC2MsgComplete(noHeader.get()), 0);
  EXPECT_EQ(LRPC2Transact(conn.get(), noHeader.get(), 1, &code), nullptr);
  EXPECT_EQ(code, kLRPC2InvalidOperation);
  // Nothing reached the peer.
  char byte;
  // recv with MSG_DONTWAIT returning -1 shows the peer received no bytes from any of the refused
  // requests.
  EXPECT_EQ(::recv(peer.get(), &byte, 1, MSG_DONTWAIT), -1);
  // Closing a null connection deletes a null pointer, so it does nothing.
  LRPC2Close(nullptr);

  // An invalid descriptor is refused with kLRPC2InvalidOperation before a connection record is
  // allocated.
  EXPECT_EQ(LRPC2ConnectionFromFd(-1, &kTable, &code), nullptr);
  EXPECT_EQ(code, kLRPC2InvalidOperation);
}

TEST(LRPC2Transact, TimeoutZeroWaitsWithoutLimitOnANonBlockingSocket) {
  FakeDaemon daemon([](int fd) {
    AcceptHandshake(fd);
    ReadFrame(fd);
    // A slow daemon: the delay is the behaviour under test, not a way to
    // order the two threads. A zero-millisecond wait would give up long
    // before it ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    WriteAll(fd, Frame(10, {}));
    WaitForClientClose(fd);
  });
  int code = -1;
  // Time-outs of 0 make every wait unlimited; the socket itself is still created non-blocking.
  LRPC2ConnectionPtr conn(LRPC2Connect(daemon.path(), &kTable, 0, 0, &code));
  ASSERT_NE(conn, nullptr);
  const int fd = LRPC2ConnectionFd(conn.get());
  ASSERT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  LRPC2MessagePtr ping = Request(10);
  LRPC2MessagePtr reply(LRPC2Transact(conn.get(), ping.get(), 0, &code));
  EXPECT_EQ(code, 0);
  EXPECT_NE(reply, nullptr);
  // O_NONBLOCK is cleared only while the transaction runs and is put back on return, so later
  // calls with a time-out again see "would block" instead of blocking.
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "non-blocking mode restored";
}

TEST(LRPC2Transact, SendingToAClosedPeerIsSocketClosedWithoutSigpipe) {
  FakeDaemon daemon([](int fd) { AcceptHandshake(fd); });
  int code = -1;
  LRPC2ConnectionPtr conn(LRPC2Connect(daemon.path(), &kTable, 5, 5, &code));
  ASSERT_NE(conn, nullptr);
  daemon.Join();
  // Marker: the peer's end is gone.
  pollfd p{LRPC2ConnectionFd(conn.get()), POLLIN, 0};
  // POLLIN with a count of 1 means end of file is pending, so the peer's end is closed before the
  // request is sent.
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  // SIGPIPE's default action would end this test process.
  LRPC2MessagePtr ping = Request(10);
  EXPECT_EQ(LRPC2Transact(conn.get(), ping.get(), 1, &code), nullptr);
  // The send fails with EPIPE or ECONNRESET, which the transport maps to kLRPC2SocketClosed.
  EXPECT_EQ(code, kLRPC2SocketClosed);
}

TEST(LRPC2Transact, PeerThatStopsReadingTimesOutTheSend) {
  FakeDaemon daemon([](int fd) {
    AcceptHandshake(fd);
    WaitForClientClose(fd);
  });
  int code = -1;
  LRPC2ConnectionPtr conn(LRPC2Connect(daemon.path(), &kTable, 5, 5, &code));
  ASSERT_NE(conn, nullptr);
  // 8 << 20 is 8 MiB.
  const std::string big(8 << 20, 'x');  // far more than a socket buffer
  LRPC2MessagePtr data =
      Request(51, [&](LRPC2Message* m) { LRPC2MsgAddBlob(m, big.data(), big.size()); });
  const auto start = Clock::now();
  EXPECT_EQ(LRPC2Transact(conn.get(), data.get(), 1, &code), nullptr);
  EXPECT_EQ(code, kLRPC2Timeout);
  const double elapsed = SecondsSince(start);
  // The 0.9-second lower bound shows that the 1-second time-out was really waited out; the upper
  // bound shows that it was waited only once.
  EXPECT_GE(elapsed, 0.9);
  // One time-out, not one per wait: a stalled daemon must not hold the
  // caller for twice the configured time.
  EXPECT_LT(elapsed, 1.9);
}

TEST(LRPC2ErrorText, TextsOfEveryCode) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {400, "Socket path does not exist"},
      {401, "Cannot open socket"},
      {402, "Wrong protocol in handshake"},
      {403, "Message table version mismatch"},
      {404, "Socket closed"},
      {405, "Socket error"},
      {406, "Invalid message handle or operation"},
      {407, "Out of memory"},
      {408, "Timeout during operation"},
      {409, "Process authentication failed"},
      {410, "Process identity is not known at this point"},
      {411, "Bad or invalid session handle"},
      {412, "A timeout value is required"},
      {413, "Bad magic number in communication, potential network or byte order issue"},
      {414, "Temporary storage is running out of space"},
      {415, "Cannot open file"},
      {416, "File operation error"},
      {418, "Timeout while connecting"},
      {417, nullptr},
      {0, nullptr},
      {399, nullptr},
      {419, nullptr},
      {205, nullptr},
  };
  // The switch has cases only for kLRPC2Ok and the listed codes, so 417, 0 and numbers outside the
  // range all return nullptr.
  for (const auto& c : cases) {
    const char* text = LRPC2ErrorText(c.code);
    if (c.text == nullptr)
      EXPECT_EQ(text, nullptr) << c.code;
    else
      EXPECT_STREQ(text, c.text) << c.code;
  }
}

}  // namespace
