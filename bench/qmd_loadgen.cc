// Load generator for the audit daemon: speaks LRPC2 over the codec the way
// the audit shell does (one request, then wait for its reply) and reports
// what the daemon sustains.
//
//   qmd_loadgen stream SECONDS
//       one session streaming 4 KiB QMSessionData2 messages
//   qmd_loadgen baseline SECONDS
//       the stream against an in-process peer that answers at once and
//       stores nothing: the round-trip floor of this machine right now
//   qmd_loadgen mixed SECONDS SESSIONS
//       SESSIONS interactive sessions (64-byte messages, about five a second
//       each, as typing and prompt output arrive) plus the stream beside them
//
// It connects to /var/veltraneqm/audit (run it where a qmd listens there:
// bench/qmd_bench.sh sets that up) and reads the daemon's CPU time and
// memory from /proc through the socket's peer credentials.
#include <poll.h>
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

// Baseline peer: reads whole frames and answers each with status 0.
int baselineFd = -1;

void BaselinePeer(int fd) {
  LRPC2MessagePtr reply = qmproto::Builder(kMsgQMSessionData2).Int32(0).Finish();
  std::span<const std::byte> frame = LRPC2MsgGetFrame(reply.get(), nullptr);
  std::string out(reinterpret_cast<const char*>(frame.data()), frame.size());
  uint32_t header[2] = {kLRPC2Magic, static_cast<uint32_t>(out.size())};
  std::memcpy(out.data(), header, sizeof header);
  std::vector<char> in(1 << 20);
  size_t have = 0;
  for (;;) {
    ssize_t n = ::read(fd, in.data() + have, in.size() - have);
    if (n <= 0) return;
    have += static_cast<size_t>(n);
    size_t pos = 0;
    while (have - pos >= 8) {
      uint32_t size = 0;
      std::memcpy(&size, in.data() + pos + 4, 4);
      if (have - pos < size) break;
      pos += size;
      if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return;
    }
    std::memmove(in.data(), in.data() + pos, have - pos);
    have -= pos;
  }
}

bool Open(Session* s) {
  if (baselineFd >= 0) {
    int code = 0;
    s->client.Attach(
        LRPC2ConnectionPtr(LRPC2ConnectionFromFd(baselineFd, &kQmMessageTable, &code)));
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
  if (mode != "stream" && mode != "mixed" && mode != "baseline") {
    std::fprintf(stderr,
                 "usage: qmd_loadgen stream SECONDS | baseline SECONDS | mixed SECONDS SESSIONS\n");
    return 2;
  }
  bool mixed = mode == "mixed";
  double seconds = std::atof(argv[2]);
  int sessions = mixed && argc > 3 ? std::atoi(argv[3]) : 0;
  std::thread peer;
  if (mode == "baseline") {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
    baselineFd = pair[0];
    peer = std::thread(BaselinePeer, pair[1]);
    peer.detach();
  }
  pid_t daemon = baselineFd >= 0 ? ::getpid() : DaemonPid();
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
  Stream(until, &stream);
  if (interactive.joinable()) interactive.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  DaemonUsage after = Usage(daemon);

  double mb = static_cast<double>(stream.bytes) / 1e6;
  std::printf("stream: %.0f msg/s, %.1f MB/s acknowledged, reply p50 %.1f us, p99 %.1f us%s\n",
              static_cast<double>(stream.messages) / elapsed, mb / elapsed,
              Percentile(stream.latencyUs, 0.5), Percentile(stream.latencyUs, 0.99),
              stream.failures ? " (FAILURES)" : "");
  if (mixed)
    std::printf("interactive: %d sessions, %.0f msg/s, reply p50 %.1f us, p99 %.1f us%s\n",
                sessions, static_cast<double>(inter.messages) / elapsed,
                Percentile(inter.latencyUs, 0.5), Percentile(inter.latencyUs, 0.99),
                inter.failures ? " (FAILURES)" : "");
  if (baselineFd >= 0) return stream.failures ? 1 : 0;  // the peer lives in this process
  std::printf("daemon: %.0f%% of a core, RSS %ld KiB (peak %ld KiB)\n",
              100.0 * (after.cpuSeconds - before.cpuSeconds) / elapsed, after.rssKb, after.hwmKb);
  return stream.failures || inter.failures ? 1 : 0;
}
