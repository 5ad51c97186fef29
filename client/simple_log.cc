// The shell's own logger: one line per message to syslog or an open file.
#include "client/simple_log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

#include "vqm/paths.h"

// Indexed by level, from TRACE at 0 to FATAL at 5. NameOf is the only reader here, and it checks
// the index first.
const char* const LEVEL_NAMES[6] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};

namespace {

// Uses the same indexing as LEVEL_NAMES. TRACE and DEBUG share LOG_DEBUG, and FATAL becomes
// LOG_EMERG. Both syslog paths index this table directly, and they are reached only after
// IsEnabled(level) has passed.
constexpr int kSyslogPriority[6] = {LOG_DEBUG,   LOG_DEBUG, LOG_INFO,
                                    LOG_WARNING, LOG_ERR,   LOG_EMERG};

// A level outside 0..5 prints as INFO instead of reading past the table, so NameOf(9) gives
// "INFO".
const char* NameOf(int level) { return level >= 0 && level < 6 ? LEVEL_NAMES[level] : "INFO"; }

// Writes all of `data`; false on any write error other than EINTR.
bool WriteAll(int fd, const char* data, size_t len) {
  // A short write moves data and len on by n and loops, so 100 bytes written as 60 then 40 take
  // two calls. EINTR retries the same span.
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Unknown codes give nullptr, not text, so a caller printing the result must check it.
const char* SimpleLogResultText(int code) {
  switch (code) {
    case SL_NOT_ABSOLUTE: return "An absolute pathname was not given";
    case SL_NO_MEMORY: return "Out of memory";
    case SL_ERRNO: return "Refer to errno for details";
    case SL_OK: return "Success";
  }
  return nullptr;
}

SimpleLog::SimpleLog(Key, Kind kind, std::string identity)
    : kind_(kind), identity_(std::move(identity)) {}

// Only CreateSyslog calls openlog and sets opened_, so a logger with its own syslog socket never
// calls closelog.
SimpleLog::~SimpleLog() {
  if (kind_ == kSyslog && opened_) ::closelog();
}

std::unique_ptr<SimpleLog> SimpleLog::CreateDiscard() {
  return std::make_unique<SimpleLog>(Key{}, kDiscard, "");
}

std::unique_ptr<SimpleLog> SimpleLog::CreateSyslogSocket(const std::string& identity,
                                                         int facility) {
  auto log = std::make_unique<SimpleLog>(Key{}, kSyslog, identity);
  log->ownSocket_ = true;
  // Masking keeps only the facility bits, so priority bits passed in cannot leak into the "<PRI>"
  // value, which later ORs in the level's priority.
  log->facility_ = facility & LOG_FACMASK;
  return log;
}

std::unique_ptr<SimpleLog> SimpleLog::CreateSyslog(const std::string& identity, int facility,
                                                   int extraOptions) {
  auto log = std::make_unique<SimpleLog>(Key{}, kSyslog, identity);
  // openlog keeps the pointer it is given, so it must point at storage that
  // lives as long as the logger: the owned identity string.
  ::openlog(log->identity_.c_str(), LOG_PID | LOG_ODELAY | extraOptions, facility);
  log->opened_ = true;
  return log;
}

int SimpleLog::CreateFile(const std::string& identity, const std::string& path,
                          std::unique_ptr<SimpleLog>* out) {
  // *out is cleared first, so every failure below leaves it null.
  if (out) out->reset();
  if (path.empty() || path[0] != '/') return SL_NOT_ABSOLUTE;
  // The open has no O_CREAT, so the file must already exist. A missing file or directory returns
  // SL_ERRNO with errno left by open.
  vqm::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd) return SL_ERRNO;
  std::unique_ptr<SimpleLog> log;
  try {
    log = std::make_unique<SimpleLog>(Key{}, kFile, identity);
  } catch (const std::bad_alloc&) {
    return SL_NO_MEMORY;  // the descriptor is closed on the way out
  }
  log->fd_ = std::move(fd);
  if (out) *out = std::move(log);
  return SL_OK;
}

int SimpleLog::SetLevel(int level) {
  int previous = level_;
  // A level outside the range leaves the threshold alone, yet the old value is still returned: on
  // an INFO logger, SetLevel(6) returns SL_INFO and changes nothing.
  if (level >= SL_TRACE && level <= SL_FATAL) level_ = level;
  return previous;
}

int SimpleLog::Log(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = LogV(level, fmt, ap);
  va_end(ap);
  return rc;
}

int SimpleLog::LogV(int level, const char* fmt, va_list ap) {
  if (!IsEnabled(level) || kind_ == kDiscard) return SL_OK;
  if (kind_ == kSyslog) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    if (ownSocket_) return SendToSyslogSocket(level, text);
    ::syslog(kSyslogPriority[level], "%s: %s", NameOf(level), text);
    return SL_OK;
  }
  char text[510];
  std::vsnprintf(text, sizeof text, fmt, ap);
  char stamp[64];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The stamp is the month abbreviation, a two-digit day and hh:mm:ss. If localtime_r or strftime
  // fails, "<Time Error>" takes its place.
  if (!localtime_r(&now, &tm) || std::strftime(stamp, sizeof stamp, "%b %d %T", &tm) == 0)
    std::snprintf(stamp, sizeof stamp, "<Time Error>");
  char line[1021];
  int n = std::snprintf(line, sizeof line, "%s %s[%d] %s: %s\n", stamp,
                        identity_.empty() ? "unkown" : identity_.c_str(),
                        static_cast<int>(::getpid()), NameOf(level), text);
  // snprintf reports the length it would have written, so that length is clamped to what was
  // stored: n = 1500 gives len = 1020, and a negative n writes nothing.
  size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof line - 1);
  if (len > 0 && line[len - 1] != '\n') line[len - 1] = '\n';  // a cut line still ends one
  return WriteAll(fd_.get(), line, len) ? SL_OK : SL_ERRNO;
}

