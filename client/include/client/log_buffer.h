// The client log: messages of the procedural client code (audit policy,
// client context) collected as records of one LRPC2 message and shipped to
// the audit daemon, which keeps the central log.
//
// When the daemon cannot be reached or refuses the message, every record it
// held is written to a local emergency log instead (a SimpleLog built from a
// destination text), and from then on each message goes there directly: the
// daemon being gone costs no record that a local log could take.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/simple_log.h"
#include "lrpc2/connection.h"
#include "lrpc2/message.h"

struct LogBufferConfig {
  std::string identity;  // the process name carried by every record
  // Emergency log: nullopt or "syslog" discard; "file /abs/path" appends to
  // that (existing) file; a facility name logs to syslog with it.
  std::optional<std::string> destination;
  int level = SL_INFO;  // SimpleLog levels; lower levels are ignored
  std::string socketPath;
  int connectTimeout = 5;  // seconds
  int sendTimeout = 300;   // seconds
  // The catalogue the record message is built with; must outlive the
  // buffer. `messageType` is its ControlLog2 row.
  const LRPC2MessageTable* table = nullptr;
  uint32_t messageType = 107;
};

// One buffered message, as it travels in the record message.
struct LogRecord {
  uint32_t time = 0;  // seconds since the epoch, low 32 bits
  std::string identity;
  int32_t pid = 0;
  int32_t level = 0;
  std::string file;
  int32_t line = 0;
  std::string function;
  std::string text;  // at most kLogRecordTextMax characters
};
inline constexpr size_t kLogRecordTextMax = 510;

class LogBuffer {
 public:
  explicit LogBuffer(LogBufferConfig config);
  ~LogBuffer();  // closes the connection; pending records are dropped
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;

  // Buffers one message (or writes it to the emergency log once that is
  // active). With send-at-once set, sends at once. Returns 0, or the code
  // of a failed send; never throws.
  int Log(int level, const char* file, int line, const char* function, const char* fmt, ...)
      __attribute__((format(printf, 6, 7)));
  int LogV(int level, const char* file, int line, const char* function, const char* fmt,
           va_list ap);

  // Sets send-at-once and sends what is pending.
  int Flush();
  // Sends the pending records now. 0 when nothing was pending or the daemon
  // took them; otherwise the transport (400..418) or codec (200..205) code,
  // after every record went to the emergency log.
  int Send();

  bool IsEnabled(int level) const { return level >= config_.level; }
  size_t pending() const { return pending_.size(); }
  bool emergencyActive() const { return emergency_ != nullptr; }
  const LogBufferConfig& config() const { return config_; }

 private:
  int SendFailed(int code, int level, const std::string& text);
  void ConfigureEmergencyLog();
  void Replay();

  LogBufferConfig config_;
  std::vector<LogRecord> pending_;
  LRPC2ConnectionPtr connection_;
  bool sendAtOnce_ = false;
  std::unique_ptr<SimpleLog> emergency_;
};

// The record message for `records` followed by the closing record (time 0,
// absent texts, zeros). Null with *code set when it cannot be built.
LRPC2MessagePtr BuildLogMessage(const std::vector<LogRecord>& records,
                                const LRPC2MessageTable* table, uint32_t type, int* code);

// The emergency logger for a destination text. Problems are reported into
// the logger that results, as the destination rules say; `identity` names
// the lines.
std::unique_ptr<SimpleLog> CreateEmergencyLog(const std::optional<std::string>& destination,
                                              const std::string& identity);

// Level number of a level name, ignoring case: TRACE 0, DEBUG 1, INFO 2,
// WARN/WARNING 3, ERROR 4; any other text 2.
int LogLevelFromName(const std::string& name);
