// What the pump writes and what it records, over pipes and socket pairs
// with a recording backend: password masking, obfuscation, CR LF for piped
// streams, the two flush delays, and writes that would block.
#include "data_pump.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "session.h"
#include "testing/recording_backend.h"
#include "testsupport/scratch.h"
#include "unique_fd.h"
#include "vfw/error_util.h"

namespace {

using Sent = RecordingBackend::Sent;
using vqm::testsupport::PipePair;

// --- Pure decisions ----------------------------------------------------------

TEST(HoldBackTest, WhatEachDelayWritesAuditsAndHolds) {
  // Each case gives role, chunk, crOffset, handled and the two delays, and expects {writeLen,
  // auditEnd, holdFrom, heldAudited}. For example, "ab\rcd" with CR at 2 and a stdin delay gives
  // {2, 5, 2, 3}: "ab" is written, all five bytes are audited now, and "\rcd" is held with its 3
  // bytes already counted as audited, so they are never recorded twice.
  constexpr PumpRole In = PumpRole::kStdin, Out = PumpRole::kStdout, Other = PumpRole::kOther;
  struct Case {
    const char* name;
    PumpRole role;
    std::string chunk;
    // Given by hand here rather than computed as PumpData does (strnlen, then memchr); -1 means no
    // CR.
    long crOffset;
    // Leading bytes audited in an earlier call. In "held output keeps what was audited", 4 handled
    // minus the 2 written gives heldAudited 2, so only "cd" is left to audit.
    size_t handled;
    unsigned inDelay, outDelay;
    HoldBack want;
  } cases[] = {
      {"no delay set", In, "ab\rcd", 2, 0, 0, 0, {5, 5, 5, 0}},
      {"Enter and what follows held, all audited now", In, "ab\rcd", 2, 0, 100, 0, {2, 5, 2, 3}},
      {"Enter first is not held", In, "\rab", 0, 0, 100, 0, {3, 3, 3, 0}},
      {"no Enter", In, "abc", -1, 0, 100, 0, {3, 3, 3, 0}},
      {"stdin delay leaves output alone", Out, "\r\nab", 0, 0, 100, 0, {4, 4, 4, 0}},
      {"output after a leading line break held", Out, "\r\nab", 0, 0, 0, 50, {2, 2, 2, 0}},
      {"held output keeps what was audited", Out, "\r\nabcd", 0, 4, 0, 50, {2, 2, 2, 2}},
      {"a bare line break is not held", Out, "\r\n", 0, 0, 0, 50, {2, 2, 2, 0}},
      {"LF CR is not a leading line break", Out, "\n\rab", 1, 0, 0, 50, {4, 4, 4, 0}},
      {"other directions never hold", Other, "ab\rcd", 2, 0, 100, 50, {5, 5, 5, 0}},
  };
  // The case name is streamed so a failing row can be identified.
  for (const Case& c : cases)
    EXPECT_EQ(DecideHoldBack(c.role, c.chunk, c.crOffset, c.handled, c.inDelay, c.outDelay), c.want)
        << c.name;
}

TEST(ShieldTest, Transitions) {
  // The four states are the pairs {promptSeen, shieldNext}.
  constexpr ShieldState Idle{false, false}, Prompted{true, false}, Armed{false, true},
      PromptedArmed{true, true};
  using E = ShieldEvent;
  struct Case {
    const char* name;
    ShieldState from;
    ShieldEvent event;
    // Expected {next state, recordTyped}. recordTyped is computed from the state after the
    // transition: Prompted plus kTypedEnter becomes Armed, promptSeen is then false, so the Enter
    // is recorded, as the mask.
    ShieldStep want;
  } cases[] = {
      {"output ending in a prompt", Idle, E::kOutputPrompt, {Prompted, true}},
      {"typing after the prompt is left out", Prompted, E::kTyped, {Prompted, false}},
      {"its Enter arms the mask and is recorded", Prompted, E::kTypedEnter, {Armed, true}},
      {"typing without a prompt is recorded", Idle, E::kTyped, {Idle, true}},
      {"Enter without a prompt arms nothing", Idle, E::kTypedEnter, {Idle, true}},
      {"other output disarms", Armed, E::kOutputOther, {Idle, true}},
      {"other output forgets the prompt", Prompted, E::kOutputOther, {Idle, true}},
      {"a second prompt keeps the mask armed", Armed, E::kOutputPrompt, {PromptedArmed, true}},
      {"typing while armed is recorded (as the mask)", Armed, E::kTyped, {Armed, true}},
  };
  // The case name is streamed so a failing transition can be identified.
  for (const Case& c : cases) EXPECT_EQ(StepShield(c.from, c.event), c.want) << c.name;
}

// The byte count is taken before `bytes` is moved into the record.
Sent Rec(int id, std::string bytes) {
  size_t n = bytes.size();
  return {id, std::move(bytes), n};
}

// ASSERT_EQ only returns from this helper on failure; it does not end the calling test.
void SetNonBlocking(int fd) {
  ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
}

// Both ends non-blocking, as the relay's own descriptors are.
PipePair Pipe() { return vqm::testsupport::MakePipe(O_NONBLOCK); }

// One write must take the whole string; a short or failed write fails the assertion.
void Put(int fd, std::string_view bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Everything readable now from a non-blocking descriptor.
std::string Drain(int fd) {
  // Collects reads until read returns 0 or -1, which on these non-blocking descriptors means end
  // of file or nothing left for now.
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Fills a pipe until a write would block; returns how much went in.
std::string Fill(int fd) {
  ::fcntl(fd, F_SETPIPE_SZ, 4096);
  // The returned string is exactly what now sits in the pipe, which is why the tests expect it
  // ahead of the pump's bytes. F_SETPIPE_SZ (a Linux fcntl) shrinks the capacity so filling is
  // quick.
  std::string all;
  std::string block(512, 'f');
  while (::write(fd, block.data(), block.size()) > 0) all += block;
  while (::write(fd, "f", 1) == 1) all += 'f';
  return all;
}

// Puts `fd` in place of a standard descriptor until destroyed.
class StdFdSwap {
 public:
  // Keeps a dup of the original descriptor for the destructor. stdout is flushed first so buffered
  // stdio output still goes to the old descriptor.
  StdFdSwap(int target, int fd) : target_(target), saved_(::dup(target)) {
    if (target == 1) ::fflush(stdout);
    ::dup2(fd, target);
  }
  // Restores the saved descriptor; UniqueFd then closes the saved copy.
  ~StdFdSwap() { ::dup2(saved_.get(), target_); }

 private:
  int target_;
  UniqueFd saved_;
};

class DataPumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shield needs its prompt patterns before any output can count as a prompt.
    AddPromptPatterns(obf_.shield, session_);
    // The pump reads descriptor 0, which the stdin_ member has replaced with fromUser_'s read end.
    in_.srcFd = 0;
    in_.dstFd = toChild_.write.get();
    in_.role = PumpRole::kStdin;
    out_.srcFd = fromChild_.read.get();
    out_.dstFd = toUser_.write.get();
    out_.role = PumpRole::kStdout;
    err_.srcFd = fromChildErr_.read.get();
    // err_ keeps role kOther, so neither flush delay applies to it.
    err_.dstFd = errToUser_.write.get();
  }

  DataPump Pump(DataPump::CloseHook hook = {}) {
    // DataPump cannot be copied; returning a prvalue works through guaranteed elision. The pump
    // keeps its own copy of settings_, so tests must change settings_ before calling Pump.
    return DataPump(backend_, obf_, settings_, std::move(hook));
  }

  // Typed by the user, then pumped to the shell.
  bool Type(DataPump& pump, std::string_view bytes, bool audit = true, int type = TTY_TYPE) {
    Put(fromUser_.write.get(), bytes);
    // Typed input is audited as BE_DATA_IN.
    return pump.PumpData(in_, audit, type, BE_DATA_IN);
  }
  // Printed by the shell, then pumped to the user.
  bool Print(DataPump& pump, std::string_view bytes, int type = TTY_TYPE) {
    Put(fromChild_.write.get(), bytes);
    // Printed output is always audited, as BE_DATA.
    return pump.PumpData(out_, true, type, BE_DATA);
  }

  Session session_;
  SessionScope scope_{session_};
  RecordingBackend backend_;
  PasswordObfuscation obf_;
  PumpSettings settings_;
  PipePair fromUser_ = Pipe(), toChild_ = Pipe(), fromChild_ = Pipe(), toUser_ = Pipe(),
           fromChildErr_ = Pipe(), errToUser_ = Pipe();
  // Members are built in declaration order, so fromUser_ exists before the swap uses it, and the
  // swap is undone before the pipes close.
  StdFdSwap stdin_{0, fromUser_.read.get()};
  PumpContext in_, out_, err_;
};

// --- password shielding --------------------------------------------------------

TEST_F(DataPumpTest, PasswordAnswersAreRecordedAsTheMask) {
  struct Step {
    // Per the test below, ids 1 and 2 are the recorded streams of printed output and typed input.
    char dir;  // 'o' output from the shell, 'i' typed by the user
    std::string bytes;
  };
  const struct {
    const char* name;
    bool auditStdin;
    std::vector<Step> steps;
    std::vector<Sent> want;
  } cases[] = {
      {"sudo prompt, keys one by one",
       true,
       {{'o', "[sudo] password for x: "},
        {'i', "p"},
        {'i', "w"},
        {'i', "\r"},
        {'o', "\r\n$ "},
        {'i', "l"}},
       {Rec(1, "[sudo] password for x: "), Rec(2, "xxxxxxxx\r"), Rec(1, "\r\n$ "), Rec(2, "l")}},
      {"upper case, answer and Enter in one chunk",
       true,
       {{'o', "PASSWORD: "}, {'i', "pw\r"}},
       {Rec(1, "PASSWORD: "), Rec(2, "xxxxxxxx\r")}},
      {"prompt split over two output chunks",
       true,
       {{'o', "[sudo] pass"}, {'o', "word for x: "}, {'i', "s"}, {'i', "\r"}},
       {Rec(1, "[sudo] pass"), Rec(1, "word for x: "), Rec(2, "xxxxxxxx\r")}},
      {"shielding ends after one answer",
       true,
       {{'o', "Password: "}, {'i', "a\r"}, {'i', "b\r"}},
       {Rec(1, "Password: "), Rec(2, "xxxxxxxx\r"), Rec(2, "b\r")}},
      {"a prompt followed by more output is no prompt",
       true,
       {{'o', "Password:\r\nlast login"}, {'i', "p"}, {'i', "\r"}},
       {Rec(1, "Password:\r\nlast login"), Rec(2, "p"), Rec(2, "\r")}},
      {"new output resets the prompt",
       true,
       {{'o', "Password: "}, {'o', "\r\nSorry.\r\n$ "}, {'i', "x"}},
       {Rec(1, "Password: "), Rec(1, "\r\nSorry.\r\n$ "), Rec(2, "x")}},
      {"auditstdin off: nothing typed is recorded",
       false,
       {{'o', "Password: "}, {'i', "p"}, {'i', "\r"}, {'i', "ls\r"}},
       {Rec(1, "Password: ")}},
  };
  // In the first case, "p" and "w" after the prompt leave recordTyped false, so neither is sent.
  // The "\r" arms the mask, records "xxxxxxxx\r" and clears shieldNext, so the later "l" is
  // recorded as typed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.sent.clear();
    // The shield's flags and output buffer live in obf_ and would otherwise carry over from the
    // previous case, so it is reset and its patterns reloaded.
    obf_.shield = PasswordShield{};
    AddPromptPatterns(obf_.shield, session_);
    // Set before Pump(), because the pump copies its settings.
    settings_.auditStdin = c.auditStdin;
    DataPump pump = Pump();
    std::string typed, printed;
    for (const auto& step : c.steps) {
      if (step.dir == 'i') {
        // With auditStdin off, Audit skips the shield entirely and returns on the audit flag, so
        // no typed byte is recorded.
        EXPECT_FALSE(Type(pump, step.bytes, c.auditStdin));
        typed += step.bytes;
      } else {
        EXPECT_FALSE(Print(pump, step.bytes));
        printed += step.bytes;
      }
    }
    EXPECT_EQ(backend_.sent, c.want);
    // The session itself is relayed unchanged.
    EXPECT_EQ(Drain(toChild_.read.get()), typed);
    // Whatever the record holds, the relayed bytes are unchanged.
    EXPECT_EQ(Drain(toUser_.read.get()), printed);
  }
}

