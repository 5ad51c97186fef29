// The do-nothing backend: every operation succeeds and records nothing.
#include "backend.h"

// Every argument is ignored and each session is reported as audited (BE_OPEN_AUDIT), though
// nothing is recorded.
int QmshBackend::Open(int, const std::string&, const std::string&, const std::string&, int, char**,
                      char**) {
  return BE_OPEN_AUDIT;
}

int QmshBackend::SendData(int streamId, const char*, size_t) {
  // Stream ids 1 through 5 (BE_DATA to BE_PGID) succeed without sending anything; any other id
  // returns 2.
  return streamId >= BE_DATA && streamId <= BE_PGID ? 0 : 2;
}

int QmshBackend::Ping() { return 0; }
int QmshBackend::EndSession() { return 0; }
int QmshBackend::Flush() { return 0; }
// As a backend that waits for each answer, posting the buffers is just a flush.
int QmshBackend::PostBuffered() { return Flush(); }
bool QmshBackend::HasBufferedData() { return false; }
int QmshBackend::GetAuditLevel(const std::string&) { return 0; }
bool QmshBackend::IsUserAlwaysPermittedLogin(const std::string&) { return false; }
std::optional<std::string> QmshBackend::GetSessionIdentifier() { return std::nullopt; }
// -1 means no answers are outstanding, so the relay has no descriptor to watch.
int QmshBackend::ReplyFd() { return -1; }
int QmshBackend::TakeReplies() { return 0; }
bool QmshBackend::HasQueuedData() { return false; }
int QmshBackend::SendQueuedData() { return 0; }
void QmshBackend::ShareConnection(bool) {}
