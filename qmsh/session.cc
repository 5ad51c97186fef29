// Process-wide session state and the configuration read helpers.
#include "session.h"

#include <cstdarg>
#include <cstdlib>

namespace {
// The single process-wide pointer; installed by the start-up sequence or by a
// test's SessionScope.
Session* g_session = nullptr;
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

bool QLogEnabled(int level) { return g_session && g_session->log && g_session->log->IsEnabled(level); }
