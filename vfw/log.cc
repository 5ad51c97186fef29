// The framework logger: named loggers in a dotted tree whose settings are
// inherited from the nearest configured ancestor, written synchronously to
// syslog and, when enabled, to an in-memory ring of recent lines.
#include "vfw/log.h"

#include <pthread.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>
#include <unordered_map>

#include "internal_util.h"
#include "vfw/detail/syslog_sink.h"
#include "vfw/error_util.h"
#include "vfw/properties.h"

namespace vfw {
namespace {

using detail::ErrorText;
using detail::FindProperty;
using detail::ParseBoolWord;

// Indexed by LogLevel value, so the order must match the enum; LevelName and ParseLevel both rely
// on it.
constexpr const char* kLevelNames[8] = {"TRACE", "DEBUG", "DIAG",  "INFO",
                                        "WARN",  "ERROR", "FATAL", "DISABLED"};
// Syslog priority per level, indexed like kLevelNames: TRACE, DEBUG and DIAG all become LOG_DEBUG,
// FATAL and DISABLED LOG_EMERG. For example ERROR (5) gives LOG_ERR, which LogV ORs with the
// logger's facility.
constexpr int kLevelPriority[8] = {LOG_DEBUG,   LOG_DEBUG, LOG_DEBUG, LOG_INFO,
                                   LOG_WARNING, LOG_ERR,   LOG_EMERG, LOG_EMERG};

struct FacilityName {
  const char* name;
  int value;
};
// Names matched ignoring case by ParseFacility, so "Local3" gives LOG_LOCAL3.
constexpr FacilityName kFacilities[] = {
    {"auth", LOG_AUTH},     {"authpriv", LOG_AUTHPRIV}, {"cron", LOG_CRON},
    {"daemon", LOG_DAEMON}, {"ftp", LOG_FTP},           {"kern", LOG_KERN},
    {"lpr", LOG_LPR},       {"mail", LOG_MAIL},         {"news", LOG_NEWS},
    {"syslog", LOG_SYSLOG}, {"user", LOG_USER},         {"uucp", LOG_UUCP},
    {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},     {"local2", LOG_LOCAL2},
    {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4},     {"local5", LOG_LOCAL5},
    {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
};

// Settings of the root before any configuration (and while a
// reconfiguration has reset it).
constexpr int kDefaultLevel = INFO;
constexpr int kDefaultFacility = LOG_AUTH;
constexpr int kDefaultShowMore = 0;

constexpr size_t kMaxBody = 511;  // 512-byte buffer with its terminator
// Cap on one ring entry, header and body together.
constexpr size_t kMaxRingLine = 1024;
// Floor for the ring size; it also keeps every ring larger than one capped entry plus its marker,
// which Write's wrap-around needs.
constexpr size_t kMinRingBytes = 10240;
// Used when "logger.memory.bufsize" is unset: 128 KiB gives 131072 bytes.
constexpr size_t kDefaultRingKiB = 128;
constexpr std::string_view kRingMarker = "\n_cbuf_END__\n";

// Messages about the configuration itself go to this logger; it is set to
// WARN by every reconfiguration, so only problems reach syslog by default.
constexpr const char kConfigLogger[] = "com.veltrane.logger";

// --- syslog hooks ------------------------------------------------------------

void DefaultSyslogWrite(int priority, const char* line) { ::syslog(priority, "%s", line); }
void DefaultSyslogOpen(const char* ident, int option, int facility) {
  ::openlog(ident, option, facility);
}

// Atomic so a test can swap a hook while other threads are logging; every write loads the current
// pointer.
std::atomic<detail::SyslogWriteFn> g_syslogWrite{DefaultSyslogWrite};
std::atomic<detail::SyslogOpenFn> g_syslogOpen{DefaultSyslogOpen};

// --- property helpers --------------------------------------------------------

std::string PropertyOr(const PropertyMap& props, const std::string& key, const char* def) {
  // A key set to empty text returns that empty text, not def; for "log" the empty text still
  // parses as INFO.
  const std::string* v = FindProperty(props, key);
  return v ? *v : std::string(def);
}

// Case-insensitive prefix test, so "LOG.a" matches "log.".
bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// No error check: non-numeric text gives 0 and "12abc" gives 12.
long ParseLong(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

// Leaves *facility untouched when the name is unknown; callers preset LOG_AUTH before calling.
bool ParseFacility(const std::string& text, int* facility) {
  for (const FacilityName& f : kFacilities) {
    if (::strcasecmp(text.c_str(), f.name) == 0) {
      *facility = f.value;
      return true;
    }
  }
  return false;
}

// --- destination ---------------------------------------------------------------

struct Destination {
  std::mutex mu;
  // Atomic so WriteLine can test it without taking mu.
  std::atomic<bool> configured{false};
  // Whether openlog has run; guarded by mu, so two threads configuring at once still open only
  // once.
  bool opened = false;
};

Destination& TheDestination() {
  static Destination d;
  return d;
}

// The destination is always syslog; a different one is reported (to root,
// who is the only one who could have meant to write a log file) and ignored.
void ConfigureDestination(const PropertyMap& props) {
  // Saved first because the "Could not open" line reports the errno present on entry, and the
  // calls below may change errno.
  int savedErrno = errno;
  Destination& d = TheDestination();
  std::lock_guard<std::mutex> guard(d.mu);
  const std::string& prog = detail::ProgramName();
  // A missing "logger.openlog.<prog>" counts as true. When it is false, opened stays false, so a
  // later reconfiguration that sets it true can still call openlog.
  if (!d.opened && ParseBoolWord(FindProperty(props, "logger.openlog." + prog), true)) {
    // openlog keeps the identity pointer: ProgramName() lives as long as the process.
    g_syslogOpen.load()(prog.c_str(), LOG_PID, LOG_AUTH);
    d.opened = true;
  }
  std::string dest = PropertyOr(props, "logger.destination", "syslog");
  // Only for an effective user of root and a destination other than exactly "syslog" (the
  // comparison is case-sensitive); the line goes straight to the write hook, without a logger or
  // level.
  if (::geteuid() == 0 && dest != "syslog") {
    char buf[256];
    std::string line = "Could not open " + dest + ": " + ErrorText(savedErrno, buf, sizeof buf);
    g_syslogWrite.load()(LOG_ERR, line.c_str());
  }
  // Set even when openlog was skipped, so WriteLine stops calling this function.
  d.configured.store(true);
}

void WriteLine(int priority, const std::string& body) {
  // A line written before any reconfiguration sets up the destination with an empty map, which
  // opens syslog because the openlog property defaults to true.
  if (!TheDestination().configured.load()) ConfigureDestination(PropertyMap());
  detail::SyslogWrite(priority, body.c_str());
}

// --- per-thread state ----------------------------------------------------------

thread_local std::string t_contextTag;

// Each thread remembers the loggers it looked up, so repeated lookups skip
// the global map's mutex.
using LoggerTable = std::unordered_map<std::string, Logger::Ptr>;

pthread_key_t g_LoggerTableKey;
pthread_once_t g_LoggerTableOnce = PTHREAD_ONCE_INIT;
// Written only inside MakeLoggerTableKey, which pthread_once runs exactly once.
bool g_LoggerTableKeyValid = false;

void DestroyLoggerTable(void* table) {
  // Runs at thread exit and deletes the table, releasing the thread's shared pointers to its
  // loggers.
  std::unique_ptr<LoggerTable> owned(static_cast<LoggerTable*>(table));
}

void MakeLoggerTableKey() {
  g_LoggerTableKeyValid = ::pthread_key_create(&g_LoggerTableKey, DestroyLoggerTable) == 0;
}

// Null when thread-specific storage is unavailable; lookups then always go
// through the global map.
LoggerTable* ThreadLoggerTable() {
  ::pthread_once(&g_LoggerTableOnce, MakeLoggerTableKey);
  if (!g_LoggerTableKeyValid) return nullptr;
  auto* table = static_cast<LoggerTable*>(::pthread_getspecific(g_LoggerTableKey));
  if (table) return table;
  auto owned = std::make_unique<LoggerTable>();
  // On failure the unique_ptr still owns the table and frees it, and the caller falls back to the
  // global map.
  if (::pthread_setspecific(g_LoggerTableKey, owned.get()) != 0) return nullptr;
  return owned.release();  // now owned by the key; DestroyLoggerTable frees it
}

bool IsClientLogger(const std::string& name) {
  // Matches "client" and "client.x" but not "clientele"; compare on a shorter name simply returns
  // nonzero.
  return name == "client" || name.compare(0, 7, "client.") == 0;
}

}  // namespace

// --- registry ------------------------------------------------------------------

struct LoggerRegistry {
  std::mutex mu;
  // Keyed by the full dotted name, with the root under the empty name; entries are never removed,
  // so pointers handed out stay valid.
  std::map<std::string, Logger::Ptr> loggers;
  // Serialises whole reconfigurations; never held while waiting for `mu`
  // of anything but this registry.
  std::mutex reconfigure_mu;

  // The root starts with concrete values so that Inherited finds a setting before the first
  // reconfiguration.
  LoggerRegistry() {
    auto root = std::make_shared<Logger>(std::string(), nullptr);
    SetRootDefaults(*root);
    loggers.emplace(std::string(), root);
  }

  static void SetRootDefaults(Logger& root) {
    root.level_ = kDefaultLevel;
    root.ring_level_ = kDefaultLevel;
    root.facility_ = kDefaultFacility;
    root.show_more_ = kDefaultShowMore;
  }

  // Example: with only the root present, Lookup("a.b.c") collects "a.b.c", "a.b" and "a", stops at
  // the root "", then creates "a" (parent root), "a.b" and "a.b.c" in that order and returns
  // "a.b.c".
  Logger::Ptr Lookup(const std::string& name) {
    std::lock_guard<std::mutex> guard(mu);
    if (auto it = loggers.find(name); it != loggers.end()) return it->second;
    // Find the nearest existing ancestor, then create the missing ones
    // downwards so every new logger gets its parent.
    std::vector<std::string> missing{name};
    Logger::Ptr parent;
    for (std::string cur = name;;) {
      size_t dot = cur.rfind('.');
      // A name without a dot climbs straight to the root.
      cur = dot == std::string::npos ? std::string() : cur.substr(0, dot);
      if (auto it = loggers.find(cur); it != loggers.end()) {
        parent = it->second;
        break;
      }
      missing.push_back(cur);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      parent = std::make_shared<Logger>(*it, parent);
      loggers.emplace(*it, parent);
    }
    return parent;
  }

  // Values that Inherited cached live in these same fields, so setting -1 on every logger drops
  // the cached values as well as the explicit ones; until the root is set again, readers get the
  // fallback defaults.
  void ResetAll() {
    std::lock_guard<std::mutex> guard(mu);
    for (auto& [name, logger] : loggers) {
      logger->level_ = -1;
      logger->ring_level_ = -1;
      logger->facility_ = -1;
      logger->show_more_ = -1;
    }
  }
};

namespace {
LoggerRegistry& Registry() {
  static LoggerRegistry registry;
  return registry;
}
}  // namespace

// --- syslog hooks (detail) -------------------------------------------------------

namespace detail {

// Null restores the default; the previous hook is returned so a test can put it back.
SyslogWriteFn SetSyslogWriteForTest(SyslogWriteFn fn) {
  return g_syslogWrite.exchange(fn ? fn : DefaultSyslogWrite);
}

SyslogOpenFn SetSyslogOpenForTest(SyslogOpenFn fn) {
  return g_syslogOpen.exchange(fn ? fn : DefaultSyslogOpen);
}

void SyslogWrite(int priority, const char* line) { g_syslogWrite.load()(priority, line); }

const std::string& ProgramName() {
  // Computed once and kept static, so the c_str() handed to openlog stays valid for the whole
  // process; an empty short name becomes "vfw".
  static const std::string name = [] {
    const char* n = program_invocation_short_name;
    return std::string(n && *n ? n : "vfw");
  }();
  return name;
}

void ResetSyslogOpenedForTest() {
  Destination& d = TheDestination();
  std::lock_guard<std::mutex> guard(d.mu);
  d.opened = false;
  d.configured.store(false);
}

}  // namespace detail

// --- levels ----------------------------------------------------------------------

bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  // Makes PropertyMap keys case-insensitive: "Log.A" and "log.a" are the same key, and
  // FindProperty matches any casing.
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

const char* LevelName(int level) {
  return level >= TRACE && level <= DISABLED ? kLevelNames[level] : "INFO";
}

// "DISABLED" is accepted (7) and silences a logger for every lower level; words outside the table,
// such as "NONE", are rejected.
bool ParseLevel(const std::string& text, int* level) {
  if (text.empty()) {
    *level = INFO;
    return true;
  }
  for (int l = TRACE; l <= DISABLED; ++l) {
    if (::strcasecmp(text.c_str(), kLevelNames[l]) == 0) {
      *level = l;
      return true;
    }
  }
  return false;
}

// --- Logger ----------------------------------------------------------------------

Logger::Logger(std::string name, Ptr parent) : name_(std::move(name)), parent_(std::move(parent)) {}

// The per-thread table is consulted first; it holds the same Logger objects as the registry, so
// setting changes are still seen through it.
Logger::Ptr Logger::Get(const std::string& name) {
  LoggerTable* table = ThreadLoggerTable();
  if (table) {
    if (auto it = table->find(name); it != table->end()) return it->second;
  }
  Ptr logger = Registry().Lookup(name);
  if (table) table->emplace(name, logger);
  return logger;
}

// Example: with the root at INFO and "a.b" and "a" unset, a.b.level() reads -1, -1, then 3, and
// stores 3 in a.b's own field, so the next read is a single load. The cached value stays until
// ResetAll writes -1 again.
int Logger::Inherited(std::atomic<int> Logger::*field, int fallback) const {
  int v = (this->*field).load(std::memory_order_relaxed);
  if (v != -1) return v;
  for (const Logger* p = parent_.get(); p; p = p->parent_.get()) {
    v = (p->*field).load(std::memory_order_relaxed);
    if (v != -1) {
      // The settings are mutable members: caching does not change what
      // the logger reports.
      const_cast<std::atomic<int>&>(this->*field).store(v, std::memory_order_relaxed);
      return v;
    }
  }
  return fallback;
}

int Logger::level() const { return Inherited(&Logger::level_, kDefaultLevel); }
int Logger::ringLevel() const { return Inherited(&Logger::ring_level_, kDefaultLevel); }
int Logger::facility() const { return Inherited(&Logger::facility_, kDefaultFacility); }
int Logger::showMore() const { return Inherited(&Logger::show_more_, kDefaultShowMore); }

// True when either destination would take the line: with level WARN and ring level INFO, an INFO
// line is enabled and goes to the ring only.
bool Logger::IsEnabled(int lvl) const { return lvl >= level() || lvl >= ringLevel(); }

void Logger::SetLevel(int lvl) { level_ = lvl; }
void Logger::SetRingLevel(int lvl) { ring_level_ = lvl; }
void Logger::SetFacility(int fac) { facility_ = fac; }
void Logger::SetShowMore(int flags) { show_more_ = flags; }

std::string Logger::SetThreadContext(const std::string& tag) {
  // Moving out leaves t_contextTag valid but unspecified; it is assigned right after. The old tag
  // is returned so a caller can restore it.
  std::string previous = std::move(t_contextTag);
  t_contextTag = tag;
  return previous;
}

std::string Logger::FormatBody(int lvl, const char* file, int line, const char* function,
                               const std::string& text) const {
  std::string body;
  body.reserve(kMaxBody + 1);
  char levelField[8];
  // Pads or cuts the name to five characters plus a space: "INFO" becomes "INFO  " and "DISABLED"
  // becomes "DISAB "; six characters and the terminator fit in levelField.
  std::snprintf(levelField, sizeof levelField, "%-5.5s ", LevelName(lvl));
  body += levelField;
  if (!t_contextTag.empty()) {
    body += '<';
    body += t_contextTag;
    body += "> ";
  }
  // Client records already name their origin inside the text.
  if (!IsClientLogger(name_)) {
    body += name_;
    body += ' ';
  }
  int flags = showMore();
  bool withFile = (flags & 1) && file && *file;
  bool withFunction = (flags & 4) && function && *function;
  if (withFile || withFunction) {
    body += '"';
    if (withFile) {
      body += detail::BaseName(file);
      if ((flags & 2) && line > 0) {
        body += ':';
        body += std::to_string(line);
      }
    }
    if (withFunction) {
      body += ':';
      body += function;
      body += "()";
    }
    body += "\" ";
  }
  body += text;
  if (body.size() > kMaxBody) body.resize(kMaxBody);
  return body;
}

void Logger::Log(int lvl, const char* file, int line, const char* function, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  LogV(lvl, file, line, function, fmt, ap);
  va_end(ap);
}

// The formatted text is cut to 511 by vsnprintf before the prefixes are added, and FormatBody cuts
// the whole body to 511 again.
void Logger::LogV(int lvl, const char* file, int line, const char* function, const char* fmt,
                  va_list ap) {
  bool toSyslog = lvl >= level();
  bool toRing = lvl >= ringLevel();
  if (!toSyslog && !toRing) return;
  char text[kMaxBody + 1];
  std::vsnprintf(text, sizeof text, fmt, ap);
  std::string body = FormatBody(lvl, file, line, function, text);
  if (toSyslog) {
    // Guards the table lookup against levels outside TRACE..DISABLED.
    int priority = lvl >= TRACE && lvl <= DISABLED ? kLevelPriority[lvl] : LOG_INFO;
    WriteLine(facility() | priority, body);
  }
  if (toRing) CircularBuffer::Instance().Write(body);
}

// Rebuilds every setting from scratch. reconfigure_mu serialises whole reconfigurations, but
// logging threads keep reading while ResetAll and the setters below run, so they may briefly see
// fallback defaults.
void Logger::ReconfigureLevels(const PropertyMap* props) {
  // Read the global properties before taking the reconfiguration lock: a
  // first Instance() loads the file, and that load reconfigures too.
  PropertyMap global;
  if (!props) {
    global = Properties::Instance().PropertySet("log");
    props = &global;
  }
  const PropertyMap& p = *props;
  LoggerRegistry& reg = Registry();
  std::lock_guard<std::mutex> guard(reg.reconfigure_mu);

  reg.ResetAll();
  ConfigureDestination(p);

  // The configuration logger is pinned to WARN for both destinations, so its INFO lines stay
  // silent; a "log.com.veltrane.logger" property, applied in the loop below, overrides the syslog
  // level.
  Ptr self = Get(kConfigLogger);
  self->SetLevel(WARN);
  self->SetRingLevel(WARN);
  self->SetFacility(LOG_AUTH);

  Ptr root = Get("");
  int lvl = INFO;
  // A missing "log" key means INFO, and an empty value also parses as INFO.
  std::string rootLevel = PropertyOr(p, "log", "INFO");
  if (!ParseLevel(rootLevel, &lvl)) {
    VFW_LOG(self, WARN, "Illegal value for property 'log': '%s'. Using 'INFO'.", rootLevel.c_str());
    lvl = INFO;
  }
  root->SetLevel(lvl);

  // Example: "log.a.b" = DEBUG sets logger "a.b" to DEBUG. The key "log" and keys starting
  // "logger." do not match "log.", because their fifth character is not a dot.
  for (const auto& [key, value] : p) {
    if (!StartsWithNoCase(key, "log.")) continue;
    std::string name = key.substr(4);
    if (name.empty()) {
      VFW_LOG(self, WARN, "Illegal log name: '%s'", key.c_str());
    } else if (!ParseLevel(value, &lvl)) {
      VFW_LOG(self, WARN, "Illegal log level. Property: '%s', value: '%s'", key.c_str(),
              value.c_str());
    } else {
      Get(name)->SetLevel(lvl);
    }
  }

  // Applied after the loop, so any "log.client" property is overridden and client records always
  // pass the syslog level.
  Get("client")->SetLevel(TRACE);

  const std::string facilityPrefix = "logger.facility.";
  // "*" is applied before the program-specific key, so the program's own facility wins when both
  // are set.
  for (const std::string& key : {facilityPrefix + "*", facilityPrefix + detail::ProgramName()}) {
    const std::string* value = FindProperty(p, key);
    if (!value) continue;
    int fac = LOG_AUTH;
    if (!ParseFacility(*value, &fac)) {
      VFW_LOG(self, WARN, "Illegal value facility name: '%s' for '%s'. Using '%s'.", value->c_str(),
              key.c_str(), "auth");
      fac = LOG_AUTH;
    }
    root->SetFacility(fac);
  }
  for (const auto& [key, value] : p) {
    if (!StartsWithNoCase(key, facilityPrefix)) continue;
    std::string name = key.substr(facilityPrefix.size());
    int fac = LOG_AUTH;
    if (name.empty()) {
      VFW_LOG(self, WARN, "Illegal facility name: '%s'", key.c_str());
    } else if (!ParseFacility(value, &fac)) {
      VFW_LOG(self, WARN, "Illegal log facility. Property: '%s', value: '%s'", key.c_str(),
              value.c_str());
    } else {
      Get(name)->SetFacility(fac);
    }
  }
  // After ResetAll the root facility is -1 unless one of the two keys above set it; this restores
  // auth.
  if (root->facility_ == -1) root->SetFacility(LOG_AUTH);

  const std::string* rootShowMore = FindProperty(p, "logger.showmore");
  // Unset, non-numeric or -1 all give 0, no extra source fields; "7" gives file, line and
  // function.
  long showMore = rootShowMore ? ParseLong(*rootShowMore) : 0;
  root->SetShowMore(showMore == -1 ? 0 : static_cast<int>(showMore));
  const std::string showMorePrefix = "logger.showmore.";
  for (const auto& [key, value] : p) {
    if (!StartsWithNoCase(key, showMorePrefix)) continue;
    std::string name = key.substr(showMorePrefix.size());
    // Values are not checked; a named logger given -1 inherits again.
    if (name.empty())
      VFW_LOG(self, WARN, "Illegal log name: '%s'", key.c_str());
    else
      Get(name)->SetShowMore(static_cast<int>(ParseLong(value)));
  }

  CircularBuffer& ring = CircularBuffer::Instance();
  bool ringOn = ParseBoolWord(FindProperty(p, "logger.memory.enabled"), false);
  ring.SetActivated(ringOn);
  if (ringOn) {
    const std::string* kib = FindProperty(p, "logger.memory.bufsize");
    // Example: unset gives 128 KiB; "5" gives 5120 bytes, which Init raises to 10240; "0" or "-3"
    // gives 10240 directly.
    long n = kib ? ParseLong(*kib) : static_cast<long>(kDefaultRingKiB);
    // Negative or overflowing sizes fall back to the minimum rather than
    // wrapping around to an enormous allocation.
    size_t bytes = n > 0 && static_cast<unsigned long>(n) <= SIZE_MAX / 1024
                       ? static_cast<size_t>(n) * 1024
                       : kMinRingBytes;
    // Init allocates only while the ring is empty, so a changed bufsize takes effect only after
    // ResetForTest.
    ring.Init(bytes);
    VFW_LOG(self, INFO, "circular buffer has been enabled");
  } else {
    VFW_LOG(self, WARN, "circular buffer is not enabled");
  }
  // A missing "logger.memory.log" means INFO; an unknown word such as "NONE" falls back to INFO.
  std::string ringLevel = PropertyOr(p, "logger.memory.log", "INFO");
  if (!ParseLevel(ringLevel, &lvl)) {
    VFW_LOG(self, WARN, "Circular buffer log level cannot be NONE. Using 'INFO'.");
    lvl = INFO;
  }
  root->SetRingLevel(lvl);
  const std::string ringPrefix = "logger.memory.log.";
  for (const auto& [key, value] : p) {
    if (!StartsWithNoCase(key, ringPrefix)) continue;
    std::string name = key.substr(ringPrefix.size());
    if (name.empty()) {
      VFW_LOG(self, WARN, "Illegal log.memory name: '%s'", key.c_str());
    } else if (!ParseLevel(value, &lvl)) {
      VFW_LOG(self, WARN, "Illegal log level. Property: '%s', value: '%s'", key.c_str(),
              value.c_str());
    } else {
      Get(name)->SetRingLevel(lvl);
    }
  }
}

// --- CircularBuffer --------------------------------------------------------------

namespace {

// The host name is read once: it is part of every ring line and does not
// change under a running session.
const std::string& ShortHostName() {
  static const std::string host = [] {
    char buf[256] = {};
    // Zeroed buffer and one byte held back keep the name terminated even when gethostname
    // truncates; an empty name or a failure gives "NOHOSTNAME".
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::string("NOHOSTNAME");
    std::string h(buf);
    // Keeps the text up to the first dot; without a dot find returns npos and the whole name is
    // kept.
    return h.substr(0, h.find('.'));
  }();
  return host;
}

// Builds "_cbuf <date time zone> <host> <prog>[<pid>]: "; a failed time conversion puts "<Time
// Error>" in place of the timestamp.
std::string RingHeader() {
  char when[64];
  std::time_t now = std::time(nullptr);
  struct tm tmNow;
  if (!::localtime_r(&now, &tmNow) || std::strftime(when, sizeof when, "%F %T %z", &tmNow) == 0)
    std::snprintf(when, sizeof when, "%s", "<Time Error>");
  char header[512];
  std::snprintf(header, sizeof header, "%s%s %s %s[%d]: ", "_cbuf ", when, ShortHostName().c_str(),
                detail::ProgramName().c_str(), static_cast<int>(::getpid()));
  return header;
}

}  // namespace

CircularBuffer& CircularBuffer::Instance() {
  static CircularBuffer ring;
  return ring;
}

void CircularBuffer::SetActivated(bool on) {
  std::lock_guard<std::mutex> guard(mu_);
  activated_ = on;
}

void CircularBuffer::Init(size_t bytes) {
  Logger::Ptr log = Logger::Get(kConfigLogger);
  const char* outcome;
  {
    // Never log while holding mu_: a logged line may come back into Write.
    std::lock_guard<std::mutex> guard(mu_);
    // The outcome is decided under the lock and logged only after the lock is released. Without
    // activation nothing is allocated; a ring that already exists is left untouched.
    if (!activated_) {
      outcome = "CircularBuffer.init() -  not activated";
    } else if (!ring_.empty()) {
      outcome = "CircularBuffer.init() - already initialized";
    } else {
      try {
        // Sizes below kMinRingBytes are raised to it.
        ring_.assign(std::max(bytes, kMinRingBytes), '\0');
        pos_ = 0;
        outcome = "CircularBuffer.init() - initalized and enabled";
      } catch (const std::bad_alloc&) {
        // After bad_alloc the ring stays empty, so Write keeps returning without writing.
        ring_.clear();
        outcome = "CircularBuffer.init() - out of memory";
      }
    }
  }
  VFW_LOG(log, INFO, "%s", outcome);
}

bool CircularBuffer::initialized() const {
  std::lock_guard<std::mutex> guard(mu_);
  return !ring_.empty();
}

void CircularBuffer::Write(const std::string& body) {
  std::lock_guard<std::mutex> guard(mu_);
  if (!activated_ || ring_.empty()) return;
  std::string line = RingHeader();
  // Header plus body are capped at kMaxRingLine; a header that is already longer leaves room for
  // no body, and the next line cuts it.
  line.append(body, 0, kMaxRingLine > line.size() ? kMaxRingLine - line.size() : 0);
  if (line.size() > kMaxRingLine) line.resize(kMaxRingLine);
  // Example: with a 10240-byte ring, pos_ 10000 and a 300-byte line, 10000 + 300 + 13 exceeds
  // 10240, so bytes 10000 onward are blanked with spaces and the line goes to offset 0. The
  // 10240-byte minimum guarantees that a capped line and its marker always fit after a wrap.
  if (pos_ + line.size() + kRingMarker.size() > ring_.size()) {
    std::fill(ring_.begin() + static_cast<std::ptrdiff_t>(pos_), ring_.end(), ' ');
    pos_ = 0;
  }
  char* at = ring_.data() + pos_;
  std::memcpy(at, line.data(), line.size());
  std::memcpy(at + line.size(), kRingMarker.data(), kRingMarker.size());
  // The marker's leading line feed terminates this line; the next line
  // starts right after it and overwrites the rest of the marker.
  pos_ += line.size() + 1;
}

// The copy holds every byte of the ring, including unused zero bytes, blanked tails and the end
// marker.
std::string CircularBuffer::Contents() const {
  std::lock_guard<std::mutex> guard(mu_);
  return std::string(ring_.begin(), ring_.end());
}

// Also clears activation, so a later Init does nothing until SetActivated(true); shrink_to_fit
// releases the memory.
void CircularBuffer::ResetForTest() {
  std::lock_guard<std::mutex> guard(mu_);
  activated_ = false;
  ring_.clear();
  ring_.shrink_to_fit();
  pos_ = 0;
}

}  // namespace vfw
