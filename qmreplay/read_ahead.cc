#include "read_ahead.h"

#include <array>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "out_buffer.h"

namespace qmreplay {

namespace {

// The events of one chunk: their fields, and their data one after another
// in `bytes`. Chunks are used again, so after the first few nothing is
// allocated.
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

// Large enough that handing chunks over costs nothing next to the data,
// small enough that the few in flight stay in the cores' caches.
constexpr size_t kChunkBytes = size_t{1} << 17;
constexpr size_t kChunkEvents = 4096;
constexpr size_t kChunks = 8;
// A side that has to wait sleeps until half the chunks are ready for it,
// not just one: on a virtual machine each sleep and wake-up costs about as
// much as reading a chunk, and a wake-up per chunk doubled the CPU time.
constexpr size_t kBatch = kChunks / 2;

class ReadAhead {
 public:
  ReadAhead(StoreReader& store, int64_t session_id, unsigned stream_mask)
      : store_(store), session_id_(session_id), stream_mask_(stream_mask) {
    for (Chunk& c : chunks_) c.heads.reserve(kChunkEvents);
    thread_ = std::thread([this] { Read(); });  // throws std::system_error
  }
  ~ReadAhead() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Calls `fn` for every event read, until it returns false.
  void Run(const std::function<bool(const StoredEvent&)>& fn) {
    while (true) {
      {
        std::unique_lock lock(mu_);
        if (filled_ == used_ && !finished_) {
          cv_.wait(lock, [this] { return filled_ - used_ >= kBatch || finished_; });
        }
        if (filled_ == used_) {
          if (error_) std::rethrow_exception(error_);
          return;
        }
      }
      Chunk& c = chunks_[used_ % kChunks];
      const char* data = c.bytes.view().data();
      size_t begin = 0;
      bool more = true;
      for (const Chunk::Head& h : c.heads) {
        StoredEvent e;
        e.idx = h.idx;
        e.t_us = h.t_us;
        e.seq = h.seq;
        e.stream = h.stream;
        e.data = {data + begin, h.end - begin};
        begin = h.end;
        if (!fn(e)) {
          more = false;
          break;
        }
      }
      bool wake;
      {
        std::lock_guard lock(mu_);
        ++used_;
        if (!more) stop_ = true;
        wake = stop_ || filled_ - used_ <= kChunks - kBatch;
      }
      // Only a wake-up that can let the reader on: each one costs.
      if (wake) cv_.notify_all();
      if (!more) return;
    }
  }

 private:
  // On the reading thread.
  void Read() {
    Chunk* c = TakeEmpty();
    try {
      if (c) {
        store_.ForEachEvent(session_id_, stream_mask_, [&](const StoredEvent& e) {
          if (c->bytes.size() + e.data.size() > kChunkBytes || c->heads.size() == kChunkEvents) {
            if (!c->heads.empty()) {
              Publish();
              c = TakeEmpty();
              if (!c) return false;
            }
          }
          c->bytes.Append(e.data);
          c->heads.push_back({e.idx, e.t_us, e.seq, e.stream, c->bytes.size()});
          return true;
        });
      }
    } catch (...) {
      std::lock_guard lock(mu_);
      error_ = std::current_exception();
    }
    // The events read before an error are still handed over.
    if (c && !c->heads.empty()) Publish();
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
  }
  // The next chunk to fill, emptied, once the caller is done with it; null
  // when the caller stopped.
  Chunk* TakeEmpty() {
    std::unique_lock lock(mu_);
    if (filled_ - used_ == kChunks) {
      cv_.wait(lock, [this] { return filled_ - used_ <= kChunks - kBatch || stop_; });
    }
    if (stop_) return nullptr;
    Chunk& c = chunks_[filled_ % kChunks];
    c.heads.clear();
    c.bytes.clear();
    return &c;
  }
  void Publish() {
    bool wake;
    {
      std::lock_guard lock(mu_);
      ++filled_;
      wake = filled_ - used_ >= kBatch;
    }
    if (wake) cv_.notify_all();
  }

  StoreReader& store_;
  int64_t session_id_;
  unsigned stream_mask_;
  std::array<Chunk, kChunks> chunks_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Chunks filled by the reader and used by the caller so far; chunk n
  // lives in chunks_[n % kChunks].
  size_t filled_ = 0;
  size_t used_ = 0;
  bool finished_ = false;  // the reader is done; nothing more comes
  bool stop_ = false;      // the caller wants no more
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace

void ForEachEventReadAhead(StoreReader& store, int64_t session_id, unsigned stream_mask,
                           const std::function<bool(const StoredEvent&)>& fn) {
  std::unique_ptr<ReadAhead> ahead;
  try {
    ahead = std::make_unique<ReadAhead>(store, session_id, stream_mask);
  } catch (const std::system_error&) {
    store.ForEachEvent(session_id, stream_mask, fn);
    return;
  }
  ahead->Run(fn);
}

}  // namespace qmreplay
