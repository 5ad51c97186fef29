// A small procedural logger writing one line per message to syslog, to an
// existing file, or nowhere. The shell's own log ("vqm.qmsh" on LOG_AUTH) is
// one of these.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>

#include "vqm/unique_fd.h"

enum SimpleLogLevel : int {
  SL_TRACE = 0,
  SL_DEBUG = 1,
  SL_INFO = 2,
  SL_WARNING = 3,
  SL_ERROR = 4,
  SL_FATAL = 5,
};

enum SimpleLogResult : int {
  SL_OK = 0,
  SL_NOT_ABSOLUTE = 100,
  SL_NO_MEMORY = 101,
  SL_ERRNO = 102,
};

extern const char* const LEVEL_NAMES[6];

// Text of a result code; null for an unknown code.
const char* SimpleLogResultText(int code);

class SimpleLog {
 public:
  enum Kind : int { kFile = 0, kSyslog = 1, kDiscard = 2 };

  static std::unique_ptr<SimpleLog> CreateDiscard();
  // openlog(identity, LOG_PID|LOG_ODELAY|extraOptions, facility).
  static std::unique_ptr<SimpleLog> CreateSyslog(const std::string& identity, int facility,
                                                 int extraOptions = 0);
  // A syslog logger that leaves the process's openlog() state alone: it
  // sends its lines (identity, pid, facility) over a socket of its own, so a
  // second syslog logger in a process never renames or closes the first
  // one's lines. Lines are lost only when the system log itself is absent.
  static std::unique_ptr<SimpleLog> CreateSyslogSocket(const std::string& identity, int facility);
  // Appends to an existing file; code 100 for a relative path, 102 when
  // open fails, 101 when the logger cannot be allocated.
  static int CreateFile(const std::string& identity, const std::string& path,
                        std::unique_ptr<SimpleLog>* out);
  ~SimpleLog();
  SimpleLog(const SimpleLog&) = delete;
  SimpleLog& operator=(const SimpleLog&) = delete;

  // Returns the previous level; a level outside 0..5 changes nothing.
  int SetLevel(int level);
  int level() const { return level_; }
  bool IsEnabled(int level) const { return level >= level_ && level < 6; }
  int Log(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  int LogV(int level, const char* fmt, va_list ap);
  Kind kind() const { return kind_; }

 private:
  struct Key {};  // only the factories construct loggers

 public:
  SimpleLog(Key, Kind kind, std::string identity);

 private:
  int SendToSyslogSocket(int level, const char* text);

  Kind kind_;
  std::string identity_;
  int level_ = SL_INFO;
  vqm::UniqueFd fd_;  // kFile; kSyslog from CreateSyslogSocket (connected on first use)
  bool opened_ = false;
  bool ownSocket_ = false;
  int facility_ = 0;
};

// Name of this process from /proc/self/stat ("unknown" when unreadable).
std::string ProcessName();
// The command name of process `pid`: the text between the first "(" and the
// next ")" of its stat file (all of it when there is no "("), at most 255
// characters; "unknown" when the file cannot be read.
std::string ProcessCommandName(int pid);
