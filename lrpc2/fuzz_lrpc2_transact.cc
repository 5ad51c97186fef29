// libFuzzer target: arbitrary bytes as the daemon's side of one transaction
// (replies, identity challenges, garbage), fed over a socketpair whose peer
// end is shut after the bytes, so every read ends in data or end of file.
// A drain thread reads what the client sends (request, challenge answers) as
// the daemon would, so no send waits on a full socket buffer.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "lrpc2/connection.h"
#include "testing/lrpc2_testing.h"

namespace {

// Large enough for any input libFuzzer is given here, small enough to fit
// the socket buffer without a reader on the other side.
constexpr size_t kMaxInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using lrpc2_testing::kTable;
  if (size > kMaxInput) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  const int bufferSize = 4 * kMaxInput;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);

  int code = 0;
  LRPC2ConnectionPtr conn(LRPC2ConnectionFromFd(sv[0], &kTable, &code));
  if (!conn) std::abort();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = send(sv[1], data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  shutdown(sv[1], SHUT_WR);
  std::thread drain([fd = sv[1]] {
    char sink[4096];
    while (read(fd, sink, sizeof sink) > 0) {
    }
  });

  int status = 0;
  LRPC2MessagePtr request(LRPC2MsgCreate(lrpc2_testing::kTypeData, &kTable, 8, &status));
  LRPC2MsgAddInt32(request.get(), 1);
  LRPC2MsgAddBlob(request.get(), "abc", 3);
  LRPC2MsgComplete(request.get());
  LRPC2MessagePtr reply(LRPC2Transact(conn.get(), request.get(), 1, &code));
  if (reply) {
    if (code != 0) std::abort();
    lrpc2_testing::WalkAllFields(reply.get(), false);
  } else if (LRPC2ErrorText(code) == nullptr) {
    std::abort();
  }
  conn.reset();  // end of file for the drain thread
  drain.join();
  close(sv[1]);
  return 0;
}
