// Bytes put together for large writes. Room is taken at the end and filled
// through a pointer, so nothing is zero-filled first or copied twice: an
// export of a long session writes about a hundred megabytes through it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace qmreplay {

class OutBuffer {
 public:
  // At least `n` writable bytes after the end; what is written there
  // becomes part of the buffer through Grow.
  char* Room(size_t n) {
    if (capacity_ - size_ < n) Reallocate(std::max({capacity_ * 2, size_ + n, size_t{1} << 16}));
    return data_.get() + size_;
  }
  // Takes the bytes written from the last Room up to `end` into the buffer.
  void Grow(char* end) { size_ = static_cast<size_t>(end - data_.get()); }
  void Append(std::string_view s) {
    if (s.empty()) return;  // an empty buffer has no memory to copy into yet
    std::memcpy(Room(s.size()), s.data(), s.size());
    size_ += s.size();
  }
  void Append(char c) {
    *Room(1) = c;
    ++size_;
  }
  // Makes room for `n` bytes in all at once: a buffer grown by doubling
  // touches fresh memory at every step, and on a virtual machine each page
  // touched for the first time costs microseconds.
  void Reserve(size_t n) {
    if (capacity_ < n) Reallocate(n);
  }
  std::string_view view() const { return {data_.get(), size_}; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  void clear() { size_ = 0; }

 private:
  void Reallocate(size_t capacity) {
    auto data = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace qmreplay
