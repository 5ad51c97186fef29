#include "read_ahead.h"

#include <utility>

namespace qmreplay {

namespace {

// Large enough that handing chunks over costs nothing next to the data,
// small enough that the few in flight stay in the cores' caches.
constexpr size_t kChunkBytes = size_t{1} << 17;
constexpr size_t kChunkEvents = 4096;
// A side that has to wait for chunks sleeps until half of them are ready
// for it, not just one: on a virtual machine each sleep and wake-up costs
// about as much as reading a chunk.
constexpr size_t kBatch = 4;

}  // namespace

EventPump::EventPump(StoreReader& store, int64_t session_id, unsigned stream_mask,
                     std::function<void(std::string_view)> write)
    : store_(store), session_id_(session_id), stream_mask_(stream_mask), write_(std::move(write)) {
  static_assert(kBatch <= kChunks);
  for (Chunk& c : chunks_) {
    c.heads.reserve(kChunkEvents);
    c.bytes.Reserve(kChunkBytes);
  }
  thread_ = std::thread([this] { Run(); });
}

EventPump::~EventPump() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    closing_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void EventPump::ForEach(const std::function<bool(const StoredEvent&)>& fn) {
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
    // Only a wake-up that can let the pump on: each one costs.
    if (wake) cv_.notify_all();
    if (!more) return;
  }
}

void EventPump::Write(OutBuffer& piece) {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !piece_full_; });
    std::swap(piece, pending_);
    piece_full_ = true;
    // The caller gets as much room as it used, so its buffer is not grown
    // (through fresh memory) again.
    piece.Reserve(pending_.capacity());
  }
  cv_.notify_all();
}

// On the pump's thread: reads, and writes each piece as it comes between
// two chunks.
void EventPump::Run() {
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
  std::unique_lock lock(mu_);
  finished_ = true;
  cv_.notify_all();
  while (true) {
    cv_.wait(lock, [this] { return piece_full_ || closing_; });
    WritePending(lock);
    if (closing_ && !piece_full_) return;
  }
}

// The next chunk to fill, emptied, once the caller is done with it; null
// when the caller stopped. Writes the pieces handed over meanwhile.
EventPump::Chunk* EventPump::TakeEmpty() {
  std::unique_lock lock(mu_);
  WritePending(lock);
  if (filled_ - used_ == kChunks) {
    while (!stop_ && filled_ - used_ > kChunks - kBatch) {
      cv_.wait(lock,
               [this] { return piece_full_ || stop_ || filled_ - used_ <= kChunks - kBatch; });
      WritePending(lock);
    }
  }
  if (stop_) return nullptr;
  Chunk& c = chunks_[filled_ % kChunks];
  c.heads.clear();
  c.bytes.clear();
  return &c;
}

void EventPump::Publish() {
  bool wake;
  {
    std::lock_guard lock(mu_);
    ++filled_;
    wake = filled_ - used_ >= kBatch;
  }
  if (wake) cv_.notify_all();
}

void EventPump::WritePending(std::unique_lock<std::mutex>& lock) {
  if (!piece_full_) return;
  lock.unlock();
  write_(pending_.view());
  pending_.clear();
  lock.lock();
  piece_full_ = false;
  cv_.notify_all();
}

}  // namespace qmreplay
