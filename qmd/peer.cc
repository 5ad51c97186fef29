// The daemon stand-in: handshake, one reply per request, the scripted
// faults, and the spool of recorded sessions.
//
// Spool layout (one directory per audited session, named by its GUID text):
//   start        the session-start request, one "key=value" line per field
//                (values escaped: backslash, and bytes below 0x20 or 0x7F
//                as \xNN), plus the client's pid and uid from the socket
//   events       one line per request in arrival order: "data wire=W seq=S
//                len=N", "wsize cols=C rows=R x=X y=Y seq=S", "pgid P",
//                "resume tty=T sid=S pid=P", "end"
//   stream<W>    the raw bytes of every data message of wire type W
// Client log records go to "client.log" in the spool directory itself, data
// of a connection that has no session to "unattached/".
#include "peer.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "lrpc2/connection.h"
#include "lrpc2/message.h"
#include "qmproto/fields.h"
#include "qmproto/identity.h"
#include "qmproto/message_table.h"

namespace qmd {

namespace {

// A magic of the other byte order: what a peer on a machine of the opposite
// endianness would send.
constexpr uint32_t kForeignMagic = 0x1280CDABu;

// --- Small helpers ---------------------------------------------------------

bool ParseBool(std::string_view v, bool* out) {
  // Matching is exact and case-sensitive, so "True" or "YES" are rejected. The comma expression
  // stores the value and then yields true. On a rejected spelling `*out` is left untouched.
  if (v == "true" || v == "1" || v == "yes") return *out = true, true;
  if (v == "false" || v == "0" || v == "no") return *out = false, true;
  return false;
}

// Succeeds only when from_chars consumes the whole text. "12x" fails because `p` stops short of
// `end`, and a leading '+' or blank is refused by from_chars itself. A value outside the range of
// `Int` (int32_t for status, int for rule counts) gives result_out_of_range and false.
template <typename Int>
bool ParseInt(std::string_view v, Int* out) {
  const char* end = v.data() + v.size();
  auto [p, ec] = std::from_chars(v.data(), end, *out);
  return ec == std::errc() && p == end && !v.empty();
}

// Each pair of hex digits becomes one byte, in either letter case. "0aFF" gives the bytes 0x0a and
// 0xff, and an odd length fails at once. An empty text succeeds with an empty result, and `*out`
// is replaced only after every pair parsed.
bool ParseHex(std::string_view v, std::string* out) {
  if (v.size() % 2 != 0) return false;
  std::string bytes;
  for (size_t i = 0; i < v.size(); i += 2) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(v.data() + i, v.data() + i + 2, value, 16);
    if (ec != std::errc() || p != v.data() + i + 2) return false;
    bytes.push_back(static_cast<char>(value));
  }
  *out = std::move(bytes);
  return true;
}

// Only the seven real actions are tried, so "none" is not accepted as a rule action. The spelling
// is whatever ReplyFaultName returns, which keeps parsing and naming in one table.
bool ParseFault(std::string_view name, ReplyFault* out) {
  for (ReplyFault f :
       {ReplyFault::kStall, ReplyFault::kWrongMagic, ReplyFault::kCloseMidReply, ReplyFault::kClose,
        ReplyFault::kGarbage, ReplyFault::kWrongType, ReplyFault::kHugeLength}) {
    if (name == ReplyFaultName(f)) return *out = f, true;
  }
  return false;
}

// "TYPE:ACTION[@FROM[xTIMES]]"
bool ParseFaultRule(std::string_view v, FaultRule* rule) {
  // Traced on "17:close@3x2": the type is 17 and the action is close. `when` becomes "3x2", which
  // splits into from=3 and times=2. Without '@' the FaultRule defaults stay (from 1, times 0
  // meaning every occurrence). "@3" alone leaves times at 0.
  size_t colon = v.find(':');
  if (colon == std::string_view::npos) return false;
  int type = 0;
  if (!ParseInt(v.substr(0, colon), &type) || type < 0 || type > 0xFFFF) return false;
  std::string_view rest = v.substr(colon + 1);
  std::string_view when;
  if (size_t at = rest.find('@'); at != std::string_view::npos) {
    when = rest.substr(at + 1);
    rest = rest.substr(0, at);
  }
  FaultRule r;
  r.type = static_cast<uint16_t>(type);
  if (!ParseFault(rest, &r.action)) return false;
  if (!when.empty()) {
    std::string_view times;
    if (size_t x = when.find('x'); x != std::string_view::npos) {
      times = when.substr(x + 1);
      when = when.substr(0, x);
      // An explicit "x0" is allowed and means the same as no count.
      if (!ParseInt(times, &r.times) || r.times < 0) return false;
    }
    // `from` is 1-based, so "@0" or a negative start is rejected. `*rule` is written only after
    // every part parsed.
    if (!ParseInt(when, &r.from) || r.from < 1) return false;
  }
  *rule = r;
  return true;
}

// Backslash is doubled and control bytes become \xNN, so a tab becomes the four characters \x09.
// Bytes 0x80 and above pass through unchanged. A recorded value therefore never contains a raw
// newline, which keeps one field per line in "start" and one record per line in client.log.
std::string Escape(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Creates the file with mode 0644 (less the umask) and appends, looping over short writes and
// retrying EINTR. Any open or write error silently drops the rest. Callers cannot tell that a line
// went missing.
void AppendFile(const std::string& path, std::string_view bytes) {
  vqm::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

// Reads from `fd` until the other side closes it or Stop shuts it down.
void HoldUntilClosed(int fd) {
  // Everything received is discarded. The poll has no timeout, so only end of stream (recv returns
  // 0, also after Stop's shutdown) or an error ends the wait.
  char buf[512];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return;
  }
}

// Requests are read with the first failure kept, so a malformed one is
// noticed once at the end; a reply that cannot be built comes out null.
using Fields = qmproto::Reader;
using ReplyBuilder = qmproto::Builder;

// Sends a Complete message; for the faults that corrupt or cut the frame the
// header is written here, on a copy. Returns a transport code.
int SendFrame(int fd, LRPC2Message* msg, ReplyFault fault) {
  // kNone sends the message untouched, and kGarbage never looks at the message. Every other action
  // works on a byte copy of the complete frame. That copy has its first eight bytes rewritten and
  // is then sent raw, bypassing the library's framing.
  if (fault == ReplyFault::kNone) return LRPC2SendMessage(fd, msg, 0);
  if (fault == ReplyFault::kGarbage) {
    // Bytes that are no frame at all, not even its magic.
    std::vector<std::byte> noise(64);
    for (size_t i = 0; i < noise.size(); ++i)
      noise[i] = std::byte(static_cast<unsigned char>(i * 37 + 11));
    return LRPC2SendBytes(fd, noise, 0);
  }
  int code = 0;
  std::span<const std::byte> frame = LRPC2MsgGetFrame(msg, &code);
  // The copy must reach at least two bytes past the header, because the wrong-type overwrite below
  // writes two bytes there. A shorter frame is answered with kLRPC2InvalidOperation, and ServeOne
  // then drops the connection.
  if (code != 0 || frame.size() < kLRPC2HeaderSize + 2) return kLRPC2InvalidOperation;
  std::vector<std::byte> bytes(frame.begin(), frame.end());
  uint32_t magic = fault == ReplyFault::kWrongMagic ? kForeignMagic : kLRPC2Magic;
  // A huge length announces far more than any frame may hold.
  auto total = fault == ReplyFault::kHugeLength ? uint32_t{0xFFFFFFF0u}
                                                : static_cast<uint32_t>(bytes.size());
  // The header is treated as a 4-byte magic followed by a 4-byte total length, both stored in host
  // byte order by memcpy.
  std::memcpy(bytes.data(), &magic, 4);
  std::memcpy(bytes.data() + 4, &total, 4);
  if (fault == ReplyFault::kWrongType) {
    // A well-formed reply of another type than the request's.
    uint16_t type = kMsgQMPing;
    // The two bytes right after the header are where this code places the message type.
    std::memcpy(bytes.data() + kLRPC2HeaderSize, &type, 2);
  }
  if (fault == ReplyFault::kCloseMidReply) {
    // Header and part of the body, so the client is inside a frame when the
    // connection goes away.
    size_t half = std::max<size_t>(kLRPC2HeaderSize + 1, bytes.size() / 2);
    half = std::min(half, bytes.size() - 1);
    int rc = LRPC2SendBytes(fd, std::span<const std::byte>(bytes.data(), half), 0);
    ::shutdown(fd, SHUT_RDWR);
    // Even a successful partial send reports kLRPC2SocketClosed, so ServeOne's nonzero check
    // always ends the connection after this action.
    return rc != 0 ? rc : kLRPC2SocketClosed;
  }
  return LRPC2SendBytes(fd, bytes, 0);
}

// Packs a 32-bit counter, the process id and the realtime clock in nanoseconds into 16 raw bytes
// in host layout. The static_assert guards against padding. Two calls in one process differ at
// least by the counter, which StartSession advances under mu_.
std::string GeneratedIdentifier(uint32_t counter) {
  // Unique per peer process and session; no randomness is needed, only
  // distinct values.
  struct {
    uint32_t counter;
    uint32_t pid;
    uint64_t nanos;
  } raw{counter, static_cast<uint32_t>(::getpid()), 0};
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  raw.nanos = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  static_assert(sizeof raw == 16);
  return std::string(reinterpret_cast<const char*>(&raw), sizeof raw);
}

}  // namespace

// ---------------------------------------------------------------------------

std::string_view ReplyFaultName(ReplyFault fault) {
  // Each enumerator has a name. The return after the switch covers any value outside the enum.
  switch (fault) {
    case ReplyFault::kNone: return "none";
    case ReplyFault::kStall: return "stall";
    case ReplyFault::kWrongMagic: return "wrong-magic";
    case ReplyFault::kCloseMidReply: return "close-mid-reply";
    case ReplyFault::kClose: return "close";
    case ReplyFault::kGarbage: return "garbage";
    case ReplyFault::kWrongType: return "wrong-type";
    case ReplyFault::kHugeLength: return "huge-length";
  }
  return "none";
}

// Changes are made on a copy, `next`, and copied back only when the value parsed, so a rejected
// setting leaves the script as it was. Every key replaces its field except "fault", which appends
// a rule. ServeOne later applies the first rule that matches.
bool PeerScript::Set(std::string_view assignment, std::string* error) {
  size_t eq = assignment.find('=');
  std::string_view key = assignment.substr(0, eq);
  std::string_view value =
      eq == std::string_view::npos ? std::string_view() : assignment.substr(eq + 1);
  auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + ": " + std::string(assignment);
    return false;
  };
  // Without '=' the whole text was taken as the key, so this check must come before any key is
  // compared.
  if (eq == std::string_view::npos) return fail("expected key=value");
  PeerScript next = *this;
  bool ok = true;
  if (key == "handshake") {
    if (value == "accept")
      next.handshake = HandshakeMode::kAccept;
    else if (value == "close")
      next.handshake = HandshakeMode::kClose;
    else if (value == "answer2")
      next.handshake = HandshakeMode::kAnswer2;
    else if (value == "stall")
      next.handshake = HandshakeMode::kStall;
    else
      ok = false;
  } else if (key == "challenge") {
    ok = ParseBool(value, &next.challenge);
  } else if (key == "status") {
    ok = ParseInt(value, &next.status);
  } else if (key == "audit") {
    ok = ParseBool(value, &next.audit);
  } else if (key == "second-blob") {
    if (value == "normal")
      next.secondBlob = SecondBlob::kNormal;
    else if (value == "empty")
      next.secondBlob = SecondBlob::kEmpty;
    else if (value == "absent")
      next.secondBlob = SecondBlob::kAbsent;
    else
      ok = false;
  } else if (key == "identifier") {
    ok = ParseHex(value, &next.identifier);
  } else if (key == "audit-level") {
    ok = ParseInt(value, &next.auditLevel);
  } else if (key == "always-permitted") {
    ok = ParseBool(value, &next.alwaysPermitted);
  } else if (key == "run-level") {
    ok = ParseInt(value, &next.runLevel);
  } else if (key == "passwd-shell") {
    // Any text is taken as it stands. "passwd-shell=" sets it empty, which brings back the shell
    // from the passwd database.
    next.passwdShell = std::string(value);
  } else if (key == "passwd-shell-empty") {
    ok = ParseBool(value, &next.passwdShellEmpty);
  } else if (key == "fault") {
    FaultRule rule;
    ok = ParseFaultRule(value, &rule);
    if (ok) next.faults.push_back(rule);
  } else {
    return fail("unknown setting");
  }
  if (!ok) return fail("bad value");
  *this = std::move(next);
  return true;
}

