/*
 * Turns the "qmd." keys of the configuration into a QmdSettings value. A key that is absent keeps
 * its field's default, and a malformed or out-of-range value keeps the default and adds one line
 * to `warnings`. LoadQmdSettings opens the fixed file and passes it to ReadQmdSettings, or passes
 * null (every default) when the file cannot be used. RealShellFor then looks users up in the
 * parsed shell list.
 */
#include "daemon/settings.h"

#include <syslog.h>

#include <algorithm>
#include <cctype>

#include "cproperties/cproperties.h"
#include "qmproto/identity.h"
#include "vqm/paths.h"

namespace qmd {
namespace {

// A non-negative integer setting; a negative or unreadable value keeps the
// default and says so.
int64_t ReadCount(CProperties2* config, const char* key, int64_t def, int64_t max,
                  std::vector<std::string>* warnings) {
  int code = 0;
  // A value is taken only when the read code is 0 and it lies in [0, max]; for example, -3 for
  // "qmd.max.connections" adds a warning and yields 1024.
  int v = config->getInt(key, static_cast<int>(def), &code);
  if (code != 0 || v < 0 || v > max) {
    warnings->push_back(std::string("ignoring ") + key + ": not a number from 0 to " +
                        std::to_string(max) + "; using " + std::to_string(def));
    return def;
  }
  return v;
}

int LevelFromName(std::string name) {
  // Upper-casing makes the match case-insensitive, so "warn" gives LOG_WARNING; TRACE and DEBUG
  // share LOG_DEBUG, and -1 marks an unknown name.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  struct {
    const char* name;
    int priority;
  } static const kLevels[] = {{"TRACE", LOG_DEBUG},  {"DEBUG", LOG_DEBUG},     {"INFO", LOG_INFO},
                              {"WARN", LOG_WARNING}, {"WARNING", LOG_WARNING}, {"ERROR", LOG_ERR}};
  for (const auto& l : kLevels)
    if (name == l.name) return l.priority;
  return -1;
}

}  // namespace

QmdSettings ReadQmdSettings(CProperties2* config) {
  QmdSettings s;
  // These are set before the null check, so a null source still yields a socket path and a store
  // directory.
  s.socketPath = qmproto::QmdSocketPath(config);
  s.storeDir = vqm::paths::kQmdStoreDir;
  if (!config) return s;
  auto text = [&](const char* key, const char* def) {
    const char* v = config->getPropertyWithDefault(key, def, nullptr);
    return std::string(v ? v : def);
  };
  s.storeDir = text("qmd.store.dir", vqm::paths::kQmdStoreDir);
  if (s.storeDir.empty() || s.storeDir[0] != '/') {
    s.warnings.push_back("ignoring qmd.store.dir: not an absolute path; using " +
                         std::string(vqm::paths::kQmdStoreDir));
    s.storeDir = vqm::paths::kQmdStoreDir;
  }
  s.reviewerGroup = text("qmd.reviewer.group", "");
  s.journalSync = config->getBool("qmd.journal.sync", false, nullptr);
  constexpr int64_t kMaxMb = 1ll << 30;
  // Counts in MiB are shifted into bytes as uint64_t: 64 becomes 67108864, and the largest
  // accepted value, 1<<30, becomes 2^50 without overflow.
  s.minFreeBytes =
      static_cast<uint64_t>(ReadCount(config, "qmd.store.min.free.mb", 64, kMaxMb, &s.warnings))
      << 20;
  s.maxStoreBytes =
      static_cast<uint64_t>(ReadCount(config, "qmd.store.max.mb", 0, kMaxMb, &s.warnings)) << 20;
  s.retentionDays =
      static_cast<int>(ReadCount(config, "qmd.retention.days", 0, 100000, &s.warnings));
  s.maxConnections =
      static_cast<int>(ReadCount(config, "qmd.max.connections", 1024, 1 << 20, &s.warnings));
  s.maxConnectionsPerUser = static_cast<int>(
      ReadCount(config, "qmd.max.connections.per.user", 128, 1 << 20, &s.warnings));
  // At least room for a window of session data; at most 256 MiB.
  s.maxFrameBytes =
      static_cast<uint32_t>(ReadCount(config, "qmd.max.frame.kb", 1024, 256 << 10, &s.warnings))
      << 10;
  // A value under 64 (0 included) is lifted here: 16 KiB is 16384 bytes and becomes 65536, with a
  // warning. The cap of 262144 KiB shifts to exactly 256 MiB, which fits in uint32_t.
  if (s.maxFrameBytes < (64u << 10)) {
    s.warnings.push_back("raising qmd.max.frame.kb to 64");
    s.maxFrameBytes = 64u << 10;
  }
  s.handshakeTimeoutSeconds =
      static_cast<int>(ReadCount(config, "qmd.handshake.timeout", 5, 3600, &s.warnings));
  // Zero passes ReadCount but is replaced by 5 without a warning.
  if (s.handshakeTimeoutSeconds == 0) s.handshakeTimeoutSeconds = 5;
  s.defaultRealShell = text("qmd.realshell.default", "/bin/bash");
  if (s.defaultRealShell.empty() || s.defaultRealShell[0] != '/') {
    s.warnings.push_back("ignoring qmd.realshell.default: not an absolute path; using /bin/bash");
    s.defaultRealShell = "/bin/bash";
  }
  if (const ValueList* list = config->getValueList("qmd.realshell.list", "", nullptr)) {
    for (const std::string& entry : list->values()) {
      size_t eq = entry.find('=');
      // For example, "alice=/bin/zsh" gives ("alice", "/bin/zsh"), while "=/bin/sh", "bob=" and
      // "bob=zsh" are skipped with a warning.
      if (eq == std::string::npos || eq == 0 || eq + 1 >= entry.size() || entry[eq + 1] != '/') {
        s.warnings.push_back("ignoring qmd.realshell.list entry '" + entry + "': not user=/path");
        continue;
      }
      s.realShells.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  std::string level = text("qmd.log", "INFO");
  s.logLevel = LevelFromName(level);
  if (s.logLevel < 0) {
    s.warnings.push_back("ignoring qmd.log: unknown level '" + level + "'; using INFO");
    s.logLevel = LOG_INFO;
  }
  return s;
}

QmdSettings LoadQmdSettings() {
  CProperties2Ptr props;
  int code = newPropsFromFile(&props, vqm::paths::kConfigFile, 0, 0);
  if (code != 0) {
    QmdSettings s = ReadQmdSettings(nullptr);
    // A code of -2 keeps the defaults silently; any other nonzero code adds a warning naming it.
    if (code != -2)
      s.warnings.push_back(std::string("cannot use ") + vqm::paths::kConfigFile + " (error " +
                           std::to_string(code) + "); using the defaults");
    return s;
  }
  return ReadQmdSettings(props.get());
}

const std::string& RealShellFor(const QmdSettings& settings, const std::string& user) {
  // Entries are checked in order, so a user listed twice gets the first shell.
  for (const auto& [name, shell] : settings.realShells)
    if (name == user) return shell;
  return settings.defaultRealShell;
}

}  // namespace qmd
