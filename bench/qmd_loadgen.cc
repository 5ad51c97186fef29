// Load generator for the audit daemon: speaks LRPC2 over the codec the way
// the audit shell does (one request, then wait for its reply) and reports
// what the daemon sustains.
//
//   qmd_loadgen stream SECONDS daemon|noop
//       one session streaming 4 KiB QMSessionData2 messages
//   qmd_loadgen mixed SECONDS daemon|noop SESSIONS
//       SESSIONS interactive sessions (64-byte messages, about five a second
//       each, as typing and prompt output arrive) plus the stream beside them
//   qmd_loadgen interactive SECONDS daemon|noop SESSIONS
//       the interactive sessions alone (what they cost the store's disk)
//
// "daemon" connects to /var/veltraneqm/audit (run it where a qmd listens
// there: bench/qmd_bench.sh sets that up) and reads the daemon's CPU time and
// memory from /proc through the socket's peer credentials. "noop" serves the
// same traffic from a peer in this process that answers at once and stores
// nothing: the floor of this machine right now. Figures are printed one
// "key value" per line.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "lrpc2/connection.h"
#include "qmproto/client.h"
#include "qmproto/fields.h"
#include "qmproto/message_table.h"
#include "vqm/paths.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Session {
  qmproto::Client client;
  uint64_t sequence = 1;
};

// Baseline peer: one thread polling every session's socket, as the daemon's
// loop does, that reads whole frames and answers each with status 0 and
// stores nothing: the floor the machine sets for the same traffic.
class BaselinePeer {
 public:
  BaselinePeer() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    LRPC2MessagePtr reply = qmproto::Builder(kMsgQMSessionData2).Int32(0).Finish();
    std::span<const std::byte> frame = LRPC2MsgGetFrame(reply.get(), nullptr);
    reply_.assign(reinterpret_cast<const char*>(frame.data()), frame.size());
    uint32_t header[2] = {kLRPC2Magic, static_cast<uint32_t>(reply_.size())};
    std::memcpy(reply_.data(), header, sizeof header);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = stop_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_, &ev);
    thread_ = std::thread([this] { Serve(); });
  }
  ~BaselinePeer() {
    uint64_t one = 1;
    if (::write(stop_, &one, sizeof one) == sizeof one) thread_.join();
    for (auto& [fd, p] : peers_) ::close(fd);
    ::close(stop_);
    ::close(epoll_);
  }
  BaselinePeer(const BaselinePeer&) = delete;
  BaselinePeer& operator=(const BaselinePeer&) = delete;
  // A connected socket for one more session; the peer serves the other end.
  int Connect() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    {
      std::lock_guard lock(mu_);
      peers_.emplace(pair[1], Peer{});
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = pair[1];
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, pair[1], &ev);
    return pair[0];
  }

 private:
  struct Peer {
    std::vector<char> in = std::vector<char>(1 << 16);
    size_t have = 0;
  };
  void Serve() {
    std::vector<epoll_event> events(256);
    for (;;) {
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == stop_) return;
        Peer* p = nullptr;
        {
          std::lock_guard lock(mu_);
          p = &peers_[fd];
        }
        ssize_t got = ::read(fd, p->in.data() + p->have, p->in.size() - p->have);
        if (got <= 0) {
          ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
          continue;
        }
        p->have += static_cast<size_t>(got);
        size_t pos = 0;
        std::string out;
        while (p->have - pos >= 8) {
          uint32_t size = 0;
          std::memcpy(&size, p->in.data() + pos + 4, 4);
          if (p->have - pos < size) break;
          pos += size;
          out += reply_;
        }
        std::memmove(p->in.data(), p->in.data() + pos, p->have - pos);
        p->have -= pos;
        if (!out.empty() && ::write(fd, out.data(), out.size()) < 0) continue;
      }
    }
  }
  int epoll_;
  int stop_ = ::eventfd(0, EFD_CLOEXEC);
  std::thread thread_;
  std::string reply_;
  std::mutex mu_;
  std::map<int, Peer> peers_;
};

BaselinePeer* baseline = nullptr;

bool Open(Session* s) {
  if (baseline) {
    int code = 0;
    s->client.Attach(
        LRPC2ConnectionPtr(LRPC2ConnectionFromFd(baseline->Connect(), &kQmMessageTable, &code)));
    return s->client.connected();
  }
  if (s->client.Connect(vqm::paths::kDefaultSocket, 5, 30) != 0) return false;
  qmproto::Builder b(kMsgQMSessionStart11);
  b.Int32(getpid()).Int32(getppid()).Int32(getpid()).Int32(getpid()).String("root").String(
      "/dev/pts/0");
  b.String("pts/0").String("").String("bench").String("xterm").Bool(false).String("").String("");
  b.Int32(1).String("-veltraneqm").UInt64(0);
  LRPC2MessagePtr request = b.Finish();
  int code = 0;
  LRPC2MessagePtr reply = s->client.Transact(request.get(), 30, &code);
  if (!reply) return false;
  qmproto::Reader r(reply.get());
  return r.Bool() && r.Int32() == 0;
}

// One QMSessionData2 round trip; false when it failed or was refused.
bool Send(Session* s, const std::string& data) {
  LRPC2MessagePtr request = qmproto::Builder(kMsgQMSessionData2)
                                .Int32(0)
                                .Blob(data.data(), data.size())
                                .UInt64(s->sequence++)
                                .Finish();
  int code = 0;
  LRPC2MessagePtr reply = s->client.Transact(request.get(), 30, &code);
  return reply && qmproto::Reader(reply.get()).Int32() == 0;
}