// ---------------------------------------------------------------------------

struct QmdPeer::Session {
  // Shared by every connection that started or resumed the session.
  std::string dir;  // empty without a spool
};

// `fd` is declared before `thread`: the thread is joined (and destroyed)
// before its descriptor is closed, so the number cannot be reused under it.
struct QmdPeer::Connection {
  // The number is handed out under mu_ in StartConnection, counting from 1. `done` is atomic
  // because the connection's thread sets it without the lock while ReapFinished reads it.
  vqm::UniqueFd fd;
  int number = 0;
  pid_t clientPid = 0;
  uid_t clientUid = 0;
  std::thread thread;
  std::atomic<bool> done{false};
  // The same Session object is also kept in sessions_, so a connection that resumes the identifier
  // writes to the same directory.
  std::shared_ptr<Session> session;  // set by start or resume on this connection
};

QmdPeer::QmdPeer(PeerScript script, std::string spoolDir)
    : script_(std::move(script)), spoolDir_(std::move(spoolDir)) {}

QmdPeer::~QmdPeer() { Stop(); }

// The errno that fail() reports is set by the failing call, or on purpose just before fail() for
// the path checks.
bool QmdPeer::Listen(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what + " " + path + ": " + std::strerror(errno);
    return false;
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path plus its NUL must fit in sun_path, which is why the length must be strictly smaller.
  // An empty path is refused too.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return fail("cannot use socket path");
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  struct stat st {};
  // lstat does not follow a symlink, so a link counts as a non-socket and is refused. An existing
  // socket is removed only when a connect to it fails.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      errno = EEXIST;
      return fail("refusing to replace non-socket");
    }
    // A socket someone still answers on belongs to a running daemon.
    vqm::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    bool live =
        probe && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (live) {
      errno = EADDRINUSE;
      return fail("a daemon is already listening on");
    }
    ::unlink(path.c_str());
  }

  // fail() reads errno before `fd` goes out of scope and is closed.
  vqm::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("cannot create socket for");
  // The bind reuses the address built above, so it binds the same path that was probed.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("cannot bind");
  }
  // Audited users connect with their own uid.
  ::chmod(path.c_str(), 0666);
  // The backlog is 64. If listen fails, the freshly bound file is removed, and errno is saved
  // around unlink so the message shows the listen error.
  if (::listen(fd.get(), 64) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    errno = err;
    return fail("cannot listen on");
  }
  {
    std::lock_guard lock(mu_);
    socketPath_ = path;
  }
  // Serve owns the descriptor from here on. On failure the socket file is removed and socketPath_
  // cleared, so a later Stop has nothing to unlink.
  if (!Serve(fd.release(), error)) {
    std::lock_guard lock(mu_);
    ::unlink(std::exchange(socketPath_, std::string()).c_str());
    return false;
  }
  return true;
}

