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

#include "testsupport/scratch.h"
#include "unique_fd.h"

namespace {

using vqm::testsupport::MakePipe;

TEST(ReadSomeTest, Outcomes) {
  char buf[16];
  {
    auto p = MakePipe(O_NONBLOCK);
    ASSERT_EQ(::write(p.write.get(), "abc", 3), 3);
    IoResult r = read_some(p.read.get(), buf);
    EXPECT_EQ(r.status, IoStatus::kOk);
    EXPECT_EQ(std::string(buf, r.bytes), "abc");
    EXPECT_EQ(read_some(p.read.get(), buf).status, IoStatus::kAgain);
    p.write.reset();
    EXPECT_EQ(read_some(p.read.get(), buf).status, IoStatus::kEof);
  }
  {
    auto p = MakePipe(O_NONBLOCK);
    IoResult r = read_some(p.write.get(), buf);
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
  auto p = MakePipe(O_NONBLOCK);
  ::fcntl(p.write.get(), F_SETPIPE_SZ, 4096);
  std::string big(100000, 'x');
  IoResult r = write_all(p.write.get(), big);
  EXPECT_EQ(r.status, IoStatus::kAgain);
  EXPECT_GT(r.bytes, 0u);
  EXPECT_LT(r.bytes, big.size());

  auto bad = MakePipe(O_NONBLOCK);
  r = write_all(bad.read.get(), std::string_view("abc"));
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