void End(Session* s) {
  LRPC2MessagePtr request = qmproto::Builder(kMsgQMSessionEnd).UInt64(0).Finish();
  int code = 0;
  s->client.Transact(request.get(), 30, &code);
}

struct DaemonUsage {
  double cpuSeconds = 0;
  long rssKb = 0, hwmKb = 0;
};

DaemonUsage Usage(pid_t pid) {
  DaemonUsage u;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t close = line.rfind(')');
  if (close != std::string::npos) {
    std::vector<std::string> f;
    std::string word;
    for (size_t i = close + 2; i <= line.size(); ++i) {
      if (i == line.size() || line[i] == ' ') {
        f.push_back(word);
        word.clear();
      } else {
        word += line[i];
      }
    }
    // Fields 14 and 15 (utime, stime) are f[11], f[12] after the name.
    if (f.size() > 12)
      u.cpuSeconds =
          (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) u.rssKb = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) u.hwmKb = std::atol(line.c_str() + 6);
  }
  return u;
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

struct StreamResult {
  uint64_t messages = 0, bytes = 0, failures = 0;
  std::vector<double> latencyUs;
};

void Stream(Clock::time_point until, StreamResult* out) {
  Session s;
  if (!Open(&s)) {
    ++out->failures;
    return;
  }
  std::string data(4096, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  while (Clock::now() < until) {
    auto t0 = Clock::now();
    if (!Send(&s, data)) {
      ++out->failures;
      break;
    }
    out->latencyUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    ++out->messages;
    out->bytes += data.size();
  }
  End(&s);
}

struct InteractiveResult {
  uint64_t messages = 0, failures = 0;
  std::vector<double> latencyUs;
};

// Many sessions from one thread: each sends when its next time comes and
// waits for the reply before its next message, as a shell does.
void Interactive(int sessions, Clock::time_point until, InteractiveResult* out) {
  std::vector<Session> all(static_cast<size_t>(sessions));
  for (auto& s : all)
    if (!Open(&s)) ++out->failures;
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> gapMs(100, 300);  // about five a second
  std::vector<Clock::time_point> next(all.size());
  auto now = Clock::now();
  for (auto& n : next) n = now + std::chrono::milliseconds(gapMs(rng));
  const std::string data(64, 'k');
  while ((now = Clock::now()) < until) {
    auto soonest = *std::min_element(next.begin(), next.end());
    if (soonest > now) std::this_thread::sleep_until(std::min(soonest, until));
    for (size_t i = 0; i < all.size(); ++i) {
      if (next[i] > Clock::now()) continue;
      auto t0 = Clock::now();
      if (!Send(&all[i], data)) {
        ++out->failures;
      } else {
        out->latencyUs.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        ++out->messages;
      }
      next[i] = t0 + std::chrono::milliseconds(gapMs(rng));
    }
  }
  for (auto& s : all) End(&s);
}

pid_t DaemonPid() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, vqm::paths::kDefaultSocket);
  ucred peer{};
  socklen_t len = sizeof peer;
  pid_t pid = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0)
    pid = peer.pid;
  ::close(fd);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc >= 3 ? argv[1] : "";
  std::string target = argc >= 4 ? argv[3] : "";
  if ((mode != "stream" && mode != "mixed" && mode != "interactive") ||
      (target != "daemon" && target != "noop")) {
    std::fprintf(stderr,
                 "usage: qmd_loadgen stream SECONDS daemon|noop\n"
                 "       qmd_loadgen mixed|interactive SECONDS daemon|noop SESSIONS\n");
    return 2;
  }
  bool mixed = mode != "stream";
  bool streaming = mode != "interactive";
  double seconds = std::atof(argv[2]);
  int sessions = mixed && argc > 4 ? std::atoi(argv[4]) : 0;
  std::optional<BaselinePeer> peer;
  if (target == "noop") baseline = &peer.emplace();
  pid_t daemon = baseline ? ::getpid() : DaemonPid();
  if (daemon <= 0) {
    std::fprintf(stderr, "qmd_loadgen: no daemon at %s\n", vqm::paths::kDefaultSocket);
    return 1;
  }
  // The interactive sessions connect before the clock starts.
  InteractiveResult inter;
  StreamResult stream;
  DaemonUsage before = Usage(daemon);
  auto start = Clock::now();
  auto until =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::thread interactive;
  if (mixed) interactive = std::thread([&] { Interactive(sessions, until, &inter); });
  if (streaming) Stream(until, &stream);
  if (interactive.joinable()) interactive.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  DaemonUsage after = Usage(daemon);

  // One "key value" line per figure, for the bench script to take medians.
  auto put = [](const char* key, double value) { std::printf("%s %.1f\n", key, value); };
  if (streaming) {
    put("stream.msg_per_s", static_cast<double>(stream.messages) / elapsed);
    put("stream.mb_per_s", static_cast<double>(stream.bytes) / 1e6 / elapsed);
    put("stream.p50_us", Percentile(stream.latencyUs, 0.5));
    put("stream.p99_us", Percentile(stream.latencyUs, 0.99));
  }
  if (mixed) {
    put("interactive.msg_per_s", static_cast<double>(inter.messages) / elapsed);
    put("interactive.p50_us", Percentile(inter.latencyUs, 0.5));
    put("interactive.p99_us", Percentile(inter.latencyUs, 0.99));
  }
  if (!baseline) {
    put("daemon.cpu_pct", 100.0 * (after.cpuSeconds - before.cpuSeconds) / elapsed);
    put("daemon.rss_kib", static_cast<double>(after.rssKb));
    put("daemon.peak_rss_kib", static_cast<double>(after.hwmKb));
  }
  put("failures", static_cast<double>(stream.failures + inter.failures));
  return stream.failures || inter.failures ? 1 : 0;
}