// Wrapping the descriptor first means every failing return closes it. The members are set and the
// accept thread started under mu_.
bool QmdPeer::Serve(int listenerFd, std::string* error) {
  vqm::UniqueFd listener(listenerFd);
  // Without the eventfd Stop could not end the accept loop, so nothing is
  // served at all.
  vqm::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) {
    if (error) {
      *error = std::string("cannot create the accept loop's eventfd: ") + std::strerror(errno);
    }
    return false;
  }
  std::lock_guard lock(mu_);
  listenFd_ = std::move(listener);
  wakeFd_ = std::move(wake);
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

// The eventfd is polled next to the listener. Any event on it, a poll error, or POLLERR or
// POLLNVAL on the listener ends the loop. A failed accept is simply retried.
void QmdPeer::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[1].revents != 0) return;
    if (p[0].revents & (POLLERR | POLLNVAL)) return;
    vqm::UniqueFd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) continue;  // EAGAIN from a client that gave up, EINTR, ...
    // Finished connections are joined only here, just before a new one starts, and in Stop. A
    // finished thread and its open descriptor can wait until the next accept.
    ReapFinished();
    StartConnection(std::move(fd));
  }
}

// Once Stop has set stopping_, the accepted descriptor is dropped and closed here, so no thread
// can start behind Stop's join. If SO_PEERCRED fails, pid and uid stay 0 in the recorded "start"
// file.
void QmdPeer::StartConnection(vqm::UniqueFd fd) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  auto c = std::make_unique<Connection>();
  c->number = ++connectionCount_;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    c->clientPid = cred.pid;
    c->clientUid = cred.uid;
  }
  c->fd = std::move(fd);
  Connection* raw = c.get();
  connections_.push_back(std::move(c));
  // The thread gets a raw pointer. The unique_ptr in connections_ keeps the Connection alive until
  // ReapFinished or Stop joins the thread. The notify wakes WaitForRequests waiters.
  raw->thread = std::thread([this, raw] {
    ServeOne(*raw);
    raw->done = true;
    cv_.notify_all();
  });
}

