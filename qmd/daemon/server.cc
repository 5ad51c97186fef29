// The daemon's event loop, connections and framing. The request handlers
// are in requests.cc.
#include "daemon/server.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "daemon/data_frame.h"
#include "daemon/server_internal.h"
#include "lrpc2/connection.h"
#include "qmproto/fields.h"
#include "qmproto/message_table.h"

namespace qmd {

namespace {

constexpr uint64_t kListenerId = 0;
constexpr uint64_t kSignalId = ~0ull;
constexpr uint64_t kJobsId = ~0ull - 1;
// Smallest valid frame: header, type and the end tag.
constexpr uint32_t kMinFrame = 8 + 2 + 1;
constexpr size_t kInitialBuffer = 16 << 10;
// An idle connection's input buffer is cut back to kInitialBuffer only when
// it grew past this: a shell printing a burst of output sends messages of
// up to 32 KiB, and cutting its buffer after each one made every message
// cost a reallocation and several reads on the way back up.
constexpr size_t kBurstBuffer = 64 << 10;
// A client that does not read its replies stops being read once this much
// waits for it, so it cannot make the daemon buffer without bound.
constexpr size_t kOutputBacklog = 1 << 20;
// Bytes read from one client per turn, so a fast one cannot starve others.
constexpr size_t kReadPerTurn = 1 << 20;

}  // namespace

QmdServer::QmdServer(QmdSettings settings, std::unique_ptr<store::Store> store,
                     std::unique_ptr<QmdPolicy> policy, DaemonLog log)
    : settings_(std::move(settings)),
      store_(std::move(store)),
      policy_(std::move(policy)),
      log_(log),
      spare_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

QmdServer::~QmdServer() = default;

bool QmdServer::Listen(std::string* error) {
  const std::string& path = settings_.socketPath;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    *error = "the socket path " + path + " is too long";
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  size_t slash = path.rfind('/');
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    // Every user's shell must reach the socket, whatever the daemon's umask.
    if (::mkdir(part.c_str(), 0755) == 0) {
      ::chmod(part.c_str(), 0755);
    } else if (errno != EEXIST) {
      *error = "cannot create " + part + ": " + std::strerror(errno);
      return false;
    }
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket";
      return false;
    }
    vqm::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      *error = "a daemon is already listening on " + path;
      return false;
    }
    ::unlink(path.c_str());  // stale: nobody listens there
  }
  vqm::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = "cannot bind " + path + ": " + std::strerror(errno);
    return false;
  }
  ownsSocket_ = true;
  if (::chmod(path.c_str(), 0666) != 0 || ::listen(fd.get(), 512) != 0) {
    *error = "cannot listen on " + path + ": " + std::strerror(errno);
    return false;
  }
  listen_ = std::move(fd);
  return true;
}