// The datagram syslog(3) would send: "<PRI>Mmm dd hh:mm:ss IDENT[PID]: ".
int SimpleLog::SendToSyslogSocket(int level, const char* text) {
  // The socket connects lazily. If socket or connect fails, fd_ stays empty and the next message
  // tries again.
  if (!fd_) {
    vqm::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    static_assert(sizeof vqm::paths::kSyslogSocket <= sizeof addr.sun_path);
    std::memcpy(addr.sun_path, vqm::paths::kSyslogSocket, sizeof vqm::paths::kSyslogSocket);
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      return SL_ERRNO;
    fd_ = std::move(fd);
  }
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (!localtime_r(&now, &tm) || std::strftime(stamp, sizeof stamp, "%b %e %T", &tm) == 0)
    stamp[0] = '\0';
  char line[1024];
  // The priority is the facility ORed with the level's priority: LOG_LOCAL0 (128) with ERROR
  // (LOG_ERR, 3) gives "<131>".
  int n =
      std::snprintf(line, sizeof line, "<%d>%s %s[%d]: %s: %s", facility_ | kSyslogPriority[level],
                    stamp, identity_.c_str(), static_cast<int>(::getpid()), NameOf(level), text);
  size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof line - 1);
  // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE. A failed send returns SL_ERRNO but
  // keeps the socket for later messages.
  return ::send(fd_.get(), line, len, MSG_NOSIGNAL) < 0 ? SL_ERRNO : SL_OK;
}

std::string ProcessName() { return ProcessCommandName(static_cast<int>(::getpid())); }

// The name is the text after the first '(' up to the next ')', so a name containing ')' is cut
// there. Without a '(', all the text read is used. One read of at most 4096 bytes is made, and the
// result is capped at 255 characters.
std::string ProcessCommandName(int pid) {
  constexpr size_t kMaxCommandName = 255;
  char path[64];
  std::snprintf(path, sizeof path, vqm::paths::kProcStat, pid);
  vqm::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  // An id with no process entry, such as 0 or -5, fails the open and gives "unknown".
  if (!fd) return "unknown";
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  if (n < 0) return "unknown";
  std::string_view stat(buf, static_cast<size_t>(n));
  size_t open = stat.find('(');
  if (open != std::string_view::npos) {
    stat.remove_prefix(open + 1);
    stat = stat.substr(0, stat.find(')'));
  }
  return std::string(stat.substr(0, kMaxCommandName));
}