// splice moves the finished nodes out under the lock without copying them. The joins run after the
// lock is released, and destroying `finished` then closes each descriptor after its thread.
void QmdPeer::ReapFinished() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if ((*it)->done) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  // Each descriptor is closed with its Connection, after the join.
  for (auto& c : finished) c->thread.join();
}

// The order is fixed. First stopping_ is set and the accept thread joined, so no new connection
// can appear. Then each connection is shut down and joined, and only then are the listener, the
// eventfd and the socket file released. A second call finds the eventfd reset, no joinable thread,
// an empty list and an empty path, so it does nothing.
void QmdPeer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Empty when Serve never ran or already failed.
  if (wakeFd_) {
    uint64_t one = 1;
    (void)!::write(wakeFd_.get(), &one, sizeof one);
  }
  if (acceptThread_.joinable()) acceptThread_.join();

  std::list<std::unique_ptr<Connection>> all;
  {
    std::lock_guard lock(mu_);
    // Wakes every thread blocked in a receive, a send or a held connection;
    // descriptors are closed only after their thread is gone, so a number
    // cannot be reused under a running thread.
    for (auto& c : connections_) ::shutdown(c->fd.get(), SHUT_RDWR);
    all.swap(connections_);
  }
  // The joins run without mu_ because connection threads take it for every request. Clearing the
  // list then closes each descriptor.
  for (auto& c : all) c->thread.join();
  all.clear();
  std::lock_guard lock(mu_);
  listenFd_.reset();
  wakeFd_.reset();
  if (!socketPath_.empty()) ::unlink(std::exchange(socketPath_, std::string()).c_str());
}

