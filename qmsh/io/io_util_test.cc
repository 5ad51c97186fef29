// read_some/write_all outcomes: end of file (including a pty master whose
// slave went away), would-block, errors and partial progress; and the pipe
// the relay's channels are made of.
#include "io_util.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "unique_fd.h"

namespace {

struct Pipe {
  UniqueFd r, w;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    r.reset(fds[0]);
    w.reset(fds[1]);
  }
};

TEST(ReadSomeTest, Outcomes) {
  char buf[16];
  {
    Pipe p;
    ASSERT_EQ(::write(p.w.get(), "abc", 3), 3);
    IoResult r = read_some(p.r.get(), buf);
    EXPECT_EQ(r.status, IoStatus::kOk);
    EXPECT_EQ(std::string(buf, r.bytes), "abc");
    EXPECT_EQ(read_some(p.r.get(), buf).status, IoStatus::kAgain);
    p.w.reset();
    EXPECT_EQ(read_some(p.r.get(), buf).status, IoStatus::kEof);
  }
  {
    Pipe p;
    IoResult r = read_some(p.w.get(), buf);
    EXPECT_EQ(r.status, IoStatus::kError);
    EXPECT_EQ(r.err, EBADF);
  }
}

// Once the last slave is closed, Linux answers reads of the master with EIO.
TEST(ReadSomeTest, PtyMasterWithoutSlaveIsEndOfFile) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) GTEST_SKIP() << "no pseudo-terminals here";
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  UniqueFd slave(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(slave);
  slave.reset();
  char buf[16];
  IoResult r = read_some(master.get(), buf);
  EXPECT_EQ(r.status, IoStatus::kEof);
  EXPECT_EQ(r.err, EIO);
}

TEST(WriteAllTest, StopsWhenFullWithTheCountWritten) {
  Pipe p;
  ::fcntl(p.w.get(), F_SETPIPE_SZ, 4096);
  std::string big(100000, 'x');
  IoResult r = write_all(p.w.get(), big);
  EXPECT_EQ(r.status, IoStatus::kAgain);
  EXPECT_GT(r.bytes, 0u);
  EXPECT_LT(r.bytes, big.size());

  Pipe bad;
  r = write_all(bad.r.get(), std::string_view("abc"));
  EXPECT_EQ(r.status, IoStatus::kError);
  EXPECT_EQ(r.err, EBADF);
}

// Nothing of the relay's pipes may reach the real shell but the ends it is
// given on purpose, and only the ends the relay asks for stop blocking.
TEST(OpenPipeTest, CloseOnExecEndsThatBlockUntilAsked) {
  UniqueFd r, w;
  ASSERT_EQ(OpenPipe(r, w), 0);
  for (int fd : {r.get(), w.get()}) {
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << fd;
  }
  SetNonBlocking(r.get());
  EXPECT_NE(::fcntl(r.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(::fcntl(w.get(), F_GETFL) & O_NONBLOCK, 0);
  // One pipe: what goes into the write end comes out of the read end.
  ASSERT_EQ(write_all(w.get(), std::string_view("ab")).status, IoStatus::kOk);
  char buf[4];
  IoResult got = read_some(r.get(), buf);
  EXPECT_EQ(std::string(buf, got.bytes), "ab");
  EXPECT_EQ(read_some(r.get(), buf).status, IoStatus::kAgain);
}

}  // namespace
