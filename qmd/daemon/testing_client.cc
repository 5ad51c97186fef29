/*
 * Gives tests sockets to the daemon that were connected from inside the sandbox. A child run in
 * the box under the requested credentials connects, then sends the descriptors back over a
 * socketpair as SCM_RIGHTS messages. The daemon therefore sees the child's peer credentials while
 * the test process holds the sockets. TestClient does the version handshake on such a socket and
 * wraps it in a protocol client. It builds one request per method and turns status replies into
 * ints, with transport failures negated.
 */
#include "daemon/testing_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "lrpc2/connection.h"
#include "qmproto/fields.h"
#include "qmproto/identity.h"
#include "qmproto/message_table.h"
#include "vqm/paths.h"

namespace qmd::testing {

using vqm::testsupport::UniqueFd;

namespace {

// Descriptors passed per message (the kernel takes up to 253).
constexpr int kBatch = 200;

// One byte with room for a batch of passed descriptors.
struct FdMessage {
  char byte = 0;
  iovec iov{&byte, 1};
  // The buffer is sized for a full batch. A receive keeps this size so any batch fits, while
  // PassAndClose shrinks msg_controllen to the count it sends.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kBatch)] = {};
  msghdr msg{};
  FdMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  // iov and msg point into the object itself, so a copy's pointers would still refer to the
  // original; copying is therefore deleted.
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

// Sends `fds` over `sock` in one message and closes them.
bool PassAndClose(int sock, std::vector<int>& fds) {
  FdMessage m;
  // One SCM_RIGHTS header carries all of `fds` beside a single data byte; success means that byte
  // was sent.
  m.msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
  cmsghdr* cm = CMSG_FIRSTHDR(&m.msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(cm), fds.data(), sizeof(int) * fds.size());
  bool ok = ::sendmsg(sock, &m.msg, 0) == 1;
  // The descriptors are closed and the vector cleared whether or not sendmsg worked, so the child
  // can refill the batch.
  for (int fd : fds) ::close(fd);
  fds.clear();
  return ok;
}

std::vector<UniqueFd> Connect(vqm::testsupport::Sandbox& box,
                              std::optional<vqm::testsupport::Credentials> who, int count) {
  std::vector<UniqueFd> out;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return out;
  UniqueFd mine(pair[0]), theirs(pair[1]);
  vqm::testsupport::RunOptions options;
  options.credentials = who;
  int send = theirs.get();
  // The child connects inside and passes the sockets out in batches; the
  // pair's buffer holds them until the child is done.
  box.Run(
      [send, count] {
        std::vector<int> batch;
        for (int i = 0; i < count; ++i) {
          int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_un addr{};
          addr.sun_family = AF_UNIX;
          std::strcpy(addr.sun_path, vqm::paths::kDefaultSocket);
          if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return 1;
          batch.push_back(fd);
          // With count 450 the child sends batches of 200, 200 and then the remaining 50. Exit
          // status 1 means a socket or connect failed; 2 means a send failed.
          if (batch.size() == kBatch && !PassAndClose(send, batch)) return 2;
        }
        return batch.empty() || PassAndClose(send, batch) ? 0 : 2;
      },
      options);
  theirs = UniqueFd();
  for (;;) {
    FdMessage m;
    // The reads do not block, so only messages already queued when box.Run returns are collected.
    // The loop stops at the first empty read or at one without SCM_RIGHTS, so on a partial failure
    // the batches already passed are still returned.
    if (::recvmsg(mine.get(), &m.msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) != 1) break;
    cmsghdr* cm = CMSG_FIRSTHDR(&m.msg);
    if (!cm || cm->cmsg_type != SCM_RIGHTS) break;
    // The count is the header's length past its empty size; with a 4-byte int, a full batch has
    // cmsg_len CMSG_LEN(800), and 800 / 4 gives 200.
    size_t n = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
      out.emplace_back(fd);
    }
  }
  return out;
}

}  // namespace

UniqueFd ConnectInside(vqm::testsupport::Sandbox& box,
                       std::optional<vqm::testsupport::Credentials> who) {
  std::vector<UniqueFd> fds = Connect(box, who, 1);
  // An empty result, when the child could not connect, gives an invalid descriptor.
  return fds.empty() ? UniqueFd() : std::move(fds[0]);
}

std::vector<UniqueFd> ConnectManyInside(vqm::testsupport::Sandbox& box, int count) {
  return Connect(box, std::nullopt, count);
}

std::string StartReply::guid() const {
  return qmproto::SessionIdentifierText(identifier.value_or(""));
}

TestClient::TestClient(vqm::testsupport::Sandbox& box,
                       std::optional<vqm::testsupport::Credentials> who) {
  UniqueFd fd = ConnectInside(box, who);
  if (!fd) return;
  uint32_t word = kLRPC2ProtocolVersion, answer = 0;
  // The version goes out as a raw 4-byte word, and the answer must equal the accept word. A short
  // write, a short read or any other answer returns with nothing attached, so connected() reports
  // false.
  if (::write(fd.get(), &word, 4) != 4 || ::read(fd.get(), &answer, 4) != 4 ||
      answer != kLRPC2HandshakeAccept)
    return;
  int code = 0;
  LRPC2Connection* c = LRPC2ConnectionFromFd(fd.release(), &kQmMessageTable, &code);
  if (c) client_.Attach(LRPC2ConnectionPtr(c));
}

LRPC2MessagePtr TestClient::Transact(LRPC2Message* request, int* code) {
  return client_.Transact(request, 10, code);
}

int32_t TestClient::Status(LRPC2MessagePtr request) {
  int code = 0;
  LRPC2MessagePtr reply = Transact(request.get(), &code);
  // A transport failure returns the negated code; a reply without a readable leading int32 returns
  // -1000.
  if (!reply) return -code;
  qmproto::Reader r(reply.get());
  int32_t status = r.Int32();
  return r.ok() ? status : -1000;
}

StartReply TestClient::Start(const std::string& user, const std::vector<std::string>& argv,
                             const std::string& forwarded) {
  qmproto::Builder b(kMsgQMSessionStart11);
  b.Int32(::getpid()).Int32(::getppid()).Int32(::getpid()).Int32(::getpid());
  b.String(user).String("/dev/pts/7").String("pts/7").String("10.1.2.3").String("client.example");
  // The argument count is written before the argv strings it counts.
  b.String("xterm").Bool(false).String(forwarded).String("").Int32(
      static_cast<int32_t>(argv.size()));
  for (const auto& a : argv) b.String(a);
  b.UInt64(0);
  LRPC2MessagePtr request = b.Finish();
  StartReply out;
  LRPC2MessagePtr reply = Transact(request.get(), &out.code);
  if (!reply) return out;
  qmproto::Reader r(reply.get());
  out.audit = r.Bool();
  out.status = r.Int32();
  // Identifier and token follow only when audit is true; a short reply or trailing bytes set code
  // to -1.
  if (out.audit) {
    out.identifier = r.Blob();
    out.token = r.Blob();
  }
  if (!r.ok() || !r.AtEnd()) out.code = -1;
  return out;
}

int32_t TestClient::Resume(const StartReply& session) {
  // A missing identifier or token is sent as an empty blob.
  return Resume(session.identifier.value_or(""), session.token.value_or(""));
}

int32_t TestClient::Resume(const std::string& identifier, const std::string& token) {
  qmproto::Builder b(kMsgQMSessionResume4);
  b.Blob(identifier.data(), identifier.size()).String("/dev/pts/7").Int32(::getpid());
  b.Blob(token.data(), token.size()).Int32(::getpid());
  return Status(b.Finish());
}

int32_t TestClient::Data(int32_t wire, const std::string& bytes) {
  qmproto::Builder b(kMsgQMSessionData2);
  // Data and Window share one counter: starting at 1, a Data and then a Window send 1 and 2,
  // leaving next_sequence() at 3.
  b.Int32(wire).Blob(bytes.data(), bytes.size()).UInt64(sequence_++);
  return Status(b.Finish());
}

int32_t TestClient::Window(int32_t cols, int32_t rows) {
  qmproto::Builder b(kMsgQMSessionWSizeChange2);
  b.Int32(cols).Int32(rows).Int32(0).Int32(0).UInt64(sequence_++);
  return Status(b.Finish());
}

int32_t TestClient::Pgid(int32_t pgid) {
  LRPC2MessagePtr request = qmproto::Builder(kMsgQMSessionPGID).Int32(pgid).Finish();
  int code = 0;
  // Any reply counts as success; its content is not read.
  return Transact(request.get(), &code) ? 0 : -code;
}

int32_t TestClient::End() {
  LRPC2MessagePtr request = qmproto::Builder(kMsgQMSessionEnd).UInt64(0).Finish();
  int code = 0;
  return Transact(request.get(), &code) ? 0 : -code;
}

int32_t TestClient::Ping() {
  LRPC2MessagePtr request = qmproto::Builder(kMsgQMPing).Finish();
  int code = 0;
  return Transact(request.get(), &code) ? 0 : -code;
}

}  // namespace qmd::testing
