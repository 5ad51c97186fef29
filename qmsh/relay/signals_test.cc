// The relay's signal handling: numbers reach the pipe, SIGHUP reaches the
// child, and every disposition comes back when its owner goes away.
#include "signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

void* HandlerOf(int sig) {
  struct sigaction sa {};
  ::sigaction(sig, nullptr, &sa);
  return reinterpret_cast<void*>(sa.sa_handler);
}

void* Fn(void (*f)(int)) { return reinterpret_cast<void*>(f); }

// Reads one 4-byte number without blocking; -100 when none is there.
int ReadNumber(int fd) {
  int n = -100;
  if (::read(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return -100;
  return n;
}

class RelaySignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CreateSignalPipe(&pipe_), 0);
    ::fcntl(pipe_.readEnd.get(), F_SETFL, O_NONBLOCK);
    for (int sig : kRelaySignals) ASSERT_EQ(HandlerOf(sig), Fn(SIG_DFL)) << sig;
  }
  SignalPipe pipe_;
};

TEST_F(RelaySignalsTest, HandlerWritesNumbersAndKeepsErrno) {
  RelaySignals handlers;
  handlers.InstallSignalHandlers(pipe_.writeEnd.get(), -1);
  for (int sig : {SIGWINCH, SIGINT, SIGQUIT, SIGTERM, SIGABRT, SIGCHLD, SIGPIPE}) {
    errno = EDOM;
    ASSERT_EQ(::raise(sig), 0);
    EXPECT_EQ(errno, EDOM) << sig;
    EXPECT_EQ(ReadNumber(pipe_.readEnd.get()), sig);
  }
  // Handlers run with every signal blocked and without SA_RESTART.
  struct sigaction sa {};
  ::sigaction(SIGTERM, nullptr, &sa);
  EXPECT_EQ(sa.sa_flags & SA_RESTART, 0);
  EXPECT_EQ(sigismember(&sa.sa_mask, SIGCHLD), 1);
}

TEST_F(RelaySignalsTest, HangupIsForwardedToTheChildNotThePipe) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  {
    RelaySignals handlers;
    handlers.InstallSignalHandlers(pipe_.writeEnd.get(), child);
    ASSERT_EQ(::raise(SIGHUP), 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGHUP);
  // The child's death may already have put SIGCHLD into the pipe while the
  // handlers were installed; SIGHUP itself must never be there.
  for (int n = ReadNumber(pipe_.readEnd.get()); n != -100; n = ReadNumber(pipe_.readEnd.get()))
    EXPECT_NE(n, SIGHUP);
}

TEST_F(RelaySignalsTest, ResetIgnoresAllButChildAndHangupAndDestructionRestores) {
  {
    RelaySignals handlers;
    handlers.InstallSignalHandlers(pipe_.writeEnd.get(), -1);
    handlers.ResetSignalHandlers();
    for (int sig : kRelaySignals) {
      void* want = sig == SIGHUP ? Fn(SignalHandler) : sig == SIGCHLD ? Fn(SIG_DFL) : Fn(SIG_IGN);
      EXPECT_EQ(HandlerOf(sig), want) << sig;
    }
  }
  for (int sig : kRelaySignals) EXPECT_EQ(HandlerOf(sig), Fn(SIG_DFL)) << sig;
}

TEST_F(RelaySignalsTest, FullPipeNeverBlocksTheHandler) {
  RelaySignals handlers;
  handlers.InstallSignalHandlers(pipe_.writeEnd.get(), -1);
  // Far more numbers than a pipe holds: each raise returns.
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(::raise(SIGWINCH), 0);
  EXPECT_EQ(ReadNumber(pipe_.readEnd.get()), SIGWINCH);
}

TEST(ScopedSignalDispositionTest, PutsThePreviousDispositionBack) {
  ::signal(SIGPIPE, SIG_DFL);
  {
    ScopedSignalDisposition ignore(SIGPIPE, SIG_IGN);
    EXPECT_EQ(HandlerOf(SIGPIPE), Fn(SIG_IGN));
  }
  EXPECT_EQ(HandlerOf(SIGPIPE), Fn(SIG_DFL));
}

}  // namespace
