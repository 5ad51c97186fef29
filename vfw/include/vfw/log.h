// The framework logger: a tree of named loggers (dotted names) configured
// from the global properties. Lines that pass a logger's level go to syslog
// synchronously; lines that pass its ring level are also kept in the
// in-memory ring (CircularBuffer).
#pragma once

#include <atomic>
#include <cstdarg>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

namespace vfw {

enum LogLevel : int {
  TRACE = 0,
  DEBUG = 1,
  DIAG = 2,
  INFO = 3,
  WARN = 4,
  ERROR = 5,
  FATAL = 6,
  DISABLED = 7,
};

// Case-insensitive property map, as handed out by Properties::propertySet.
struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using PropertyMap = std::map<std::string, std::string, CaseLess>;

// Level name ("TRACE" ... "DISABLED"); "INFO" outside the table.
const char* LevelName(int level);
// Parses a level name ignoring case; empty text is INFO. False when illegal.
bool ParseLevel(const std::string& text, int* level);

class Logger {
 public:
  using Ptr = std::shared_ptr<Logger>;

  // Looks up (creating, with every setting inherited) the logger `name`.
  // The root logger has the empty name.
  static Ptr Get(const std::string& name);

  // Re-reads every logging property: "log", "log.*", "logger.facility*",
  // "logger.showmore*", "logger.memory.*", "logger.destination",
  // "logger.openlog.<prog>". Without `props`, the global vfw::Properties.
  static void ReconfigureLevels(const PropertyMap* props = nullptr);

  // Sets this thread's context tag; returns the previous one.
  static std::string SetThreadContext(const std::string& tag);

  const std::string& name() const { return name_; }
  int level() const;
  int ringLevel() const;
  int facility() const;
  int showMore() const;
  bool IsEnabled(int level) const;

  void Log(int level, const char* file, int line, const char* function, const char* fmt, ...)
      __attribute__((format(printf, 6, 7)));
  void LogV(int level, const char* file, int line, const char* function, const char* fmt,
            va_list ap);

  // Builds the line body exactly as it is written (at most 511 characters).
  std::string FormatBody(int level, const char* file, int line, const char* function,
                         const std::string& text) const;

  // Direct setters (tests and configuration); -1 means inherited.
  void SetLevel(int level);
  void SetRingLevel(int level);
  void SetFacility(int facility);
  void SetShowMore(int flags);

  Logger(std::string name, Ptr parent);

 private:
  // The first value that is not -1 from this logger up to the root, cached
  // in this logger; `fallback` while even the root is being reconfigured.
  int Inherited(std::atomic<int> Logger::*field, int fallback) const;
  std::string name_;
  Ptr parent_;
  // Atomic because settings are read without locks by every logging thread
  // while a reconfiguration may be rewriting them.
  mutable std::atomic<int> level_{-1};
  mutable std::atomic<int> ring_level_{-1};
  mutable std::atomic<int> facility_{-1};
  mutable std::atomic<int> show_more_{-1};
  friend struct LoggerRegistry;
};

// Logs through `logger` (a Logger::Ptr, named or temporary) with the caller's
// source location; the arguments are evaluated only when the level is enabled.
#define VFW_LOG(logger, lvl, ...)                                        \
  do {                                                                   \
    auto&& vfw_log_l_ = (logger);                                        \
    if (vfw_log_l_ && vfw_log_l_->IsEnabled(lvl))                        \
      vfw_log_l_->Log((lvl), __FILE__, __LINE__, __func__, __VA_ARGS__); \
  } while (0)

// The in-memory ring of recent log lines.
class CircularBuffer {
 public:
  static CircularBuffer& Instance();
  // Activation is decided by "logger.memory.enabled"; init allocates
  // "logger.memory.bufsize" KiB (at least 10240 bytes) of zeroed memory.
  void SetActivated(bool on);
  void Init(size_t bytes);
  bool initialized() const;
  // Writes header + body and the end marker "\n_cbuf_END__\n".
  void Write(const std::string& body);
  // Snapshot of the ring's bytes (tests, dumps).
  std::string Contents() const;
  // Test hook: forget the ring so Init can run again.
  void ResetForTest();

 private:
  mutable std::mutex mu_;
  bool activated_ = false;
  std::vector<char> ring_;
  size_t pos_ = 0;
};

}  // namespace vfw
