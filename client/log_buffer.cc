// The client log buffer: records batched in one message to the daemon, and
// the emergency log that takes over when the daemon cannot.
#include "client/log_buffer.h"

#include "client/client_context.h"

#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iterator>

namespace {

// One syslog facility a destination text may name; the match in CreateEmergencyLog is exact and
// case-sensitive, so "Auth" is not found and falls through to the discard logger.
struct Facility {
  const char* name;
  int value;
};

// "security" is a second name for LOG_AUTH, so both texts give auth-facility lines.
constexpr Facility kFacilities[] = {
    {"auth", LOG_AUTH},     {"cron", LOG_CRON},         {"daemon", LOG_DAEMON},
    {"kern", LOG_KERN},     {"lpr", LOG_LPR},           {"mail", LOG_MAIL},
    {"news", LOG_NEWS},     {"security", LOG_AUTH},     {"syslog", LOG_SYSLOG},
    {"user", LOG_USER},     {"uucp", LOG_UUCP},         {"local0", LOG_LOCAL0},
    {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2},     {"local3", LOG_LOCAL3},
    {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},     {"local6", LOG_LOCAL6},
    {"local7", LOG_LOCAL7}, {"authpriv", LOG_AUTHPRIV}, {"ftp", LOG_FTP},
};

constexpr const char kFilePrefix[] = "file ";

// A null pointer instead of the text lets the closing record carry absent strings rather than
// empty ones.
const char* OrAbsent(const std::string& s, bool present) { return present ? s.c_str() : nullptr; }

// Adds one record; `closing` writes the closing record's absent texts.
int AddRecord(LRPC2Message* msg, const LogRecord& r, bool closing) {
  // Only the first failing add's code is kept; the later adds still run, and the caller drops the
  // message on any nonzero result.
  int code = 0;
  auto add = [&](int c) {
    if (code == 0) code = c;
  };
  add(LRPC2MsgAddUInt32(msg, r.time));
  add(LRPC2MsgAddString(msg, OrAbsent(r.identity, !closing)));
  add(LRPC2MsgAddInt32(msg, r.pid));
  add(LRPC2MsgAddInt32(msg, r.level));
  add(LRPC2MsgAddString(msg, OrAbsent(r.file, !closing)));
  add(LRPC2MsgAddInt32(msg, r.line));
  add(LRPC2MsgAddString(msg, OrAbsent(r.function, !closing)));
  add(LRPC2MsgAddString(msg, OrAbsent(r.text, !closing)));
  return code;
}

}  // namespace

// Unknown names fall back to INFO rather than failing; FATAL has no name here, so "fatal" also
// gives INFO.
int LogLevelFromName(const std::string& name) {
  static constexpr struct {
    const char* name;
    int level;
  } kNames[] = {{"TRACE", SL_TRACE},  {"DEBUG", SL_DEBUG},     {"INFO", SL_INFO},
                {"WARN", SL_WARNING}, {"WARNING", SL_WARNING}, {"ERROR", SL_ERROR}};
  for (const auto& n : kNames)
    if (::strcasecmp(name.c_str(), n.name) == 0) return n.level;
  return SL_INFO;
}

std::unique_ptr<SimpleLog> CreateEmergencyLog(const std::optional<std::string>& destination,
                                              const std::string& identity) {
  // An absent destination and the plain word "syslog" both give the discard logger, not a
  // system-log one.
  if (!destination || *destination == "syslog") return SimpleLog::CreateDiscard();
  const std::string& d = *destination;
  // "file /var/x.log" gives the path "/var/x.log"; the path starts right after the single space of
  // the prefix.
  if (d.compare(0, sizeof kFilePrefix - 1, kFilePrefix) == 0) {
    std::string path = d.substr(sizeof kFilePrefix - 1);
    std::unique_ptr<SimpleLog> log;
    int rc = SimpleLog::CreateFile(identity, path, &log);
    if (rc == SL_OK) return log;
    // The file is root's (a user's shell cannot write it) or missing: the
    // records go to the system log instead, which takes every user's lines
    // and names their sender, rather than being dropped unseen. The line
    // saying so is a warning, so that it shows at the log's usual levels.
    log = SimpleLog::CreateSyslogSocket(identity, LOG_AUTH);
    // The result text may be null for an unknown code, hence the empty fallback in the line below.
    const char* text = SimpleLogResultText(rc);
    log->Log(SL_WARNING, "Failed to open file log '%s': %s", path.c_str(), text ? text : "");
    return log;
  }
  // A logger of its own, so the process's own syslog identity (the shell
  // log's "vqm.qmsh") stays as it is.
  for (const Facility& f : kFacilities)
    if (d == f.name) return SimpleLog::CreateSyslogSocket(identity, f.value);
  // Neither a file nor a known facility: records are discarded, and only this warning is left in
  // the discard logger.
  auto log = SimpleLog::CreateDiscard();
  log->Log(SL_WARNING, "Illegal value for log destination '%s': Illegal syslog facility name",
           d.c_str());
  return log;
}

