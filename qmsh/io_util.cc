// read(2)/write(2) outcomes for the relay, decided in one place.
#include "io_util.h"

#include <unistd.h>

#include <cerrno>

IoResult read_some(int fd, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) return {IoStatus::kOk, static_cast<size_t>(n), 0};
    if (n == 0) return {IoStatus::kEof, 0, 0};
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return {IoStatus::kAgain, 0, err};
    // Linux reports the hang-up of a pty's last slave to a reader of the
    // master as EIO rather than 0; for the relay both mean the stream ended.
    if (err == EIO) return {IoStatus::kEof, 0, err};
    return {IoStatus::kError, 0, err};
  }
}

IoResult write_all(int fd, std::span<const char> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return {IoStatus::kOk, done, 0};
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return {IoStatus::kAgain, done, err};
    return {IoStatus::kError, done, err};
  }
  return {IoStatus::kOk, done, 0};
}
