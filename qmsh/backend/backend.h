// The audit backend as the front end and the relay see it. The base class
// records nothing, so a session can run end to end before any daemon exists.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Stream ids of SendData.
enum BackendStream : int {
  BE_DATA = 1,      // child's standard output
  BE_DATA_IN = 2,   // input typed by the user
  BE_DATA_ERR = 3,  // child's error output
  BE_WINSIZE = 4,   // struct winsize, 8 bytes
  BE_PGID = 5,      // no data; the process group travels in `length`
};

// Results of Open.
enum BackendOpenResult : int {
  BE_OPEN_AUDIT = 0,
  BE_OPEN_SKIP = 1,
  BE_OPEN_NO_COMM = 2,
  BE_OPEN_DISK_FULL = 3,
  BE_OPEN_SPOOL_LIMIT = 4,
};

class QmshBackend {
 public:
  virtual ~QmshBackend() = default;
  virtual int Open(int sessionId, const std::string& tty, const std::string& loginTty,
                   const std::string& shellName, int argc, char** argv, char** envp);
  // 0 success, 2 failure; an unknown stream id returns 2 and sends nothing.
  virtual int SendData(int streamId, const char* data, size_t length);
  virtual int Ping();
  virtual int EndSession();
  virtual int Flush();
  // Flush without waiting for the answers, which the relay takes later
  // (TakeReplies); a backend that waits for each answer just flushes.
  virtual int PostBuffered();
  virtual bool HasBufferedData();
  virtual int GetAuditLevel(const std::string& user);
  virtual bool IsUserAlwaysPermittedLogin(const std::string& user);
  virtual std::optional<std::string> GetSessionIdentifier();
  // A backend that sends without waiting for each answer: the descriptor
  // the relay watches for answers while some are outstanding (-1 when none
  // is), and the call that takes those that arrived (0, or 2 when data was
  // lost on the way).
  virtual int ReplyFd();
  virtual int TakeReplies();
  // Data held back to be sent in larger messages, and the call that sends
  // it; the relay makes it before it waits.
  virtual bool HasQueuedData();
  virtual int SendQueuedData();
  // Before a session is opened: lends the daemon connection to the short
  // exchanges of the start-up (the ping, the password entry, the client
  // log), so they need no connection of their own, and takes it back.
  virtual void ShareConnection(bool share);
};