LRPC2MessagePtr BuildLogMessage(const std::vector<LogRecord>& records,
                                const LRPC2MessageTable* table, uint32_t type, int* code) {
  *code = 0;
  // Records are added in order and the closing record goes last, so the daemon reads records up to
  // that record.
  LRPC2MessagePtr msg(LRPC2MsgCreate(type, table, kLRPC2HeaderSize, code));
  if (!msg) return nullptr;
  for (const LogRecord& r : records) {
    if ((*code = AddRecord(msg.get(), r, false)) != 0) return nullptr;
  }
  if ((*code = AddRecord(msg.get(), LogRecord{}, true)) != 0) return nullptr;
  if ((*code = LRPC2MsgComplete(msg.get())) != 0) return nullptr;
  return msg;
}

LogBuffer::LogBuffer(LogBufferConfig config) : config_(std::move(config)) {}

LogBuffer::~LogBuffer() = default;

int LogBuffer::Log(int level, const char* file, int line, const char* function, const char* fmt,
                   ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = LogV(level, file, line, function, fmt, ap);
  va_end(ap);
  return rc;
}

int LogBuffer::LogV(int level, const char* file, int line, const char* function, const char* fmt,
                    va_list ap) {
  // Filtered before formatting, so a message below the level costs nothing and never becomes
  // pending.
  if (!IsEnabled(level)) return 0;
  // One byte more than the record limit for the terminator: a 600-character message is kept as its
  // first 510.
  char text[kLogRecordTextMax + 1];
  std::vsnprintf(text, sizeof text, fmt, ap);
  // Once a send has failed, messages skip the record buffer and the daemon entirely.
  if (emergency_) {
    emergency_->Log(level, "%s", text);
    return 0;
  }
  LogRecord r;
  // Cut to 32 bits to match the record's wire field.
  r.time = static_cast<uint32_t>(std::time(nullptr));
  r.identity = config_.identity;
  r.pid = static_cast<int32_t>(::getpid());
  r.level = level;
  r.file = file ? file : "";
  r.line = line;
  r.function = function ? function : "";
  r.text = text;
  pending_.push_back(std::move(r));
  return sendAtOnce_ ? Send() : 0;
}

int LogBuffer::Flush() {
  sendAtOnce_ = true;
  return Send();
}

int LogBuffer::Send() {
  // Nothing pending means no connect at all and a result of 0.
  if (pending_.empty()) return 0;
  int code = 0;
  // Built before connecting; a codec failure leaves msg null and its code in `code`, which the
  // break and the failure branch below then report.
  LRPC2MessagePtr msg = BuildLogMessage(pending_, config_.table, config_.messageType, &code);
  for (bool retried = false;; retried = true) {
    // A connection kept from the process's last exchange with the daemon
    // saves a connect and a handshake; one the daemon has closed since is
    // replaced once.
    bool reused = false;
    // A connection the buffer still holds from an earlier send is used as it is; `reused` then
    // stays false, so a failure on it is not retried.
    if (!connection_) {
      int connectCode = 0;
      connection_ = TakeDaemonConnection(config_.socketPath, config_.connectTimeout,
                                         config_.sendTimeout, &reused, &connectCode);
      if (!connection_) {
        const char* why = LRPC2ErrorText(connectCode);
        return SendFailed(connectCode, SL_DEBUG,
                          "Failed to open logging connection to qmd through '" +
                              config_.socketPath + "': " + (why ? why : "unknown error"));
      }
    }
    if (msg) {
      LRPC2MessagePtr reply(
          LRPC2Transact(connection_.get(), msg.get(), config_.sendTimeout, &code));
    }
    // Only a reused kept connection whose failure reads as stale gets a second pass, and `retried`
    // limits that to one; any other outcome leaves the loop.
    if (code == 0 || !msg || !reused || retried || !IsStaleConnectionCode(code)) break;
    // Dropping the stale connection makes the next pass call TakeDaemonConnection again.
    connection_.reset();
  }
  if (code != 0) {
    connection_.reset();
    const char* why = LRPC2ErrorText(code);
    // A transport code has text from LRPC2ErrorText, a codec code from LRPC2MsgErrorText.
    if (!why) why = LRPC2MsgErrorText(code);
    return SendFailed(code, SL_WARNING,
                      std::string("Failed to send log message: ") + (why ? why : "unknown error"));
  }
  pending_.clear();
  // With keeping on, the connection goes back to the process-wide keeping for the next exchange;
  // otherwise the buffer holds it for its own later sends.
  if (KeepingDaemonConnection()) ReturnDaemonConnection(config_.socketPath, std::move(connection_));
  return 0;
}

// The failure line is written first, then the pending records in order, so the emergency log reads
// cause before content; clearing afterwards keeps a record from being replayed twice.
int LogBuffer::SendFailed(int code, int level, const std::string& text) {
  ConfigureEmergencyLog();
  emergency_->Log(level, "%s", text.c_str());
  Replay();
  pending_.clear();
  return code;
}

// Created at most once; its level copies the buffer's, so the emergency log filters exactly as the
// buffer did.
void LogBuffer::ConfigureEmergencyLog() {
  if (emergency_) return;
  emergency_ = CreateEmergencyLog(config_.destination, config_.identity);
  emergency_->SetLevel(config_.level);
}

// Only level and text are passed on; the record's time, file, line and function are not written.
void LogBuffer::Replay() {
  for (const LogRecord& r : pending_) emergency_->Log(r.level, "%s", r.text.c_str());
}