// --- obfuscation and stream ids ------------------------------------------------

TEST_F(DataPumpTest, ObfuscationTouchesOnlyTheRecordedOutputStream) {
  // A config must exist before a pattern property can be set on it.
  ASSERT_EQ(newProps(&session_.config, 0, 0), 0);
  ASSERT_EQ(session_.config->setProperty("qmsh.obfuscate.pattern", "nnnn-nnnn"), 0);
  LoadObfuscationPatterns(obf_.output, session_);
  DataPump pump = Pump();
  const std::string text = "card 1234-5678 ";

  Print(pump, text);
  Put(fromChildErr_.write.get(), text);
  pump.PumpData(err_, true, TTY_TYPE, BE_DATA_ERR);
  Type(pump, text);

  EXPECT_EQ(backend_.sent,
            (std::vector<Sent>{Rec(1, "card ********* "), Rec(3, text), Rec(2, text)}));
  EXPECT_EQ(Drain(toUser_.read.get()), text);
  EXPECT_EQ(Drain(errToUser_.read.get()), text);
  EXPECT_EQ(Drain(toChild_.read.get()), text);
}

TEST_F(DataPumpTest, PipedStreamsAreRecordedWithCrBeforeLf) {
  // For PIPE_TYPE, Audit inserts a CR before every LF, so the 4 bytes "a\nb\n" are recorded as 6.
  // BE_DATA_IN becomes BE_DATA unless sshNoTerminal is set.
  const struct {
    const char* name;
    bool input;  // typed (stream 2) or printed (stream 1)
    bool sshNoTerminal;
    Sent want;
  } cases[] = {
      {"piped input is recorded as output", true, false, Rec(1, "a\r\nb\r\n")},
      {"ssh without terminal keeps the input stream", true, true, Rec(2, "a\r\nb\r\n")},
      {"piped output", false, false, Rec(1, "a\r\nb\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.sent.clear();
    settings_.sshNoTerminal = c.sshNoTerminal;
    DataPump pump = Pump();
    if (c.input) {
      Type(pump, "a\nb\n", /*audit: force-audit*/ true, PIPE_TYPE);
      EXPECT_EQ(Drain(toChild_.read.get()), "a\nb\n");
    } else {
      Print(pump, "a\nb\n", PIPE_TYPE);
      EXPECT_EQ(Drain(toUser_.read.get()), "a\nb\n");
    }
    EXPECT_EQ(backend_.sent, std::vector<Sent>{c.want});
  }
}

TEST_F(DataPumpTest, FailingBackendDoesNotStopTheRelay) {
  // The pump ignores SendData's outcome. Since it writes before auditing, both directions still
  // deliver their bytes.
  backend_.FailSends();
  DataPump pump = Pump();
  EXPECT_FALSE(Print(pump, "out"));
  EXPECT_FALSE(Type(pump, "in"));
  EXPECT_EQ(Drain(toUser_.read.get()), "out");
  EXPECT_EQ(Drain(toChild_.read.get()), "in");
  EXPECT_EQ(backend_.sent.size(), 2u);
}

// --- flush delays ---------------------------------------------------------------

// Pumps `ctx` until its residual is gone, draining `sink` before every call
// (the loop's later cycles). Returns what reached the sink.
std::string FlushResidual(DataPump& pump, PumpContext& ctx, int sink, int id,
                          std::string seen = {}) {
  // The guard turns a residual that never drains into a test failure rather than a hang. Draining
  // first makes room in the sink.
  for (int guard = 0; ctx.hasResidual() && guard < 20; ++guard) {
    seen += Drain(sink);
    pump.PumpData(ctx, true, TTY_TYPE, id);
  }
  return seen + Drain(sink);
}

// For "ls\rpwd", "ls" is written and all 6 bytes are audited, leaving "\rpwd" held with
// residualAudited 4. The next call takes those 4 bytes with handled 4; CR is at 0, so nothing is
// held, and since handled >= auditEnd nothing is recorded again.
TEST_F(DataPumpTest, EnterIsHeldBackButAuditedAtOnce) {
  settings_.stdinFlushDelay = 50;
  const struct {
    std::string typed;
    std::string writtenFirst;  // reaches the shell before the delay
  } cases[] = {
      {"ls\r", "ls"},
      {"ls\rpwd", "ls"},
      {"\rab", "\rab"},                                      // CR first: nothing held
      {std::string("a\0b\r", 4), std::string("a\0b\r", 4)},  // CR after a zero byte
      {"ls", "ls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    backend_.sent.clear();
    DataPump pump = Pump();
    Type(pump, c.typed);
    EXPECT_EQ(Drain(toChild_.read.get()), c.writtenFirst);
    // delayPending is set only when bytes were actually held back.
    EXPECT_EQ(in_.delayPending, c.writtenFirst != c.typed);
    EXPECT_EQ(backend_.sent, std::vector<Sent>{Rec(2, c.typed)});
    // The loop calls again once the delay expired: the rest goes out
    // without a second record.
    EXPECT_EQ(c.writtenFirst + FlushResidual(pump, in_, toChild_.read.get(), BE_DATA_IN), c.typed);
    EXPECT_FALSE(in_.delayPending);
    EXPECT_EQ(backend_.sent, std::vector<Sent>{Rec(2, c.typed)});
  }
}

TEST_F(DataPumpTest, OutputAfterLeadingLineBreakIsHeldBack) {
  settings_.stdoutFlushDelay = 50;
  // The output direction writes to descriptor 1, which the swap below points at toUser_.
  out_.dstFd = 1;
  const struct {
    std::string printed;
    std::vector<Sent> first, all;
  } cases[] = {
      {"\r\n$ ", {Rec(1, "\r\n")}, {Rec(1, "\r\n"), Rec(1, "$ ")}},
      {"\r\n", {Rec(1, "\r\n")}, {Rec(1, "\r\n")}},  // exactly CR LF: never held
      {"\n\r$ ", {Rec(1, "\n\r$ ")}, {Rec(1, "\n\r$ ")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    backend_.sent.clear();
    DataPump pump = Pump();
    std::string seen;
    {
      StdFdSwap stdout_(1, toUser_.write.get());
      Print(pump, c.printed);
      seen = Drain(toUser_.read.get());
      // Takes the residual and reads nothing new.
      pump.PumpData(out_, true, TTY_TYPE, BE_DATA);  // only a residual is taken
      while (out_.hasResidual()) pump.PumpData(out_, true, TTY_TYPE, BE_DATA);
    }
    EXPECT_EQ(seen, c.all.size() > 1 ? "\r\n" : c.printed);
    EXPECT_EQ(seen + Drain(toUser_.read.get()), c.printed);
    EXPECT_EQ(backend_.sent, c.all);
  }
}

// A held-back prompt is matched when it is finally written.
TEST_F(DataPumpTest, HeldBackPromptStillShieldsTheAnswer) {
  settings_.stdoutFlushDelay = 50;
  out_.dstFd = 1;
  DataPump pump = Pump();
  {
    StdFdSwap stdout_(1, toUser_.write.get());
    // Only "\r\n" is recorded here; "Password: " reaches the shield when the next call audits it,
    // still before the answer is typed.
    Print(pump, "\r\nPassword: ");
    pump.PumpData(out_, true, TTY_TYPE, BE_DATA);
  }
  // With no stdin delay the whole chunk is taken at once. The Enter it contains moves Prompted to
  // Armed, so the mask replaces the answer in the record.
  Type(pump, "hunter2\r");
  EXPECT_EQ(backend_.sent,
            (std::vector<Sent>{Rec(1, "\r\n"), Rec(1, "Password: "), Rec(2, "xxxxxxxx\r")}));
  EXPECT_EQ(Drain(toUser_.read.get()), "\r\nPassword: ");
}

// --- writes that would block --------------------------------------------------

// A full destination: nothing is lost, nothing reordered, nothing recorded
// twice, whether or not a delay already holds bytes back.
TEST_F(DataPumpTest, BlockedWriteKeepsEveryByteInOrder) {
  const struct {
    const char* name;
    bool input;
    unsigned stdinDelay, stdoutDelay;
    std::string bytes;
    std::vector<Sent> want;
  } cases[] = {
      {"output", false, 0, 0, "hello", {Rec(1, "hello")}},
      {"output held after a line break",
       false,
       0,
       50,
       "\r\n$ prompt",
       {Rec(1, "\r\n"), Rec(1, "$ prompt")}},
      {"input", true, 0, 0, "ls\r", {Rec(2, "ls\r")}},
      {"input with the Enter held back", true, 50, 0, "ls\rpwd", {Rec(2, "ls\rpwd")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.sent.clear();
    settings_.stdinFlushDelay = c.stdinDelay;
    settings_.stdoutFlushDelay = c.stdoutDelay;
    // A fresh pipe each case, so each case starts with a known filler.
    PipePair dest = Pipe();  // a fresh destination, filled to the brim
    std::string filler = Fill(dest.write.get());
    PumpContext& ctx = c.input ? in_ : out_;
    ctx.dstFd = c.input ? dest.write.get() : 1;
    DataPump pump = Pump();
    std::string got;
    {
      std::optional<StdFdSwap> stdout_;
      // std::optional lets the stdout swap exist only for output cases and ends it when the block
      // closes.
      if (!c.input) stdout_.emplace(1, dest.write.get());
      if (c.input) {
        Type(pump, c.bytes);
      } else {
        Print(pump, c.bytes);
      }
      // Against a full pipe, write_all returns kAgain, so every taken byte moves into the
      // residual. For "\r\n$ prompt", auditedUpTo is max(0, 2) = 2, so the residual is marked with
      // 2 audited bytes. On the retry the leading CR LF is held again, but handled 2 >= auditEnd
      // 2, so "\r\n" is not recorded twice.
      ASSERT_TRUE(ctx.hasResidual());
      got = FlushResidual(pump, ctx, dest.read.get(), c.input ? BE_DATA_IN : BE_DATA);
    }
    // The filler was in the pipe first, so it must come out first.
    EXPECT_EQ(got, filler + c.bytes);
    EXPECT_EQ(backend_.sent, c.want);
    EXPECT_FALSE(ctx.hasResidual());
  }
}

// Partial writes into a small socket buffer, the reader taking a little at a
// time: the stream arrives whole and is recorded exactly once.
TEST_F(DataPumpTest, PartialWritesArriveWholeAndRecordedOnce) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd writer(sv[0]), reader(sv[1]);
  // A small send buffer cuts the pump's writes short, so they are partial rather than
  // all-or-nothing.
  int small = 2048;
  ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  SetNonBlocking(writer.get());
  SetNonBlocking(reader.get());
  settings_.stdoutFlushDelay = 50;
  out_.dstFd = 1;
  DataPump pump = Pump();

  std::string chunk = "\r\n";
  // The loop stops at 4000 bytes or a little more, which is under kPumpBufferSize - 1, so one read
  // takes the whole chunk.
  for (int i = 0; chunk.size() < 4000; ++i) chunk += "line " + std::to_string(i) + "\r\n";
  // A full socket first, so the pump's writes are cut short.
  std::string filler;
  // The socket is filled until a write fails, so the pump's first write cannot go through in full.
  for (std::string block(1000, 'f'); ::write(writer.get(), block.data(), block.size()) > 0;)
    filler += block;
  std::string got;
  {
    StdFdSwap stdout_(1, writer.get());
    Print(pump, chunk);
    // Reading only 300 bytes per turn frees a little room each time, forcing many partial writes.
    // The guard ends the loop if the residual never empties.
    for (int guard = 0; out_.hasResidual() && guard < 10000; ++guard) {
      char buf[300];
      ssize_t n = ::read(reader.get(), buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      pump.PumpData(out_, true, TTY_TYPE, BE_DATA);
    }
  }
  got += Drain(reader.get());
  EXPECT_EQ(got, filler + chunk);
  // Recorded exactly once and in order, despite the many partial writes.
  EXPECT_EQ(backend_.StreamText(BE_DATA), chunk);
}

// --- end of file and errors ---------------------------------------------------

TEST_F(DataPumpTest, EndOfFileClosesTheDestination) {
  for (bool withHook : {true, false}) {
    SCOPED_TRACE(withHook ? "owner closes" : "pump closes");
    PipePair src = Pipe(), dst = Pipe();
    PumpContext ctx;
    ctx.srcFd = src.read.get();
    ctx.dstFd = dst.write.get();
    // With the only write end closed, the next read returns end of file.
    src.write.reset();
    std::vector<int> closed;
    DataPump pump = withHook ? Pump([&](int fd) { closed.push_back(fd); }) : Pump();
    EXPECT_TRUE(pump.PumpData(ctx, true, PIPE_TYPE, BE_DATA_IN));
    if (withHook) {
      EXPECT_EQ(closed, std::vector<int>{dst.write.get()});
    } else {
      // Released so UniqueFd does not close the descriptor a second time; EBADF from F_GETFD shows
      // the pump already closed it.
      int fd = dst.write.release();
      errno = 0;
      EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
      EXPECT_EQ(errno, EBADF);
    }
    // End of file records nothing.
    EXPECT_TRUE(backend_.sent.empty());
  }
}

TEST_F(DataPumpTest, NothingToReadIsNotAnError) {
  DataPump pump = Pump();
  // The empty non-blocking source gives kAgain, which returns false without throwing.
  EXPECT_FALSE(pump.PumpData(out_, true, TTY_TYPE, BE_DATA));
  EXPECT_TRUE(backend_.sent.empty());
}

TEST_F(DataPumpTest, ReadAndWriteFailuresRaiseIOException) {
  PipePair p = Pipe();
  const struct {
    int src, dst;
    const char* message;
  } cases[] = {
      {p.write.get(), toUser_.write.get(), "PumpData error reading: Bad file descriptor"},
      {fromChild_.read.get(), p.read.get(), "PumpData error writing 3 bytes: Bad file descriptor"},
  };
  for (const auto& c : cases) {
    Put(fromChild_.write.get(), "abc");
    PumpContext ctx;
    ctx.srcFd = c.src;
    ctx.dstFd = c.dst;
    DataPump pump = Pump();
    try {
      pump.PumpData(ctx, true, TTY_TYPE, BE_DATA);
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const vfw::IOException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // The read case never consumes "abc", so it is drained here to leave the source empty for the
    // next case.
    Drain(fromChild_.read.get());
  }
}

}  // namespace
