// A backend for tests: keeps every call the relay makes, so a test can read
// exactly what would have been audited, and fails on cue.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend.h"

class RecordingBackend : public QmshBackend {
 public:
  // One SendData call. `bytes` is empty when data was null (stream 5, where
  // the process group travels in `length`).
  struct Sent {
    int streamId;
    std::string bytes;
    size_t length;
    bool operator==(const Sent&) const = default;
  };

  // Every SendData call in order, failed ones included.
  std::vector<Sent> sent;
  int flushes = 0;
  int pings = 0;

  // Cues. sendHook decides SendData's result (0 when unset); hasBufferedData
  // is returned as it is.
  std::function<int(const Sent&)> sendHook;
  bool hasBufferedData = false;

  int SendData(int streamId, const char* data, size_t length) override {
    sent.push_back({streamId, data ? std::string(data, length) : std::string(), length});
    if (sendHook) return sendHook(sent.back());
    return streamId >= BE_DATA && streamId <= BE_PGID ? 0 : 2;
  }
  int Ping() override {
    ++pings;
    return 0;
  }
  int Flush() override {
    ++flushes;
    return 0;
  }
  bool HasBufferedData() override { return hasBufferedData; }

  // Fails every later SendData with `result`.
  void FailSends(int result = 2) {
    sendHook = [result](const Sent&) { return result; };
  }
  // Everything sent on one stream, concatenated.
  std::string StreamText(int streamId) const {
    std::string out;
    for (const auto& s : sent)
      if (s.streamId == streamId) out += s.bytes;
    return out;
  }
};
