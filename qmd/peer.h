// A scriptable stand-in for the audit daemon's side of LRPC2.
//
// QmdPeer accepts connections on a local stream socket, answers the
// handshake and every request the shell and its tools send, records each
// request frame in memory and, given a spool directory, writes what a session
// recorded to files that tests read back. A PeerScript decides how it
// answers, including the faults a real daemon can show: a refused or stalled
// handshake, an identity challenge before every reply, replies with a wrong
// magic, cut off in the middle, or never sent.
//
// The peer serves each connection on its own thread, so the shell's session
// connection and its one-shot requests can be open at the same time. It runs
// inside a test process (threads) or as the `qmd` program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lrpc2/message.h"
#include "vqm/unique_fd.h"

namespace qmd {

// How the peer answers the client's protocol word.
enum class HandshakeMode {
  kAccept,   // answer 1
  kClose,    // close the connection without answering
  kAnswer2,  // answer 2 (the client gives up with 406)
  kStall,    // never answer; hold the connection until the client leaves
};

// What happens instead of a normal reply.
enum class ReplyFault {
  kNone,
  kStall,          // never reply; hold the connection until the client leaves
  kWrongMagic,     // a reply whose header magic is not the protocol's
  kCloseMidReply,  // send the first half of the reply frame, then close
  kClose,          // close without replying
  kGarbage,        // bytes that are no frame at all
  kWrongType,      // a well-formed reply of another message type
  kHugeLength,     // a header announcing a frame of nearly 4 GiB
};

// The second blob of a session-start reply (the resume token).
enum class SecondBlob { kNormal, kEmpty, kAbsent };

// A fault applied to requests of one type: from its `from`-th occurrence on
// (counted over all connections, 1-based), for `times` requests (0: all).
struct FaultRule {
  uint16_t type = 0;
  ReplyFault action = ReplyFault::kNone;
  int from = 1;
  int times = 0;
};

struct PeerScript {
  HandshakeMode handshake = HandshakeMode::kAccept;
  // Send an empty _ProcessAuthChallenge2 before every reply and expect the
  // client's empty answer of the same type.
  bool challenge = false;
  // Status of session-start, resume, data and window-size replies.
  int32_t status = 0;
  // Audit decision of session-start replies.
  bool audit = true;
  SecondBlob secondBlob = SecondBlob::kNormal;
  // Session identifier bytes handed out at session start; empty: generated.
  std::string identifier;
  int32_t auditLevel = 0;
  bool alwaysPermitted = false;
  int32_t runLevel = 3;
  // Shell field of passwd replies; empty: the peer's own passwd database
  // (an unknown uid is then answered "not found").
  std::string passwdShell;
  // Answer every passwd request with an entry whose shell field is empty (a
  // daemon that knows the user but no shell); overrides passwdShell.
  bool passwdShellEmpty = false;
  std::vector<FaultRule> faults;

  // Applies one "key=value" setting (the `qmd` program's --set):
  //   handshake=accept|close|answer2|stall   challenge=BOOL   status=N
  //   audit=BOOL   second-blob=normal|empty|absent   identifier=HEX
  //   audit-level=N   always-permitted=BOOL   run-level=N   passwd-shell=PATH
  //   passwd-shell-empty=BOOL
  //   fault=TYPE:stall|wrong-magic|close-mid-reply|close|garbage|wrong-type|
  //         huge-length[@FROM[xTIMES]]
  // BOOL is true/false/1/0/yes/no. False with *error set on bad input; the
  // script is then unchanged.
  bool Set(std::string_view assignment, std::string* error);
};

// One request as it arrived.
struct ReceivedRequest {
  uint16_t type = 0;
  int connection = 0;                // 1-based number of the accepted connection
  std::vector<unsigned char> frame;  // the whole frame, header included
};

class QmdPeer {
 public:
  // `spoolDir` empty: nothing is written to disk. Otherwise the directory
  // must exist; each audited session gets a subdirectory named by its GUID
  // text with the files "start", "events" and "stream<wire type>", and client
  // log records are appended to "client.log" there (see peer.cc).
  explicit QmdPeer(PeerScript script = {}, std::string spoolDir = {});
  ~QmdPeer();  // Stop()
  QmdPeer(const QmdPeer&) = delete;
  QmdPeer& operator=(const QmdPeer&) = delete;

  // Creates a listening socket at `path` (replacing a stale socket file, but
  // never another kind of file), mode 0666 so any user's shell can connect,
  // and starts serving it. False with *error on failure. The socket file is
  // removed again by Stop.
  bool Listen(const std::string& path, std::string* error);
  // Starts serving a socket that is already bound and listening; the peer
  // owns `listenerFd` from now on. False with *error (and `listenerFd`
  // closed) when the accept loop cannot be set up; the peer then serves
  // nothing and Stop returns at once.
  bool Serve(int listenerFd, std::string* error);
  // Stops accepting, ends every connection and joins every thread.
  // Idempotent; a stopped peer does not serve again.
  void Stop();

  // Changes the script while the peer runs; takes effect at the next
  // handshake or request.
  void Update(const std::function<void(PeerScript&)>& change);

  // Every request frame received so far, oldest first (answers to identity
  // challenges excluded; see challengeAnswers()).
  std::vector<ReceivedRequest> Requests() const;
  // Waits until at least `count` requests of `type` arrived; false at the
  // deadline.
  bool WaitForRequests(uint16_t type, size_t count, std::chrono::milliseconds timeout) const;
  // Connections accepted so far.
  int connections() const;
  // Empty type-3 answers received to the peer's challenges.
  int challengeAnswers() const;

 private:
  struct Connection;
  struct Session;

  void AcceptLoop();
  void StartConnection(vqm::UniqueFd fd);
  void ServeOne(Connection& c);
  void ReapFinished();
  // The reply to one request (null when it cannot be built), with the
  // request's effect on the recorded sessions.
  LRPC2MessagePtr Answer(Connection& c, uint16_t type, LRPC2Message* request,
                         const PeerScript& script);
  LRPC2MessagePtr StartSession(Connection& c, LRPC2Message* request, const PeerScript& script);
  LRPC2MessagePtr PasswdReply(uint16_t type, uint32_t uid, const PeerScript& script);
  void ClientLog(LRPC2Message* request);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  PeerScript script_;
  std::string spoolDir_;
  std::string socketPath_;  // removed by Stop when Listen created it
  vqm::UniqueFd listenFd_;
  vqm::UniqueFd wakeFd_;  // eventfd that ends the accept loop
  bool stopping_ = false;
  std::thread acceptThread_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::vector<ReceivedRequest> requests_;
  std::map<uint16_t, int> seen_;                              // occurrences per request type
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // by identifier bytes
  int connectionCount_ = 0;
  int challengeAnswers_ = 0;
  uint32_t nextIdentifier_ = 1;
};

// Names of wire values for messages and texts ("stall", "wrong-magic", ...).
std::string_view ReplyFaultName(ReplyFault fault);

}  // namespace qmd
