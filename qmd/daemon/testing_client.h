// Test-only: a client of the daemon under test that lives in the test
// process although the daemon's socket exists only inside the sandbox. A
// child inside the sandbox (as any uid) connects and hands the socket over,
// so the peer credentials the daemon sees are the child's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qmproto/client.h"
#include "testsupport/process.h"
#include "testsupport/sandbox.h"
#include "testsupport/unique_fd.h"

namespace qmd::testing {

// A socket connected to the daemon inside `box` (no handshake yet), or an
// invalid one when the child could not connect.
vqm::testsupport::UniqueFd ConnectInside(vqm::testsupport::Sandbox& box,
                                         std::optional<vqm::testsupport::Credentials> who = {});
// `count` such sockets, made by one child; fewer when connecting failed.
std::vector<vqm::testsupport::UniqueFd> ConnectManyInside(vqm::testsupport::Sandbox& box,
                                                          int count);

// What a session-start reply said.
struct StartReply {
  int code = 0;  // transport code; the rest is valid when 0
  bool audit = false;
  int32_t status = -1;
  std::optional<std::string> identifier, token;
  std::string guid() const;
};

// A protocol client over a connection made by ConnectInside, with one
// method per request. Transport failures come back as the negated
// transport code (e.g. -404 when the daemon closed the connection).
class TestClient {
 public:
  // Connects and performs the handshake; connected() tells whether it worked.
  explicit TestClient(vqm::testsupport::Sandbox& box,
                      std::optional<vqm::testsupport::Credentials> who = {});
  bool connected() const { return client_.connected(); }

  StartReply Start(const std::string& user, const std::vector<std::string>& argv = {"-veltraneqm"},
                   const std::string& forwarded = "");
  int32_t Resume(const StartReply& session);
  int32_t Resume(const std::string& identifier, const std::string& token);
  int32_t Data(int32_t wire, const std::string& bytes);
  int32_t Window(int32_t cols, int32_t rows);
  int32_t Pgid(int32_t pgid);
  int32_t End();
  int32_t Ping();
  // The number the next Data or Window gets; a shell's numbering goes on
  // across its connections, so a client standing for the same shell on a
  // new connection continues from the last one's.
  uint64_t next_sequence() const { return sequence_; }
  void set_next_sequence(uint64_t next) { sequence_ = next; }
  // Any request; the reply (null on failure, *code set).
  LRPC2MessagePtr Transact(LRPC2Message* request, int* code);

 private:
  int32_t Status(LRPC2MessagePtr request);
  qmproto::Client client_;
  uint64_t sequence_ = 1;
};

}  // namespace qmd::testing