// `change` runs under mu_, so it must not call back into this QmdPeer; the mutex is not recursive.
// ServeOne copies the script once per handshake and once per request.
void QmdPeer::Update(const std::function<void(PeerScript&)>& change) {
  std::lock_guard lock(mu_);
  change(script_);
}

// Returns a copy, so the caller may read it while connections keep recording.
std::vector<ReceivedRequest> QmdPeer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// The predicate recounts matching requests on every wake-up, and it is notified after each
// recorded request and at each connection's end. A count of 0 returns true at once.
bool QmdPeer::WaitForRequests(uint16_t type, size_t count,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& r : requests_) n += r.type == type;
    return n >= count;
  });
}

// Counts every connection numbered so far, finished ones included.
int QmdPeer::connections() const {
  std::lock_guard lock(mu_);
  return connectionCount_;
}

int QmdPeer::challengeAnswers() const {
  std::lock_guard lock(mu_);
  return challengeAnswers_;
}

// ---------------------------------------------------------------------------
// One connection.

void QmdPeer::ServeOne(Connection& c) {
  // The client's first 4-byte word is read before the handshake mode is looked at. kClose, kStall
  // and kAnswer2 ignore its value.
  const int fd = c.fd.get();
  uint32_t word = 0;
  if (LRPC2ReceiveBytes(fd, std::as_writable_bytes(std::span(&word, 1)), 0) != 0) return;

  HandshakeMode mode;
  {
    std::lock_guard lock(mu_);
    mode = script_.handshake;
  }
  switch (mode) {
    case HandshakeMode::kClose: ::shutdown(fd, SHUT_RDWR); return;
    case HandshakeMode::kStall: HoldUntilClosed(fd); return;
    case HandshakeMode::kAnswer2: {
      uint32_t two = 2;
      (void)LRPC2SendBytes(fd, std::as_bytes(std::span(&two, 1)), 0);
      HoldUntilClosed(fd);
      return;
    }
    case HandshakeMode::kAccept: break;
  }
  // With a wrong protocol word the thread just returns. The socket stays open until this
  // Connection is reaped or Stop runs.
  if (word != kLRPC2ProtocolVersion) return;
  uint32_t accept = kLRPC2HandshakeAccept;
  if (LRPC2SendBytes(fd, std::as_bytes(std::span(&accept, 1)), 0) != 0) return;

  for (;;) {
    int code = 0;
    // The connection ends at the first request that does not come back as a message.
    LRPC2MessagePtr request(LRPC2ReceiveMessage(fd, &kQmMessageTable, 0, &code));
    if (!request) return;
    uint16_t type = 0;
    LRPC2MsgGetType(request.get(), &type);

    PeerScript script;
    ReplyFault fault = ReplyFault::kNone;
    {
      std::lock_guard lock(mu_);
      // The frame is recorded before the reply is built, so tests see every request even when its
      // reply is faulted. seen_ counts across all connections. With a rule of from=3 and times=2,
      // occurrences 3 and 4 match, while occurrence 5 fails 5 >= 3+2 and is skipped.
      std::span<const std::byte> frame = LRPC2MsgGetFrame(request.get(), nullptr);
      ReceivedRequest r;
      r.type = type;
      r.connection = c.number;
      r.frame.resize(frame.size());
      std::memcpy(r.frame.data(), frame.data(), frame.size());
      requests_.push_back(std::move(r));
      int seen = ++seen_[type];
      // The snapshot keeps this request's answer, challenge and fault consistent even if Update
      // runs meanwhile.
      script = script_;
      for (const FaultRule& rule : script.faults) {
        if (rule.type != type || seen < rule.from) continue;
        if (rule.times != 0 && seen >= rule.from + rule.times) continue;
        fault = rule.action;
        break;
      }
    }
    cv_.notify_all();

    // The answer is built even for a stall or close fault, so its effects on sessions and spool
    // files happen before the reply is withheld. A null reply ends the connection.
    LRPC2MessagePtr reply = Answer(c, type, request.get(), script);
    request.reset();
    if (!reply) return;

    if (fault == ReplyFault::kStall) {
      HoldUntilClosed(fd);
      return;
    }
    if (fault == ReplyFault::kClose) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    // The challenge goes out before every reply that is sent, faulted ones included. The answer
    // must be an empty body of the same type. It is counted but not added to requests_.
    if (script.challenge) {
      LRPC2MessagePtr challenge = ReplyBuilder(kMsgProcessAuthChallenge2).Finish();
      if (!challenge || SendFrame(fd, challenge.get(), ReplyFault::kNone) != 0) return;
      LRPC2MessagePtr answer(LRPC2ReceiveMessage(fd, &kQmMessageTable, 0, &code));
      if (!answer) return;
      uint16_t answerType = 0;
      LRPC2MsgGetType(answer.get(), &answerType);
      if (answerType != kMsgProcessAuthChallenge2 || !Fields(answer.get()).AtEnd()) return;
      std::lock_guard lock(mu_);
      ++challengeAnswers_;
    }
    // Any nonzero transport code, including the one from a mid-reply close, ends the loop.
    if (SendFrame(fd, reply.get(), fault) != 0) return;
  }
}

