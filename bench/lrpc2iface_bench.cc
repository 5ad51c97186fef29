// Round trips of QMSessionData2 through LRPC2Interface to a minimal
// responder on a Unix socket, against the floor: a bare write/read
// ping-pong of the same request and reply bytes on the same kind of socket
// with the same responder.
//
// The responder runs on its own thread and does the least a daemon can do:
// read one frame (header, then the rest), write a fixed 16-byte reply
// (status 0). Both benchmarks therefore pay the same wake-ups and copies on
// the far side; the difference is what the interface and the transport add
// (building and parsing the frames, the readiness polls, the allocations).
// BM_InterleavedRatio is the headline: both paths alternate in small batches
// and its "ratio" counter is interface time over bare time.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lrpc2/connection.h"
#include "lrpc2iface.h"
#include "qmproto/message_table.h"

namespace {

// QMSessionData2 reply: int32 status 0.
constexpr unsigned char kReply[] = {0x12, 0x80, 0xCD, 0xAB, 0x10, 0x00, 0x00, 0x00,
                                    0x33, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};

bool ReadAll(int fd, void* p, size_t n) {
  auto* b = static_cast<unsigned char*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const void* p, size_t n) {
  auto* b = static_cast<const unsigned char*>(p);
  while (n > 0) {
    ssize_t r = ::write(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A socketpair with the responder on one end; the other end is the client's.
class Responder {
 public:
  Responder() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    client_ = sv[0];
    server_ = sv[1];
    thread_ = std::thread([this] { Serve(); });
  }
  ~Responder() {
    ::shutdown(server_, SHUT_RDWR);
    thread_.join();
    ::close(server_);
    if (client_ >= 0) ::close(client_);
  }
  int client() const { return client_; }
  // Hands the client end to someone who will close it.
  int TakeClient() { return std::exchange(client_, -1); }

 private:
  void Serve() {
    std::vector<unsigned char> frame(1 << 16);
    for (;;) {
      if (!ReadAll(server_, frame.data(), 8)) return;
      uint32_t total = 0;
      std::memcpy(&total, frame.data() + 4, 4);
      if (total < 8 || total > frame.size()) return;
      if (!ReadAll(server_, frame.data() + 8, total - 8)) return;
      if (!WriteAll(server_, kReply, sizeof kReply)) return;
    }
  }
  int client_ = -1;
  int server_ = -1;
  std::thread thread_;
};

// The Complete QMSessionData2 request the interface builds for `data`
// (sequence 1); its header is filled in when it is sent.
LRPC2MessagePtr SessionDataRequest(const std::string& data) {
  LRPC2MessagePtr msg(
      LRPC2MsgCreate(kMsgQMSessionData2, &kQmMessageTable, kLRPC2HeaderSize, nullptr));
  LRPC2MsgAddInt32(msg.get(), 0);
  LRPC2MsgAddBlob(msg.get(), data.data(), data.size());
  LRPC2MsgAddUInt32(msg.get(), 0);
  LRPC2MsgAddUInt32(msg.get(), 1);
  LRPC2MsgComplete(msg.get());
  return msg;
}

// The exact request frame the interface sends for `data` (sequence 1).
std::vector<unsigned char> RequestFrame(const std::string& data) {
  LRPC2MessagePtr msg = SessionDataRequest(data);
  std::span<const std::byte> f = LRPC2MsgGetFrame(msg.get(), nullptr);
  std::vector<unsigned char> frame(f.size());
  std::memcpy(frame.data(), f.data(), f.size());
  uint32_t magic = kLRPC2Magic;
  auto total = static_cast<uint32_t>(frame.size());
  std::memcpy(frame.data(), &magic, 4);
  std::memcpy(frame.data() + 4, &total, 4);
  return frame;
}

void BM_SessionData2ThroughInterface(benchmark::State& state) {
  Responder responder;
  int fd = responder.TakeClient();
  LRPC2Interface iface;
  iface.AttachConnection(LRPC2ConnectionPtr(LRPC2ConnectionFromFd(fd, &kQmMessageTable, nullptr)));
  std::string data(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    int status = iface.SendSessionData({data.data(), data.size()}, 0);
    benchmark::DoNotOptimize(status);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BarePingPong(benchmark::State& state) {
  Responder responder;
  std::vector<unsigned char> frame =
      RequestFrame(std::string(static_cast<size_t>(state.range(0)), 'x'));

  unsigned char reply[sizeof kReply];
  for (auto _ : state) {
    if (!WriteAll(responder.client(), frame.data(), frame.size()) ||
        !ReadAll(responder.client(), reply, sizeof reply)) {
      state.SkipWithError("responder gone");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}

// The transport alone with one prebuilt request: separates what the
// interface adds (building the request, reading the reply) from the
// transport's readiness polls.
void BM_SessionData2ThroughTransport(benchmark::State& state) {
  Responder responder;
  int fd = responder.TakeClient();
  LRPC2ConnectionPtr conn(LRPC2ConnectionFromFd(fd, &kQmMessageTable, nullptr));
  LRPC2MessagePtr msg = SessionDataRequest(std::string(static_cast<size_t>(state.range(0)), 'x'));
  for (auto _ : state) {
    int code = 0;
    LRPC2MessagePtr reply(LRPC2Transact(conn.get(), msg.get(), 30, &code));
    if (!reply) {
      state.SkipWithError("transaction failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Both paths interleaved in small batches on one responder, so that load
// from other processes (this machine has two cores) hits both alike. The
// counters are the mean round trip of each path and their ratio, the
// figure the interface is held to (at most 1.5).
void BM_InterleavedRatio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int kBatch = 64;
  Responder bareResponder;
  Responder ifaceResponder;
  int fd = ifaceResponder.TakeClient();
  LRPC2Interface iface;
  iface.AttachConnection(LRPC2ConnectionPtr(LRPC2ConnectionFromFd(fd, &kQmMessageTable, nullptr)));
  std::string data(static_cast<size_t>(state.range(0)), 'x');
  std::vector<unsigned char> frame = RequestFrame(data);
  unsigned char reply[sizeof kReply];
  Clock::duration bare{};
  Clock::duration viaIface{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      WriteAll(bareResponder.client(), frame.data(), frame.size());
      ReadAll(bareResponder.client(), reply, sizeof reply);
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i)
      benchmark::DoNotOptimize(iface.SendSessionData({data.data(), data.size()}, 0));
    auto t2 = Clock::now();
    bare += t1 - t0;
    viaIface += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations()) * kBatch;
  const double bareNs = std::chrono::duration<double, std::nano>(bare).count() / n;
  const double ifaceNs = std::chrono::duration<double, std::nano>(viaIface).count() / n;
  state.counters["bare_ns"] = bareNs;
  state.counters["iface_ns"] = ifaceNs;
  state.counters["ratio"] = ifaceNs / bareNs;
}

BENCHMARK(BM_InterleavedRatio)->Arg(64)->Arg(256)->Arg(4096)->UseRealTime();
BENCHMARK(BM_BarePingPong)->Arg(64)->Arg(256)->Arg(4096)->UseRealTime();
BENCHMARK(BM_SessionData2ThroughTransport)->Arg(64)->Arg(256)->Arg(4096)->UseRealTime();
BENCHMARK(BM_SessionData2ThroughInterface)->Arg(64)->Arg(256)->Arg(4096)->UseRealTime();

}  // namespace
