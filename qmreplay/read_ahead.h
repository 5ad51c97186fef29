// An export's second thread: it reads the session's events a few chunks
// ahead of the caller (stepping SQLite and copying the pages, a third of
// the work) and writes the output pieces the caller hands back, so that
// only rendering is left on the caller's thread. One thread does both
// because two helpers on a machine of two cores took turns with the
// renderer and gained nothing.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "out_buffer.h"
#include "store_reader.h"

namespace qmreplay {

class EventPump {
 public:
  // Starts reading the events of `session_id` on the streams in
  // `stream_mask`; `write` is called on the pump's thread for each piece.
  // Throws std::system_error when no thread can be had. The store must not
  // be used by anything else until the pump is gone.
  EventPump(StoreReader& store, int64_t session_id, unsigned stream_mask,
            std::function<void(std::string_view)> write);
  // Stops reading; the pieces handed over are still written.
  ~EventPump();
  EventPump(const EventPump&) = delete;
  EventPump& operator=(const EventPump&) = delete;

  // As store.ForEachEvent: `fn` sees the events in order, on the calling
  // thread, until it returns false; a StoreError is thrown after the
  // events read before it. Called once.
  void ForEach(const std::function<bool(const StoredEvent&)>& fn);
  // Hands `piece` over to be written; `piece` comes back empty (the buffer
  // of the piece written before, whose room is used again), with at least
  // the room it had.
  void Write(OutBuffer& piece);

 private:
  // The events of one chunk: their fields, and their data one after
  // another in `bytes`. Chunks are used again, so after the first few
  // nothing is allocated.
  struct Chunk {
    struct Head {
      int64_t idx;
      int64_t t_us;
      uint64_t seq;
      uint32_t stream;
      size_t end;  // where the event's data ends in `bytes`
    };
    std::vector<Head> heads;
    OutBuffer bytes;
  };
  static constexpr size_t kChunks = 8;

  void Run();
  Chunk* TakeEmpty();
  void Publish();
  void WritePending(std::unique_lock<std::mutex>& lock);

  StoreReader& store_;
  int64_t session_id_;
  unsigned stream_mask_;
  std::function<void(std::string_view)> write_;
  std::array<Chunk, kChunks> chunks_;
  OutBuffer pending_;  // a piece handed over, while piece_full_
  std::mutex mu_;
  std::condition_variable cv_;
  // Chunks filled by the pump and used by the caller so far; chunk n lives
  // in chunks_[n % kChunks].
  size_t filled_ = 0;
  size_t used_ = 0;
  bool piece_full_ = false;
  bool finished_ = false;  // reading is done; no more chunks come
  bool stop_ = false;      // the caller wants no more events
  bool closing_ = false;   // no more pieces come
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace qmreplay
