// The relay's system-call edge: one place that turns read(2)/write(2)
// results into outcomes the relay acts on, so no caller re-derives what
// EINTR, EAGAIN, 0 or EIO mean; and the few descriptor set-ups (a
// close-on-exec pipe, non-blocking mode) that every relay pipe shares.
#pragma once

#include <cstddef>
#include <span>

#include "unique_fd.h"

// How a standard stream reaches the real shell.
enum IOType : int {
  TTY_TYPE = 0,   // a pseudo-terminal pair
  PIPE_TYPE = 1,  // a pipe
};

enum class IoStatus {
  kOk,     // `bytes` were transferred
  kEof,    // end of file (reads only)
  kAgain,  // would block; try again when the descriptor is ready
  kError,  // `err` holds the errno
};

struct IoResult {
  IoStatus status = IoStatus::kOk;
  size_t bytes = 0;  // transferred before the call ended (also for kAgain)
  // errno whenever the system call failed: for kError, for kAgain, and for
  // a kEof that was EIO; 0 otherwise.
  int err = 0;
};

// One read(2) into `buf` (non-empty). EINTR is retried; EAGAIN/EWOULDBLOCK
// is kAgain; 0 and EIO are kEof (EIO is how a pty master reports that the
// last slave was closed).
IoResult read_some(int fd, std::span<char> buf);

// Writes all of `buf`, retrying EINTR and partial writes. Stops with kAgain
// (and the count written so far) on EAGAIN/EWOULDBLOCK, with kOk and a short
// count when write(2) returns 0, and with kError on any other failure.
IoResult write_all(int fd, std::span<const char> buf);

// Adds O_NONBLOCK to `fd`'s status flags; a failure leaves them as they are.
void SetNonBlocking(int fd);

// A new pipe, both ends close-on-exec, into `readEnd` and `writeEnd`. 0, or
// pipe2's errno with both left untouched.
int OpenPipe(UniqueFd& readEnd, UniqueFd& writeEnd);