int QmdServer::Run(int signalFd) {
  epoll_ = vqm::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  auto add = [&](int fd, uint64_t id) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  jobsDone_ = vqm::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!epoll_ || !jobsDone_ || !add(listen_.get(), kListenerId) || !add(signalFd, kSignalId) ||
      !add(jobsDone_.get(), kJobsId)) {
    log_(LOG_ERR, std::string("cannot set up the event loop: ") + std::strerror(errno));
    return 1;
  }
  // Policy questions can take their time (list files, the directory client,
  // a program to run, even a log message sent back to this daemon), so a
  // worker answers them while the loop keeps acknowledging recordings.
  worker_ = std::thread([this] { RunWorker(); });
  log_(LOG_INFO, "listening on " + settings_.socketPath + ", store " + store_->dir());
  std::vector<epoll_event> events(256);
  bool stop = false;
  while (!stop) {
    int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()),
                         static_cast<int>(NextTimeout().count()));
    if (n < 0 && errno != EINTR) {
      log_(LOG_ERR, std::string("epoll_wait: ") + std::strerror(errno));
      break;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == kListenerId) {
        Accept();
        continue;
      }
      if (id == kJobsId) {
        FinishJobs();
        continue;
      }
      if (id == kSignalId) {
        signalfd_siginfo info{};
        if (::read(signalFd, &info, sizeof info) == sizeof info)
          log_(LOG_INFO, std::string("stopping on ") + strsignal(static_cast<int>(info.ssi_signo)));
        stop = true;
        continue;
      }
      auto it = connections_.find(id);
      if (it == connections_.end() || it->second->dead) continue;
      Connection& c = *it->second;
      // A client that hung up while its request waits for the worker: no
      // one is left to answer, and the hang-up would wake the loop forever.
      if (c.waiting && (events[i].events & (EPOLLHUP | EPOLLERR))) {
        Close(c, "hung up while waiting for an answer");
        continue;
      }
      if (events[i].events & EPOLLOUT) WriteTo(c);
      if (!c.dead && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) ReadFrom(c);
    }
    FinishTurn();
    ExpireHandshakes();
    ResumeAccepting();
    for (uint64_t id : closed_) connections_.erase(id);
    closed_.clear();
  }

  // Open sessions are marked, so a listing tells them from ended ones and
  // their shells can resume them with the next daemon.
  listen_.reset();
  if (ownsSocket_) ::unlink(settings_.socketPath.c_str());
  for (auto& [id, c] : connections_)
    if (!c->dead) Detach(*c, store::SessionState::kInterrupted);
  std::string error;
  bool ok = store_->Commit(&error);
  if (!ok) log_(LOG_ERR, "cannot journal the interrupted sessions: " + error);
  // Closing every connection first also ends a policy question that is
  // talking to this very daemon (the policy library's client log), so the
  // worker can be joined without waiting out its time-out.
  connections_.clear();
  {
    std::lock_guard lock(jobsMu_);
    workerStop_ = true;
  }
  jobsCv_.notify_all();
  worker_.join();
  store_->Close();
  log_(LOG_INFO, "stopped");
  return ok ? 0 : 1;
}

std::chrono::milliseconds QmdServer::NextTimeout() const {
  using namespace std::chrono;
  // The loop sleeps until something happens, the oldest handshake is due or
  // listening is to resume.
  std::optional<steady_clock::time_point> next;
  if (!handshakes_.empty()) next = handshakes_.front().first;
  if (acceptPaused_ && (!next || resumeAccepting_ < *next)) next = resumeAccepting_;
  if (!next) return milliseconds(-1);
  return std::max(ceil<milliseconds>(*next - steady_clock::now()), milliseconds(0));
}

void QmdServer::PauseAccepting() {
  constexpr auto kPause = std::chrono::milliseconds(100);
  epoll_event ev{};
  ev.data.u64 = kListenerId;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listen_.get(), &ev) != 0) return;
  acceptPaused_ = true;
  resumeAccepting_ = std::chrono::steady_clock::now() + kPause;
}

void QmdServer::ResumeAccepting() {
  if (!acceptPaused_ || std::chrono::steady_clock::now() < resumeAccepting_) return;
  if (!spare_) spare_ = vqm::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenerId;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listen_.get(), &ev) == 0) acceptPaused_ = false;
}

void QmdServer::Accept() {
  // A bounded number per turn, so a flood of connections cannot keep the
  // loop from serving the clients it has.
  constexpr int kAcceptsPerTurn = 64;
  for (int accepted = 0; accepted < kAcceptsPerTurn; ++accepted) {
    ucred peer{};
    vqm::UniqueFd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN) return;
      if (errno == EMFILE || errno == ENFILE) {
        ++counters_.connectionsRefused;
        NoisyLog("a connection refused: out of file descriptors");
        // Take the connection with the spare descriptor and close it at
        // once, or the listener would stay readable forever.
        if (spare_) {
          spare_.reset();
          vqm::UniqueFd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC)).reset();
          spare_ = vqm::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        }
        if (spare_) continue;
      } else {
        NoisyLog(std::string("accept: ") + std::strerror(errno));
      }
      // Without a spare (another thread took the descriptor) or on any other
      // failure, listening pauses for a moment instead of spinning.
      PauseAccepting();
      return;
    }
    socklen_t len = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
      log_(LOG_ERR, std::string("SO_PEERCRED: ") + std::strerror(errno));
      continue;
    }
    int live = static_cast<int>(connections_.size());
    int& mine = perUser_[peer.uid];
    if (live >= settings_.maxConnections ||
        (peer.uid != 0 && mine >= settings_.maxConnectionsPerUser)) {
      ++counters_.connectionsRefused;
      NoisyLog("connection of uid " + std::to_string(peer.uid) + " pid " +
               std::to_string(peer.pid) + " refused: " +
               (live >= settings_.maxConnections ? "connection limit" : "per-user limit") +
               " reached (" + std::to_string(counters_.connectionsRefused) + " refused so far)");
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->id = nextConnection_++;
    c->fd = std::move(fd);
    c->peer = peer;
    c->deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(settings_.handshakeTimeoutSeconds);
    c->in.resize(kInitialBuffer);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = c->id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c->fd.get(), &ev) != 0) {
      log_(LOG_ERR, std::string("epoll_ctl: ") + std::strerror(errno));
      continue;
    }
    c->events = EPOLLIN;
    ++mine;
    ++counters_.connectionsAccepted;
    handshakes_.emplace_back(c->deadline, c->id);
    connections_.emplace(c->id, std::move(c));
  }
}