// Every request gets a reply of its own type, except for the faulted replies that SendFrame
// rewrites.
LRPC2MessagePtr QmdPeer::Answer(Connection& c, uint16_t type, LRPC2Message* request,
                                const PeerScript& script) {
  Fields in(request);
  // Appends `line` to the events of the connection's session and, when
  // `stream` names one, `data` to that stream file, under one lock.
  auto event = [&](const std::string& line, const std::string& stream = {},
                   std::string_view data = {}) {
    std::lock_guard lock(mu_);
    // Without a session, lines go to "unattached" under the spool. mkdir runs each time and its
    // error, such as an existing directory, is ignored. Without a spool nothing is written.
    std::string dir = c.session ? c.session->dir : std::string();
    if (dir.empty() && !spoolDir_.empty()) {
      dir = spoolDir_ + "/unattached";
      ::mkdir(dir.c_str(), 0755);
    }
    if (dir.empty()) return;
    // The event line and the stream bytes are written under one lock, so the two files of a
    // session stay in the same order across concurrent connections.
    AppendFile(dir + "/events", line + "\n");
    if (!stream.empty()) AppendFile(dir + "/" + stream, data);
  };

  switch (type) {
    case kMsgQMSessionStart11: return StartSession(c, request, script);

    case kMsgQMSessionResume4: {
      // The fields are read in this order: identifier blob, tty, sid, one blob that is skipped,
      // pid. The reader keeps its first failure, so missing fields simply read as defaults.
      std::string identifier = in.Blob().value_or("");
      std::string tty = in.String().value_or("");
      int32_t sid = in.Int32();
      in.Blob();
      int32_t pid = in.Int32();
      {
        std::lock_guard lock(mu_);
        // The in-memory table is checked first. Otherwise a spool directory named by the
        // identifier's GUID text is adopted only if it already exists. If neither is found, the
        // connection keeps whatever session it had.
        auto it = sessions_.find(identifier);
        if (it != sessions_.end()) {
          c.session = it->second;
        } else if (!spoolDir_.empty() && !identifier.empty()) {
          // A restarted daemon finds the session it recorded before in its
          // spool and goes on recording there.
          std::string dir = spoolDir_ + "/" + qmproto::SessionIdentifierText(identifier);
          struct stat st;
          if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            auto session = std::make_shared<Session>();
            session->dir = dir;
            sessions_[identifier] = session;
            c.session = session;
          }
        }
      }
      // snprintf truncates a tty too long for the 160-byte line, so the event line may be cut
      // short.
      char line[160];
      std::snprintf(line, sizeof line, "resume tty=%s sid=%d pid=%d", Escape(tty).c_str(), sid,
                    pid);
      event(line);
      return ReplyBuilder(type).Int32(script.status).Finish();
    }

    case kMsgQMSessionData2: {
      int32_t wire = in.Int32();
      std::string data = in.Blob().value_or("");
      uint64_t seq = in.UInt64();
      // Data is recorded only under status 0, though the reply always carries the scripted status.
      // Wire type 2, for example, lands in "stream2".
      if (script.status == 0) {
        char line[128];
        std::snprintf(line, sizeof line, "data wire=%d seq=%llu len=%zu", wire,
                      static_cast<unsigned long long>(seq), data.size());
        event(line, "stream" + std::to_string(wire), data);
      }
      return ReplyBuilder(type).Int32(script.status).Finish();
    }

    case kMsgQMSessionWSizeChange2: {
      int32_t cols = in.Int32();
      int32_t rows = in.Int32();
      int32_t x = in.Int32();
      int32_t y = in.Int32();
      uint64_t seq = in.UInt64();
      if (script.status == 0) {
        char line[128];
        std::snprintf(line, sizeof line, "wsize cols=%d rows=%d x=%d y=%d seq=%llu", cols, rows, x,
                      y, static_cast<unsigned long long>(seq));
        event(line);
      }
      return ReplyBuilder(type).Int32(script.status).Finish();
    }

    // The pgid and end events are recorded whatever the status, and their replies have no body.
    case kMsgQMSessionPGID:
      event("pgid " + std::to_string(in.Int32()));
      return ReplyBuilder(type).Finish();

    case kMsgQMSessionEnd: event("end"); return ReplyBuilder(type).Finish();

    case kMsgQMGetAuditLevel: return ReplyBuilder(type).Int32(script.auditLevel).Finish();

    case kMsgQMQueryIsUserAlwaysPermittedLogin:
      return ReplyBuilder(type).Bool(script.alwaysPermitted).Finish();

    case kMsgQMQueryRunlevel: return ReplyBuilder(type).Int32(script.runLevel).Finish();

    case kMsgNSSGetPasswdDataByUID: return PasswdReply(type, in.UInt32(), script);

    case kMsgControlLog2: ClientLog(request); return ReplyBuilder(type).Finish();

    // Unknown types are answered with an empty body of the same type.
    default: return ReplyBuilder(type).Finish();
  }
}

