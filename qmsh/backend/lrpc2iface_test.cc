// LRPC2Interface against a hand-driven peer on a socketpair.
//
// The golden frames below were written byte by byte from the message
// layouts (magic 12 80 CD AB, total length, u16 type, tagged fields, end
// tag), not captured from the code under test. Replies are written into the
// socket before the call, so each exchange runs on one thread with no
// timing involved.
#include "lrpc2iface.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cproperties/cproperties.h"
#include "cproperties_testing/temp_config.h"
#include "qmproto/message_table.h"
#include "testing/thrown_text.h"
#include "testsupport/scratch.h"

namespace {

using vqm::testsupport::EnvGuard;
using Bytes = std::vector<unsigned char>;
using ::testing::HasSubstr;

// Hex pairs, blanks ignored; 'text' inserts the ASCII bytes of text.
Bytes Hex(std::string_view text) {
  // Builds the bytes left to right: blanks and newlines are skipped, quoted text is copied as its
  // ASCII bytes, and anything else is read two characters at a time as one hex byte.
  Bytes out;
  // Each branch advances i by its own amount, so the loop header has no increment.
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == ' ' || c == '\n') {
      ++i;
    } else if (c == '\'') {
      // Everything up to the next quote is copied with no hex parsing inside, and i then jumps
      // past the closing quote; for example 'al' adds two bytes.
      size_t end = text.find('\'', i + 1);
      for (size_t j = i + 1; j < end; ++j) out.push_back(static_cast<unsigned char>(text[j]));
      i = end + 1;
    } else {
      // Two characters give one byte in base 16, so "C9" gives 201.
      out.push_back(
          static_cast<unsigned char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

// Prints each byte as two uppercase hex digits and a blank, so a mismatch in EXPECT_EQ shows both
// frames byte by byte.
std::string ToHex(const Bytes& b) {
  std::string s;
  // Two digits, the blank and the terminating null fill the four bytes.
  char buf[4];
  for (unsigned char c : b) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    s += buf;
  }
  return s;
}

// The test plays the daemon on server_, one end of a socketpair, while the interface holds the
// other end. Replies are written into the socket before each call and requests are read back after
// it, so no test needs a second thread.
class IfaceTest : public ::testing::Test {
 public:
  void SetUp() override { Fresh(); }
  // Only the server end is closed here; the client end was handed to the interface inside its
  // connection.
  void TearDown() override {
    if (server_ >= 0) ::close(server_);
  }

  // A new interface (sequence 1, no session) on a new socketpair.
  void Fresh() {
    // A new interface restarts the sequence at 1 and has no session, identifier or resume token.
    iface_ = std::make_unique<LRPC2Interface>();
    Reattach();
  }

  // A new socketpair under the interface, keeping its session fields.
  void Reattach() {
    // The old server end is closed first. AttachConnection closes the interface's previous
    // connection, so the old client side goes too.
    if (server_ >= 0) ::close(server_);
    int sv[2];
    // A stream socket keeps byte order, so replies queued for several calls arrive in the order
    // they were written.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    server_ = sv[1];
    // Connections made by LRPC2Connect are non-blocking; the transport's
    // time-outs rely on it.
    ASSERT_EQ(::fcntl(sv[0], F_SETFL, O_NONBLOCK), 0);
    // Receives the transport code when wrapping the descriptor fails, and is printed in the
    // assertion message.
    int code = 0;
    // The message table lets the connection decode the reply types the test writes.
    LRPC2ConnectionPtr c(LRPC2ConnectionFromFd(sv[0], &kQmMessageTable, &code));
    ASSERT_TRUE(c) << code;
    // A failed ASSERT above returns only from this helper, so the test goes on without a fresh
    // connection and fails in a later step.
    iface_->AttachConnection(std::move(c));
  }

  // A frame must go out in one write; a short write fails the test rather than being retried.
  void PutReply(const Bytes& frame) {
    ASSERT_EQ(::write(server_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  }

  // One whole request frame from the server end, or empty after 5 s.
  Bytes TakeRequest() {
    // The first 8 bytes are the magic and the u32 total length. For the ping frame ("12 80 CD AB
    // 0B 00 00 00 …") the total is 11, so three more bytes are read.
    Bytes frame(8);
    if (!ReadExactly(frame.data(), 8)) return {};
    uint32_t total = 0;
    std::memcpy(&total, frame.data() + 4, 4);
    // An implausible length returns just the header, so the comparison fails visibly instead of
    // reading an unbounded amount.
    if (total < 8 || total > (1u << 20)) return frame;
    frame.resize(total);
    // A frame cut short yields an empty result, which never equals an expected frame.
    if (!ReadExactly(frame.data() + 8, total - 8)) return {};
    return frame;
  }

  // True when no byte is waiting (end of file from a closed client counts
  // as nothing sent).
  bool NothingSent() {
    char c;
    // MSG_PEEK leaves any byte for a later TakeRequest, and MSG_DONTWAIT returns at once. Both -1
    // (nothing queued) and 0 (end of file) count as nothing sent.
    return ::recv(server_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

  bool ReadExactly(unsigned char* p, size_t n) {
    while (n > 0) {
      pollfd pfd{server_, POLLIN, 0};
      // Each wait is capped at 5 seconds, so a request that never comes fails the test instead of
      // hanging it.
      if (::poll(&pfd, 1, 5000) != 1) return false;
      ssize_t r = ::read(server_, p, n);
      // A return of 0 means the client end was closed before the whole frame arrived.
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  std::unique_ptr<LRPC2Interface> iface_;
  // -1 means no server end is open; TearDown and Reattach then skip the close.
  int server_ = -1;
  EnvGuard env_;
};

// --- Requests and replies byte for byte ---------------------------------------

// The session-start request of the golden cases: TERM=xterm, a valid
// QM_SESSION_ID, a parent whose stat file does not exist (name "unknown").
LRPC2SessionStart GoldenStart() {
  LRPC2SessionStart s;
  s.pid = 100;
  // A ppid of 0 makes the parent's name "unknown", which is not in the default GUI-parent list, so
  // QM_SESSION_ID can be forwarded.
  s.ppid = 0;
  s.shellPid = 55;
  s.pgid = 55;
  s.user = "al";
  s.tty = "/dev/pts/1";
  s.slaveTty = "pts/1";
  // An empty remote address checks that an empty string field is still sent.
  s.remoteIp = "";
  s.hostname = "N/A";
  // "-bash" is replaced on the wire by "-veltraneqm", while "-l" goes out unchanged.
  s.args = {"-bash", "-l"};
  return s;
}

// The request that StartSession must produce for GoldenStart() with TERM=xterm, no
// QM_SESSION_ID_AUTH and the QM_SESSION_ID set in the first test.
constexpr const char kGoldenStartRequest[] =
    "12 80 CD AB AC 00 00 00 C9 00"
    " 02 64 00 00 00  02 00 00 00 00  02 37 00 00 00  02 37 00 00 00"
    " 04 02 00 00 00 'al'"
    " 04 0A 00 00 00 '/dev/pts/1'"
    " 04 05 00 00 00 'pts/1'"
    " 04 00 00 00 00"
    " 04 03 00 00 00 'N/A'"
    " 04 05 00 00 00 'xterm'"
    " 01 00"
    " 04 24 00 00 00 '00112233-4455-6677-8899-aabbccddeeff'"
    " 04 00 00 00 00"
    " 02 02 00 00 00"
    " 04 0B 00 00 00 '-veltraneqm'"
    " 04 02 00 00 00 '-l'"
    " 03 00 00 00 00  03 00 00 00 00"
    " 00";

// audit true, status 0, identifier 00..0F, resume token "tok".
constexpr const char kGoldenStartReply[] =
    "12 80 CD AB 2F 00 00 00 C9 00  01 01  02 00 00 00 00"
    " 06 10 00 00 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"
    " 06 03 00 00 00 'tok'  00";

// Each case runs on a fresh interface, so every request carries sequence 1 and no session state
// from an earlier case.
TEST_F(IfaceTest, EachRequestLayoutMatchesItsGoldenFrame) {
  env_.Set("TERM", "xterm");
  env_.Set("QM_SESSION_ID_AUTH", nullptr);
  // Only the session-start case reads these variables: with the auth id unset, the valid
  // QM_SESSION_ID is the one forwarded.
  env_.Set("QM_SESSION_ID", "00112233-4455-6677-8899-aabbccddeeff");
  struct Case {
    const char* name;
    std::function<void(LRPC2Interface&)> call;
    const char* request;
    const char* reply;
  };
  const Case cases[] = {
      {"QMPing", [](LRPC2Interface& i) { i.Ping(); }, "12 80 CD AB 0B 00 00 00 0A 00 00",
       "12 80 CD AB 0B 00 00 00 0A 00 00"},
      {"QMSessionData2",
       [](LRPC2Interface& i) {
         // Three bytes with no terminator; the span's size, not a null byte, bounds the data.
         EXPECT_EQ(i.SendSessionData({"ls\r", 3}, 0), 0);
       },
       "12 80 CD AB 22 00 00 00 33 00  02 00 00 00 00  06 03 00 00 00 6C 73 0D"
       " 03 00 00 00 00  03 01 00 00 00  00",
       "12 80 CD AB 10 00 00 00 33 00 02 00 00 00 00 00"},
      {"QMSessionData2 absent data",
       [](LRPC2Interface& i) { EXPECT_EQ(i.SendSessionData({}, 2), 0); },
       "12 80 CD AB 1F 00 00 00 33 00  02 02 00 00 00  06 FF FF FF FF"
       " 03 00 00 00 00  03 01 00 00 00  00",
       "12 80 CD AB 10 00 00 00 33 00 02 00 00 00 00 00"},
      {"QMSessionData2 empty data",
       [](LRPC2Interface& i) {
         // A non-null pointer with size 0 is an empty blob. A default span ({}) has null data and
         // goes out as an absent blob.
         EXPECT_EQ(i.SendSessionData({"", size_t{0}}, 1), 0);
       },
       "12 80 CD AB 1F 00 00 00 33 00  02 01 00 00 00  06 00 00 00 00"
       " 03 00 00 00 00  03 01 00 00 00  00",
       "12 80 CD AB 10 00 00 00 33 00 02 00 00 00 00 00"},
      {"QMSessionWSizeChange2 columns first",
       [](LRPC2Interface& i) { EXPECT_EQ(i.SendWindowSize(24, 80, 640, 480), 0); },
       "12 80 CD AB 29 00 00 00 3D 00  02 50 00 00 00  02 18 00 00 00  02 80 02 00 00"
       " 02 E0 01 00 00  03 00 00 00 00  03 01 00 00 00  00",
       "12 80 CD AB 10 00 00 00 3D 00 02 00 00 00 00 00"},
      {"QMSessionPGID", [](LRPC2Interface& i) { i.SendPgid(0x1234); },
       "12 80 CD AB 10 00 00 00 41 00 02 34 12 00 00 00", "12 80 CD AB 0B 00 00 00 41 00 00"},
      {"QMSessionEnd", [](LRPC2Interface& i) { i.EndSession(); },
       "12 80 CD AB 15 00 00 00 46 00 03 00 00 00 00 03 00 00 00 00 00",
       "12 80 CD AB 0B 00 00 00 46 00 00"},
      {"QMGetAuditLevel", [](LRPC2Interface& i) { EXPECT_EQ(i.GetAuditLevel("alice"), 2); },
       "12 80 CD AB 15 00 00 00 BC 02 04 05 00 00 00 'alice' 00",
       "12 80 CD AB 10 00 00 00 BC 02 02 02 00 00 00 00"},
      {"QMQueryIsUserAlwaysPermittedLogin",
       [](LRPC2Interface& i) { EXPECT_TRUE(i.IsUserAlwaysPermittedLogin("bob")); },
       "12 80 CD AB 13 00 00 00 20 03 04 03 00 00 00 'bob' 00",
       "12 80 CD AB 0D 00 00 00 20 03 01 01 00"},
      {"QMSessionStart11",
       [](LRPC2Interface& i) {
         // Preset to -1 so a call that never writes the status cannot pass.
         int status = -1;
         EXPECT_TRUE(i.StartSession(GoldenStart(), &status));
         EXPECT_EQ(status, 0);
         EXPECT_TRUE(i.sessionStarted());
         EXPECT_EQ(i.continueBody(), "tok");
       },
       kGoldenStartRequest, kGoldenStartReply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    PutReply(Hex(c.reply));
    c.call(*iface_);
    // Compared as hex text so a failure prints both frames in full.
    EXPECT_EQ(ToHex(TakeRequest()), ToHex(Hex(c.request)));
    // Checks that the call wrote exactly one request frame and nothing after it.
    EXPECT_TRUE(NothingSent());
  }
}

// The GUID text for identifier bytes 00..0F: the first three groups are read little-endian, so
// bytes 00 01 02 03 print as 03020100, and the last eight bytes print in order.
constexpr const char kGoldenGuid[] = "03020100-0504-0706-0809-0a0b0c0d0e0f";

TEST_F(IfaceTest, ResumeOnANewConnectionCarriesTheSessionOfTheStart) {
  env_.Set("TERM", "xterm");
  PutReply(Hex(kGoldenStartReply));
  int status = -1;
  ASSERT_TRUE(iface_->StartSession(GoldenStart(), &status));
  // Takes the start request off the socket so the next TakeRequest sees only the resume.
  ASSERT_FALSE(TakeRequest().empty());

  // Disconnect keeps the identifier and resume token that the next ResumeSession needs.
  iface_->Disconnect();
  EXPECT_FALSE(iface_->connected());
  Reattach();
  PutReply(Hex("12 80 CD AB 10 00 00 00 2B 00 02 03 00 00 00 00"));
  // The status in the reply is returned as it is.
  EXPECT_EQ(iface_->ResumeSession("pts/3", 77, 1234), 3);
  // The resume request carries the identifier bytes and the token "tok" from the start reply,
  // together with the new terminal, session id and pid.
  EXPECT_EQ(ToHex(TakeRequest()),
            ToHex(Hex("12 80 CD AB 3C 00 00 00 2B 00"
                      " 06 10 00 00 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"
                      " 04 05 00 00 00 'pts/3'  02 4D 00 00 00"
                      " 06 03 00 00 00 'tok'  02 D2 04 00 00  00")));
  // The identifier text survives the reconnection.
  EXPECT_EQ(iface_->GetSessionIdentifier(), std::optional<std::string>(kGoldenGuid));
}

TEST_F(IfaceTest, ResumeWithoutTokenThrowsBeforeSending) {
  // A fresh interface has no resume token, and the empty GUID in the text shows there is no
  // identifier either.
  EXPECT_EQ(ThrownText([&] { iface_->ResumeSession("pts/3", 1, 2); }),
            "Qmsh is trying to send an empty continue messsage body to daemon (GUID=).");
  EXPECT_TRUE(NothingSent());
}

// u64 fields travel as two uint32 fields, high half first; the sequence
// number is the last of them in data and window-size requests.
uint64_t SequenceOf(const Bytes& frame) {
  // 21 bytes is the smallest frame that holds these fields: a 10-byte header, two 5-byte u32
  // fields (a tag and four bytes) and the end tag. A shorter frame gives 0, which no sequence
  // starting at 1 equals.
  if (frame.size() < 21) return 0;
  uint32_t hi = 0;
  uint32_t lo = 0;
  // The last byte is the end tag, so the low half's value sits at size-5 and the high half's
  // value, one 5-byte field earlier, at size-10.
  std::memcpy(&hi, frame.data() + frame.size() - 10, 4);
  std::memcpy(&lo, frame.data() + frame.size() - 5, 4);
  return uint64_t{hi} << 32 | lo;
}

TEST_F(IfaceTest, DataAndWindowSizeShareOneSequence) {
  const Bytes dataOk = Hex("12 80 CD AB 10 00 00 00 33 00 02 00 00 00 00 00");
  const Bytes sizeOk = Hex("12 80 CD AB 10 00 00 00 3D 00 02 00 00 00 00 00");
  // One reply per call, queued in call order, since each Send* call reads exactly one reply.
  PutReply(dataOk);
  PutReply(dataOk);
  PutReply(sizeOk);
  PutReply(dataOk);
  iface_->SendSessionData({"a", 1}, 0);
  iface_->SendSessionData({"b", 1}, 1);
  iface_->SendWindowSize(24, 80, 0, 0);
  iface_->SendSessionData({"c", 1}, 2);
  std::vector<uint64_t> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(SequenceOf(TakeRequest()));
  // The window-size request takes 3 between data requests 2 and 4, which shows that both kinds
  // draw on one counter.
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3, 4}));
  // sequence() is the next unused number, one past the last one sent.
  EXPECT_EQ(iface_->sequence(), 5u);
}

TEST_F(IfaceTest, StartReplyVariants) {
  // Without TERM the terminal type is "unknown". Only the error text, not a frame, is compared
  // here.
  env_.Set("TERM", nullptr);
  // The error repeats the GoldenStart fields and the identifier from the faulty reply itself,
  // which is stored before the token is checked.
  const std::string zeroBody =
      "Qmd's reply for start session message has zero size body. (Qmsh pid=100, ppid=0, "
      "shellPid=55, pgid=55, tty=/dev/pts/1, slaveTty=pts/1, remoteIp=, hostname=N/A, "
      "Identifier=aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa)";
  struct Case {
    const char* name;
    const char* reply;
    bool audit;
    int status;
    // ThrownText gives "" when nothing was thrown, so an empty expectation means the call must
    // return.
    const char* thrown;      // "" when the call returns
    std::string identifier;  // GUID text afterwards
    std::string body;        // resume token afterwards
  };
  const Case cases[] = {
      {"audit false carries no blobs and keeps the session",
       "12 80 CD AB 12 00 00 00 C9 00 01 00 02 00 00 00 00 00", false, 0, "", kGoldenGuid, "tok"},
      {"absent identifier keeps the old one",
       "12 80 CD AB 1F 00 00 00 C9 00 01 01 02 02 00 00 00 06 FF FF FF FF"
       " 06 03 00 00 00 'new' 00",
       true, 2, "", kGoldenGuid, "new"},
      {"absent token keeps the old one; a new identifier replaces the cached text",
       "12 80 CD AB 2C 00 00 00 C9 00 01 01 02 00 00 00 00"
       " 06 10 00 00 00 AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA 06 FF FF FF FF 00",
       true, 0, "", "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa", "tok"},
      {"present but empty token",
       "12 80 CD AB 2C 00 00 00 C9 00 01 01 02 00 00 00 00"
       " 06 10 00 00 00 AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA 06 00 00 00 00 00",
       true, 0, zeroBody.c_str(), "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa", "tok"},
      {"blobs missing after audit true", "12 80 CD AB 12 00 00 00 C9 00 01 01 02 00 00 00 00 00",
       true, 0, "LRPC2 Message error: At end of message", kGoldenGuid, "tok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // A good start first gives each case an old identifier and token, so the case can check
    // whether its reply keeps or replaces them.
    PutReply(Hex(kGoldenStartReply));
    int status = -1;
    ASSERT_TRUE(iface_->StartSession(GoldenStart(), &status));
    ASSERT_EQ(iface_->GetSessionIdentifier(), std::optional<std::string>(kGoldenGuid));

    PutReply(Hex(c.reply));
    // Preset to the opposite of the expected decision so an unchanged value cannot pass.
    bool audit = !c.audit;
    status = -1;
    std::string thrown = ThrownText([&] { audit = iface_->StartSession(GoldenStart(), &status); });
    EXPECT_EQ(thrown, c.thrown);
    if (thrown.empty()) {
      EXPECT_EQ(audit, c.audit);
      EXPECT_EQ(status, c.status);
    }
    // Checked even after a throw, to pin down what a failed reply leaves behind.
    EXPECT_EQ(iface_->GetSessionIdentifier(), std::optional<std::string>(c.identifier));
    EXPECT_EQ(iface_->continueBody(), c.body);
  }
}

TEST_F(IfaceTest, StartWithNoArgumentsAndAuditFalseLeavesNoIdentifier) {
  env_.Set("TERM", nullptr);
  env_.Set("QM_SESSION_ID", nullptr);
  env_.Set("QM_SESSION_ID_AUTH", nullptr);
  // The default-constructed request has no arguments, so the argument count is 0.
  LRPC2SessionStart s;  // all zero and empty
  PutReply(Hex("12 80 CD AB 12 00 00 00 C9 00 01 00 02 00 00 00 00 00"));
  int status = -1;
  EXPECT_FALSE(iface_->StartSession(s, &status));
  // The session counts as started even when the daemon declines to audit.
  EXPECT_TRUE(iface_->sessionStarted());
  // No blobs were sent and no earlier start gave an identifier, so there is none.
  EXPECT_EQ(iface_->GetSessionIdentifier(), std::nullopt);
  // Without TERM the type is "unknown"; no arguments means a count of 0
  // and nothing after it but the u64.
  EXPECT_EQ(ToHex(TakeRequest()),
            ToHex(Hex("12 80 CD AB 5F 00 00 00 C9 00"
                      " 02 00 00 00 00  02 00 00 00 00  02 00 00 00 00  02 00 00 00 00"
                      " 04 00 00 00 00  04 00 00 00 00  04 00 00 00 00  04 00 00 00 00"
                      " 04 00 00 00 00  04 07 00 00 00 'unknown'  01 00"
                      " 04 00 00 00 00  04 00 00 00 00  02 00 00 00 00"
                      " 03 00 00 00 00  03 00 00 00 00  00")));
}

TEST_F(IfaceTest, FailuresBecomeExceptionsWithTheTransportCode) {
  struct Case {
    const char* name;
    std::function<void(IfaceTest&)> arrange;
    std::function<void(LRPC2Interface&)> call;
    const char* thrown;
  };
  const Case cases[] = {
      {"not connected", [](IfaceTest& t) { t.iface_->Disconnect(); },
       [](LRPC2Interface& i) { i.Ping(); }, "Can't send an lrpc2 message yet, not connected"},
      {"daemon gone",
       [](IfaceTest& t) {
         ::close(t.server_);
         // Marked closed so TearDown does not close the descriptor a second time.
         t.server_ = -1;
       },
       [](LRPC2Interface& i) { i.Ping(); }, "Unable to send lrpc2 message: 404 (Socket closed)"},
      {"wrong magic", [](IfaceTest& t) { t.PutReply(Hex("AB CD 80 12 0B 00 00 00 0A 00 00")); },
       [](LRPC2Interface& i) { i.Ping(); }, "Unable to send lrpc2 message: 405 (Socket error)"},
      {"reply field of another kind",
       [](IfaceTest& t) { t.PutReply(Hex("12 80 CD AB 10 00 00 00 BC 02 04 00 00 00 00 00")); },
       [](LRPC2Interface& i) { i.GetAuditLevel("x"); }, "LRPC2 Message error: Incorrect data type"},
      {"reply without the field",
       [](IfaceTest& t) { t.PutReply(Hex("12 80 CD AB 0B 00 00 00 20 03 00")); },
       [](LRPC2Interface& i) { i.IsUserAlwaysPermittedLogin("x"); },
       "LRPC2 Message error: At end of message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    c.arrange(*this);
    EXPECT_EQ(ThrownText([&] { c.call(*iface_); }), c.thrown);
    // None of these failures is a time-out, so timedOut() must stay false.
    EXPECT_FALSE(iface_->timedOut());
    // Only without a connection is it certain that nothing was written; in the other cases the
    // ping went out before the failure.
    if (std::string(c.name) == "not connected") {
      EXPECT_TRUE(NothingSent());
    }
  }
}

TEST_F(IfaceTest, SilentDaemonTimesOutWithinTheOperationTimeout) {
  // Built by hand because Transact takes a finished message. LRPC2MsgComplete must succeed before
  // the message is sent.
  LRPC2MessagePtr ping(LRPC2MsgCreate(kMsgQMPing, &kQmMessageTable, kLRPC2HeaderSize, nullptr));
  ASSERT_EQ(LRPC2MsgComplete(ping.get()), 0);
  auto start = std::chrono::steady_clock::now();
  // No reply is ever written, so the one-second operation time-out ends the wait with code 408.
  EXPECT_EQ(ThrownText([&] { iface_->Transact(std::move(ping), 1); }),
            "Unable to send lrpc2 message: 408 (Timeout during operation)");
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The bounds show the given one-second time-out was used, not the 30-second default.
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  EXPECT_TRUE(iface_->timedOut());
  // After a time-out the connection stays open; the caller decides whether to reconnect.
  EXPECT_TRUE(iface_->connected());  // callers decide on reconnection
  iface_->ClearTimedOut();
  EXPECT_FALSE(iface_->timedOut());
}

TEST(LRPC2InterfaceCheckResult, CodecCodesBecomeTheirText) {
  struct Case {
    int code;
    const char* text;
  };
  // Codec results 200 to 205 each map to their own text; rc() keeps the numeric code.
  const Case cases[] = {{200, "Out of memory"},         {201, "Unexpected data"},
                        {202, "Incorrect data type"},   {203, "At end of message"},
                        {204, "Message not completed"}, {205, "Message invalid"}};
  for (const Case& c : cases) {
    try {
      LRPC2Interface::CheckResult(c.code);
      ADD_FAILURE() << c.code << " did not throw";
    } catch (const LRPC2Exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string("LRPC2 Message error: ") + c.text);
      EXPECT_EQ(e.rc(), c.code);
    }
  }
  // Zero is success and must not throw.
  EXPECT_NO_THROW(LRPC2Interface::CheckResult(0));
}

// --- Stateless pieces ---------------------------------------------------------------

using cproperties_testing::TempConfig;

TEST(ForwardedSessionId, TerminalParentsStartUnrelatedSessions) {
  const char* kAuth = "aaaaaaaa-4455-6677-8899-aabbccddeeff";
  const char* kId = "bbbbbbbb-4455-6677-8899-aabbccddeeff";
  // One character short of 36-character GUID text, so it is not a valid id.
  const char* kShort = "aaaaaaa-4455-6677-8899-aabbccddeeff";  // 35
  // A custom list that names myterm and other; it replaces the default list instead of extending
  // it.
  TempConfig custom("qmsh.parent.gui.list=myterm,other\n");
  struct Case {
    const char* name;
    CProperties2* config;
    const char* parent;
    const char* auth;
    const char* id;
    std::string want;
  };
  const Case cases[] = {
      {"xterm parent", nullptr, "xterm", kAuth, kId, ""},
      {"screen parent", nullptr, "screen", nullptr, kId, ""},
      {"auth id wins", nullptr, "sshd", kAuth, kId, kAuth},
      {"35-character auth id falls back", nullptr, "sshd", kShort, kId, kId},
      {"neither valid", nullptr, "sshd", kShort, "junk", ""},
      {"none set", nullptr, "sshd", nullptr, nullptr, ""},
      {"configured list replaces the default", custom.get(), "xterm", kAuth, kId, kAuth},
      {"configured list", custom.get(), "myterm", kAuth, kId, ""},
  };
  // A null config uses the default list, which holds xterm and screen. With the custom list, xterm
  // is an ordinary parent and its auth id is forwarded.
  for (const Case& c : cases)
    EXPECT_EQ(ForwardedSessionId(c.config, c.parent, c.auth, c.id), c.want) << c.name;
}

}  // namespace
