// Encode and parse throughput of LRPC2 frames shaped like the session data
// message: int32 stream type, the data blob, a 64-bit sequence as two
// uint32 fields.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lrpc2/message.h"

namespace {

constexpr uint32_t kSessionData2 = 51;
// The one-row table names the message number; Encode and the parse call both pass it, so
// LRPC2MsgParse can match the frame's number to a known message.
constexpr LRPC2MessageRow kRows[] = {{kSessionData2, "QMSessionData2", 0}};
constexpr LRPC2MessageTable kTable{1, kRows};

// Adds the fields in the order BM_ParseSessionData reads them back: int32, blob, then the sequence
// split into its high and its low 32 bits. For example, sequence 0x100000002 goes out as 1 then 2.
LRPC2MessagePtr Encode(const std::string& payload, uint64_t sequence) {
  LRPC2MessagePtr msg(LRPC2MsgCreate(kSessionData2, &kTable, 8, nullptr));
  LRPC2MsgAddInt32(msg.get(), 1);
  LRPC2MsgAddBlob(msg.get(), payload.data(), payload.size());
  LRPC2MsgAddUInt32(msg.get(), static_cast<uint32_t>(sequence >> 32));
  LRPC2MsgAddUInt32(msg.get(), static_cast<uint32_t>(sequence));
  LRPC2MsgComplete(msg.get());
  return msg;
}

void BM_EncodeSessionData(benchmark::State& state) {
  const std::string payload(static_cast<size_t>(state.range(0)), 'x');
  uint64_t sequence = 1;
  for (auto _ : state) {
    LRPC2MessagePtr msg = Encode(payload, sequence++);
    // Passing the frame's pointer to DoNotOptimize keeps the whole build from being optimized
    // away.
    benchmark::DoNotOptimize(LRPC2MsgGetFrame(msg.get(), nullptr).data());
  }
  // Only payload bytes count toward bytes per second; the header and the other fields are left
  // out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ParseSessionData(benchmark::State& state) {
  const std::string payload(static_cast<size_t>(state.range(0)), 'x');
  LRPC2MessagePtr built = Encode(payload, 1);
  const auto frame = LRPC2MsgGetFrame(built.get(), nullptr);
  // The frame is copied once before the loop, so each iteration times only parsing of the same
  // bytes.
  std::vector<std::byte> bytes(frame.begin(), frame.end());
  for (auto _ : state) {
    LRPC2MessagePtr msg(LRPC2MsgParse(bytes.data(), bytes.size(), 1, &kTable, 8, nullptr));
    int32_t stream = 0;
    void* data = nullptr;
    size_t length = 0;
    uint32_t high = 0;
    uint32_t low = 0;
    LRPC2MsgGetInt32(msg.get(), &stream);
    LRPC2MsgGetBlob(msg.get(), &data, &length);
    LRPC2MsgGetUInt32(msg.get(), &high);
    LRPC2MsgGetUInt32(msg.get(), &low);
    benchmark::DoNotOptimize(data);
    // The blob handed out by LRPC2MsgGetBlob is released every iteration, so the loop does not
    // accumulate payload copies.
    LRPC2MsgFreeBuffer(data, length, 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_EncodeSessionData)->Arg(64)->Arg(256)->Arg(4096);
BENCHMARK(BM_ParseSessionData)->Arg(64)->Arg(256)->Arg(4096);
