// The daemon's settings: keys under "qmd." in the shared configuration file,
// each with its default (docs/qmd.md lists them for administrators).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CProperties2;

namespace qmd {

struct QmdSettings {
  std::string socketPath;     // "/var/veltraneqm/" + "qmd.socket" (default "audit")
  std::string storeDir;       // "qmd.store.dir"
  std::string reviewerGroup;  // "qmd.reviewer.group": empty is root only
  bool journalSync = false;   // "qmd.journal.sync"
  // Reply status 1 below this much free space on the store's file system
  // ("qmd.store.min.free.mb"), status 2 at this store size
  // ("qmd.store.max.mb", 0: no limit).
  uint64_t minFreeBytes = 64ull << 20;
  uint64_t maxStoreBytes = 0;
  int retentionDays = 0;      // "qmd.retention.days": ended sessions older are removed; 0 keeps all
  int maxConnections = 1024;  // "qmd.max.connections"
  int maxConnectionsPerUser = 128;    // "qmd.max.connections.per.user" (root exempt)
  uint32_t maxFrameBytes = 1u << 20;  // "qmd.max.frame.kb"
  int handshakeTimeoutSeconds = 5;    // "qmd.handshake.timeout"
  // The shell answered for users whose login shell is the audit shell
  // itself: "qmd.realshell.list" ("user=/path" entries), else
  // "qmd.realshell.default".
  std::string defaultRealShell = "/bin/bash";
  std::vector<std::pair<std::string, std::string>> realShells;
  int logLevel = 6;  // syslog priority threshold from "qmd.log" (default INFO)

  // Values that were refused and replaced by their default, one line each.
  std::vector<std::string> warnings;
};

// Reads the settings from `config`; every default when it is null.
QmdSettings ReadQmdSettings(CProperties2* config);

// Loads the fixed configuration file and reads the settings from it (the
// defaults when it is missing or refused, with a warning saying why).
QmdSettings LoadQmdSettings();

// The real shell to answer for `user` (see QmdSettings::realShells).
const std::string& RealShellFor(const QmdSettings& settings, const std::string& user);

}  // namespace qmd