// The "start" text is built from every field before the audit decision. The arg loop stops as soon
// as a read fails, so a large argc over a short body ends quickly, and a negative argc reads no
// args.
LRPC2MessagePtr QmdPeer::StartSession(Connection& c, LRPC2Message* request,
                                      const PeerScript& script) {
  Fields in(request);
  std::string start;
  auto line = [&](const char* key, const std::string& value) {
    start += key;
    start += '=';
    start += Escape(value);
    start += '\n';
  };
  static constexpr const char* kInts[] = {"pid", "ppid", "shellPid", "pgid"};
  for (const char* key : kInts) line(key, std::to_string(in.Int32()));
  static constexpr const char* kStrings[] = {"user",     "tty",      "slaveTty",
                                             "remoteIp", "hostname", "term"};
  for (const char* key : kStrings) line(key, in.String().value_or(""));
  line("flag", in.Bool() ? "true" : "false");
  line("forwardedSessionId", in.String().value_or(""));
  line("reserved", in.String().value_or(""));
  int32_t argc = in.Int32();
  line("argc", std::to_string(argc));
  for (int32_t i = 0; i < argc && in.ok(); ++i)
    line(("arg" + std::to_string(i)).c_str(), in.String().value_or(""));
  line("tail", std::to_string(in.UInt64()));
  line("clientPid", std::to_string(c.clientPid));
  line("clientUid", std::to_string(c.clientUid));
  if (!in.ok()) line("malformed", "true");

  ReplyBuilder reply(kMsgQMSessionStart11);
  reply.Bool(script.audit).Int32(script.status);
  // Without audit, the reply has no identifier and no session is made. Later data from this
  // connection goes to "unattached".
  if (!script.audit) return reply.Finish();

  std::string identifier;
  {
    std::lock_guard lock(mu_);
    // A scripted identifier is used as it stands, so repeated starts share one map entry and one
    // directory. Their "start" records are appended to the same file.
    identifier =
        script.identifier.empty() ? GeneratedIdentifier(nextIdentifier_++) : script.identifier;
  }
  // Never empty here, so this is the GUID text the shell shows.
  std::string guid = qmproto::SessionIdentifierText(identifier);
  std::string body = "resume-" + guid;
  reply.Blob(identifier.data(), identifier.size());
  // kEmpty hands the Builder an empty non-null blob and kAbsent a null pointer. The identifier
  // blob is always sent first.
  switch (script.secondBlob) {
    case SecondBlob::kNormal: reply.Blob(body.data(), body.size()); break;
    case SecondBlob::kEmpty: reply.Blob("", 0); break;
    case SecondBlob::kAbsent: reply.Blob(nullptr, 0); break;
  }

  // A nonzero status still returns the identifier but creates no session, and the connection keeps
  // its earlier one.
  if (script.status == 0) {
    auto session = std::make_shared<Session>();
    std::lock_guard lock(mu_);
    if (!spoolDir_.empty()) {
      session->dir = spoolDir_ + "/" + guid;
      ::mkdir(session->dir.c_str(), 0755);
      AppendFile(session->dir + "/start", start);
    }
    sessions_[identifier] = session;
    c.session = session;
  }
  return reply.Finish();
}