void QmdServer::NoisyLog(const std::string& text) {
  // Lines caused by misbehaving clients are limited to a burst a second: a
  // flood of bad connections must not flood syslog, nor block the daemon on
  // a full log socket.
  constexpr int kBurst = 10;
  auto now = std::chrono::steady_clock::now();
  if (now - noisyWindow_ >= std::chrono::seconds(1)) {
    if (noisySuppressed_ > 0)
      log_(LOG_WARNING,
           std::to_string(noisySuppressed_) + " similar lines about refused clients suppressed");
    noisyWindow_ = now;
    noisyCount_ = 0;
    noisySuppressed_ = 0;
  }
  if (++noisyCount_ > kBurst) {
    ++noisySuppressed_;
    return;
  }
  log_(LOG_WARNING, text);
}

void QmdServer::ExpireHandshakes() {
  auto now = std::chrono::steady_clock::now();
  // Every connection gets the same time, so the queue is in deadline order.
  while (!handshakes_.empty()) {
    auto [deadline, id] = handshakes_.front();
    auto it = connections_.find(id);
    if (it != connections_.end() && !it->second->dead && !it->second->handshaken) {
      if (now < deadline) break;
      Violation(*it->second, "no handshake in time");
    }
    handshakes_.pop_front();
  }
}

void QmdServer::ReadFrom(Connection& c) {
  size_t readThisTurn = 0;
  while (!c.dead && !c.waiting && readThisTurn < kReadPerTurn &&
         c.out.size() - c.outSent < kOutputBacklog) {
    if (c.in.size() - c.inLen < 4096)
      c.in.resize(std::max(c.in.size() * 2, c.inLen + kInitialBuffer));
    ssize_t n = ::recv(c.fd.get(), c.in.data() + c.inLen, c.in.size() - c.inLen, MSG_DONTWAIT);
    if (n == 0) {
      Close(c, "closed by the client");
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      Close(c, std::string("read error: ") + std::strerror(errno));
      return;
    }
    bool drained = static_cast<size_t>(n) < c.in.size() - c.inLen;
    c.inLen += static_cast<size_t>(n);
    readThisTurn += static_cast<size_t>(n);
    ProcessInput(c);
    // A read that did not fill the buffer took all there was: asking again
    // would only cost a call that says so.
    if (drained) break;
  }
  // An idle connection keeps only a small buffer, or one a burst's messages
  // fit in.
  if (!c.dead && c.inLen == 0 && c.in.size() > kBurstBuffer) {
    c.in.resize(kInitialBuffer);
    c.in.shrink_to_fit();
  }
  if (!c.dead) UpdateEvents(c);
}

