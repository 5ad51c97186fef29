// read(2)/write(2) outcomes for the relay, decided in one place, and the
// pipe and flag set-up its descriptors share.
#include "io_util.h"

#include <fcntl.h>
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

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int OpenPipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return 0;
}