// The lookup uses the peer's own passwd database with a 16 KiB buffer, and its return code is
// ignored. An unknown uid is answered false unless the script sets a shell. With
// passwd-shell=/bin/sh, an unknown uid 1234 gets the name "uid1234", gid 1234, gecos "", home "/"
// and /bin/sh. passwdShellEmpty overrides the scripted shell, which overrides the database.
LRPC2MessagePtr QmdPeer::PasswdReply(uint16_t type, uint32_t uid, const PeerScript& script) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  ReplyBuilder reply(type);
  bool scripted = script.passwdShellEmpty || !script.passwdShell.empty();
  if (!found && !scripted) return reply.Bool(false).Finish();
  std::string name = found ? found->pw_name : "uid" + std::to_string(uid);
  std::string shell = script.passwdShellEmpty ? std::string()
                      : !script.passwdShell.empty()
                          ? script.passwdShell
                          : std::string(found->pw_shell ? found->pw_shell : "");
  return reply.Bool(true)
      .String(name.c_str())
      .String("x")
      .UInt32(uid)
      .UInt32(found ? found->pw_gid : uid)
      .String(found && found->pw_gecos ? found->pw_gecos : "")
      .String(found && found->pw_dir ? found->pw_dir : "/")
      .String(shell.c_str())
      .Finish();
}

// Records repeat until the body ends, a read fails or the closing record comes. Each becomes one
// line: "time pid level process file:line function: message". The whole batch is appended once
// under mu_, so batches from different connections do not interleave.
void QmdPeer::ClientLog(LRPC2Message* request) {
  Fields in(request);
  std::string text;
  while (!in.AtEnd()) {
    uint32_t time = in.UInt32();
    std::optional<std::string> process = in.String();
    int32_t pid = in.Int32();
    int32_t level = in.Int32();
    std::string file = in.String().value_or("");
    int32_t line = in.Int32();
    std::string function = in.String().value_or("");
    std::optional<std::string> message = in.String();
    if (!in.ok()) break;
    // The closing record: time 0 and absent texts.
    if (time == 0 && !process && !message) break;
    char head[96];
    // The head buffer holds three numbers and two spaces, well within its 96 bytes.
    std::snprintf(head, sizeof head, "%u %d %d ", time, pid, level);
    text += head + Escape(process.value_or("")) + " " + Escape(file) + ":" + std::to_string(line) +
            " " + Escape(function) + ": " + Escape(message.value_or("")) + "\n";
  }
  std::lock_guard lock(mu_);
  // A batch with no records writes nothing, and no file is created without a spool.
  if (!spoolDir_.empty() && !text.empty()) AppendFile(spoolDir_ + "/client.log", text);
}

}  // namespace qmd