void QmdServer::ProcessInput(Connection& c) {
  size_t pos = 0;
  if (!c.handshaken && c.inLen >= 4) {
    uint32_t word = 0;
    std::memcpy(&word, c.in.data(), 4);
    if (word != kLRPC2ProtocolVersion) {
      Violation(c, "wrong protocol word " + std::to_string(word));
      return;
    }
    c.handshaken = true;
    pos = 4;
    uint32_t accept = kLRPC2HandshakeAccept;
    c.out.append(reinterpret_cast<const char*>(&accept), 4);
    WriteTo(c);
    if (c.dead) return;
  }
  // A request waiting for the policy worker holds back the ones behind it,
  // so replies keep the order of the requests.
  while (c.handshaken && !c.waiting && c.inLen - pos >= 8) {
    uint32_t magic = 0, size = 0;
    std::memcpy(&magic, c.in.data() + pos, 4);
    std::memcpy(&size, c.in.data() + pos + 4, 4);
    if (magic != kLRPC2Magic) {
      Violation(c, "bad magic in frame header");
      return;
    }
    if (size < kMinFrame || size > settings_.maxFrameBytes) {
      Violation(c, "frame length " + std::to_string(size) + " outside 11.." +
                       std::to_string(settings_.maxFrameBytes));
      return;
    }
    if (c.inLen - pos < size) break;
    // Session data, the bulk of the traffic, is read where it lies.
    SessionDataFields data;
    if (ReadSessionDataFrame(std::span(c.in.data() + pos, size), &data)) {
      ++counters_.requests;
      JoinTurn(c);
      StageData(c, data.wire, data.data, data.seq);
    } else {
      HandleFrame(c, c.in.data() + pos, size);
    }
    if (c.dead) return;
    pos += size;
  }
  if (pos > 0) {
    std::memmove(c.in.data(), c.in.data() + pos, c.inLen - pos);
    c.inLen -= pos;
  }
}

bool QmdServer::HandleFrame(Connection& c, const unsigned char* frame, size_t size) {
  int code = 0;
  LRPC2MessagePtr msg(LRPC2MsgParse(const_cast<unsigned char*>(frame), size, 1, &kQmMessageTable,
                                    kLRPC2HeaderSize, &code));
  uint16_t type = 0;
  if (!msg || LRPC2MsgGetType(msg.get(), &type) != 0) {
    Violation(c, "a frame that does not parse (" + std::to_string(code) + ")");
    return false;
  }
  ++counters_.requests;
  JoinTurn(c);
  Handle(c, type, msg.get());
  return !c.dead;
}

void QmdServer::JoinTurn(Connection& c) {
  if (!c.inTurn) {
    c.inTurn = true;
    turn_.push_back(&c);
  }
}

void QmdServer::Defer(Connection& c, std::function<void()> work,
                      std::function<void(Connection&)> then) {
  c.waiting = true;
  {
    std::lock_guard lock(jobsMu_);
    jobs_.push_back(Job{c.id, std::move(work), std::move(then)});
  }
  jobsCv_.notify_one();
  UpdateEvents(c);
}

