// Process-wide session state, the configuration read helpers and the shell
// log.
#include "session.h"

#include <syslog.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdlib>

#include "vfw/log.h"
#include "vqm/paths.h"

namespace {
// The single process-wide pointer; installed by the start-up sequence or by a
// test's SessionScope.
Session* g_session = nullptr;

// Shell-log thresholds by the upper-cased "log" setting; anything else
// leaves the logger's initial INFO.
int ShellLogLevelFor(const std::string& upper, int current) {
  static constexpr struct {
    const char* name;
    int level;
  } kLevels[] = {{"TRACE", SL_TRACE},
                 {"DEBUG", SL_DEBUG},
                 {"INFO", SL_INFO},
                 {"WARN", SL_WARNING},
                 {"ERROR", SL_ERROR}};
  for (const auto& l : kLevels)
    if (upper == l.name) return l.level;
  return current;
}

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}
}  // namespace

Session& CurrentSession() {
  if (!g_session) std::abort();  // a broken invariant, not bad input
  return *g_session;
}

bool HaveSession() { return g_session != nullptr; }

SessionScope::SessionScope(Session& s) : previous_(g_session) { g_session = &s; }
SessionScope::~SessionScope() { g_session = previous_; }

std::string Session::GetString(const char* key, const char* def) {
  lastPropertyError = 0;
  if (!config) return def ? def : "";
  const char* v = config->getPropertyWithDefault(key, def, &lastPropertyError);
  return v ? v : "";
}

bool Session::GetBool(const char* key, bool def) {
  lastPropertyError = 0;
  return config ? config->getBool(key, def, &lastPropertyError) : def;
}

int Session::GetInt(const char* key, int def) {
  lastPropertyError = 0;
  return config ? config->getInt(key, def, &lastPropertyError) : def;
}

unsigned Session::GetUInt(const char* key, unsigned def) {
  lastPropertyError = 0;
  return config ? config->getUInt(key, def, &lastPropertyError) : def;
}

bool Session::InList(const char* key, const std::string& value, const char* def) {
  lastPropertyError = 0;
  return isStringInPropertyList(config.get(), key, value.c_str(), def, &lastPropertyError);
}

std::vector<char*> Session::EnvArray() {
  std::vector<char*> out;
  out.reserve(env.size() + 1);
  for (auto& e : env) out.push_back(e.data());
  out.push_back(nullptr);
  return out;
}

void QLog(int level, const char* fmt, ...) {
  if (!g_session || !g_session->log) return;
  va_list ap;
  va_start(ap, fmt);
  g_session->log->LogV(level, fmt, ap);
  va_end(ap);
}

bool QLogEnabled(int level) {
  return g_session && g_session->log && g_session->log->IsEnabled(level);
}

void InitLogging(Session& s) {
  s.config.reset();
  CProperties2Ptr props;
  if (newPropsFromFile(&props, vqm::paths::kConfigFile, 0, 0) == 0) s.config = std::move(props);

  // The framework logger sees only "log", as the shell itself read it. It is
  // configured before the shell log opens because both call openlog(), which
  // is process-wide: the shell's identity "vqm.qmsh" must be the one that
  // stays, or every shell line would carry the program name instead.
  std::string level = s.GetString("log", "INFO");
  vfw::PropertyMap logProps;
  logProps["log"] = level;
  vfw::Logger::ReconfigureLevels(&logProps);

  s.log = SimpleLog::CreateSyslog("vqm.qmsh", LOG_AUTH, LOG_CONS);
  s.log->SetLevel(ShellLogLevelFor(Upper(std::move(level)), s.log->level()));
}

void ShutdownLogging(Session& s) {
  s.log.reset();
  s.config.reset();
}