void QmdServer::RunWorker() {
  std::unique_lock lock(jobsMu_);
  for (;;) {
    jobsCv_.wait(lock, [&] { return workerStop_ || !jobs_.empty(); });
    if (workerStop_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job.work();
    lock.lock();
    done_.push_back(std::move(job));
    uint64_t one = 1;
    (void)!::write(jobsDone_.get(), &one, sizeof one);
  }
}

void QmdServer::FinishJobs() {
  uint64_t count = 0;
  (void)!::read(jobsDone_.get(), &count, sizeof count);
  std::deque<Job> finished;
  {
    std::lock_guard lock(jobsMu_);
    finished.swap(done_);
  }
  for (Job& job : finished) {
    auto it = connections_.find(job.connection);
    if (it == connections_.end() || it->second->dead) continue;
    Connection& c = *it->second;
    c.waiting = false;
    JoinTurn(c);
    job.then(c);
    if (!c.dead && !c.waiting) ProcessInput(c);
    if (!c.dead) UpdateEvents(c);
  }
}

void QmdServer::FinishTurn() {
  std::string error;
  bool committed = store_->Commit(&error);
  if (!committed) {
    log_(LOG_ERR, "cannot journal this turn's records; replying with status 1: " + error);
    // Sessions started this turn were taken back.
    for (auto& [id, c] : connections_)
      if (c->session && !store_->FindLive(c->session)) {
        owners_.erase(c->session);
        c->session = 0;
      }
  }
  for (Connection* c : turn_) {
    c->inTurn = false;
    if (c->dead) continue;
    for (Pending& p : c->pending) {
      if (!committed && p.journaled) {
        Close(*c, "its records could not be journalled");
        break;
      }
      if (p.kind == Pending::Kind::kStatus)
        AppendStatusReply(*c, p.type, committed ? p.status : 1);
      else
        QueueReply(*c, BuildReply(p, committed));
      if (c->dead) break;
    }
    c->pending.clear();
    if (!c->dead) WriteTo(*c);
  }
  turn_.clear();
}

void QmdServer::AppendStatusReply(Connection& c, uint16_t type, int32_t status) {
  uint64_t key = static_cast<uint64_t>(type) << 32 | static_cast<uint32_t>(status);
  auto it = statusReplies_.find(key);
  if (it == statusReplies_.end()) {
    LRPC2MessagePtr reply = qmproto::Builder(type).Int32(status).Finish();
    if (!reply) {
      log_(LOG_ERR, "cannot build a reply");
      Close(c, "no reply could be built");
      return;
    }
    std::span<const std::byte> frame = LRPC2MsgGetFrame(reply.get(), nullptr);
    std::string bytes(reinterpret_cast<const char*>(frame.data()), frame.size());
    uint32_t header[2] = {kLRPC2Magic, static_cast<uint32_t>(frame.size())};
    std::memcpy(bytes.data(), header, sizeof header);
    it = statusReplies_.emplace(key, std::move(bytes)).first;
  }
  c.out.append(it->second);
}

void QmdServer::QueueReply(Connection& c, LRPC2MessagePtr reply) {
  if (!reply) {
    log_(LOG_ERR, "cannot build a reply");
    Close(c, "no reply could be built");
    return;
  }
  std::span<const std::byte> frame = LRPC2MsgGetFrame(reply.get(), nullptr);
  uint32_t header[2] = {kLRPC2Magic, static_cast<uint32_t>(frame.size())};
  c.out.append(reinterpret_cast<const char*>(header), sizeof header);
  c.out.append(reinterpret_cast<const char*>(frame.data()) + kLRPC2HeaderSize,
               frame.size() - kLRPC2HeaderSize);
}

void QmdServer::WriteTo(Connection& c) {
  while (c.outSent < c.out.size()) {
    ssize_t n = ::send(c.fd.get(), c.out.data() + c.outSent, c.out.size() - c.outSent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      Close(c, std::string("write error: ") + std::strerror(errno));
      return;
    }
    c.outSent += static_cast<size_t>(n);
  }
  if (c.outSent == c.out.size()) {
    c.out.clear();
    c.outSent = 0;
    if (c.out.capacity() > kInitialBuffer) c.out.shrink_to_fit();
  }
  UpdateEvents(c);
}

void QmdServer::UpdateEvents(Connection& c) {
  size_t backlog = c.out.size() - c.outSent;
  uint32_t want =
      (backlog < kOutputBacklog && !c.waiting ? EPOLLIN : 0u) | (backlog > 0 ? EPOLLOUT : 0u);
  if (want == c.events) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = c.id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &ev) == 0) c.events = want;
}

void QmdServer::Close(Connection& c, const std::string& why) {
  if (c.dead) return;
  log_(LOG_DEBUG, "connection of uid " + std::to_string(c.peer.uid) + " pid " +
                      std::to_string(c.peer.pid) + " closed: " + why);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
  Detach(c, store::SessionState::kInterrupted);
  c.fd.reset();
  c.pending.clear();
  c.dead = true;
  closed_.push_back(c.id);
  if (--perUser_[c.peer.uid] <= 0) perUser_.erase(c.peer.uid);
}

void QmdServer::Violation(Connection& c, const std::string& what) {
  ++counters_.protocolErrors;
  NoisyLog("refusing the connection of uid " + std::to_string(c.peer.uid) + " pid " +
           std::to_string(c.peer.pid) + ": " + what);
  Close(c, what);
}

void QmdServer::Detach(Connection& c, store::SessionState state) {
  if (!c.session) return;
  auto owner = owners_.find(c.session);
  if (owner != owners_.end() && owner->second == c.id) {
    owners_.erase(owner);
    if (store_->FindLive(c.session)) store_->StageState(c.session, state);
  }
  c.session = 0;
}

}  // namespace qmd
